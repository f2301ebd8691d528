// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from '../test/fakeBridge';
import { initialFields, useSession } from '../session/store';
import { applyLang, loadTranslationState } from '../i18n';
import * as tray from './tray';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  tray.resetTray();
  useSession.setState({ ...initialFields() });
});
afterEach(() => vi.useRealTimers());

const sent = (b: ReturnType<typeof installBridge>) =>
  b.named('cmd_update_tray').map((c) => c.args.state as ReturnType<typeof tray.composeTrayState>);

describe('push', () => {
  it('coalesces a burst into one send and skips an unchanged state', async () => {
    const b = installBridge({ cmd_update_tray: () => null, cmd_secret_set: () => null });
    const detach = tray.trayBridgeAttach(() => {});
    tray.trayBridgeUpdate(true);
    for (let i = 0; i < 10; i++) {
      tray.setTrayRuntime({ connected: i % 2 === 0, busy: i === 9 });
      useSession.getState().setSelectedTag(`tag ${i}`);
    }
    await flush();
    expect(sent(b)).toHaveLength(1);
    expect(sent(b)[0]).toMatchObject({ logged_in: true, connected: false, busy: true, selected_tag: 'tag 9' });
    expect(Object.keys(sent(b)[0])).toEqual([
      'logged_in',
      'connected',
      'busy',
      'global_mode',
      'tun_mode',
      'tun_supported',
      'close_action',
      'selected_tag',
      'scenes',
      'nodes',
      'tooltip',
      'labels',
    ]);
    expect(Object.keys(sent(b)[0].labels)).toHaveLength(19);
    tray.setTrayRuntime({ busy: true });
    useSession.getState().setSavedEmail('unwatched@x');
    await flush();
    expect(sent(b)).toHaveLength(1);
    detach();
  });

  it('sends the full state again after a failed send', async () => {
    let fail = true;
    const b = installBridge({
      cmd_update_tray: () => {
        if (fail) throw 'bad state';
        return null;
      },
    });
    tray.trayBridgeUpdate(false);
    await flush();
    fail = false;
    tray.pushTrayState();
    await flush();
    expect(sent(b)).toHaveLength(2);
    expect(sent(b)[1]).toEqual(sent(b)[0]);
    expect(sent(b)[1].tooltip).toBe('ZorvVpn');
  });

  it('labels follow the language', async () => {
    const b = installBridge({ cmd_update_tray: () => null });
    applyLang('en');
    tray.trayBridgeUpdate(false);
    await flush();
    expect(sent(b)[0].labels).toMatchObject({
      show: 'Show ZorvVpn',
      busy: 'Processing…',
      close_exit: 'Exit completely',
      quit: 'Quit',
    });
  });
});

describe('tooltip', () => {
  const long = '🇺🇸 ' + 'L'.repeat(200);
  it.each([
    ['signed out', false, {}, [], [], 'auto', null, 'ZorvVpn'],
    ['not connected', true, {}, [], [], 'auto', null, 'ZorvVpn · 未连接'],
    ['busy while connected', true, { connected: true, busy: true }, [], [], 'auto', null, 'ZorvVpn · 处理中…'],
    ['auto without lists', true, { connected: true }, [], [], 'auto', null, 'ZorvVpn · 已连接 · 自动选最快'],
    [
      'auto as a scene',
      true,
      { connected: true },
      [{ tag: 'auto', label: '智能优选' }],
      [],
      'auto',
      null,
      'ZorvVpn · 已连接 · 智能优选',
    ],
    ['flag tag in no list', true, { connected: true }, [], [], '🇯🇵 Tokyo 01', null, 'ZorvVpn · 已连接 · Tokyo 01'],
    ['tag without a blank', true, { connected: true }, [], [], 'Tokyo', null, 'ZorvVpn · 已连接 · Tokyo'],
    [
      'rescued to auto',
      true,
      { connected: true },
      [],
      [{ tag: 'x', label: 'X' }],
      'x',
      'auto',
      'ZorvVpn · 已连接 · 自动选最快',
    ],
    [
      'long label',
      true,
      { connected: true },
      [],
      [],
      long,
      null,
      ('ZorvVpn · 已连接 · ' + 'L'.repeat(200)).slice(0, 119) + '…',
    ],
    [
      'long label with an emoji at the cut',
      true,
      { connected: true },
      [],
      [],
      'x ' + 'L'.repeat(102) + '😀' + 'M'.repeat(10),
      null,
      'ZorvVpn · 已连接 · ' + 'L'.repeat(102) + '…',
    ],
  ])('%s', async (_n, signedIn, runtime, scenes, nodes, selected, rescue, expected) => {
    const b = installBridge({ cmd_update_tray: () => null });
    useSession.setState({ selectedTag: selected as string, rescueTag: rescue as string | null });
    tray.trayBridgeUpdate(signedIn as boolean);
    tray.setTrayRuntime(runtime);
    tray.setTrayLines(scenes as tray.TrayNode[], nodes as tray.TrayNode[]);
    await flush();
    const last = sent(b).at(-1)!;
    expect(last.tooltip).toBe(expected);
    expect(last.tooltip.length).toBeLessThanOrEqual(120);
    expect(last.tooltip).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
    expect(last.selected_tag).toBe(selected);
  });

  it('signing out empties the lists and clears connected and busy', async () => {
    const b = installBridge({ cmd_update_tray: () => null });
    tray.trayBridgeUpdate(true);
    tray.setTrayRuntime({ connected: true, busy: true, tunSupported: true });
    tray.setTrayLines([{ tag: 'auto', label: 'a' }], [{ tag: 'n', label: 'n' }]);
    await flush();
    tray.trayBridgeUpdate(false);
    await flush();
    expect(sent(b).at(-1)).toMatchObject({
      logged_in: false,
      connected: false,
      busy: false,
      tun_supported: true,
      scenes: [],
      nodes: [],
    });
  });
});

