// The connect operations of the home screen: the user's connect and
// disconnect, the automatic repairs the watchdogs start, the backup lines and
// the half-hourly return from them, the egress test and the proxy mode.
//
// Manual toggles are serialised by `busy`; automatic paths by
// `reconnectInFlight`. Answers that arrive after the screen closed change
// nothing and arm nothing.
import { connectBackup, connectSmart, currentPort, disconnect, isTunPlatform, testProxy } from '../../api/commands';
import { errorText } from '../../api/errors';
import { translate } from '../../i18n';
import { isPlainObject } from '../../lib/storage';
import { selectLine, setProxyMode } from '../../lines/controller';
import { twinTag } from '../../lines/lines';
import { getSession } from '../../session/store';
import { showMainWindow } from '../../tray/tray';
import { getHome, setHome } from '../state';
import { failureText, readAnswer, stageText, type ConnectAnswer } from './rules';
import { C } from './texts';

export const RESCUE_HOLD_MS = 600_000;
export const NOTICE_CLEAR_MS = 8_000;
export const BACKUP_RETRY_MS = 1_800_000;
export const MODE_AFTER_CONNECT_MS = 1_500;
export const TEST_AFTER_CONNECT_MS = 2_500;
export const COPIED_MS = 2_000;

type Timer = ReturnType<typeof setTimeout>;

/** The counters a freshly opened screen starts from. */
function freshCounters() {
  return {
    /** when the connection watchdog last ran (ms since the epoch); not reset by its restarts */
    lastTick: Date.now(),
    /** the proxy-guard state whose notice was shown last, while connected */
    lastGuardKey: '',
    /** automatic reconnects since the connection last stayed up (or the user connected) */
    reconnectAttempts: 0,
    /** watchdog turns in a row that found the core running since it last came up */
    upTurns: 0,
    reconnectInFlight: false,
    egressFailures: 0,
    rescueHoldUntil: 0,
    escalationStep: 0,
  };
}

/** Counters and timers kept beside the screen state; they survive re-rendering. */
export const rt = {
  /** the screen is mounted; nothing is applied or armed otherwise */
  live: false,
  ...freshCounters(),
  backupRetryTimer: null as Timer | null,
  noticeClearTimer: null as Timer | null,
  /** the follow-ups of a connect and the copied flag; cleared when the screen closes */
  followUps: new Set<Timer>(),
};

export function startConnectRuntime(): void {
  stopConnectRuntime();
  Object.assign(rt, { live: true, ...freshCounters() });
}

export function stopConnectRuntime(): void {
  rt.live = false;
  cancelBackupRetry();
  if (rt.noticeClearTimer) clearTimeout(rt.noticeClearTimer);
  rt.noticeClearTimer = null;
  for (const t of rt.followUps) clearTimeout(t);
  rt.followUps.clear();
}

function later(ms: number, run: () => void): void {
  if (!rt.live) return;
  const t = setTimeout(() => {
    rt.followUps.delete(t);
    run();
  }, ms);
  rt.followUps.add(t);
}

function hasUuid(): boolean {
  const uuid = getSession().user?.uuid;
  return typeof uuid === 'string' && uuid !== '';
}

/** Clears the notice shown now, 8 s later; a newer notice is left alone. */
export function clearNoticeLater(): void {
  if (rt.noticeClearTimer) clearTimeout(rt.noticeClearTimer);
  rt.noticeClearTimer = null;
  if (!rt.live) return;
  const shown = getHome().notice;
  rt.noticeClearTimer = setTimeout(() => {
    rt.noticeClearTimer = null;
    if (getHome().notice === shown) setHome({ notice: null });
  }, NOTICE_CLEAR_MS);
}

export function cancelBackupRetry(): void {
  if (rt.backupRetryTimer) clearTimeout(rt.backupRetryTimer);
  rt.backupRetryTimer = null;
}

/**
 * Asks the engine for the local proxy's port, which the panel shows with the
 * terminal command. Also run when the screen finds the core already running
 * (opened again after Settings, or a core the watchdog found up), or the line
 * would be missing until the next reconnect.
 */
export function showLocalPort(): void {
  currentPort().then(
    (port) => {
      if (rt.live && getHome().connected && typeof port === 'number' && port > 0) setHome({ localPort: port });
    },
    () => {},
  );
}

/** Who made the connect that applyConnected brings in. */
export type ConnectOrigin = 'user' | 'repair' | 'escalation';

