// @vitest-environment jsdom
import { StrictMode, act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installBridge } from '../test/fakeBridge';
import { loadTranslationState } from '../i18n';
import { mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import { UpdateNotice } from './UpdateNotice';
import type { Updater } from './updater';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const IDENT = {
  ident: 'linux/0.5.34',
  platform: 'linux',
  version: '0.5.34',
  header: 'x-zorv-client',
  update_check_timeout_ms: 10000,
};

let host: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => host.remove());

// StrictMode mounts, unmounts and mounts again: the banner that survives must
// still run its start and follow configuration changes.
it('shows the found update and follows the configuration under StrictMode', async () => {
  installBridge({ cmd_client_ident: () => IDENT });
  const updater: Updater = {
    check: vi.fn(async () => null),
    restart: async () => {},
    openUrl: async () => {},
  };
  const root = createRoot(host);
  await act(async () =>
    root.render(
      <StrictMode>
        <UpdateNotice updater={updater} />
      </StrictMode>,
    ),
  );
  expect(host.textContent).toBe('');
  await act(async () => mergeClientConfig({ min_versions: { linux: '0.6' } }));
  expect(host.textContent).toContain('当前版本 v0.5.34 过旧，请更新到 v0.6 或以上');
  await act(async () =>
    mergeClientConfig({ latest_versions: { linux: { version: '0.5.40', url: 'https://dl.example/p' } } }),
  );
  expect(host.textContent).toContain('新版本 v0.5.40 可用');
  await act(async () => root.unmount());
});

// Through the shell's updater as the app wires it: a keyless
// deployment answers the check with its reason, and the page claims no
// network trouble.
it.each([
  ['keyless deployment', 'updater not configured: the updater has no public key', ''],
  [
    'unreachable server',
    'update check at https://127.0.0.1:1/latest.json failed: Connection refused',
    '连不上更新服务器',
  ],
])('%s: the banner follows the reason', async (_name, failure, shown) => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  installBridge({
    cmd_client_ident: () => IDENT,
    'plugin:updater|check': () => {
      throw failure;
    },
  });
  const root = createRoot(host);
  await act(async () => root.render(<UpdateNotice />));
  await act(async () => {});
  if (shown === '') expect(host.textContent).toBe('');
  else expect(host.textContent).toContain(shown);
  await act(async () => root.unmount());
});
