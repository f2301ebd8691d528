// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { loadTranslationState } from '../../i18n';
import { initialFields, useSession } from '../../session/store';
import { flush, installBridge } from '../../test/fakeBridge';
import { rt, startConnectRuntime, stopConnectRuntime, toggleConnection } from '../connect/actions';
import { C } from '../connect/texts';
import { getHome, resetHome, useHome } from '../state';
import { guardNotice, gaugeScale, speedFigure } from './periodic';
import {
  connectionTurn,
  decideConnectionTurn,
  decideEgressTurn,
  egressTurn,
  type ConnectionInput,
  type EgressInput,
} from './watchdogs';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  useSession.setState({ ...initialFields(), accessToken: 'at-1', user: { id: 1, uuid: 'u-1' } });
  resetHome();
  startConnectRuntime();
});
afterEach(() => stopConnectRuntime());

describe('connection watchdog decisions', () => {
  const base: ConnectionInput = {
    running: false,
    gap: 6_000,
    connected: true,
    busy: false,
    inFlight: false,
    userInitiatedDisconnect: false,
    attempts: 0,
    upTurns: 0,
  };
  const CASES: [string, Partial<ConnectionInput>, unknown][] = [
    [
      'core runs, first turn after it came up',
      { running: true },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'core has stayed up a full interval',
      { running: true, upTurns: 1, attempts: 2 },
      { kind: 'up', markConnected: false, upTurns: 2, resetAttempts: true, wakeCheck: false },
    ],
    [
      'core runs, screen thought it was down',
      { running: true, connected: false },
      { kind: 'up', markConnected: true, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'woke after sleep',
      { running: true, gap: 60_001 },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: true },
    ],
    [
      'a gap of exactly a minute is no sleep',
      { running: true, gap: 60_000 },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'woke, but not connected before',
      { running: true, gap: 90_000, connected: false },
      { kind: 'up', markConnected: true, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'woke while a repair runs',
      { running: true, gap: 90_000, inFlight: true },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'woke while busy',
      { running: true, gap: 90_000, busy: true },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    // the core comes and goes while the user's own connect tries the lines
    [
      'core runs during the user’s connect',
      { running: true, connected: false, busy: true },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    [
      'core runs during a repair',
      { running: true, connected: false, inFlight: true },
      { kind: 'up', markConnected: false, upTurns: 1, resetAttempts: false, wakeCheck: false },
    ],
    ['down and not connected', { connected: false }, { kind: 'none' }],
    ['down after the user asked', { userInitiatedDisconnect: true, busy: true }, { kind: 'user-drop' }],
    ['down while busy', { busy: true }, { kind: 'none' }],
    ['down while a repair runs', { inFlight: true }, { kind: 'none' }],
    ['first drop', {}, { kind: 'reconnect', attempts: 1, switchToAuto: false, notice: C.noticeDropped }],
    ['second drop', { attempts: 1 }, { kind: 'reconnect', attempts: 2, switchToAuto: true, notice: C.noticeSwitching }],
    ['third drop', { attempts: 2 }, { kind: 'give-up' }],
  ];
  it.each(CASES)('%s', (_name, input, plan) => {
    expect(decideConnectionTurn({ ...base, ...input })).toEqual(plan);
  });
});

describe('egress watchdog decisions', () => {
  const base: EgressInput = {
    ok: false,
    failures: 1,
    selectedTag: 'auto',
    rescueTag: null,
    now: 1_000_000,
    rescueHoldUntil: 0,
    backupMode: false,
    step: 0,
  };
  const CASES: [string, Partial<EgressInput>, unknown][] = [
    [
      'a passing test clears the count and the steps',
      { ok: true, failures: 5, step: 2 },
      { failures: 0, step: 0, action: 'none' },
    ],
    ['one failure only counts', { failures: 0 }, { failures: 1, step: 0, action: 'none' }],
    ['chosen line, second failure: rescue', { selectedTag: '🇯🇵 东京' }, { failures: 2, step: 0, action: 'rescue' }],
    [
      'chosen line within the hold-off keeps counting',
      { selectedTag: '🇯🇵 东京', rescueHoldUntil: 1_000_000 },
      { failures: 2, step: 0, action: 'none' },
    ],
    [
      'chosen line in backup mode is still rescued',
      { selectedTag: '🇯🇵 东京', backupMode: true },
      { failures: 2, step: 0, action: 'rescue' },
    ],
    [
      'rescue line set: escalate',
      { selectedTag: '🇯🇵 东京', rescueTag: 'auto' },
      { failures: 0, step: 1, action: 'reconnect' },
    ],
    ['auto line, step 0', {}, { failures: 0, step: 1, action: 'reconnect' }],
    ['step 1: backup lines', { step: 1 }, { failures: 0, step: 2, action: 'backup' }],
    ['step 2: the notice', { step: 2 }, { failures: 0, step: 3, action: 'notice' }],
    ['step 3: nothing more', { step: 3 }, { failures: 0, step: 3, action: 'none' }],
    [
      'backup mode on the auto line waits for the retry',
      { backupMode: true },
      { failures: 2, step: 0, action: 'none' },
    ],
    [
      'backup mode on a rescue line waits too',
      { backupMode: true, selectedTag: '🇯🇵 东京', rescueTag: 'auto' },
      { failures: 2, step: 0, action: 'none' },
    ],
  ];
  it.each(CASES)('%s', (_name, input, plan) => {
    expect(decideEgressTurn({ ...base, ...input })).toEqual(plan);
  });
});

describe('connection watchdog turns', () => {
  const connected = { connected: true, source: 'LIVE_CONFIG', tag: 'auto', backup: false, rescued_to_auto: false };

  // The core starts, reports connected, and is gone by the next turn, every time.
  it('a core that dies after every start ends with the manual notice, not a loop', async () => {
    const b = installBridge({
      cmd_connect_smart: () => connected,
      cmd_is_connected: () => false,
      cmd_current_port: () => 2080,
    });
    expect(await toggleConnection()).toBe(true);
    const notices: (string | null)[] = [];
    for (let turn = 0; turn < 6; turn++) {
      await connectionTurn();
      await flush();
      notices.push(getHome().notice);
    }
    expect(notices).toEqual([
      C.noticeReconnected, // dropped → reconnected
      C.noticeAutoSwitched, // dropped again → switched to auto and reconnected
      C.noticeManual,
      C.noticeManual,
      C.noticeManual,
      C.noticeManual,
    ]);
    // the user's connect, then one reconnect per drop, then nothing
    expect(b.named('cmd_connect_smart').map((c) => (c.args.args as { mode: string }).mode)).toEqual([
      'connect',
      'reconnect',
      'reconnect',
    ]);
    expect(getHome().connected).toBe(false);
    expect(useSession.getState().rescueTag).toBe('auto');
  });

  it('a connection that stayed up a full interval gets two fresh attempts', async () => {
    let up = false;
    installBridge({
      cmd_connect_smart: () => ((up = true), connected),
      cmd_is_connected: () => up,
      cmd_current_port: () => 2080,
    });
    await toggleConnection();
    const drop = async () => {
      up = false;
      await connectionTurn();
      await flush();
    };
    await drop();
    expect(rt.reconnectAttempts).toBe(1);
    await connectionTurn(); // up once: not yet stable
    expect(rt.reconnectAttempts).toBe(1);
    await connectionTurn(); // up a full interval
    expect(rt.reconnectAttempts).toBe(0);
    await drop();
    expect(getHome().notice).toBe(C.noticeReconnected);
  });
});

describe('egress watchdog turns', () => {
  // Connects pass the core's own check, the watchdog's tests then fail: the
  // escalation must still move on to the backup lines and the notice.
  it('walks every escalation step once on a line whose traffic keeps failing', async () => {
    const b = installBridge({
      cmd_connect_smart: () => ({ connected: true, source: 'LIVE_CONFIG', tag: 'auto', backup: false }),
      cmd_connect_backup: () => ({
        connected: false,
        stage: 'BackupUnreachable',
        reason: '控制面不可达(3 次尝试), 拿不到备用线路',
        backup: false,
      }),
      cmd_is_connected: () => true,
      cmd_current_port: () => 2080,
      cmd_test_proxy: () => ({ code: 0, latency_ms: 5000, ok: false, reason: '请求超时（5s）', singbox_alive: true }),
    });
    await toggleConnection();
    const seen: [string | null, number, number][] = [];
    for (let turn = 0; turn < 8; turn++) {
      await egressTurn();
      await flush();
      seen.push([getHome().notice, b.named('cmd_connect_smart').length, b.named('cmd_connect_backup').length]);
      if (turn === 3 || turn === 5) resetNotice();
    }
    expect(seen).toEqual([
      [null, 1, 0],
      [C.noticeAutoSwitched, 2, 0], // step 0: reconnect to the automatic line
      [C.noticeAutoSwitched, 2, 0],
      [C.noticeBothDown, 2, 1], // step 1: the backup lines, which fail (notice dismissed)
      [null, 2, 1],
      [C.noticeBothDown, 2, 1], // step 2: the notice again (dismissed)
      [null, 2, 1],
      [null, 2, 1], // step 3: nothing more
    ]);
  });
});

function resetNotice() {
  useHome.setState({ notice: null });
}

describe('proxy guard and gauge', () => {
  const g = (ok: boolean, repairs: number, extra = {}) => ({
    mode: 'proxy',
    ok,
    checked: true,
    repairs,
    detail: '',
    last_error: '',
    ...extra,
  });
  it.each([
    ['repaired twice, first time', g(true, 2), '', 'true:2', true],
    ['the same state again', g(true, 2), 'true:2', 'true:2', false],
    ['a new repair count', g(true, 3), 'true:2', 'true:3', true],
    ['not restored', g(false, 0), '', 'false:0', true],
    ['healthy', g(true, 0), '', '', false],
    ['not checked in proxy mode', g(true, 2, { checked: false }), '', '', false],
    ['no core', g(false, 0, { mode: 'off' }), '', '', false],
    ['broken answer', null, 'x', 'x', false],
    [
      'switch-on failed, unchecked',
      g(true, 0, { checked: false, last_error: 'gsettings 设置系统代理失败: x' }),
      '',
      'error:gsettings 设置系统代理失败: x',
      true,
    ],
    ['the same failure again', g(true, 0, { checked: false, last_error: 'e' }), 'error:e', 'error:e', false],
    ['a failure after a disconnect', g(false, 0, { mode: 'off', checked: true, last_error: 'e' }), '', '', false],
  ])('%s', (_name, answer, last, key, shows) => {
    const r = guardNotice(answer, last as string);
    expect(r.key).toBe(key);
    expect(r.notice !== null).toBe(shows);
    if (shows) expect(r.notice).not.toContain('增强模式');
  });

  it('shows the reason of a failed switch-on, whether checked or not', () => {
    const r = guardNotice(g(true, 0, { checked: false, last_error: 'gsettings 设置系统代理失败: 磁盘已满' }), '');
    expect(r.notice).toBe('系统代理没设上，浏览器可能没走 VPN：gsettings 设置系统代理失败: 磁盘已满');
  });

  it('scales the gauge by the peak and writes one decimal while connected', () => {
    expect(gaugeScale(false, 3, 9)).toEqual({ value: 0, max: 8 });
    expect(gaugeScale(true, 0.4, 0.5)).toEqual({ value: 0.4, max: 2 });
    expect(gaugeScale(true, 3, 4.1)).toEqual({ value: 3, max: 6 });
    expect(speedFigure(true, 3.456)).toBe('3.5');
    expect(speedFigure(false, 3.456)).toBe('0');
  });
});