/** Brings the screen into the connected state after a successful answer. */
export function applyConnected(a: ConnectAnswer, notice: string | null, origin: ConnectOrigin = 'repair'): void {
  const s = getSession();
  const now = Date.now();
  setHome({ connected: true, browserHint: true, notice });
  s.setConnectedAt(now);
  // An automatic reconnect does not reset the count: a core that dies right
  // after every start must still reach the "press Connect again" notice. The
  // connection watchdog resets it once the connection has stayed up.
  if (origin === 'user') rt.reconnectAttempts = 0;
  rt.upTurns = 0;
  rt.egressFailures = 0;
  setHome({ backupMode: a.backup });
  if (!a.backup) {
    // The egress watchdog's own reconnect keeps its step, or a line whose
    // connects pass and whose traffic then fails would be reconnected every
    // minute without ever reaching the backup lines; a passing egress test
    // starts the steps again instead.
    if (origin !== 'escalation') rt.escalationStep = 0;
    cancelBackupRetry();
  }
  s.setUserInitiatedDisconnect(false);
  if (a.rescuedToAuto) {
    s.setRescueTag('auto');
    setHome({ notice: translate(C.noticeRescued) });
    rt.rescueHoldUntil = now + RESCUE_HOLD_MS;
  } else if (a.tag !== null && (a.tag === s.selectedTag || a.tag === twinTag(s.selectedTag))) {
    s.setRescueTag(null);
  }
  setHome({ offline: a.source === 'LKGC' });
  showLocalPort();
  later(MODE_AFTER_CONNECT_MS, () => void setProxyMode(getSession().globalMode).catch(() => {}));
  later(TEST_AFTER_CONNECT_MS, () => void runProxyTest());
}

async function connectOnce(tag: string, mode: 'connect' | 'reconnect'): Promise<ConnectAnswer> {
  return readAnswer(await connectSmart(tag, mode));
}

async function backupAnswer(): Promise<ConnectAnswer | null> {
  try {
    return readAnswer(await connectBackup());
  } catch {
    return null;
  }
}

/**
 * Connects when the screen is not connected or when assumeDisconnected is
 * set, else disconnects; true on success.
 */
export async function toggleConnection(assumeDisconnected = false): Promise<boolean> {
  const disconnecting = getHome().connected && !assumeDisconnected;
  setHome({ busy: true, errorMessage: null, testState: { kind: 'idle' } });
  try {
    const s = getSession();
    if (disconnecting) {
      s.setUserInitiatedDisconnect(true);
      await disconnect();
      setHome({ connected: false, browserHint: false, localPort: 0, notice: null, offline: false });
      getSession().setConnectedAt(null);
      cancelBackupRetry();
      return true;
    }
    const first = await connectOnce(s.selectedTag, 'connect');
    if (first.connected) {
      if (rt.live) applyConnected(first, null, 'user');
      return true;
    }
    if (first.stage === 'NoNodeReachable') {
      const backup = await backupAnswer();
      if (backup?.connected) {
        if (rt.live) {
          applyConnected(backup, translate(C.noticeBackup), 'user');
          scheduleBackupRetry();
        }
        return true;
      }
    }
    // The flow stops the core when no line passed: the screen is not connected,
    // whatever a watchdog turn saw while the lines were tried.
    setHome({ connected: false, errorMessage: stageText(first) });
    return false;
  } catch (e) {
    setHome({ errorMessage: failureText(e) });
    return false;
  } finally {
    setHome({ busy: false });
  }
}

/** The reconnect of the network check: a disconnect when connected, then a connect. */
export async function reconnectForCheck(): Promise<boolean> {
  if (getHome().busy) return false;
  if (getHome().connected && !(await toggleConnection())) return false;
  return toggleConnection(true);
}

/**
 * The automatic reconnect the watchdogs use; `escalating` when the egress
 * watchdog starts it as a step of its escalation.
 */
export async function autoReconnect(switchToAuto = false, escalating = false): Promise<void> {
  if (rt.reconnectInFlight) return;
  rt.reconnectInFlight = true;
  try {
    if (!hasUuid()) return;
    const s = getSession();
    const tag = switchToAuto ? 'auto' : (s.rescueTag ?? s.selectedTag);
    let a = await connectOnce(tag, 'reconnect');
    if (!a.connected) a = await connectOnce(tag, 'connect');
    if (!rt.live) return;
    if (!a.connected) {
      setHome({ notice: null });
      return;
    }
    applyConnected(
      a,
      translate(switchToAuto ? C.noticeAutoSwitched : C.noticeReconnected),
      escalating ? 'escalation' : 'repair',
    );
    if (switchToAuto) {
      getSession().setRescueTag('auto');
      rt.rescueHoldUntil = Date.now() + RESCUE_HOLD_MS;
    }
    clearNoticeLater();
  } catch {
    if (rt.live) setHome({ notice: null });
  } finally {
    rt.reconnectInFlight = false;
  }
}

