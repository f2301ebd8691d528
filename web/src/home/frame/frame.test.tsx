// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCommandState } from '../../api/commands';
import { LanguageProvider, applyLang, loadTranslationState } from '../../i18n';
import { initialFields, useSession } from '../../session/store';
import { installBridge } from '../../test/fakeBridge';
import { resetHome, setHome } from '../state';
import { PlanPanel, SpeedPanel } from './AccountPanels';
import { RESEND_ERROR_MS, RESEND_SENT_MS, VerifyBanner } from './Banners';
import { LogViewer } from './LogViewer';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetCommandState();
  resetHome();
  useSession.setState({ ...initialFields(), apiBase: 'https://api.test', accessToken: 'at-1' });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const draw = (node: React.ReactNode) => act(async () => root.render(<LanguageProvider>{node}</LanguageProvider>));
const rows = () =>
  [...host.querySelectorAll('[data-row]')].map((r) => [r.getAttribute('data-row'), r.querySelector('dd')!.textContent]);
const arc = () => host.querySelector('[data-arc="value"]')!.getAttribute('stroke-dashoffset');

describe('live-speed panel', () => {
  it('follows the screen state: connected with speed, then disconnected', async () => {
    const t0 = Date.parse('2026-03-01T10:00:00Z');
    useSession.setState({ user: { email: 'a@b.c', used_traffic_bytes: 3 * 1024 ** 3 }, connectedAt: t0 });
    setHome({ connected: true, currentSpeed: 12.34, peakSpeed: 20, clock: t0 + 3_723_400 });
    await draw(<SpeedPanel />);
    expect(rows()).toEqual([
      ['down', '12.3 MB/s'],
      ['peak', '20.0 MB/s'],
      ['used', '3.00 GB'],
      ['connected', '01:02:03'],
    ]);
    // maximum max(2, ceil(20 × 1.25)) = 25
    expect(arc()).toBe('119.3');

    await act(async () => setHome({ connected: false, currentSpeed: 0, peakSpeed: 0 }));
    expect(rows()).toEqual([
      ['down', '0 MB/s'],
      ['peak', '0 MB/s'],
      ['used', '3.00 GB'],
      ['connected', '00:00:00'],
    ]);
    expect(arc()).toBe('235.6');
  });

  it('English labels, and no profile reads as nothing used', async () => {
    applyLang('en');
    await draw(<SpeedPanel />);
    expect([...host.querySelectorAll('[data-row] dt')].map((d) => d.textContent)).toEqual([
      '↓ Download',
      '⚡ Peak',
      'Used',
      'Connected',
    ]);
    expect(rows()[2]).toEqual(['used', '0 B']);
  });
});

describe('plan panel', () => {
  it('days left, lit cells and the foot line', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-03-01T12:00:00Z'), toFake: ['Date'] });
    useSession.setState({ user: { expire_at: '2026-03-03T00:00:00Z', traffic_limit_bytes: 0 } });
    await draw(<PlanPanel />);
    expect(host.querySelector('[data-testid="days-left"]')!.textContent).toBe('剩 2 天');
    expect(host.querySelectorAll('.bat-cell.lit')).toHaveLength(1);
    expect(host.querySelector('[data-testid="plan-foot"]')!.textContent).toBe('到期 2026-03-03 · 无限流量');
  });

  it('without an expiry: no day count and no lit cell', async () => {
    useSession.setState({ user: { traffic_limit_bytes: 1024, used_traffic_bytes: 512 } });
    await draw(<PlanPanel />);
    expect(host.querySelector('[data-testid="days-left"]')).toBeNull();
    expect(host.querySelectorAll('.bat-cell.lit')).toHaveLength(0);
    expect(host.querySelector('[data-testid="plan-foot"]')!.textContent).toBe('到期 — · 已用 512.00 B / 1.00 KB');
  });
});

