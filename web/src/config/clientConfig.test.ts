// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/fakeBridge';
import { getServerStrings, loadTranslationState } from '../i18n';
import * as cc from './clientConfig';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  cc.resetClientConfig();
});
afterEach(() => vi.useRealTimers());

describe('getters with nothing merged', () => {
  it('answer the built-in values', () => {
    expect(cc.siteBase()).toBe(cc.BUILTIN.site_base);
    expect(cc.supportEmail()).toBe(cc.BUILTIN.support_email);
    expect(cc.aiGroupTag()).toBe('🤖 AI 专线');
    expect(cc.stableGroupTag()).toBe('🛡 稳定优先');
    expect(cc.gameGroupTag()).toBe('⚡ 影音游戏');
    expect(cc.communityJoinUrl()).toBe('');
    expect(cc.featureEnabled('redeem')).toBe(true);
    expect(cc.configRefreshMinutes()).toBe(360);
    expect(cc.n3UploadIntervalMinutes()).toBe(30);
    expect(cc.latencyTiers('anything')).toEqual({ fast: 250, smooth: 550, ok: 800 });
    expect(cc.diagnoseSites({ a: 'https://a' })).toEqual({ a: 'https://a' });
    expect(cc.latestVersion('linux')).toBeNull();
    expect(cc.minVersion('linux')).toBeNull();
  });
});

describe('merge', () => {
  it('keeps ordinary keys, mirrors the five volatile ones', () => {
    cc.mergeClientConfig({
      site_base: 'https://a.example',
      features: { redeem: false },
      strings: { zh: { 退出: '走' } },
    });
    expect(cc.featureEnabled('redeem')).toBe(false);
    expect(getServerStrings()).toEqual({ zh: { 退出: '走' } });
    cc.mergeClientConfig({ support_email: 'x@y.z' });
    expect(cc.siteBase()).toBe('https://a.example');
    expect(cc.featureEnabled('redeem')).toBe(true);
    expect(getServerStrings()).toEqual({});
    expect(cc.currentClientConfig()).toEqual({ site_base: 'https://a.example', support_email: 'x@y.z' });
  });

  it.each([[null], [[1, 2]], ['text'], [5]])('ignores %o and notifies nobody', (value) => {
    const seen = vi.fn();
    const off = cc.onClientConfigChange(seen);
    cc.mergeClientConfig(value);
    expect(seen).not.toHaveBeenCalled();
    off();
  });

  it('notifies every listener even when one throws', () => {
    const a = vi.fn(() => {
      throw new Error('x');
    });
    const b = vi.fn();
    const offA = cc.onClientConfigChange(a);
    const offB = cc.onClientConfigChange(b);
    cc.mergeClientConfig({});
    expect(b).toHaveBeenCalledTimes(1);
    offA();
    offB();
  });
});

