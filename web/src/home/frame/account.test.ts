// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { applyLang, englishTable, loadTranslationState } from '../../i18n';
import { connectedSeconds, formatDuration } from '../connect/rules';
import {
  DAY_MS,
  accountStatus,
  accountStatusKey,
  daysLeft,
  formatBytes,
  frameBanners,
  litCells,
  plainCoreName,
  planView,
  speedView,
} from './account';
import { FAQ_ENTRIES } from './FaqDialog';
import { H } from './texts';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [512, '512.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1_073_741_824, '1.00 GB'],
    [5.5 * 1024 ** 4, '5.50 TB'],
    // no unit above TB: the number grows instead
    [3 * 1024 ** 5, '3072.00 TB'],
    [Number.NaN, '0 B'],
    [undefined, '0 B'],
    ['2048', '0 B'],
  ])('%s gives %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('connected time', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3661, '01:01:01'],
    [90_000, '25:00:00'],
    [360_000, '100:00:00'],
    [-5, '00:00:00'],
  ])('%s s reads %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it.each([
    ['connected', true, 1_000, 6_999, 5],
    ['not connected', false, 1_000, 60_000, 0],
    ['no start time', true, null, 60_000, 0],
    ['clock behind the start', true, 60_000, 1_000, 0],
  ] as const)('%s', (_name, connected, at, clock, seconds) => {
    expect(connectedSeconds(connected, at, clock)).toBe(seconds);
  });
});

describe('account status chip', () => {
  const verified = { email: 'a@b.c', email_verified: true };
  it.each([
    [
      'suspended beats an unverified e-mail',
      { status: 'banned', email_verified: false },
      'suspended',
      '#f87171',
      '账号已禁用',
    ],
    [
      'suspended beats exhausted traffic',
      { ...verified, status: 'disabled', traffic_state: 'FUP', fup_enforced: true },
      'suspended',
      '#f87171',
      '账号已禁用',
    ],
    ['an empty status is still a status', { ...verified, status: '' }, 'suspended', '#f87171', '账号已禁用'],
    ['no status field: judged by the rest', { ...verified }, 'active', '#34d399', '账户正常'],
    ['a null status: judged by the rest', { ...verified, status: null }, 'active', '#34d399', '账户正常'],
    ['unverified', { status: 'active', email_verified: false }, 'unverified', '#fbbf24', '待验证邮箱'],
    ['verified only when true', { status: 'active', email_verified: 'true' }, 'unverified', '#fbbf24', '待验证邮箱'],
    [
      'basic servers after the high-speed data',
      { ...verified, status: 'active', traffic_state: 'FUP', fup_enforced: true },
      'fup',
      '#fb923c',
      '高速流量已用完·基础线路',
    ],
    [
      'FUP not enforced',
      { ...verified, status: 'active', traffic_state: 'FUP', fup_enforced: false },
      'active',
      '#34d399',
      '账户正常',
    ],
    [
      'running low',
      { ...verified, status: 'active', traffic_state: 'WARNING' },
      'warning',
      '#fbbf24',
      '高速流量快用完',
    ],
    ['normal', { ...verified, status: 'active', traffic_state: 'NORMAL' }, 'active', '#34d399', '账户正常'],
  ])('%s', (_name, user, key, colour, label) => {
    expect(accountStatusKey(user)).toBe(key);
    expect(accountStatus(user)).toEqual({ key, colour, label });
  });

  it('without a profile the e-mail counts as unverified', () => {
    expect(accountStatus(null)).toEqual({ key: 'unverified', colour: '#fbbf24', label: '待验证邮箱' });
    applyLang('en');
    expect(accountStatus(null).label).toBe('Email not verified');
  });
});

describe('plan time left', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  it.each([
    ['36 hours ahead', now + 36 * 3600_000, 2, 1],
    ['in the past', now - DAY_MS, 0, 0],
    ['right now', now, 0, 0],
    ['one millisecond ahead', now + 1, 1, 1],
    ['3 days', now + 3 * DAY_MS, 3, 1],
    ['4 days', now + 4 * DAY_MS, 4, 2],
    ['7 days', now + 7 * DAY_MS, 7, 2],
    ['8 days', now + 8 * DAY_MS, 8, 3],
    ['14 days', now + 14 * DAY_MS, 14, 3],
    ['15 days', now + 15 * DAY_MS, 15, 4],
    ['30 days', now + 30 * DAY_MS, 30, 4],
    ['31 days', now + 31 * DAY_MS, 31, 5],
    ['60 days', now + 60 * DAY_MS, 60, 5],
    ['61 days', now + 61 * DAY_MS, 61, 6],
  ])('%s: %s days, %s lit', (_name, at, days, lit) => {
    const d = daysLeft(new Date(at).toISOString(), now);
    expect(d).toBe(days);
    expect(litCells(d)).toBe(lit);
  });

  it.each([undefined, null, '', 'soon'])('no readable expiry (%s): no days, no lit cell', (v) => {
    expect(daysLeft(v, now)).toBeNull();
    expect(litCells(null)).toBe(0);
  });

  it.each([
    [
      'unlimited',
      { expire_at: '2026-06-30T12:00:00Z', traffic_limit_bytes: 0, used_traffic_bytes: 5 },
      '到期 2026-06-30 · 无限流量',
      'Expires 2026-06-30 · unlimited data',
    ],
    [
      'no limit given',
      { expire_at: '2026-06-30T12:00:00Z' },
      '到期 2026-06-30 · 无限流量',
      'Expires 2026-06-30 · unlimited data',
    ],
    [
      'a limit',
      { expire_at: '2026-06-30T12:00:00Z', traffic_limit_bytes: 100 * 1024 ** 3, used_traffic_bytes: 1_073_741_824 },
      '到期 2026-06-30 · 已用 1.00 GB / 100.00 GB',
      'Expires 2026-06-30 · 1.00 GB of 100.00 GB used',
    ],
    ['no expiry', { traffic_limit_bytes: 0 }, '到期 — · 无限流量', 'Expires — · unlimited data'],
  ])('foot line: %s', (_name, user, zh, en) => {
    expect(planView(user, now).foot).toBe(zh);
    applyLang('en');
    expect(planView(user, now).foot).toBe(en);
  });
});

