// The network check's state and its six steps, apart from the dialog that
// shows them. One model per dialog: a run starts when it opens and again on
// "check again"; the findings of a verdict go out for advice in the
// background, and the advice is kept only while this showing and this run
// are current. Closing the dialog ends the showing: answers that arrive
// after it change nothing.
import {
  exitIp,
  fetchProfile,
  isConnected,
  pingApi,
  probeSite,
  proxyGuard,
  runDiagnosis,
  setLastDiagnosis,
  singboxLogs,
  type Diagnosis,
} from '../api/commands';
import { diagnoseSites } from '../config/clientConfig';
import { translate } from '../i18n';
import { isPlainObject } from '../lib/storage';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { getSession } from '../session/store';
import { writeClipboard } from './clipboard';
import {
  BUILTIN_CHECK_SITES,
  COPIED_MS,
  COPY_LOG_LINES,
  VERDICTS,
  buildReport,
  copyText,
  freshRun,
  localDate,
  readExit,
  readGuard,
  shortErrorText,
  siteResult,
  sitesOutcome,
  type CheckStep,
  type GuardAnswer,
  type RunRecord,
  type StepState,
  type VerdictKey,
} from './report';
import { CHECK_TEXT } from './texts';

export type Verdict = { key: VerdictKey; sentence: string; good: boolean; button: boolean };
export type ReconnectState = 'idle' | 'busy' | 'fail';

export interface CheckState {
  steps: CheckStep[];
  running: boolean;
  verdict: Verdict | null;
  advice: Diagnosis | null;
  reconnect: ReconnectState;
  detailsOpen: boolean;
  /** One line per check site, for the details and the copy. */
  siteLines: string[];
  copied: boolean;
}

const initialCheck = (): CheckState => ({
  steps: freshRun().steps,
  running: false,
  verdict: null,
  advice: null,
  reconnect: 'idle',
  detailsOpen: false,
  siteLines: [],
  copied: false,
});

export interface NetworkCheckModel extends ScreenModel<CheckState> {
  run(): Promise<void>;
  pressReconnect(): Promise<void>;
  copy(): Promise<void>;
  toggleDetails(): void;
  /** The advice box shows: a message, or a reconnect the home screen can do. */
  showsAdvice(): boolean;
  canReconnect(): boolean;
}

type Reconnect = () => Promise<boolean>;

/**
 * `reconnectNow` gives the home screen's reconnect as the dialog has it now;
 * without one the advice offers none.
 */
