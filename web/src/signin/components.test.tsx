// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../api/commands';
import { LanguageProvider, applyLang, loadTranslationState } from '../i18n';
import { initialFields, useSession } from '../session/store';
import { installBridge } from '../test/fakeBridge';
import { CellBar } from '../ui/CellBar';
import { PanelScrews } from '../ui/PanelScrews';
import { SpeedGauge } from '../ui/SpeedGauge';
import { LoginScreen } from './LoginScreen';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetCommandState();
  useSession.setState({ ...initialFields() });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

const draw = (node: React.ReactNode) => act(async () => root.render(<LanguageProvider>{node}</LanguageProvider>));

describe('shared pieces', () => {
  it('the gauge: dial size, lit arc and the rounded value', async () => {
    await draw(<SpeedGauge value={37.6} max={50} />);
    const arc = host.querySelector('[data-arc="value"]')!;
    expect(arc.getAttribute('stroke-dashoffset')).toBe('58.4');
    expect(arc.getAttribute('stroke-dasharray')).toBe('235.6 314.2');
    expect(host.querySelector('svg')!.getAttribute('width')).toBe('134');
    expect(host.textContent).toBe('38MB/s');
    await draw(<SpeedGauge value={0} size={90} />);
    expect(host.querySelector('[data-arc="value"]')!.getAttribute('stroke-dashoffset')).toBe('235.6');
    expect(host.querySelector('svg')!.getAttribute('width')).toBe('90');
  });

  it.each([
    [0, undefined, 6, 0],
    [4, undefined, 6, 4],
    [9, 3, 3, 3],
  ])('cells: %s lit of %s', async (lit, total, cells, lighted) => {
    await draw(<CellBar lit={lit} total={total} />);
    expect(host.querySelectorAll('.bat-cell')).toHaveLength(cells);
    expect(host.querySelectorAll('.bat-cell.lit')).toHaveLength(lighted);
  });

  it('four screws, 11px from each corner', async () => {
    await draw(<PanelScrews />);
    const screws = [...host.querySelectorAll<HTMLElement>('.zorv-screw')];
    expect(screws.map((s) => [s.style.top, s.style.right, s.style.bottom, s.style.left].join('|'))).toEqual([
      '11px|||11px',
      '11px|11px||',
      '||11px|11px',
      '|11px|11px|',
    ]);
  });
});

describe('the ended-session notice', () => {
  it.each([
    ['zh', null, '登录已过期，请重新登录'],
    ['en', null, 'Your session has expired. Please sign in again.'],
    [
      'zh',
      3,
      '此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 3 台）。请重新登录，或到设备页管理已登录的设备。',
    ],
    [
      'en',
      0,
      "This device was signed out: your account signed in on another device, going over your plan's device limit. Sign in again, or manage your devices in Settings.",
    ],
  ] as const)('in %s with the limit %s', async (lang, limit, text) => {
    installBridge({ cmd_is_connected: () => false });
    applyLang(lang);
    useSession.setState({ sessionExpired: true, sessionEvictedLimit: limit });
    await draw(
      <MemoryRouter initialEntries={['/login']}>
        <LoginScreen />
      </MemoryRouter>,
    );
    expect(host.querySelector('[data-testid="expiry-notice"]')?.textContent).toBe(text);
  });

  it('is not drawn for a live session', async () => {
    installBridge({ cmd_is_connected: () => false });
    await draw(
      <MemoryRouter initialEntries={['/login']}>
        <LoginScreen />
      </MemoryRouter>,
    );
    expect(host.querySelector('[data-testid="expiry-notice"]')).toBeNull();
  });
});