describe('validated getters', () => {
  it.each([
    [{ site_base: '' }, () => cc.siteBase(), cc.BUILTIN.site_base],
    [{ community_join_url: 'http://t.me/x' }, () => cc.communityJoinUrl(), ''],
    [{ community_join_url: 'https://t.me/+abc' }, () => cc.communityJoinUrl(), 'https://t.me/+abc'],
    [{ telegram_url: 'https://t.me/helpdesk/?start=1' }, () => cc.supportChatHandle(), '@helpdesk'],
    [{ telegram_url: '///?start=1' }, () => cc.supportChatHandle(), '@zorvshield_support'],
    [{ features: { redeem: 0 } }, () => cc.featureEnabled('redeem'), true],
    [{ features: { redeem: 'false' } }, () => cc.featureEnabled('redeem'), true],
    [{ features: [false] }, () => cc.featureEnabled('0'), true],
    [{ config_refresh_minutes: 0 }, () => cc.configRefreshMinutes(), 360],
    [{ config_refresh_minutes: '60' }, () => cc.configRefreshMinutes(), 360],
    [{ config_refresh_minutes: 15 }, () => cc.configRefreshMinutes(), 15],
    [{ n3: { upload: { desktop: 'true' } } }, () => cc.n3UploadEnabled(), false],
    [{ n3: { upload: { desktop: true } } }, () => cc.n3UploadEnabled(), true],
    [{ n3: { upload_interval_minutes: -1 } }, () => cc.n3UploadIntervalMinutes(), 30],
    [{ min_versions: { linux: 'v0.6' } }, () => cc.minVersion('linux'), '0.6'],
    [{ min_versions: { linux: '0.6-beta' } }, () => cc.minVersion('linux'), null],
    [{ min_versions: ['0.6'] }, () => cc.minVersion('0'), null],
    [
      { latest_versions: { linux: { version: ' v0.5.35 ', url: 'https://dl/x' } } },
      () => cc.latestVersion('linux'),
      { version: '0.5.35', url: 'https://dl/x' },
    ],
    [{ latest_versions: { linux: { version: '0.5.35', url: 'http://dl/x' } } }, () => cc.latestVersion('linux'), null],
    [
      { latency_tiers: { default: [100, 300, 600] } },
      () => cc.latencyTiers('hysteria2'),
      { fast: 100, smooth: 300, ok: 600 },
    ],
    [
      { latency_tiers: { vless: [300, 200, 100] } },
      () => cc.latencyTiers('vless'),
      { fast: 100, smooth: 200, ok: 250 },
    ],
    [
      { latency_tiers: { vless: [300, 200, 100], default: [1, 2, 3] } },
      () => cc.latencyTiers('vless'),
      { fast: 1, smooth: 2, ok: 3 },
    ],
    [
      { latency_tiers: { hysteria2: [10, 20, 30] } },
      () => cc.latencyTiers('Hysteria2'),
      { fast: 10, smooth: 20, ok: 30 },
    ],
    [{ latency_tiers: { Vless: [10, 20, 30] } }, () => cc.latencyTiers('vless'), { fast: 100, smooth: 200, ok: 250 }],
    [{}, () => cc.latencyDisplayMode('cf_backup'), 'neutral'],
    [{ latency_display_modes: { cf_backup: 'tier' } }, () => cc.latencyDisplayMode('cf_backup'), 'tier'],
    [{ latency_display_modes: { cf_backup: null } }, () => cc.latencyDisplayMode('cf_backup'), 'neutral'],
    [
      { latency_display_modes: { x: 'hidden', y: 'bogus' } },
      () => [cc.latencyDisplayMode('x'), cc.latencyDisplayMode('y'), cc.latencyDisplayMode('')],
      ['hidden', 'tier', 'tier'],
    ],
    [
      {
        diagnose_sites: [
          { name: ' G ', url: ' HTTPS://g ' },
          { name: 'G', url: 'https://other' },
          { name: 'f', url: 'ftp://x' },
          3,
        ],
      },
      () => cc.diagnoseSites({ b: 'https://b' }),
      { G: 'HTTPS://g' },
    ],
    [
      { diagnose_sites: [{ name: '', url: 'https://x' }] },
      () => cc.diagnoseSites({ b: 'https://b' }),
      { b: 'https://b' },
    ],
    [
      {
        diagnose_sites: [
          { name: 'constructor', url: 'https://c' },
          { name: 'toString', url: 'https://t' },
        ],
      },
      () => cc.diagnoseSites({ b: 'https://b' }),
      { constructor: 'https://c', toString: 'https://t' },
    ],
  ])('%o', (conf, read, expected) => {
    cc.mergeClientConfig(conf);
    expect(read()).toEqual(expected);
  });

  it.each([
    ['0.5.34-hotfix', '0.5.34', false],
    ['v1.0', '0.9.9', true],
    ['1.2', '1.2.0', false],
    ['0.5.35', 'V0.5.34', true],
    ['0.10.0', '0.9.99', true],
    ['0.5.x', '0.5.1', false],
  ])('isNewerVersion(%s, %s) is %s', (a, b, r) => {
    expect(cc.isNewerVersion(a, b)).toBe(r);
  });

  it('builds download bases from the download base, the site base and the built-in one', () => {
    cc.mergeClientConfig({
      download_base: ' https://dl.example/ ',
      site_base: 'http://plain',
      site_base_backups: ['https://z'],
    });
    expect(cc.downloadBases()).toEqual(['https://dl.example', cc.BUILTIN.download_base]);
  });
});

