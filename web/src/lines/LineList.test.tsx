// @vitest-environment jsdom
// The panel's lifecycle and the rescue line, which hangs on session state that
// only the home screen's watchdog sets.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetClientConfig } from '../config/clientConfig';
import { loadTranslationState } from '../i18n';
import { initialFields, useSession } from '../session/store';
import { flush, installBridge } from '../test/fakeBridge';
import { dispatchTrayCommand, pendingTrayCommand, resetTray, trayBridgeUpdate } from '../tray/tray';
import { LineList } from './LineList';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SUB = JSON.stringify({
  outbounds: [
    { tag: 'a', type: 'vless', server: 'a.example', server_port: 443 },
    { tag: 'b', type: 'vless', server: 'b.example', server_port: 443 },
  ],
});

let host: HTMLDivElement;
let root: Root;
let bridge: ReturnType<typeof installBridge>;
beforeEach(async () => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  resetTray();
  bridge = installBridge({
    cmd_secret_set: () => null,
    cmd_update_tray: () => null,
    cmd_fetch_subscription: () => SUB,
    cmd_n3_line_roles: () => ({}),
    cmd_is_connected: () => false,
    cmd_ping_node: () => 30,
  });
  useSession.setState({ ...initialFields(), accessToken: 'at', user: { id: 1, uuid: 'u-1' } });
  trayBridgeUpdate(true);
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<LineList />));
  await act(flush);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const rescueShown = () => host.querySelector('[data-testid="lines-rescued"]') !== null;

describe('rescue line', () => {
  it.each([
    ['a manual choice set aside', 'a', 'b', true],
    ['the choice is automatic anyway', 'auto', 'b', false],
    ['no rescue', 'a', null, false],
  ])('%s', async (_n, selectedTag, rescueTag, shown) => {
    await act(async () => useSession.setState({ selectedTag, rescueTag }));
    expect(rescueShown()).toBe(shown);
  });

  it('goes when the user picks any line again, which clears the rescue', async () => {
    await act(async () => useSession.setState({ selectedTag: 'a', rescueTag: 'auto' }));
    await act(async () => host.querySelector<HTMLButtonElement>('[data-testid="lines-expand"]')!.click());
    await act(async () => host.querySelector<HTMLButtonElement>('[data-line-tag="b"]')!.click());
    await act(flush);
    expect(useSession.getState()).toMatchObject({ selectedTag: 'b', rescueTag: null });
    expect(rescueShown()).toBe(false);
  });
});

describe('lifecycle', () => {
  it('handles tray commands while shown and leaves them to the screen that comes next once gone', async () => {
    const fetched = () => bridge.named('cmd_fetch_subscription').length;
    expect(fetched()).toBe(1);
    await act(async () => dispatchTrayCommand({ action: 'refresh-nodes' }));
    expect(fetched()).toBe(2);
    act(() => root.unmount());
    await dispatchTrayCommand({ action: 'refresh-nodes' });
    expect(fetched()).toBe(2);
    expect(pendingTrayCommand()).toEqual({ action: 'refresh-nodes' });
    root = createRoot(host);
  });
});
