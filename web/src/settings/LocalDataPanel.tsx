import { useEffect } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { useSession } from '../session/store';
import { localDataPanel, localDataView } from './localData';
import { Panel } from './Panel';
import { SETTINGS_TEXT } from './texts';

export function LocalDataPanel() {
  const t = useTranslate();
  const uuid = useSession((s) => (typeof s.user?.uuid === 'string' && s.user.uuid !== '' ? s.user.uuid : null));
  const [s, panel] = useScreenModel(localDataPanel);

  // Read afresh for whichever account the session holds now.
  useEffect(() => {
    if (uuid) void panel.read(uuid);
  }, [uuid, panel]);

  // The lines are worked out at each render, so a change of language redraws them.
  const view = localDataView(s);
  return (
    <Panel caption={t(SETTINGS_TEXT.localData)} testId="panel-local-data">
      <p className="mb-3 text-xs text-slate-500">{t(SETTINGS_TEXT.localDataHint)}</p>
      <p className="text-sm text-slate-300" data-testid="lkgc-line">
        {view.lastGood}
      </p>
      {view.key !== null && (
        <p className="mt-1 text-xs text-slate-500" data-testid="lkgc-key">
          {view.key}
        </p>
      )}
      {view.error && (
        <p className="mt-1 text-xs text-amber-300" data-testid="lkgc-error">
          {view.error}
        </p>
      )}
      <div className="mt-4 flex items-center gap-3">
        <button
          type="button"
          className="rounded-xl bg-rose-500/10 px-4 py-2 text-sm font-medium text-rose-300 ring-1 ring-rose-400/30 hover:bg-rose-500/20 disabled:cursor-not-allowed disabled:opacity-50"
          disabled={s.busy}
          onClick={() => void panel.wipe(uuid, (q) => window.confirm(q))}
        >
          {s.busy ? t(SETTINGS_TEXT.wiping) : t(SETTINGS_TEXT.wipe)}
        </button>
        {s.result !== undefined && (
          <span className="text-sm text-slate-300" data-testid="wipe-result">
            {s.result}
          </span>
        )}
      </div>
    </Panel>
  );
}
