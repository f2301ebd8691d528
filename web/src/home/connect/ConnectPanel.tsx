// The connect panel: the button, the state of the connection, the egress
// test, the local proxy and the error box; and the banners at the top of the
// main column. Server texts and errors are drawn as text, never as markup.
import { terminalProxyCommand } from '../../api/commands';
import { T } from '../../i18n/texts';
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { writeClipboard } from '../../support/clipboard';
import { openHomeDialog, setHome, useHome, type TestState } from '../state';
import connectOff from '../../assets/connect-off.png';
import connectOn from '../../assets/connect-on.png';
import { copiedFor, reconnectForCheck, runProxyTest, setGlobalMode, toggleConnection } from './actions';
import { connectedSeconds, formatDuration, lineLabel } from './rules';
import { C } from './texts';

export { reconnectForCheck, setGlobalMode, toggleConnection };
export { formatDuration, connectedSeconds } from './rules';

const linkClass = 'text-sky-400 underline-offset-2 hover:underline';

function TestLinks() {
  const t = useTranslate();
  return (
    <span className="ml-1 inline-flex gap-2">
      <button type="button" className={linkClass} onClick={() => void runProxyTest()}>
        {t(C.retest)}
      </button>
      <button type="button" className={linkClass} onClick={() => openHomeDialog('logs')}>
        {t(C.viewLogs)}
      </button>
    </span>
  );
}

function EgressLine({ state }: { state: TestState }) {
  const t = useTranslate();
  if (state.kind === 'idle') return null;
  let body;
  if (state.kind === 'running') body = <span className="text-slate-400">{t(C.testRunning)}</span>;
  else if (state.kind === 'ok')
    body = <span className="text-emerald-400">{t(C.testOk, Math.round(state.latencyMs))}</span>;
  else if (state.coreAlive) {
    body = (
      <>
        <span className="font-medium text-amber-300">{t(C.testFailAlive)}</span>
        <span className="mt-0.5 block text-slate-400">
          {t(C.testFailHint)}
          <TestLinks />
        </span>
      </>
    );
  } else {
    body = (
      <>
        <span className="font-medium text-rose-400">{t(C.testFailDead)}</span>
        <TestLinks />
      </>
    );
  }
  return (
    <p className="text-xs" data-testid="egress-test" data-state={state.kind}>
      {body}
    </p>
  );
}

function LocalProxy({ port }: { port: number }) {
  const t = useTranslate();
  const copied = useHome((s) => s.copied);
  const tunMode = useSession((s) => s.tunMode);
  return (
    <div className="text-xs text-slate-400">
      <p data-testid="local-proxy">
        {t(C.localProxy)} <span className="select-text font-mono text-slate-200">127.0.0.1:{port}</span>
        {port !== 2080 && t(C.portTaken)}
        {' · '}
        <button type="button" className={linkClass} onClick={() => openHomeDialog('faq')}>
          {t(C.howTo)}
        </button>
        {' · '}
        <button
          type="button"
          className={linkClass}
          data-testid="copy-terminal"
          onClick={() => void copiedFor(writeClipboard(terminalProxyCommand(port)))}
        >
          {copied ? t(C.copied) : t(C.copyTerminal)}
        </button>
      </p>
      {!tunMode && <p className="mt-0.5 text-[11px] text-slate-500">{t(C.terminalHint)}</p>}
    </div>
  );
}

function BrowserHint() {
  const t = useTranslate();
  return (
    <p className="text-xs text-slate-300" data-testid="browser-hint">
      {'💡 '}
      {t(C.hintTitle)} <b>{t(C.hintRestart)}</b>
      {t(C.hintAfter)}{' '}
      <button type="button" className={linkClass} onClick={() => openHomeDialog('faq')}>
        {t(C.why)}
      </button>{' '}
      <button
        type="button"
        aria-label={t(C.close)}
        className="text-slate-500 hover:text-slate-300"
        onClick={() => setHome({ browserHint: false })}
      >
        ✕
      </button>
    </p>
  );
}

