// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadTranslationState } from '../../i18n';
import { initialFields, useSession } from '../../session/store';
import { flush, installBridge } from '../../test/fakeBridge';
import { getHome, resetHome, setHome } from '../state';
import { autoReconnect, rt, startConnectRuntime, stopConnectRuntime, toggleConnection } from './actions';
import { C } from './texts';

const LIVE = { connected: true, source: 'LIVE_CONFIG', tag: 'auto', backup: false };

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  useSession.setState({ ...initialFields(), accessToken: 'at-1', user: { id: 1, uuid: 'u-1' } });
  resetHome();
  startConnectRuntime();
});
afterEach(() => {
  stopConnectRuntime();
  vi.useRealTimers();
});

describe('notice clearing', () => {
  it('clears its own notice after 8 s and leaves a newer one alone', async () => {
    vi.useFakeTimers();
    installBridge({ cmd_connect_smart: () => LIVE, cmd_current_port: () => 2080 });
    await autoReconnect(false);
    expect(getHome().notice).toBe(C.noticeReconnected);
    await vi.advanceTimersByTimeAsync(7_999);
    expect(getHome().notice).toBe(C.noticeReconnected);
    await vi.advanceTimersByTimeAsync(1);
    expect(getHome().notice).toBeNull();

    await autoReconnect(false);
    await vi.advanceTimersByTimeAsync(3_000);
    setHome({ notice: C.noticeBothDown });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(getHome().notice).toBe(C.noticeBothDown);
  });
});

describe('after the screen closed', () => {
  it('a late backup answer arms no half-hourly retry and changes nothing', async () => {
    let answer!: (v: unknown) => void;
    installBridge({
      cmd_connect_smart: () => new Promise((r) => (answer = r)),
      cmd_connect_backup: () => ({ ...LIVE, backup: true }),
      cmd_current_port: () => 2080,
    });
    const done = toggleConnection();
    await flush();
    stopConnectRuntime();
    answer({ connected: false, stage: 'NoNodeReachable', reason: 'x' });
    await done;
    expect(rt.backupRetryTimer).toBeNull();
    expect(rt.followUps.size).toBe(0);
    expect(getHome().connected).toBe(false);
    expect(useSession.getState().connectedAt).toBeNull();
  });
});
