// @vitest-environment jsdom
// The bell's count and its polling, on a clock the test moves: the badge for
// each list and set of stored dismissals, the minute between asks, and the
// list kept through a failure.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCommandState } from '../api/commands';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge, type Handler } from '../test/fakeBridge';
import { AnnouncementsPanel } from './AnnouncementsPanel';
import { ANNOUNCEMENT_REFRESH_MS } from './bell';
import { READ_MARKS_KEY } from './marks';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const API = 'https://api.test.example';
const item = (id: number, level: string, title: string, content = '内容', created_at = '2026-03-05T07:04:00Z') => ({
  id,
  level,
  title,
  content,
  created_at,
});
const cmdError = (message: string, status: number | null = null, code: string | null = null) => ({
  code,
  device_limit: null,
  message,
  status,
});

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetCommandState();
  installBridge({ cmd_secret_set: () => null });
  useSession.getState().setSession('at-1', 'rt-1', { id: 1, uuid: 'u-1' });
  useSession.setState({ apiBase: API });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const badge = () => {
  const b = host.querySelector<HTMLElement>('[data-testid="badge"]');
  return b === null ? null : [b.textContent, b.dataset.tone];
};
const bellButton = () => host.querySelector<HTMLButtonElement>('[data-testid="announcements"] > button')!;

async function show(handlers: Record<string, Handler>) {
  const bridge = installBridge({ cmd_secret_set: () => null, ...handlers });
  await act(async () => root.render(<AnnouncementsPanel />));
  await settle();
  return bridge;
}

describe('badge', () => {
  const BADGE_CASES: [string, unknown[], string | null, string[] | null, ('zh' | 'en')?][] = [
    [
      'twelve unread normal ones',
      Array.from({ length: 12 }, (_, i) => item(i + 1, 'normal', `n${i}`)),
      null,
      ['9+', 'brand'],
    ],
    [
      'a stored value that is not JSON counts as no marks',
      [item(1, 'normal', 'a'), item(2, 'normal', 'b')],
      'not json',
      ['2', 'brand'],
    ],
    [
      'stored marks of mixed types',
      [item(3, 'normal', 'a'), item(4, 'normal', 'b'), item(5, 'normal', 'c')],
      '[3,"4",5]',
      ['1', 'brand'],
    ],
    ['only unknown levels', [item(1, 'urgent', 'x'), item(2, 'info', 'y')], null, null],
    ['nothing at all, in English', [], null, null, 'en'],
  ];
  it.each(BADGE_CASES)('%s', async (_name, items, stored, expected, lang = 'zh') => {
    applyLang(lang);
    if (stored !== null) localStorage.setItem(READ_MARKS_KEY, stored);
    const bridge = await show({ cmd_fetch_announcements: () => ({ items }) });
    expect(bridge.named('cmd_fetch_announcements')).toHaveLength(1);
    expect(badge()).toEqual(expected);
    if (expected === null) {
      expect(bellButton().title).toBe(lang === 'zh' ? '公告' : 'Announcements');
      await act(async () => bellButton().click());
      expect(
        [...host.querySelectorAll('p')].filter(
          (p) => p.textContent === (lang === 'zh' ? '暂无公告' : 'No announcements'),
        ),
      ).toHaveLength(1);
    }
    if (stored === 'not json') {
      await act(async () => bellButton().click());
      const gotIt = [...host.querySelector('li')!.querySelectorAll('button')].find((b) => b.textContent === '知道了')!;
      await act(async () => gotIt.click());
      expect(localStorage.getItem(READ_MARKS_KEY)).toBe('[1]');
    }
  });
});

describe('polling', () => {
  it('asks once a minute, keeps the last list on failure, stops when the bell goes', async () => {
    vi.useFakeTimers();
    let answer: () => unknown = () => ({ items: [item(1, 'important', 'a')] });
    const bridge = await show({ cmd_fetch_announcements: () => answer() });
    const fetches = () => bridge.named('cmd_fetch_announcements').length;
    expect(badge()).not.toBeNull();
    expect(fetches()).toBe(1);
    expect(bridge.named('cmd_fetch_announcements')[0].args).toEqual({ apiBase: API, accessToken: 'at-1' });
    await act(async () => vi.advanceTimersByTime(55_000));
    expect(fetches()).toBe(1);
    answer = () => ({
      items: [
        { id: 1, level: 'important', title: 'a' },
        { id: 2, level: 'normal', title: 'b' },
      ],
    });
    await act(async () => vi.advanceTimersByTime(5_000));
    await settle();
    expect(badge()?.[0]).toBe('2');
    expect(fetches()).toBe(2);
    // unreachable: the list and its count stay
    answer = () => {
      throw '无法连接登录服务器, 请检查网络';
    };
    await act(async () => vi.advanceTimersByTime(ANNOUNCEMENT_REFRESH_MS));
    await settle();
    expect(fetches()).toBe(3);
    expect(badge()).toEqual(['2', 'rose']);
    await act(async () => vi.advanceTimersByTime(2 * ANNOUNCEMENT_REFRESH_MS));
    expect(fetches()).toBe(5);
    // the home screen leaves, and its bell with it
    await act(async () => root.unmount());
    await act(async () => vi.advanceTimersByTime(3 * ANNOUNCEMENT_REFRESH_MS));
    expect(fetches()).toBe(5);
    root = createRoot(host);
  });

  it('asks nothing without a session token, and a 401 is not renewed', async () => {
    useSession.setState({ accessToken: null });
    let bridge = await show({ cmd_fetch_announcements: () => ({ items: [item(1, 'important', 'a')] }) });
    expect(bridge.named('cmd_fetch_announcements')).toHaveLength(0);
    await act(async () => root.unmount());
    root = createRoot(host);
    useSession.setState({ accessToken: 'at-1' });
    bridge = await show({
      cmd_refresh: () => ({ access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 }),
      cmd_fetch_announcements: () => {
        throw cmdError('登录已过期', 401, 'token_expired');
      },
    });
    expect(bridge.named('cmd_fetch_announcements')).toHaveLength(1);
    expect(bridge.named('cmd_refresh')).toHaveLength(0);
    expect(badge()).toBeNull();
  });
});
