// The network check: six steps from this computer to the open internet, one
// sentence on what is wrong, and the findings sent to the control plane for
// advice. Runs once on opening and again on "check again".
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  exitIp, fetchProfile, isConnected, pingApi, probeSite, proxyGuard, runDiagnosis, setLastDiagnosis, singboxLogs,
  type Diagnosis,
} from '../api/commands';
import { diagnoseSites } from '../config/clientConfig';
import { translate } from '../i18n';
import { useTranslate } from '../i18n/useTranslate';
import { isPlainObject } from '../lib/storage';
import { getSession } from '../session/store';
import { PanelScrews } from '../ui/PanelScrews';
import { writeClipboard } from './clipboard';
import {
  BUILTIN_CHECK_SITES, COPIED_MS, COPY_LOG_LINES, STEPS, VERDICTS, buildReport, copyText, freshRun, localDate,
  readExit, readGuard, shortErrorText, siteResult, sitesOutcome,
  type CheckStep, type GuardAnswer, type RunRecord, type StepState, type VerdictKey,
} from './report';
import { SupportDialog } from './SupportDialog';
import { S } from './texts';
import { CloseMark, Veil } from './Veil';

type Verdict = { key: VerdictKey; sentence: string; good: boolean; button: boolean };
type ReconnectState = 'idle' | 'busy' | 'fail';

function StateIcon({ state }: { state: StepState }) {
  const base = 'flex h-5 w-5 shrink-0 items-center justify-center rounded-full text-[11px] font-bold leading-none';
  switch (state) {
    case 'waiting':
      return <span className={`${base} border-2 border-slate-600`} aria-hidden />;
    case 'running':
      return <span className={`${base} animate-spin border-2 border-brand-400 border-t-transparent`} aria-hidden />;
    case 'ok':
      return <span className={`${base} bg-emerald-500 text-slate-950`} aria-hidden>✓</span>;
    case 'warn':
      return <span className={`${base} bg-amber-400 text-slate-950`} aria-hidden>!</span>;
    default:
      return <span className={`${base} bg-rose-500 text-white`} aria-hidden>×</span>;
  }
}

