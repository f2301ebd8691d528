// Frequently asked questions. The entries about the enhanced (TUN) mode are
// left out: this platform has only the system-proxy mode, and an answer that
// sends the user to a switch the connection-method section does not have
// would only mislead.
import { useTranslate } from '../../i18n/useTranslate';
import { Veil } from '../../ui/Veil';
import { PanelScrews } from '../../ui/PanelScrews';
import { openMoreQuestions } from './links';
import { H } from './texts';

export const FAQ_ENTRIES: readonly (readonly [string, string])[] = [
  [H.qBrowser, H.aBrowser],
  [H.qTerminal, H.aTerminal],
  [H.qPort, H.aPort],
  [H.qTestFailed, H.aTestFailed],
  [H.qLines, H.aLines],
];

export function FaqDialog({ close }: { close: () => void }) {
  const t = useTranslate();
  return (
    <Veil onOutside={close} testId="faq-dialog">
      <div className="zorv-panel app-scroll max-h-[82vh] w-full max-w-2xl overflow-y-auto p-6">
        <PanelScrews />
        <div className="flex items-center justify-between gap-3">
          <h2 className="text-base font-semibold text-slate-100">{t(H.faq)}</h2>
          <button
            type="button"
            className="rounded-lg px-2 py-1 text-xs text-slate-400 hover:bg-white/5 hover:text-slate-200"
            onClick={close}
          >
            {t(H.closeX)}
          </button>
        </div>
        <dl className="mt-4 space-y-4">
          {FAQ_ENTRIES.map(([q, a]) => (
            <div key={q} data-faq>
              <dt className="text-sm font-bold text-slate-100">{t(q)}</dt>
              <dd className="mt-1 whitespace-pre-line text-sm leading-relaxed text-slate-300">{t(a)}</dd>
            </div>
          ))}
        </dl>
        <button
          type="button"
          className="mt-5 text-sm text-brand-400 hover:text-brand-200"
          onClick={() => void openMoreQuestions()}
        >
          {t(H.moreQuestions)}
        </button>
      </div>
    </Veil>
  );
}