describe('tray commands', () => {
  it('set-close works signed out and pushes close_action ""', async () => {
    const b = installBridge({ cmd_update_tray: () => null, cmd_secret_set: () => null });
    const detach = tray.trayBridgeAttach(() => {});
    useSession.setState({ closeAction: 'exit' });
    await flush();
    b.emit('tray-command', { action: 'set-close', value: 'ask' });
    await flush();
    expect(useSession.getState().closeAction).toBeNull();
    expect(sent(b).at(-1)!.close_action).toBe('');
    b.emit('tray-command', { action: 'set-close', value: 'minimize' });
    expect(useSession.getState().closeAction).toBe('minimize');
    detach();
    expect(b.listenerCount('tray-command')).toBe(0);
  });

  it('ignores other commands while signed out', async () => {
    installBridge({ cmd_update_tray: () => null });
    const wake = vi.fn();
    tray.trayBridgeAttach(wake);
    await tray.dispatchTrayCommand({ action: 'toggle', value: 'connect' });
    expect(wake).not.toHaveBeenCalled();
    expect(tray.pendingTrayCommand()).toBeNull();
  });

  it('runs a registered handler, swallowing its failure', async () => {
    installBridge({ cmd_update_tray: () => null });
    tray.trayBridgeUpdate(true);
    const h = vi.fn(() => {
      throw new Error('x');
    });
    tray.onTrayCommand('set-mode', h);
    await tray.dispatchTrayCommand({ action: 'set-mode', value: 'global' });
    expect(h).toHaveBeenCalledWith('global');
  });

  it('keeps only the latest command pending, wakes the page, runs it after registration', async () => {
    installBridge({ cmd_update_tray: () => null });
    const wake = vi.fn();
    tray.trayBridgeAttach(wake);
    tray.trayBridgeUpdate(true);
    await tray.dispatchTrayCommand({ action: 'toggle', value: 'connect' });
    await tray.dispatchTrayCommand({ action: 'select-node', value: 'n1' });
    expect(wake).toHaveBeenCalledTimes(2);
    const toggle = vi.fn();
    tray.onTrayCommand('toggle', toggle);
    const select = vi.fn();
    tray.onTrayCommand('select-node', select);
    // never inside the registration itself
    expect(select).not.toHaveBeenCalled();
    await flush();
    expect(toggle).not.toHaveBeenCalled();
    expect(select).toHaveBeenCalledWith('n1');
  });

  it.each([
    [14_999, true],
    [15_000, false],
  ])('a pending command %i ms old runs: %s', async (age, runs) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    installBridge({ cmd_update_tray: () => null });
    tray.trayBridgeAttach(() => {});
    tray.trayBridgeUpdate(true);
    await tray.dispatchTrayCommand({ action: 'toggle', value: 'disconnect' });
    vi.setSystemTime(1_000_000 + age);
    const h = vi.fn();
    tray.onTrayCommand('toggle', h);
    expect(tray.pendingTrayCommand()).toBeNull();
    await flush();
    expect(h).toHaveBeenCalledTimes(runs ? 1 : 0);
  });

  it('a removal deletes only its own handler; sign-out drops the pending command', async () => {
    installBridge({ cmd_update_tray: () => null });
    tray.trayBridgeUpdate(true);
    const a = vi.fn();
    const b2 = vi.fn();
    const offA = tray.onTrayCommand('refresh-nodes', a);
    tray.onTrayCommand('refresh-nodes', b2);
    offA();
    await tray.dispatchTrayCommand({ action: 'refresh-nodes' });
    expect(b2).toHaveBeenCalledWith(undefined);
    expect(a).not.toHaveBeenCalled();
    await tray.dispatchTrayCommand({ action: 'toggle', value: 'connect' });
    expect(tray.pendingTrayCommand()).not.toBeNull();
    tray.trayBridgeUpdate(false);
    expect(tray.pendingTrayCommand()).toBeNull();
  });
});
