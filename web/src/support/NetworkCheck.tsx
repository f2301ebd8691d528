// The network check: six steps from this computer to the open internet, one
// sentence on what is wrong, and the findings sent to the control plane for
// advice. What it does is in check.ts; this is how it looks.
import { useRef, useState } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { Button } from '../ui/Button';
import { Dialog } from '../ui/Dialog';
import { Notice } from '../ui/Notice';
import { networkCheck } from './check';
import { STEPS, type StepState } from './report';
import { SupportDialog } from './SupportDialog';
import { CHECK_TEXT } from './texts';

function StateIcon({ state }: { state: StepState }) {
  const base = 'flex h-5 w-5 shrink-0 items-center justify-center rounded-full text-[11px] font-bold leading-none';
  switch (state) {
    case 'waiting':
      return <span className={`${base} border-2 border-slate-600`} aria-hidden />;
    case 'running':
      return <span className={`${base} animate-spin border-2 border-brand-400 border-t-transparent`} aria-hidden />;
    case 'ok':
      return (
        <span className={`${base} bg-emerald-500 text-slate-950`} aria-hidden>
          ✓
        </span>
      );
    case 'warn':
      return (
        <span className={`${base} bg-amber-400 text-slate-950`} aria-hidden>
          !
        </span>
      );
    default:
      return (
        <span className={`${base} bg-rose-500 text-white`} aria-hidden>
          ×
        </span>
      );
  }
}

export function NetworkCheck({ close, reconnect }: { close: () => void; reconnect?: () => Promise<boolean> }) {
  const t = useTranslate();
  // The model asks for the reconnect when it needs it: the one given last.
  const latest = useRef(reconnect);
  latest.current = reconnect;
  const [s, check] = useScreenModel(
    () => networkCheck(() => latest.current),
    (m) => void m.run(),
  );
  const [supportOpen, setSupportOpen] = useState(false);
  const { steps, running, verdict, advice } = s;

  return (
    <>
      <Dialog
        title={t(CHECK_TEXT.checkTitle)}
        closeLabel={t(CHECK_TEXT.close)}
        onClose={close}
        onOutside={close}
        testId="network-check"
      >
        <ul className="mt-4 space-y-1">
          {STEPS.map((step, i) => (
            <li
              key={step.key}
              className="zorv-well flex items-center gap-3 px-3 py-2.5 text-sm"
              data-step={step.key}
              data-state={steps[i].state}
            >
              <StateIcon state={steps[i].state} />
              <span className={`shrink-0 ${steps[i].state === 'waiting' ? 'text-slate-500' : 'text-slate-100'}`}>
                {t(step.title)}
              </span>
              <span
                className={`ml-auto max-w-[45%] truncate text-right text-xs ${steps[i].state === 'fail' ? 'text-rose-400' : 'text-slate-400'}`}
                title={steps[i].detail}
                data-detail
              >
                {steps[i].detail}
              </span>
            </li>
          ))}
        </ul>

        {verdict && (
          <Notice
            tone={verdict.good ? 'success' : 'warn'}
            className="mt-4"
            testId="verdict"
            data-verdict={verdict.key}
            data-good={verdict.good ? 'true' : 'false'}
          >
            <div className={`font-semibold ${verdict.good ? 'text-emerald-300' : 'text-amber-300'}`}>
              {t(verdict.good ? CHECK_TEXT.checkComplete : CHECK_TEXT.issuesFound)}
            </div>
            <p className="mt-1 leading-relaxed text-slate-200" data-testid="verdict-sentence">
              {verdict.sentence}
            </p>
            {verdict.button && (
              <Button look="brand" className="mt-3" onClick={close}>
                {t(CHECK_TEXT.gotIt)}
              </Button>
            )}
          </Notice>
        )}

        {check.showsAdvice() && advice && (
          <Notice tone="advice" className="mt-3" testId="advice">
            {advice.message !== '' && (
              <p className="whitespace-pre-line leading-relaxed text-slate-200">{advice.message}</p>
            )}
            {advice.action === 'reconnect' && check.canReconnect() && (
              <Button
                look="brand"
                className="mt-3"
                disabled={s.reconnect === 'busy' || running}
                onClick={() => void check.pressReconnect()}
              >
                {t(s.reconnect === 'busy' ? CHECK_TEXT.reconnecting : CHECK_TEXT.reconnect)}
              </Button>
            )}
            {s.reconnect === 'fail' && <p className="mt-2 text-rose-300">{t(CHECK_TEXT.reconnectFailed)}</p>}
          </Notice>
        )}

        {verdict && (
          <Button look="link" className="mt-3 hover:underline" onClick={() => setSupportOpen(true)}>
            {t(CHECK_TEXT.stillNotFixed)}
          </Button>
        )}

        <footer className="mt-5 flex items-center gap-3">
          <Button
            look="brand"
            size="lg"
            className="font-medium"
            disabled={running || s.reconnect === 'busy'}
            onClick={() => void check.run()}
          >
            {t(running ? CHECK_TEXT.checking : CHECK_TEXT.checkAgain)}
          </Button>
          {verdict && (
            <Button look="quiet" onClick={check.toggleDetails}>
              {t(s.detailsOpen ? CHECK_TEXT.hideDetails : CHECK_TEXT.showDetails)}
            </Button>
          )}
        </footer>

        {verdict && s.detailsOpen && (
          <div
            className="zorv-well mt-3 px-3 py-2 font-mono text-[11px] leading-5 text-slate-400"
            data-testid="check-details"
          >
            {STEPS.map((step, i) => (
              <div key={step.key} className="break-all">
                {t(step.title)}: {steps[i].detail === '' ? '—' : steps[i].detail}
              </div>
            ))}
            {s.siteLines.map((l) => (
              <div key={l}>{l}</div>
            ))}
            <button
              type="button"
              className="mt-2 rounded-md border border-white/10 px-3 py-1 font-sans text-xs text-slate-200 hover:bg-white/5"
              onClick={() => void check.copy()}
            >
              {t(s.copied ? CHECK_TEXT.copied : CHECK_TEXT.copyForSupport)}
            </button>
          </div>
        )}
      </Dialog>
      {supportOpen && <SupportDialog close={() => setSupportOpen(false)} />}
    </>
  );
}