export function NetworkCheck({ close, reconnect }: { close: () => void; reconnect?: () => Promise<boolean> }) {
  const t = useTranslate();
  const [steps, setSteps] = useState<CheckStep[]>(() => freshRun().steps);
  const [running, setRunning] = useState(false);
  const [verdict, setVerdict] = useState<Verdict | null>(null);
  const [advice, setAdvice] = useState<Diagnosis | null>(null);
  const [reconnectState, setReconnectState] = useState<ReconnectState>('idle');
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [siteLines, setSiteLines] = useState<string[]>([]);
  const [copied, setCopied] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);

  const mounted = useRef(false);
  const generation = useRef(0);
  const runningRef = useRef(false);
  const reconnectBusy = useRef(false);
  const record = useRef<RunRecord>(freshRun());
  const lines = useRef<string[]>([]);
  const sentence = useRef('');
  const logs = useRef<string[]>([]);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // The findings of a verdict go out in the background; the advice that comes
  // back is shown only while this dialog and this run are still current.
  const report = useCallback(async (gen: number, rec: RunRecord, key: VerdictKey, text: string) => {
    let connected = rec.connected;
    if (connected === null) {
      try {
        connected = (await isConnected()) === true;
      } catch {
        connected = false;
      }
    }
    const s = getSession();
    const r = buildReport(rec, connected, key, text, { rescueTag: s.rescueTag, selectedTag: s.selectedTag });
    setLastDiagnosis(r);
    const answer = await runDiagnosis(r);
    if (answer && mounted.current && generation.current === gen) setAdvice(answer);
  }, []);

  const run = useCallback(async () => {
    if (runningRef.current) return;
    const gen = ++generation.current;
    const rec = freshRun();
    record.current = rec;
    runningRef.current = true;
    lines.current = [];
    sentence.current = '';
    setRunning(true);
    setVerdict(null);
    setAdvice(null);
    setSiteLines([]);
    setReconnectState('idle');
    setSteps(rec.steps.map((s) => ({ ...s })));

    const current = () => mounted.current && generation.current === gen;
    const set = (i: number, state: StepState, detail = '') => {
      if (!current()) return;
      rec.steps[i] = { state, detail: detail === '' ? rec.steps[i].detail : detail };
      setSteps(rec.steps.map((s) => ({ ...s })));
    };
    const give = (key: VerdictKey, ...values: unknown[]) => {
      if (!current()) return;
      const v = VERDICTS[key];
      const text = translate(v.key, ...values);
      sentence.current = text;
      setVerdict({ key, sentence: text, good: v.good, button: v.button });
      runningRef.current = false;
      setRunning(false);
      void report(gen, rec, key, text);
    };

    // 0: can this computer reach the control plane at all?
    set(0, 'running');
    let failure: string | null = null;
    try {
      const p = await pingApi();
      const probe = isPlainObject(p) ? p : {};
      if (probe.ok === true) {
        const ms = typeof probe.latency_ms === 'number' && Number.isFinite(probe.latency_ms) ? Math.round(probe.latency_ms) : 0;
        set(0, 'ok', `${ms} ms`);
      } else {
        const reason = typeof probe.reason === 'string' && probe.reason !== '' ? probe.reason : translate(S.connectFailed);
        failure = shortErrorText(reason);
      }
    } catch (e) {
      failure = shortErrorText(e);
    }
    if (!current()) return;
    if (failure !== null) {
      set(0, 'fail', failure);
      give('network');
      return;
    }

    // 1: the account and its plan; a failure here does not stop the check.
    set(1, 'running');
    const token = getSession().accessToken;
    try {
      const profile = await fetchProfile();
      if (!current()) return;
      const p = isPlainObject(profile) ? profile : {};
      // Stored only into the session it was fetched for: an answer that
      // arrives after a sign-out or a change of account belongs to no one.
      if (isPlainObject(profile) && token && getSession().accessToken === token) getSession().setUser(profile);
      const plan = typeof p.plan_name === 'string' && p.plan_name !== '' ? translate(p.plan_name) : translate(S.unknownPlan);
      const date = localDate(p.expire_at);
      set(1, 'ok', date === null ? plan : translate(S.planExpires, plan, date));
    } catch (e) {
      set(1, 'warn', shortErrorText(e));
    }
    if (!current()) return;

    // 2: is there a connection at all?
    set(2, 'running');
    let connected = false;
    try {
      connected = (await isConnected()) === true;
    } catch {
      connected = false;
    }
    if (!current()) return;
    rec.connected = connected;
    if (!connected) {
      set(2, 'fail', translate(S.notConnected));
      give('not_connected');
      return;
    }
    set(2, 'ok', translate(S.connected));

    // 3: does the browser's route go through it?
    set(3, 'running');
    let bypass: string | null = null;
    try {
      const g = await proxyGuard();
      if (!current()) return;
      const r = readGuard(isPlainObject(g) ? (g as GuardAnswer) : null);
      rec.mode = r.mode;
      set(3, r.state, translate(r.detail.key, ...r.detail.values));
      if (r.bypass !== null) bypass = translate(r.bypass);
    } catch (e) {
      set(3, 'warn', shortErrorText(e));
    }
    if (!current()) return;

    // 4: where the traffic leaves the line.
    set(4, 'running');
    try {
      const r = readExit(await exitIp());
      if (!current()) return;
      if (r === null) {
        set(4, 'warn', translate(S.noExitInfo));
      } else {
        rec.exitCountry = r.country;
        set(4, 'ok', r.detail);
      }
    } catch (e) {
      set(4, 'warn', shortErrorText(e));
    }
    if (!current()) return;

    // 5: every check site at once.
    set(5, 'running');
    const sites = Object.entries(diagnoseSites(BUILTIN_CHECK_SITES));
    const results = await Promise.all(
      sites.map(([name, url]) => probeSite(url).then((a) => siteResult(name, a), () => ({ name, ok: false, ms: 0 }))),
    );
    if (!current()) return;
    rec.sites = results;
    lines.current = results.map((s) => translate(S.siteLine, s.name, translate(s.ok ? S.reachable : S.notReachable)));
    setSiteLines(lines.current);
    const o = sitesOutcome(results, bypass);
    set(5, o.state, translate(o.detail.key, ...o.detail.values));
    if (o.verdict === 'proxy_bypass') give('proxy_bypass', bypass);
    else if (o.verdict === 'partial') give('partial', results.filter((s) => !s.ok).map((s) => s.name).join('、'));
    else give(o.verdict);
  }, [report]);

  useEffect(() => {
    mounted.current = true;
    void run();
    return () => {
      // Answers that arrive after closing change nothing; a mount that
      // follows (a remount of the same dialog) starts its own run.
      mounted.current = false;
      generation.current++;
      runningRef.current = false;
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    };
  }, [run]);

  const pressReconnect = async () => {
    if (!reconnect || reconnectBusy.current) return;
    reconnectBusy.current = true;
    setReconnectState('busy');
    let ok = false;
    try {
      ok = (await reconnect()) === true;
    } catch {
      ok = false;
    }
    reconnectBusy.current = false;
    if (!mounted.current) return;
    if (!ok) {
      setReconnectState('fail');
      return;
    }
    setReconnectState('idle');
    void run();
  };

  const copy = async () => {
    const text = (async () => {
      if (logs.current.length === 0) {
        try {
          const l = await singboxLogs();
          if (Array.isArray(l)) logs.current = l.slice(-COPY_LOG_LINES).map((x) => String(x));
        } catch {
          logs.current = [];
        }
      }
      return copyText(translate, record.current.steps, sentence.current, lines.current, logs.current);
    })();
    // Started within the click, before the log arrives (see writeClipboard).
    const ok = await writeClipboard(text);
    // "Copied" only when it is on the clipboard: a refused write must not
    // look like one that worked.
    if (!ok || !mounted.current) return;
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => {
      if (mounted.current) setCopied(false);
    }, COPIED_MS);
  };

  const showAdvice = advice !== null && (advice.message !== '' || (advice.action === 'reconnect' && reconnect !== undefined));

  return (
    <>
      <Veil onOutside={close} testId="network-check">
        <section
          role="dialog"
          aria-modal="true"
          aria-label={t(S.checkTitle)}
          className="zorv-panel app-scroll relative max-h-[85vh] w-full max-w-[32rem] overflow-y-auto p-6"
        >
          <PanelScrews />
          <header className="flex items-center justify-between">
            <h2 className="text-lg font-semibold">{t(S.checkTitle)}</h2>
            <CloseMark label={t(S.close)} onClick={close} />
          </header>

          <ul className="mt-4 space-y-1">
            {STEPS.map((step, i) => {
              const s = steps[i];
              return (
                <li key={step.key} className="zorv-well flex items-center gap-3 px-3 py-2.5 text-sm" data-step={step.key} data-state={s.state}>
                  <StateIcon state={s.state} />
                  <span className={`shrink-0 ${s.state === 'waiting' ? 'text-slate-500' : 'text-slate-100'}`}>{t(step.title)}</span>
                  <span
                    className={`ml-auto max-w-[45%] truncate text-right text-xs ${s.state === 'fail' ? 'text-rose-400' : 'text-slate-400'}`}
                    title={s.detail}
                    data-detail
                  >
                    {s.detail}
                  </span>
                </li>
              );
            })}
          </ul>

          {verdict && (
            <div
              className={`mt-4 rounded-xl border px-4 py-3 text-sm ${verdict.good ? 'border-emerald-500/30 bg-emerald-500/10' : 'border-amber-500/30 bg-amber-500/10'}`}
              data-testid="verdict"
              data-verdict={verdict.key}
              data-good={verdict.good ? 'true' : 'false'}
            >
              <div className={`font-semibold ${verdict.good ? 'text-emerald-300' : 'text-amber-300'}`}>
                {t(verdict.good ? S.checkComplete : S.issuesFound)}
              </div>
              <p className="mt-1 leading-relaxed text-slate-200" data-testid="verdict-sentence">{verdict.sentence}</p>
              {verdict.button && (
                <button type="button" className="zorv-btn mt-3 rounded-lg px-4 py-1.5 text-sm text-white" onClick={close}>
                  {t(S.gotIt)}
                </button>
              )}
            </div>
          )}

          {showAdvice && advice && (
            <div className="mt-3 rounded-xl border border-brand-500/30 bg-brand-500/10 px-4 py-3 text-sm" data-testid="advice">
              {advice.message !== '' && <p className="whitespace-pre-line leading-relaxed text-slate-200">{advice.message}</p>}
              {advice.action === 'reconnect' && reconnect && (
                <button
                  type="button"
                  className="zorv-btn mt-3 rounded-lg px-4 py-1.5 text-sm text-white"
                  disabled={reconnectState === 'busy' || running}
                  onClick={() => void pressReconnect()}
                >
                  {t(reconnectState === 'busy' ? S.reconnecting : S.reconnect)}
                </button>
              )}
              {reconnectState === 'fail' && <p className="mt-2 text-rose-300">{t(S.reconnectFailed)}</p>}
            </div>
          )}

          {verdict && (
            <button type="button" className="mt-3 text-sm text-brand-400 hover:underline" onClick={() => setSupportOpen(true)}>
              {t(S.stillNotFixed)}
            </button>
          )}

          <footer className="mt-5 flex items-center gap-3">
            <button
              type="button"
              className="zorv-btn rounded-lg px-5 py-2 text-sm font-medium text-white"
              disabled={running || reconnectState === 'busy'}
              onClick={() => void run()}
            >
              {t(running ? S.checking : S.checkAgain)}
            </button>
            {verdict && (
              <button type="button" className="text-sm text-slate-400 hover:text-slate-200" onClick={() => setDetailsOpen((o) => !o)}>
                {t(detailsOpen ? S.hideDetails : S.showDetails)}
              </button>
            )}
          </footer>

          {verdict && detailsOpen && (
            <div className="zorv-well mt-3 px-3 py-2 font-mono text-[11px] leading-5 text-slate-400" data-testid="check-details">
              {STEPS.map((step, i) => (
                <div key={step.key} className="break-all">
                  {t(step.title)}: {steps[i].detail === '' ? '—' : steps[i].detail}
                </div>
              ))}
              {siteLines.map((l) => (
                <div key={l}>{l}</div>
              ))}
              <button type="button" className="mt-2 rounded-md border border-white/10 px-3 py-1 font-sans text-xs text-slate-200 hover:bg-white/5" onClick={() => void copy()}>
                {t(copied ? S.copied : S.copyForSupport)}
              </button>
            </div>
          )}
        </section>
      </Veil>
      {supportOpen && <SupportDialog close={() => setSupportOpen(false)} />}
    </>
  );
}