export function networkCheck(reconnectNow: () => Reconnect | undefined = () => undefined): NetworkCheckModel {
  const m = screenModel(initialCheck);
  let generation = 0;
  // What the latest run found, for the copy for support.
  let record: RunRecord = freshRun();
  let sentence = '';
  let logs: string[] = [];
  let copiedTimer: ReturnType<typeof setTimeout> | null = null;

  // The findings go out in the background; the advice that comes back is
  // shown only while this dialog and this run are still current.
  async function report(current: () => boolean, rec: RunRecord, key: VerdictKey, text: string): Promise<void> {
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
    if (answer && current()) m.set({ advice: answer });
  }

  async function steps(current: () => boolean, rec: RunRecord): Promise<void> {
    const set = (i: number, state: StepState, detail = '') => {
      if (!current()) return;
      rec.steps[i] = { state, detail: detail === '' ? rec.steps[i].detail : detail };
      m.set({ steps: rec.steps.map((s) => ({ ...s })) });
    };
    const give = (key: VerdictKey, ...values: unknown[]) => {
      if (!current()) return;
      const v = VERDICTS[key];
      const text = translate(v.key, ...values);
      sentence = text;
      m.set({ verdict: { key, sentence: text, good: v.good, button: v.button }, running: false });
      void report(current, rec, key, text);
    };

    // 0: can this computer reach the control plane at all?
    set(0, 'running');
    let failure: string | null = null;
    try {
      const p = await pingApi();
      const probe = isPlainObject(p) ? p : {};
      if (probe.ok === true) {
        const ms =
          typeof probe.latency_ms === 'number' && Number.isFinite(probe.latency_ms) ? Math.round(probe.latency_ms) : 0;
        set(0, 'ok', `${ms} ms`);
      } else {
        const reason =
          typeof probe.reason === 'string' && probe.reason !== '' ? probe.reason : translate(CHECK_TEXT.connectFailed);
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
      const plan =
        typeof p.plan_name === 'string' && p.plan_name !== ''
          ? translate(p.plan_name)
          : translate(CHECK_TEXT.unknownPlan);
      const date = localDate(p.expire_at);
      set(1, 'ok', date === null ? plan : translate(CHECK_TEXT.planExpires, plan, date));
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
      set(2, 'fail', translate(CHECK_TEXT.notConnected));
      give('not_connected');
      return;
    }
    set(2, 'ok', translate(CHECK_TEXT.connected));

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
        set(4, 'warn', translate(CHECK_TEXT.noExitInfo));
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
      sites.map(([name, url]) =>
        probeSite(url).then(
          (a) => siteResult(name, a),
          () => ({ name, ok: false, ms: 0 }),
        ),
      ),
    );
    if (!current()) return;
    rec.sites = results;
    const siteLines = results.map((s) =>
      translate(CHECK_TEXT.siteLine, s.name, translate(s.ok ? CHECK_TEXT.reachable : CHECK_TEXT.notReachable)),
    );
    m.set({ siteLines });
    const o = sitesOutcome(results, bypass);
    set(5, o.state, translate(o.detail.key, ...o.detail.values));
    if (o.verdict === 'proxy_bypass') give('proxy_bypass', bypass);
    else if (o.verdict === 'partial')
      give(
        'partial',
        results
          .filter((s) => !s.ok)
          .map((s) => s.name)
          .join('、'),
      );
    else give(o.verdict);
  }

  const model: NetworkCheckModel = {
    ...m,
    canReconnect: () => reconnectNow() !== undefined,
    open() {
      m.open();
      generation++;
      logs = [];
    },
    close() {
      m.close();
      generation++;
      if (copiedTimer) clearTimeout(copiedTimer);
      copiedTimer = null;
    },

    // Refused while a run is going; a new run forgets what the last one found.
    async run() {
      await m.oneAtATime('run', async () => {
        const gen = ++generation;
        const scope = m.scope();
        const current = () => m.live(scope) && generation === gen;
        const rec = freshRun();
        record = rec;
        sentence = '';
        m.set({
          running: true,
          verdict: null,
          advice: null,
          siteLines: [],
          reconnect: 'idle',
          steps: rec.steps.map((s) => ({ ...s })),
        });
        try {
          await steps(current, rec);
        } finally {
          // A run cut short by a newer showing leaves `running` to that one.
          if (current()) m.set({ running: false });
        }
      });
    },

    async pressReconnect() {
      const reconnect = reconnectNow();
      if (!reconnect) return;
      const scope = m.scope();
      let ok = false;
      const started = await m.oneAtATime('reconnect', async () => {
        m.set({ reconnect: 'busy' });
        try {
          ok = (await reconnect()) === true;
        } catch {
          ok = false;
        }
      });
      if (!started || !m.live(scope)) return;
      if (!ok) {
        m.set({ reconnect: 'fail' });
        return;
      }
      m.set({ reconnect: 'idle' });
      void model.run();
    },

    async copy() {
      const scope = m.scope();
      const text = (async () => {
        if (logs.length === 0) {
          try {
            const l = await singboxLogs();
            if (Array.isArray(l)) logs = l.slice(-COPY_LOG_LINES).map((x) => String(x));
          } catch {
            logs = [];
          }
        }
        return copyText(translate, record.steps, sentence, m.get().siteLines, logs);
      })();
      // Started within the click, before the log arrives (see writeClipboard).
      const ok = await writeClipboard(text);
      // "Copied" only when it is on the clipboard: a refused write must not
      // look like one that worked.
      if (!ok || !m.live(scope)) return;
      m.set({ copied: true });
      if (copiedTimer) clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => m.setterFor(scope)({ copied: false }), COPIED_MS);
    },

    toggleDetails() {
      m.set({ detailsOpen: !m.get().detailsOpen });
    },

    showsAdvice() {
      const a = m.get().advice;
      return a !== null && (a.message !== '' || (a.action === 'reconnect' && reconnectNow() !== undefined));
    },
  };
  return model;
}
