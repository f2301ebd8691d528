// The home screen's other periodic work: the profile refresh with the
// telemetry flush, the proxy-guard poll and the numbers of the speed gauge.
import { endSession, fetchProfile, proxyGuard, renewSession, telemetryFlush } from '../../api/commands';
import { errorStatus, isAuthRejection, isLoginServerUnreachable } from '../../api/errors';
import { translate } from '../../i18n';
import { isPlainObject } from '../../lib/storage';
import { getSession } from '../../session/store';
import { rt } from '../connect/actions';
import { C } from '../connect/texts';
import { setHome } from '../state';

export const PROFILE_REFRESH_MS = 30_000;
export const SESSION_RENEW_MS = 1_200_000;
export const N3_FIRST_UPLOAD_MS = 90_000;
export const GUARD_FIRST_POLL_MS = 5_000;
export const GUARD_POLL_MS = 30_000;
export const CLOCK_TICK_MS = 1_000;

type Outcome = { profile: Record<string, unknown> } | 'stale' | 'expired';

async function fetchForRefresh(): Promise<Outcome> {
  try {
    return { profile: await fetchProfile() };
  } catch (e) {
    if (isLoginServerUnreachable(e)) return 'stale';
    const renewed = await renewSession();
    if (renewed === 'auth_failed') {
      // Only a refused session ends it: a server hiccup (say an HTTP 500)
      // while no refresh token is at hand leaves the older profile on screen.
      return errorStatus(e) === 401 || isAuthRejection(e) ? 'expired' : 'stale';
    }
    if (renewed === 'network') return 'stale';
    try {
      return { profile: await fetchProfile() };
    } catch {
      return 'stale';
    }
  }
}

/** The profile refresh; the account panel's buttons run it not silent. */
export async function refreshProfile(silent = false): Promise<void> {
  if (!silent) setHome({ refreshing: true });
  const startToken = getSession().accessToken;
  try {
    const outcome = await fetchForRefresh();
    const now = getSession();
    // An outcome that arrives after the session ended or changed is not this
    // session's (a renewal meanwhile keeps the same account).
    if (now.accessToken === null) return;
    if (outcome === 'expired') {
      if (now.accessToken === startToken) endSession();
      return;
    }
    if (outcome === 'stale' || !isPlainObject(outcome.profile)) {
      setHome({ staleProfile: true });
      return;
    }
    const p = outcome.profile as Record<string, unknown>;
    if (now.accessToken !== startToken && p.id !== now.user?.id) return;
    now.setUser(p);
    setHome({ staleProfile: false });
    if (p.status === 'active' && p.email_verified === true) setHome({ errorMessage: null });
    telemetryFlush().catch(() => {});
  } finally {
    if (!silent) setHome({ refreshing: false });
  }
}

/**
 * One proxy-guard answer: the notice text to show, or null. The notice is
 * shown once per guard state and connection (`lastGuardKey`).
 */
export function guardNotice(answer: unknown, lastKey: string): { key: string; notice: string | null } {
  const g = isPlainObject(answer) ? answer : {};
  if (g.mode !== 'proxy') return { key: lastKey, notice: null };
  // The switch-on failed (the connect still answered connected): the browser
  // bypasses the line, so the reason shows at once, not after a check.
  if (typeof g.last_error === 'string' && g.last_error !== '') {
    const key = `error:${g.last_error}`;
    if (key === lastKey) return { key, notice: null };
    return { key, notice: translate(C.noticeProxyNotSet) + g.last_error };
  }
  if (g.checked !== true) return { key: lastKey, notice: null };
  const repairs = typeof g.repairs === 'number' ? g.repairs : 0;
  if (g.ok === true && repairs === 0) return { key: lastKey, notice: null };
  const key = `${g.ok === true}:${repairs}`;
  if (key === lastKey) return { key, notice: null };
  return { key, notice: translate(C.noticeGuard) };
}

export async function pollProxyGuard(stillPolling: () => boolean): Promise<void> {
  let answer: unknown;
  try {
    answer = await proxyGuard();
  } catch {
    return;
  }
  if (!stillPolling() || !rt.live) return;
  const { key, notice } = guardNotice(answer, rt.lastGuardKey);
  rt.lastGuardKey = key;
  if (notice !== null) setHome({ notice });
}

/** The gauge's value and scale: 0 of 8 while disconnected. */
export function gaugeScale(connected: boolean, current: number, peak: number): { value: number; max: number } {
  if (!connected) return { value: 0, max: 8 };
  return { value: current, max: Math.max(2, Math.ceil(peak * 1.25)) };
}

/** A speed figure of the live-speed panel: one decimal while connected, else "0". */
export function speedFigure(connected: boolean, mbPerSecond: number): string {
  return connected && Number.isFinite(mbPerSecond) ? mbPerSecond.toFixed(1) : '0';
}