export function ConnectPanel() {
  const t = useTranslate();
  const connected = useHome((s) => s.connected);
  const busy = useHome((s) => s.busy);
  const errorMessage = useHome((s) => s.errorMessage);
  const testState = useHome((s) => s.testState);
  const localPort = useHome((s) => s.localPort);
  const browserHint = useHome((s) => s.browserHint);
  const platform = useHome((s) => s.platform);
  const ready = useHome((s) => s.ready);
  const clock = useHome((s) => s.clock);
  const selectedTag = useSession((s) => s.selectedTag);
  const connectedAt = useSession((s) => s.connectedAt);
  const seconds = connectedSeconds(connected, connectedAt, clock);
  const toggle = () => void toggleConnection();
  const status = busy ? t(T.processingEllipsis) : t(connected ? T.connected : T.notConnected);

  return (
    <section
      className="flex flex-col items-center gap-3 text-center"
      data-testid="connect-panel"
      data-platform={platform}
      data-ready={ready ? 'true' : 'false'}
    >
      <div className="relative" style={{ width: 168, height: 168 }}>
        <button
          type="button"
          data-testid="connect-button"
          disabled={busy}
          onClick={toggle}
          className="block h-full w-full rounded-full transition-transform active:scale-95 disabled:cursor-wait"
          style={{ opacity: busy ? 0.55 : 1 }}
        >
          <img
            src={connected ? connectOn : connectOff}
            width={168}
            height={168}
            draggable={false}
            alt={t(connected ? T.connected : T.notConnected)}
            style={{ filter: 'drop-shadow(0 16px 28px rgba(0,0,0,.5))' }}
          />
        </button>
        {busy && <div className="connect-glow pointer-events-none absolute inset-2" />}
      </div>
      <p
        data-testid="connect-status"
        className="text-base font-semibold"
        style={{ color: !busy && connected ? '#34d399' : 'var(--zorv-dim)' }}
      >
        {status}
      </p>
      <p className="text-sm text-slate-300" data-testid="line-label">
        {lineLabel(selectedTag)}
        {seconds > 0 && t(C.connectedFor) + formatDuration(seconds)}
      </p>
      <button
        type="button"
        data-testid="connect-action"
        disabled={busy}
        onClick={toggle}
        className={`${connected ? 'zorv-btn-danger' : 'zorv-btn'} rounded-lg px-8 py-2 text-sm font-semibold text-white`}
      >
        {busy ? t(C.processingDots) : t(connected ? T.disconnect : T.connectNow)}
      </button>
      {connected && <EgressLine state={testState} />}
      {connected && localPort > 0 && <LocalProxy port={localPort} />}
      {connected && browserHint && <BrowserHint />}
      {errorMessage !== null && (
        <div
          className="flex w-full items-start gap-2 rounded-lg border border-rose-500/40 bg-rose-500/10 px-3 py-2 text-left text-xs text-rose-200"
          data-testid="connect-error"
          role="alert"
        >
          <span className="flex-1 whitespace-pre-wrap break-words">{errorMessage}</span>
          <button
            type="button"
            aria-label={t(C.close)}
            className="text-rose-300 hover:text-rose-100"
            onClick={() => setHome({ errorMessage: null })}
          >
            ✕
          </button>
        </div>
      )}
    </section>
  );
}

/** The notice and offline banners at the top of the main column. */
export function ConnectBanners() {
  const t = useTranslate();
  const notice = useHome((s) => s.notice);
  const offline = useHome((s) => s.offline);
  const connected = useHome((s) => s.connected);
  return (
    <>
      {notice !== null && (
        <div
          className="mb-3 flex items-start gap-2 rounded-lg border border-sky-500/40 bg-sky-500/10 px-4 py-2 text-sm text-sky-100"
          data-testid="notice-banner"
          role="status"
        >
          <span className="flex-1 whitespace-pre-wrap break-words">{notice}</span>
          <button
            type="button"
            aria-label={t(C.close)}
            className="text-sky-300 hover:text-sky-100"
            onClick={() => setHome({ notice: null })}
          >
            ✕
          </button>
        </div>
      )}
      {connected && offline && (
        <div
          className="mb-3 rounded-lg border border-amber-500/40 bg-amber-500/10 px-4 py-2 text-sm text-amber-100"
          data-testid="offline-banner"
        >
          {'🛟 '}
          {t(C.offline)}
        </div>
      )}
    </>
  );
}