describe('verification banner: resend', () => {
  const button = () => host.querySelector<HTMLButtonElement>('[data-testid="verify-resend"]')!;
  const settle = () =>
    act(async () => {
      await Promise.resolve();
      await Promise.resolve();
    });

  it('sending, sent for 60 s, error for 5 s, each with its label and lock', async () => {
    vi.useFakeTimers();
    let release: (ok: boolean) => void = () => {};
    const bridge = installBridge({
      cmd_resend_verification: () =>
        new Promise((res, rej) => {
          release = (ok) => (ok ? res(null) : rej({ message: 'boom', status: 500, code: null, device_limit: null }));
        }),
    });
    useSession.setState({ user: { email: 'new@zorv.test', email_verified: false } });
    await draw(<VerifyBanner />);
    expect([button().textContent, button().disabled]).toEqual(['重发验证邮件', false]);

    await act(async () => button().click());
    expect([button().textContent, button().disabled]).toEqual(['发送中...', true]);
    expect(bridge.named('cmd_resend_verification').map((c) => c.args)).toEqual([
      { apiBase: 'https://api.test', email: 'new@zorv.test' },
    ]);
    release(true);
    await settle();
    expect([button().textContent, button().disabled]).toEqual(['✅ 已发送，请查收（含垃圾邮件）', true]);
    await act(async () => vi.advanceTimersByTime(RESEND_SENT_MS - 1));
    expect(button().dataset.state).toBe('sent');
    await act(async () => vi.advanceTimersByTime(1));
    expect([button().textContent, button().disabled]).toEqual(['重发验证邮件', false]);

    await act(async () => button().click());
    release(false);
    await settle();
    // the error label, and a new try is allowed at once
    expect([button().textContent, button().disabled]).toEqual(['❌ 发送失败，稍后重试', false]);
    await act(async () => vi.advanceTimersByTime(RESEND_ERROR_MS));
    expect(button().textContent).toBe('重发验证邮件');
    expect(bridge.named('cmd_resend_verification')).toHaveLength(2);
  });

  it('a profile without an e-mail sends nothing', async () => {
    const bridge = installBridge({ cmd_resend_verification: () => null });
    useSession.setState({ user: { email_verified: false } });
    await draw(<VerifyBanner />);
    await act(async () => button().click());
    expect(bridge.named('cmd_resend_verification')).toEqual([]);
    expect(button().dataset.state).toBe('idle');
  });

  it('the refresh button shows and locks while a refresh runs', async () => {
    useSession.setState({ user: { email: 'a@b.c', email_verified: false } });
    await draw(<VerifyBanner />);
    const refresh = () => host.querySelector<HTMLButtonElement>('[data-testid="verify-refresh"]')!;
    expect([refresh().textContent, refresh().disabled]).toEqual(['✓ 我已验证，刷新状态', false]);
    await act(async () => setHome({ refreshing: true }));
    expect([refresh().textContent, refresh().disabled]).toEqual(['刷新中...', true]);
  });
});

describe('log viewer', () => {
  const title = () => host.querySelector('[data-testid="log-title"]')?.textContent;
  const body = () => host.querySelector<HTMLElement>('[data-testid="log-lines"]');
  const open = async (close = () => {}) => {
    await draw(<LogViewer close={close} />);
    await act(async () => {
      await Promise.resolve();
    });
  };

  it('markup in a line stays text, and the core is named plainly', async () => {
    installBridge({
      cmd_get_singbox_logs: () => [
        '<img src=x onerror="window.__pwned=1">',
        'sing-box: <b>started</b>',
        '<script>window.__pwned=2</script>',
      ],
    });
    await open();
    expect(title()).toBe('运行日志（最近 3 行）');
    expect(body()!.textContent).toBe(
      '<img src=x onerror="window.__pwned=1">\n代理内核: <b>started</b>\n<script>window.__pwned=2</script>',
    );
    expect(body()!.querySelectorAll('*')).toHaveLength(0);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it.each([
    [
      'a failure object',
      () => Promise.reject({ message: 'sing-box not running', status: null, code: null, device_limit: null }),
      '(读取日志失败: 代理内核 not running)',
    ],
    ['a bare failure', () => Promise.reject('singbox gone'), '(读取日志失败: 代理内核 gone)'],
  ])('%s gives the single failure line', async (_name, answer, line) => {
    installBridge({ cmd_get_singbox_logs: answer });
    await open();
    expect(title()).toBe('运行日志（最近 1 行）');
    expect(body()!.textContent).toBe(line);
  });

  it('no lines yet', async () => {
    installBridge({ cmd_get_singbox_logs: () => [] });
    applyLang('en');
    await open();
    expect(title()).toBe('Log (last 0 lines)');
    expect(body()!.textContent).toBe('(No logs yet — not connected so far)');
  });

  it('copies the lines under the diagnostic heading; a click outside closes, one inside does not', async () => {
    installBridge({ cmd_get_singbox_logs: () => ['one', 'two'] });
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void written.push(t) },
    });
    const close = vi.fn();
    await open(close);
    const copy = [...host.querySelectorAll('button')].find((b) => b.textContent === '复制')!;
    await act(async () => copy.click());
    expect(written).toEqual(['【ZorvVpn 诊断日志】\none\ntwo']);
    await act(async () => body()!.click());
    expect(close).not.toHaveBeenCalled();
    await act(async () => host.querySelector<HTMLElement>('[data-testid="log-viewer"]')!.click());
    expect(close).toHaveBeenCalledTimes(1);
  });
});
