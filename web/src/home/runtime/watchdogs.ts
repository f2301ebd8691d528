// The two watchdogs of the home screen: the connection watchdog (is the core
// still running? did the computer sleep?) and the egress watchdog (does
// traffic still leave through the chosen line?). Each turn reads the screen
// state of the moment; the decisions are pure so they can be tested apart.
import { isConnected, testProxy } from '../../api/commands';
import { translate } from '../../i18n';
import { isPlainObject } from '../../lib/storage';
import { getSession } from '../../session/store';
import { autoReconnect, rescueToAuto, rt, showLocalPort, showProbe, tryBackupLines } from '../connect/actions';
import { C } from '../connect/texts';
import { getHome, setHome } from '../state';

export const CONNECTION_WATCHDOG_MS = 6_000;
export const EGRESS_WATCHDOG_MS = 30_000;
/** A turn this long after the previous one means the computer slept. */
export const WAKE_GAP_MS = 60_000;
/** Automatic reconnects before the user is asked to press Connect. */
export const MAX_RECONNECTS = 2;
/**
 * Turns in a row that must find the core running after it came up before
 * the reconnect count starts again: two turns, so the connection has stayed
 * up for one full watchdog interval.
 */
export const STABLE_TURNS = 2;

export type ConnectionInput = {
  running: boolean;
  gap: number;
  connected: boolean;
  busy: boolean;
  inFlight: boolean;
  userInitiatedDisconnect: boolean;
  attempts: number;
  upTurns: number;
};

export type ConnectionPlan =
  | { kind: 'up'; markConnected: boolean; upTurns: number; resetAttempts: boolean; wakeCheck: boolean }
  | { kind: 'none' }
  | { kind: 'user-drop' }
  | { kind: 'give-up' }
  | { kind: 'reconnect'; attempts: number; switchToAuto: boolean; notice: string };

export function decideConnectionTurn(i: ConnectionInput): ConnectionPlan {
  if (i.running) {
    const upTurns = i.upTurns + 1;
    return {
      kind: 'up',
      // While the user's own connect (busy) or a repair is under way the core
      // comes and goes as lines are tried; that answer, not this turn, says
      // whether the screen is connected.
      markConnected: !i.connected && !i.busy && !i.inFlight,
      upTurns,
      resetAttempts: upTurns >= STABLE_TURNS,
      wakeCheck: i.gap > WAKE_GAP_MS && i.connected && !i.busy && !i.inFlight,
    };
  }
  if (!i.connected) return { kind: 'none' };
  if (i.userInitiatedDisconnect) return { kind: 'user-drop' };
  if (i.busy || i.inFlight) return { kind: 'none' };
  if (i.attempts >= MAX_RECONNECTS) return { kind: 'give-up' };
  const n = i.attempts;
  return {
    kind: 'reconnect',
    attempts: n + 1,
    switchToAuto: n > 0,
    notice: n === 0 ? C.noticeDropped : C.noticeSwitching,
  };
}

export async function connectionTurn(): Promise<void> {
  const now = Date.now();
  const gap = now - rt.lastTick;
  rt.lastTick = now;
  let running: boolean;
  try {
    running = (await isConnected()) === true;
  } catch {
    return;
  }
  if (!rt.live) return;
  const h = getHome();
  const s = getSession();
  const plan = decideConnectionTurn({
    running,
    gap,
    connected: h.connected,
    busy: h.busy,
    inFlight: rt.reconnectInFlight,
    userInitiatedDisconnect: s.userInitiatedDisconnect,
    attempts: rt.reconnectAttempts,
    upTurns: rt.upTurns,
  });
  switch (plan.kind) {
    case 'up': {
      rt.upTurns = plan.upTurns;
      if (plan.resetAttempts) rt.reconnectAttempts = 0;
      if (plan.markConnected) {
        setHome({ connected: true });
        showLocalPort();
      }
      if (!plan.wakeCheck) return;
      let probe: unknown;
      try {
        probe = await testProxy();
      } catch {
        return;
      }
      if (!rt.live || !getHome().connected) return;
      if (isPlainObject(probe)) showProbe(probe);
      if (isPlainObject(probe) && probe.ok === false) {
        setHome({ notice: translate(C.noticeWake) });
        await autoReconnect(false);
      }
      return;
    }
    case 'none':
      return;
    case 'user-drop':
      s.setUserInitiatedDisconnect(false);
      setHome({ connected: false });
      s.setConnectedAt(null);
      return;
    case 'give-up':
      markDown();
      setHome({ notice: translate(C.noticeManual) });
      return;
    case 'reconnect':
      markDown();
      rt.reconnectAttempts = plan.attempts;
      setHome({ notice: translate(plan.notice) });
      await autoReconnect(plan.switchToAuto);
  }
}

function markDown(): void {
  rt.upTurns = 0;
  setHome({ connected: false });
  getSession().setConnectedAt(null);
}

export type EgressInput = {
  ok: boolean;
  failures: number;
  selectedTag: string;
  rescueTag: string | null;
  now: number;
  rescueHoldUntil: number;
  backupMode: boolean;
  step: number;
};

export type EgressAction = 'none' | 'rescue' | 'reconnect' | 'backup' | 'notice';
export type EgressPlan = { failures: number; step: number; action: EgressAction };

export function decideEgressTurn(i: EgressInput): EgressPlan {
  // A passing test shows the last repair worked: the next trouble starts
  // again from the first step.
  if (i.ok) return { failures: 0, step: 0, action: 'none' };
  const failures = i.failures + 1;
  const keep: EgressPlan = { failures, step: i.step, action: 'none' };
  if (failures < 2) return keep;
  const manualLine = i.selectedTag !== '' && i.selectedTag !== 'auto' && !i.rescueTag;
  if (manualLine) return i.now > i.rescueHoldUntil ? { ...keep, action: 'rescue' } : keep;
  // In backup mode the half-hourly return to the direct lines takes over.
  if (i.backupMode) return keep;
  switch (i.step) {
    case 0:
      return { failures: 0, step: 1, action: 'reconnect' };
    case 1:
      return { failures: 0, step: 2, action: 'backup' };
    case 2:
      return { failures: 0, step: 3, action: 'notice' };
    default:
      return { failures: 0, step: 3, action: 'none' };
  }
}

export async function egressTurn(): Promise<void> {
  if (getHome().busy || rt.reconnectInFlight) return;
  let probe: unknown;
  try {
    probe = await testProxy();
  } catch {
    return;
  }
  // A result that arrives after the connection changed under it says nothing
  // about the connection there is now.
  const h = getHome();
  if (!rt.live || !h.connected || h.busy || rt.reconnectInFlight) return;
  showProbe(probe);
  const s = getSession();
  const plan = decideEgressTurn({
    ok: isPlainObject(probe) && probe.ok === true,
    failures: rt.egressFailures,
    selectedTag: s.selectedTag,
    rescueTag: s.rescueTag,
    now: Date.now(),
    rescueHoldUntil: rt.rescueHoldUntil,
    backupMode: h.backupMode,
    step: rt.escalationStep,
  });
  rt.egressFailures = plan.failures;
  rt.escalationStep = plan.step;
  switch (plan.action) {
    case 'rescue':
      await rescueToAuto();
      return;
    case 'reconnect':
      setHome({ notice: translate(C.noticeRefreshing) });
      await autoReconnect(true, true);
      return;
    case 'backup':
      if (!(await tryBackupLines()) && rt.live) setHome({ notice: translate(C.noticeBothDown) });
      return;
    case 'notice':
      setHome({ notice: translate(C.noticeBothDown) });
  }
}