describe('pickSiteBase', () => {
  it('does not probe a single candidate', async () => {
    const b = installBridge({ cmd_probe_direct: () => 200 });
    cc.mergeClientConfig({ site_base: 'https://s.example/', site_base_backups: ['https://s.example'] });
    expect(cc.siteBaseCandidates()).toEqual(['https://s.example']);
    expect(await cc.pickSiteBase()).toBe('https://s.example');
    expect(b.calls).toHaveLength(0);
  });

  it.each([
    ['first passes', { 'https://a': 200 }, 'https://a', 1],
    ['first 404, second 302', { 'https://a': 404, 'https://b': 302, 'https://c': 200 }, 'https://b', 3],
    ['only the last passes', { 'https://a': 500, 'https://b': 0, 'https://c': 204 }, 'https://c', 3],
    ['none passes', { 'https://a': 500 }, 'https://a', 3],
  ])('%s', async (_n, answers, expected, probes) => {
    const b = installBridge({
      cmd_probe_direct: ({ url }) => {
        const base = String(url).replace('/api/v1/plans', '');
        const s = (answers as Record<string, number>)[base];
        if (s === undefined) throw 'unreachable';
        return s;
      },
    });
    cc.mergeClientConfig({ site_base: 'https://a', site_base_backups: ['https://b/', 'https://c', 'http://d'] });
    expect(await cc.pickSiteBase()).toBe(expected);
    expect(b.named('cmd_probe_direct')).toHaveLength(probes);
    expect(b.calls[0].args).toEqual({ url: 'https://a/api/v1/plans' });
  });
});

describe('refreshClientConfig', () => {
  it('throttles, joins the call in flight, and loads with a forced refresh', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000_000);
    let release!: (v: unknown) => void;
    const b = installBridge({
      cmd_client_config: () => ({ site_base: 'https://cached' }),
      cmd_refresh_client_config: () => new Promise((r) => (release = r)),
    });
    const load = cc.loadClientConfig('https://api');
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(cc.siteBase()).toBe('https://cached');
    // a forced call while one is in flight starts no second request
    const joined = cc.refreshClientConfig('https://api', true);
    await new Promise((r) => setTimeout(r, 0));
    expect(b.named('cmd_refresh_client_config')).toHaveLength(1);
    expect(b.named('cmd_refresh_client_config')[0].args).toEqual({ apiBase: 'https://api', accessToken: null });
    release({ site_base: 'https://fresh' });
    await load;
    await joined;
    expect(cc.siteBase()).toBe('https://fresh');

    // after a success: nothing for configRefreshMinutes
    vi.setSystemTime(1_000_000_000 + 60_000);
    await cc.refreshClientConfig('https://api');
    vi.setSystemTime(1_000_000_000 + 359 * 60_000);
    await cc.refreshClientConfig('https://api');
    expect(b.named('cmd_refresh_client_config')).toHaveLength(1);
    vi.setSystemTime(1_000_000_000 + 361 * 60_000);
    b.handlers.cmd_refresh_client_config = () => {
      throw 'offline';
    };
    await cc.refreshClientConfig('https://api');
    expect(b.named('cmd_refresh_client_config')).toHaveLength(2);
    // after a failed attempt: nothing for five minutes, then again
    vi.setSystemTime(1_000_000_000 + 365 * 60_000);
    await cc.refreshClientConfig('https://api');
    expect(b.named('cmd_refresh_client_config')).toHaveLength(2);
    vi.setSystemTime(1_000_000_000 + 367 * 60_000);
    b.handlers.cmd_refresh_client_config = () => null;
    await cc.refreshClientConfig('https://api');
    expect(b.named('cmd_refresh_client_config')).toHaveLength(3);
    expect(cc.siteBase()).toBe('https://fresh');
  });
});
