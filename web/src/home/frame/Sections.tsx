// The two sections under the line list: how traffic is taken over on this
// platform, and the global mode.
import { isEnglish } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { openSupportDialog } from '../../support/SupportBar';
import { PanelScrews } from '../../ui/PanelScrews';
import { setGlobalMode } from '../connect/ConnectPanel';
import { openHomeDialog } from '../state';
import { H } from './texts';

// This platform has only the system-proxy mode: the section says so and
// offers no switch.
export function ConnectionMethodSection() {
  const t = useTranslate();
  return (
    <section className="zorv-panel p-5" data-testid="connection-method">
      <PanelScrews />
      <div className="zorv-label">{t(H.methodTitle)}</div>
      <p className="mt-2 text-sm text-slate-300">{t(H.methodSysproxy)}</p>
    </section>
  );
}

export function GlobalModeSection() {
  const t = useTranslate();
  const globalMode = useSession((s) => s.globalMode);
  const link = 'text-sm text-brand-400 hover:text-brand-200';
  return (
    <section className="zorv-panel p-5" data-testid="global-mode">
      <PanelScrews />
      <div className="zorv-label">{t(H.globalTitle)}</div>
      <label className="mt-3 flex cursor-pointer items-center gap-2 text-sm text-slate-100">
        <input
          type="checkbox"
          className="h-4 w-4 accent-sky-400"
          checked={globalMode}
          onChange={(e) => setGlobalMode(e.target.checked)}
          data-testid="global-mode-toggle"
        />
        <span>{t(H.globalToggle)}</span>
        {globalMode && (
          <span className="text-xs text-emerald-300" data-testid="global-mode-on">
            {t(H.globalOn)}
          </span>
        )}
      </label>
      <p className="mt-2 text-xs leading-relaxed text-slate-400" data-testid="global-mode-explain">
        {t(H.globalExplain)}
        {isEnglish() ? ' ' : ''}
        {t(H.globalAnytime)}
      </p>
      <div className="mt-3 flex flex-wrap gap-x-5 gap-y-1">
        <button type="button" className={link} onClick={() => openSupportDialog('check')}>
          {t(H.globalStillBroken)}
        </button>
        <button type="button" className={link} onClick={() => openHomeDialog('faq')}>
          {t(H.faq)}
        </button>
      </div>
    </section>
  );
}
