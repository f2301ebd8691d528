// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../api/commands';
import { resetClientConfig } from '../config/clientConfig';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge, type Handler } from '../test/fakeBridge';
import { NetworkCheck } from './NetworkCheck';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const healthy: Record<string, Handler> = {
  cmd_secret_set: () => null,
  cmd_ping_api: () => ({ ok: true, status: 200, latency_ms: 42 }),
  cmd_fetch_user: () => ({ id: 1, uuid: 'u-1', plan_name: '月卡' }),
  cmd_is_connected: () => true,
  cmd_proxy_guard: () => ({
    mode: 'proxy',
    ok: true,
    checked: false,
    detail: '系统代理模式',
    repairs: 0,
    last_error: '',
  }),
  cmd_exit_ip: () => ['203.0.113.7', 'NL'],
  cmd_probe_site: () => ({ ok: true, status: 204, latency_ms: 30, reason: null }),
};

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  resetCommandState();
  installBridge({ cmd_secret_set: () => null });
  useSession.getState().setSession('at-1', 'rt-1', { id: 1, uuid: 'u-1' });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  });
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
const advice = () => host.querySelector('[data-testid="advice"]')?.textContent ?? null;

describe('advice to reconnect', () => {
  it.each([
    ['fails', 'zh', false, '重新连接没成功，关掉这个窗口可以在主页看到原因。', 1],
    ['fails', 'en', false, 'Reconnecting did not work; close this window to see why on the home screen.', 1],
    ['throws', 'zh', 'throw', '重新连接没成功，关掉这个窗口可以在主页看到原因。', 1],
    ['works and the check runs again', 'zh', true, null, 2],
  ])('a reconnect that %s (%s)', async (_name, lang, outcome, failText, pings) => {
    applyLang(lang as 'zh' | 'en');
    const [reconnectLabel, busyLabel, againLabel] =
      lang === 'zh' ? ['重新连接', '正在重新连接…', '重新检查'] : ['Reconnect', 'Reconnecting…', 'Check again'];
    const bridge = installBridge({
      ...healthy,
      cmd_client_diagnose: () => ({ case_id: 7, message: '线路抖动\n建议重连', action: 'reconnect', boosted: false }),
    });
    const gate = deferred<boolean>();
    const reconnect = async () => {
      const ok = await gate.promise;
      if (outcome === 'throw') throw new Error('nope');
      return ok;
    };
    await act(async () => root.render(<NetworkCheck close={() => {}} reconnect={reconnect} />));
    await settle();
    expect(advice()).toContain('线路抖动\n建议重连');
    await act(async () => button(reconnectLabel)!.click());
    expect(button(busyLabel)!.disabled).toBe(true);
    expect(button(againLabel)!.disabled).toBe(true);
    await act(async () => gate.resolve(outcome === true));
    await settle();
    expect(bridge.named('cmd_ping_api')).toHaveLength(pings);
    if (failText) expect(advice()).toContain(failText);
    else expect(host.querySelector('[data-testid="verdict"]')!.getAttribute('data-verdict')).toBe('ok');
  });

  it('shows no reconnect button when the home screen gave no reconnect', async () => {
    installBridge({ ...healthy, cmd_client_diagnose: () => ({ message: '', action: 'reconnect' }) });
    await act(async () => root.render(<NetworkCheck close={() => {}} />));
    await settle();
    expect(advice()).toBeNull();
  });
});

it('drops the advice of an earlier run', async () => {
  const first = deferred<unknown>();
  const bridge = installBridge({
    ...healthy,
    cmd_client_diagnose: (_a, n) => (n === 1 ? first.promise : { message: '第二次的建议', action: 'none' }),
  });
  await act(async () => root.render(<NetworkCheck close={() => {}} />));
  await settle();
  await act(async () => button('重新检查')!.click());
  await settle();
  expect(bridge.named('cmd_client_diagnose')).toHaveLength(2);
  expect(advice()).toBe('第二次的建议');
  await act(async () => first.resolve({ message: '第一次的建议', action: 'none' }));
  await settle();
  expect(advice()).toBe('第二次的建议');
});

it('stops at once when closed during a run, and stores nothing', async () => {
  const profile = deferred<unknown>();
  const bridge = installBridge({ ...healthy, cmd_fetch_user: () => profile.promise, cmd_client_diagnose: () => null });
  await act(async () => root.render(<NetworkCheck close={() => {}} />));
  await settle();
  await act(async () => root.unmount());
  await act(async () => profile.resolve({ id: 1, uuid: 'u-1', plan_name: '年卡', email: 'late@x.y' }));
  await settle();
  expect(bridge.named('cmd_is_connected')).toHaveLength(0);
  expect(bridge.named('cmd_client_diagnose')).toHaveLength(0);
  expect(useSession.getState().user).toEqual({ id: 1, uuid: 'u-1' });
  root = createRoot(host);
});

it('does not store a profile into a session that changed meanwhile', async () => {
  const profile = deferred<unknown>();
  installBridge({ ...healthy, cmd_fetch_user: () => profile.promise, cmd_client_diagnose: () => null });
  await act(async () => root.render(<NetworkCheck close={() => {}} />));
  await settle();
  await act(async () => useSession.getState().setSession('at-2', 'rt-2', { id: 2, uuid: 'u-2' }));
  await act(async () => profile.resolve({ id: 1, uuid: 'u-1', plan_name: '年卡' }));
  await settle();
  expect(useSession.getState().user).toEqual({ id: 2, uuid: 'u-2' });
});
