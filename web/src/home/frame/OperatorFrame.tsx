// An operator page inside the window. The framed page is somebody else's
// content: it gets an https address only, and a sandbox without same-origin
// or top navigation, so it can reach neither the bridge nor this page's
// storage nor move the window off the app.
import { useEffect, useState } from 'react';
import { T } from '../../i18n/texts';
import { useTranslate } from '../../i18n/useTranslate';
import { isHttpsUrl, openInBrowser } from '../../signin/browser';
import { Veil } from '../../ui/Veil';
import { operatorPage, withSsoCode } from './links';
import { H } from './texts';

export const FRAME_SANDBOX = 'allow-scripts allow-forms';
/** A framed page that has not loaded by then is taken as failed. */
export const FRAME_LOAD_TIMEOUT_MS = 20_000;

export function OperatorFrame({ pageKey, close }: { pageKey: string | null; close: () => void }) {
  const t = useTranslate();
  const page = operatorPage(pageKey);
  const address = page && isHttpsUrl(page.address) ? page.address : null;
  const [framed, setFramed] = useState('');
  // The frame stays dark with a loading sign until its page has loaded; one
  // that never loads says so and offers the browser instead of a blank pane.
  const [state, setState] = useState<'loading' | 'loaded' | 'failed'>('loading');
  useEffect(() => {
    setFramed('');
    setState('loading');
    if (address === null) return;
    let live = true;
    void withSsoCode(address).then((a) => {
      if (live && isHttpsUrl(a)) setFramed(a);
    });
    const timer = setTimeout(() => setState((s) => (s === 'loading' ? 'failed' : s)), FRAME_LOAD_TIMEOUT_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [address]);
  const openOutside = () => void withSsoCode(address ?? '').then(openInBrowser, () => {});
  if (!page || address === null) return null;
  const button = 'rounded-lg border border-slate-600 px-3 py-1 text-xs text-slate-200 hover:bg-white/5';
  return (
    <Veil onEscape={close} testId="operator-frame">
      <div className="zorv-panel flex h-[94vh] w-[96vw] max-w-[1280px] flex-col overflow-hidden">
        <div className="flex items-center justify-between gap-3 border-b border-white/5 px-4 py-2.5">
          <h2 className="truncate text-sm font-semibold text-slate-100">{t(page.title)}</h2>
          <div className="flex shrink-0 gap-2">
            <button type="button" className={button} title={t(H.openInBrowserTip)} onClick={openOutside}>
              {t(H.openInBrowser)}
            </button>
            <button type="button" className={button} onClick={close}>
              {t(H.closeX)}
            </button>
          </div>
        </div>
        <div className="relative flex min-h-0 flex-1 flex-col">
          {framed !== '' && state !== 'failed' && (
            <iframe
              className={`min-h-0 w-full flex-1 border-0 ${state === 'loaded' ? 'bg-white' : 'invisible'}`}
              title={t(page.title)}
              src={framed}
              sandbox={FRAME_SANDBOX}
              referrerPolicy="no-referrer"
              onLoad={() => setState('loaded')}
              onError={() => setState('failed')}
            />
          )}
          {state === 'loading' && (
            <div
              className="absolute inset-0 flex items-center justify-center gap-2 text-sm text-slate-400"
              data-testid="operator-frame-loading"
            >
              <span
                className="h-4 w-4 animate-spin rounded-full border-2 border-slate-500 border-t-transparent"
                aria-hidden="true"
              />
              {t(T.loading)}
            </div>
          )}
          {state === 'failed' && (
            <div
              className="absolute inset-0 flex flex-col items-center justify-center gap-3 px-6 text-center"
              data-testid="operator-frame-failed"
            >
              <p className="text-sm text-slate-300">{t(H.frameFailed)}</p>
              <button type="button" className="zorv-btn rounded-lg px-4 py-2 text-sm text-white" onClick={openOutside}>
                {t(H.openInBrowser)}
              </button>
            </div>
          )}
        </div>
      </div>
    </Veil>
  );
}