describe('live speed', () => {
  const user = { used_traffic_bytes: 1536 };
  it('disconnected: zeros, the resting gauge, the used data still shown', () => {
    expect(speedView({ connected: false, currentSpeed: 7.26, peakSpeed: 9, seconds: 40 }, user)).toEqual({
      gaugeValue: 0,
      gaugeMax: 8,
      down: '0',
      peak: '0',
      used: '1.50 KB',
      duration: '00:00:00',
    });
  });
  it('connected: one decimal, the gauge scaled to the peak', () => {
    expect(speedView({ connected: true, currentSpeed: 7.26, peakSpeed: 9.04, seconds: 3723 }, user)).toEqual({
      gaugeValue: 7.26,
      gaugeMax: 12,
      down: '7.3',
      peak: '9.0',
      used: '1.50 KB',
      duration: '01:02:03',
    });
  });
  it('connected at a standstill: the gauge never goes below a maximum of 2', () => {
    const v = speedView({ connected: true, currentSpeed: 0, peakSpeed: 0.4, seconds: 0 }, null);
    expect(v).toMatchObject({ gaugeMax: 2, down: '0.0', peak: '0.4', used: '0 B', duration: '00:00:00' });
  });
});

describe('which of the frame banners show', () => {
  const verified = { email_verified: true };
  it.each([
    [
      'nothing to say',
      { buyBannerShown: false, staleProfile: false, offline: false, user: verified },
      { buy: false, stale: false, verify: false },
    ],
    [
      'buy page opened',
      { buyBannerShown: true, staleProfile: false, offline: false, user: verified },
      { buy: true, stale: false, verify: false },
    ],
    [
      'stale profile',
      { buyBannerShown: false, staleProfile: true, offline: false, user: verified },
      { buy: false, stale: true, verify: false },
    ],
    [
      'stale but offline: the offline banner says it already',
      { buyBannerShown: false, staleProfile: true, offline: true, user: verified },
      { buy: false, stale: false, verify: false },
    ],
    [
      'unverified profile',
      { buyBannerShown: false, staleProfile: false, offline: false, user: { email_verified: false } },
      { buy: false, stale: false, verify: true },
    ],
    [
      'no profile yet: nothing to verify',
      { buyBannerShown: false, staleProfile: false, offline: false, user: null },
      { buy: false, stale: false, verify: false },
    ],
    [
      'all at once',
      { buyBannerShown: true, staleProfile: true, offline: false, user: {} },
      { buy: true, stale: true, verify: true },
    ],
  ])('%s', (_name, s, shown) => {
    expect(frameBanners(s)).toEqual(shown);
  });
});

describe('the core name in log lines', () => {
  it.each([
    ['sing-box started', '代理内核 started', 'Proxy core started'],
    [
      'SING_BOX exited; singbox restarted',
      '代理内核 exited; 代理内核 restarted',
      'Proxy core exited; Proxy core restarted',
    ],
    ['Sing Box and Sing-Box', '代理内核 and 代理内核', 'Proxy core and Proxy core'],
    ['sing--box stays', 'sing--box stays', 'sing--box stays'],
    ['no core here', 'no core here', 'no core here'],
  ])('%s', (line, zh, en) => {
    expect(plainCoreName(line)).toBe(zh);
    applyLang('en');
    expect(plainCoreName(line)).toBe(en);
  });
});

describe('texts', () => {
  it('every frame text has an English row', () => {
    expect(Object.values(H).filter((k) => !englishTable.has(k))).toEqual([]);
  });
  it('the global-mode explanation is one key of three lines, each break followed by 18 blanks', () => {
    const parts = H.globalExplain.split('\n' + ' '.repeat(18));
    expect(parts).toHaveLength(3);
    expect(parts.every((p) => !p.includes('\n'))).toBe(true);
  });
  it('no FAQ entry sends the user to the enhanced-mode switch this platform lacks', () => {
    expect(FAQ_ENTRIES).toHaveLength(5);
    expect(FAQ_ENTRIES.filter(([, a]) => a.includes('在下方「连接方式」里打开'))).toEqual([]);
  });
});