/** One attempt on the backup lines; true when it connected. */
export async function tryBackupLines(): Promise<boolean> {
  if (rt.reconnectInFlight) return false;
  rt.reconnectInFlight = true;
  try {
    const a = await backupAnswer();
    if (!a?.connected || !rt.live) return false;
    applyConnected(a, translate(C.noticeBackup));
    scheduleBackupRetry();
    return true;
  } finally {
    rt.reconnectInFlight = false;
  }
}

/** (Re)arms the return to the direct lines, 30 minutes ahead. */
export function scheduleBackupRetry(): void {
  cancelBackupRetry();
  if (!rt.live) return;
  rt.backupRetryTimer = setTimeout(() => {
    rt.backupRetryTimer = null;
    void retryDirectLines();
  }, BACKUP_RETRY_MS);
}

async function retryDirectLines(): Promise<void> {
  if (!rt.live) return;
  if (!hasUuid() || rt.reconnectInFlight || getHome().busy) {
    scheduleBackupRetry();
    return;
  }
  rt.reconnectInFlight = true;
  let rearm = false;
  try {
    let direct: ConnectAnswer;
    try {
      direct = await connectOnce('auto', 'connect');
    } catch {
      rearm = true;
      return;
    }
    if (!rt.live) return;
    if (direct.connected) {
      applyConnected(direct, translate(C.noticeDirectBack));
      clearNoticeLater();
      return;
    }
    const backup = await backupAnswer();
    if (!rt.live) return;
    if (backup?.connected) {
      applyConnected(backup, translate(C.noticeStillBackup));
      rearm = true;
    } else {
      setHome({ notice: translate(C.noticeBothDown) });
    }
  } finally {
    rt.reconnectInFlight = false;
    if (rearm) scheduleBackupRetry();
  }
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * Shows an egress test's answer as the verdict under the button. The
 * watchdogs call it with their own tests too: a verdict of "working" must not
 * outlive the line it was made for, and a later pass restores it.
 */
export function showProbe(raw: unknown): void {
  const r = isPlainObject(raw) ? raw : {};
  if (r.ok === true) setHome({ testState: { kind: 'ok', latencyMs: num(r.latency_ms) } });
  else {
    const reason = typeof r.reason === 'string' ? r.reason : '';
    setHome({ testState: { kind: 'fail', code: num(r.code), reason, coreAlive: r.singbox_alive === true } });
  }
}

/** Runs the egress test through the local proxy and keeps its result. */
export async function runProxyTest(): Promise<void> {
  setHome({ testState: { kind: 'running' } });
  try {
    showProbe(await testProxy());
  } catch (e) {
    setHome({
      testState: { kind: 'fail', code: 0, reason: errorText(e) || translate(C.unknownError), coreAlive: false },
    });
  }
}

/** Rule or global proxy mode; stored, and applied to a running core at once. */
export function setGlobalMode(on: boolean): void {
  getSession().setGlobalMode(on);
  void setProxyMode(on).catch(() => {});
}

/** The egress watchdog's rescue: the running core moves to the automatic line. */
export async function rescueToAuto(): Promise<boolean> {
  try {
    await selectLine('auto');
  } catch {
    return false;
  }
  if (!rt.live) return false;
  getSession().setRescueTag('auto');
  rt.rescueHoldUntil = Date.now() + RESCUE_HOLD_MS;
  rt.egressFailures = 0;
  setHome({ notice: translate(C.noticeRescued) });
  return true;
}

// The tray's commands; each works on the screen's state at the time it runs.
export async function trayToggle(value: string | undefined): Promise<void> {
  const h = getHome();
  if (h.busy) return;
  if (value === 'connect' && h.connected) return;
  if (value === 'disconnect' && !h.connected) return;
  if (!(await toggleConnection())) showMainWindow();
}

export function traySetMode(value: string | undefined): void {
  setGlobalMode(value === 'global');
}

export function traySetMethod(value: string | undefined): void {
  const h = getHome();
  if (h.busy || h.connected || !isTunPlatform(h.platform)) return;
  getSession().setTunMode(value === 'tun');
}

/** The copy link of the local proxy line: shows "copied" for 2 s when it got there. */
export async function copiedFor(write: Promise<boolean>): Promise<void> {
  if (!(await write) || !rt.live) return;
  setHome({ copied: true });
  later(COPIED_MS, () => setHome({ copied: false }));
}
