import { useEffect, useReducer, useRef, useState } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { UpdateNoticeModel, noticeView } from './model';
import { shellUpdater, type Updater } from './updater';

export function UpdateNotice({ updater = shellUpdater }: { updater?: Updater }) {
  useTranslate();
  // One model per mount: a model is dead once its mount is cleaned up, so a
  // remount (StrictMode does one at once) must start a fresh instance.
  const [model, setModel] = useState<UpdateNoticeModel | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // The updater of the first draw: a new prop value is no reason to check again.
  const updaterRef = useRef(updater);
  useEffect(() => {
    const m = new UpdateNoticeModel(updaterRef.current);
    const off = m.subscribe(redraw);
    setModel(m);
    void m.start();
    return () => {
      off();
      m.destroy();
    };
  }, []);
  const view = model ? noticeView(model) : null;
  if (!view) return null;
  return (
    <div
      className="flex gap-3 rounded-xl border border-brand-500/40 bg-brand-500/10 p-4 text-sm"
      data-testid="update-notice"
    >
      <div className="text-lg">⬆️</div>
      <div className="min-w-0 flex-1">
        {view.nagLines && (
          <>
            <div className="text-amber-300">{view.nagLines[0]}</div>
            <div className="mb-2 text-xs text-amber-200/80">{view.nagLines[1]}</div>
          </>
        )}
        {view.lines.map((l, i) => (
          <div key={i} className={i === 0 ? 'font-medium' : 'text-slate-300'}>
            {l}
          </div>
        ))}
        {view.notes && <div className="mt-1 line-clamp-3 whitespace-pre-line text-xs text-slate-400">{view.notes}</div>}
        {view.percent !== undefined && (
          <div className="mt-2 flex items-center gap-2">
            <div className="h-1.5 flex-1 overflow-hidden rounded bg-slate-800">
              <div className="h-full bg-brand-500" style={{ width: `${view.percent}%` }} />
            </div>
            <span className="text-xs tabular-nums">{view.percent}%</span>
          </div>
        )}
        {view.buttons.length > 0 && (
          <div className="mt-3 flex flex-wrap gap-2">
            {view.buttons.map((b) => (
              <button
                key={b.label}
                type="button"
                onClick={b.action}
                className={
                  b.primary
                    ? 'rounded-lg bg-brand-500 px-3 py-1.5 text-white hover:bg-brand-400'
                    : 'rounded-lg bg-slate-700 px-3 py-1.5 text-slate-100 hover:bg-slate-600'
                }
              >
                {b.label}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
