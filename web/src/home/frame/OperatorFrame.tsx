// An operator page inside the window. The framed page is somebody else's
// content: it gets an https address only, and a sandbox without same-origin
// or top navigation, so it can reach neither the bridge nor this page's
// storage nor move the window off the app.
import { useEffect, useState } from 'react';
import { useTranslate } from '../../i18n/useTranslate';
import { isHttpsUrl, openInBrowser } from '../../signin/browser';
import { Veil } from '../../support/Veil';
import { operatorPage, withSsoCode } from './links';
import { H } from './texts';

export const FRAME_SANDBOX = 'allow-scripts allow-forms';

export function OperatorFrame({ pageKey, close }: { pageKey: string | null; close: () => void }) {
  const t = useTranslate();
  const page = operatorPage(pageKey);
  const address = page && isHttpsUrl(page.address) ? page.address : null;
  const [framed, setFramed] = useState('');
  useEffect(() => {
    setFramed('');
    if (address === null) return;
    let live = true;
    void withSsoCode(address).then((a) => {
      if (live && isHttpsUrl(a)) setFramed(a);
    });
    return () => {
      live = false;
    };
  }, [address]);
  if (!page || address === null) return null;
  const button = 'rounded-lg border border-slate-600 px-3 py-1 text-xs text-slate-200 hover:bg-white/5';
  return (
    <Veil testId="operator-frame">
      <div className="zorv-panel flex h-[94vh] w-[96vw] max-w-[1280px] flex-col overflow-hidden">
        <div className="flex items-center justify-between gap-3 border-b border-white/5 px-4 py-2.5">
          <h2 className="truncate text-sm font-semibold text-slate-100">{t(page.title)}</h2>
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              className={button}
              title={t(H.openInBrowserTip)}
              onClick={() => void withSsoCode(address).then(openInBrowser, () => {})}
            >
              {t(H.openInBrowser)}
            </button>
            <button type="button" className={button} onClick={close}>
              {t(H.closeX)}
            </button>
          </div>
        </div>
        {framed === '' ? (
          <div className="min-h-0 flex-1 bg-white" />
        ) : (
          <iframe
            className="min-h-0 w-full flex-1 border-0 bg-white"
            title={t(page.title)}
            src={framed}
            sandbox={FRAME_SANDBOX}
            referrerPolicy="no-referrer"
          />
        )}
      </div>
    </Veil>
  );
}
