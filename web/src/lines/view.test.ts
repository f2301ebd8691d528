import { beforeEach, describe, expect, it } from 'vitest';
import { applyLang, loadTranslationState } from '../i18n';
import { englishTable } from '../i18n';
import { mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import type { LineEntry } from './lines';
import { LINE_TEXT } from './texts';
import {
  badgeFor,
  choiceAfterLoad,
  latencyBadge,
  lineFace,
  listBody,
  manualLinesOf,
  noticeView,
  probePlan,
  scenesOf,
  trayEntries,
} from './view';

beforeEach(() => {
  loadTranslationState();
  resetClientConfig();
});

const group = (tag: string): LineEntry => ({ tag, type: 'urltest', server: '—', server_port: 0 });
const line = (tag: string, server = 'h.example', type = 'vless', port = 443, name?: string): LineEntry =>
  name === undefined ? { tag, type, server, server_port: port } : { tag, type, server, server_port: port, name };

it('every text of the list has an English row', () => {
  expect(Object.values(LINE_TEXT).filter((k) => !englishTable.has(k))).toEqual([]);
});

describe('lineFace', () => {
  it.each([
    ['the automatic entry', group('auto'), null, '自动选最快'],
    ['flag and label', line('🇯🇵 Tokyo 01'), 'JP', 'Tokyo 01'],
    ['flag then blanks around the label', line('🇺🇸   LA  '), 'US', 'LA'],
    ['flag only, with a name', line('🇩🇪', 'h', 'vless', 1, 'Frankfurt'), 'DE', 'Frankfurt'],
    ['flag only, no name', line('🇩🇪'), 'DE', '🇩🇪'],
    ['flag only, empty name', line('🇩🇪', 'h', 'vless', 1, ''), 'DE', '🇩🇪'],
    ['two flags: the first counts, the second is label', line('🇬🇧🇫🇷 x'), 'GB', '🇫🇷 x'],
    ['one indicator alone is no flag', line('🇯 Tokyo'), null, '🇯 Tokyo'],
    ['a flag after a blank is no flag', line(' 🇯🇵 Tokyo'), null, ' 🇯🇵 Tokyo'],
    ['a code the icon set lacks still parses', line('🇿🇿 Nowhere'), 'ZZ', 'Nowhere'],
    ['no flag: the whole tag, untrimmed', line('HK-2 '), null, 'HK-2 '],
  ])('%s', (_n, entry, flag, text) => {
    expect(lineFace(entry)).toEqual({ flag, text });
  });

  it('names the automatic entry in the current language', () => {
    applyLang('en');
    expect(lineFace(group('auto')).text).toBe('Fastest (auto)');
  });
});

describe('latency badge', () => {
  // Built-in tiers for tcp_connect: 100 / 200 / 250, all bounds exclusive.
  it.each([
    [undefined, 'tier', { text: '- ms', tone: 'dim' }],
    [-1, 'tier', { text: '—', tone: 'grey' }],
    [0, 'tier', { text: '—', tone: 'grey' }],
    [1, 'tier', { text: '⚡ 极速', tone: 'green', tip: '直连握手 1 ms' }],
    [99, 'tier', { text: '⚡ 极速', tone: 'green', tip: '直连握手 99 ms' }],
    [100, 'tier', { text: '流畅', tone: 'green', tip: '直连握手 100 ms' }],
    [199, 'tier', { text: '流畅', tone: 'green', tip: '直连握手 199 ms' }],
    [200, 'tier', { text: '一般', tone: 'amber', tip: '直连握手 200 ms' }],
    [249, 'tier', { text: '一般', tone: 'amber', tip: '直连握手 249 ms' }],
    [250, 'tier', { text: '较慢', tone: 'red', tip: '直连握手 250 ms' }],
    [120, 'neutral', { text: '备用', tone: 'neutral', tip: '直连握手 120 ms' }],
    [-1, 'neutral', { text: '—', tone: 'grey' }],
    [undefined, 'neutral', { text: '- ms', tone: 'dim' }],
    [120, 'hidden', null],
    [undefined, 'hidden', null],
  ] as const)('%s ms, mode %s', (value, mode, expected) => {
    expect(latencyBadge(value, 'tcp_connect', mode)).toEqual(expected);
  });

  it('grades a group test by the line type and a probe by the direct handshake', () => {
    const anytls = line('a', 'h', 'anytls');
    // anytls tiers are 250/550/800: 300 ms is smooth for a group test, slow as a handshake
    expect(badgeFor(anytls, { a: 300 }, 'urltest', {})).toEqual({
      text: '流畅',
      tone: 'green',
      tip: '测速响应 300 ms',
    });
    expect(badgeFor(anytls, { a: 300 }, 'tcp', {})).toEqual({ text: '较慢', tone: 'red', tip: '直连握手 300 ms' });
  });

  it('takes the display mode from the line role; the configuration can hide one', () => {
    const e = line('cf');
    expect(badgeFor(e, { cf: 80 }, 'tcp', { cf: 'cf_backup' })?.text).toBe('备用');
    expect(badgeFor(e, { cf: 80 }, 'tcp', { other: 'cf_backup' })?.text).toBe('⚡ 极速');
    mergeClientConfig({ latency_display_modes: { relay: 'hidden' } });
    expect(badgeFor(e, { cf: 80 }, 'tcp', { cf: 'relay' })).toBeNull();
    // a tag named like an object member is a tag, not a member
    expect(badgeFor(line('constructor'), {}, 'tcp', {})).toEqual({ text: '- ms', tone: 'dim' });
  });

  it('follows configured tiers and the language', () => {
    mergeClientConfig({ latency_tiers: { tcp_connect: [10, 20, 30] } });
    applyLang('en');
    expect(latencyBadge(25, 'tcp_connect', 'tier')).toEqual({
      text: 'Fair',
      tone: 'amber',
      tip: 'Direct handshake 25 ms',
    });
  });
});

describe('probe plan', () => {
  it('probes each host once, through its first line that is not hysteria2', () => {
    const lines = [
      group('auto'),
      group('⚡ 影音游戏'),
      line('jp-h2', 'jp.example', 'hysteria2', 8443),
      line('jp-v', 'jp.example', 'vless', 443),
      line('jp-a', 'jp.example', 'anytls', 9443),
      line('us-1', 'us.example', 'hysteria2', 1000),
      line('us-2', 'us.example', 'hysteria2', 2000),
      line('odd', '', 'vless', 1),
    ];
    expect(probePlan(lines)).toEqual([
      { host: 'jp.example', port: 443, tags: ['jp-h2', 'jp-v', 'jp-a'] },
      { host: 'us.example', port: 1000, tags: ['us-1', 'us-2'] },
    ]);
  });
});

describe('keeping the choice', () => {
  const lines = [group('auto'), line('🇯🇵 Tokyo · 加速'), line('🇭🇰 HK · 游戏'), line('SG')];
  it.each([
    ['renamed to the 加速 twin', '🇯🇵 Tokyo · 游戏', '🇯🇵 Tokyo · 加速'],
    ['renamed to the 游戏 twin', '🇭🇰 HK · 加速', '🇭🇰 HK · 游戏'],
    ['still there', 'SG', null],
    ['vanished without a twin', 'Gone · 游戏', null],
    ['vanished, no suffix', 'Gone', null],
    ['auto', 'auto', null],
    ['empty', '', null],
  ])('%s', (_n, selected, expected) => {
    expect(choiceAfterLoad(selected, lines)).toBe(expected);
  });

  it('leaves the choice alone when the load brought no lines', () => {
    expect(choiceAfterLoad('🇯🇵 Tokyo · 游戏', [])).toBeNull();
  });
});

describe('scenes and manual lines', () => {
  it('shows the automatic card and the scene groups present, and the rest by hand', () => {
    const lines = [group('auto'), group('⚡ 影音游戏'), group('🛡 稳定优先'), line('a'), line('b')];
    const scenes = scenesOf(lines);
    expect(scenes).toEqual([
      { tag: 'auto', emoji: '⚡', title: '智能优选', subtitle: '自动挑最快的线路' },
      { tag: '⚡ 影音游戏', emoji: '🎬', title: '影音游戏', subtitle: '高带宽 · 低延迟' },
      { tag: '🛡 稳定优先', emoji: '\u{1F6E1}', title: '稳定优先', subtitle: '长时间连接不掉' },
    ]);
    expect(manualLinesOf(lines, scenes).map((e) => e.tag)).toEqual(['a', 'b']);
  });

  it('uses the configured group tags; a group that is absent has no card', () => {
    mergeClientConfig({ game_group_tag: 'G', stable_group_tag: 'S' });
    const lines = [group('auto'), group('S'), line('⚡ 影音游戏')];
    expect(scenesOf(lines).map((s) => s.tag)).toEqual(['auto', 'S']);
    expect(manualLinesOf(lines, scenesOf(lines)).map((e) => e.tag)).toEqual(['⚡ 影音游戏']);
  });

  it('mirrors into tray entries in the current language', () => {
    applyLang('en');
    const lines = [group('auto'), group('🛡 稳定优先'), line('🇯🇵 Tokyo'), line('🇩🇪', 'h', 'vless', 1, 'Berlin')];
    expect(trayEntries(lines)).toEqual({
      scenes: [
        { tag: 'auto', label: 'Smart pick' },
        { tag: '🛡 稳定优先', label: 'Stability first' },
      ],
      nodes: [
        { tag: '🇯🇵 Tokyo', label: 'Tokyo' },
        { tag: '🇩🇪', label: 'Berlin' },
      ],
    });
    expect(trayEntries([])).toEqual({ scenes: [], nodes: [] });
  });
});

describe('notice card', () => {
  it.each([
    ['traffic_exhausted', 'rose', '⛔ 流量已用完', true],
    ['nodes_full', 'amber', '⏳ 节点暂时满载', false],
    ['no_plan', 'grey', '💳 还没买套餐', true],
    ['overflow_pool', 'grey', '🚀 已切换到无限流量节点', false],
    ['no_nodes_configured', 'grey', '⚠️ 套餐配置异常', false],
    ['server_notice', 'grey', null, false],
    ['toString', 'grey', null, false],
  ])('%s', (code, tone, title, buy) => {
    expect(noticeView({ code, message: 'm' })).toEqual({ tone, title, buy });
  });
});

describe('what the list shows under its header', () => {
  const one = [line('a')];
  const two = [line('a'), line('b', 'b.example')];
  const notice = { code: 'no_plan', message: 'm' };
  it.each([
    ['two lines, whatever else holds', { lines: two, loading: true, loaded: false, error: 'x', notice }, true, 'lines'],
    [
      'before the first answer, signed in',
      { lines: [], loading: false, loaded: false, error: null, notice: null },
      true,
      'loading',
    ],
    [
      'before any load, signed out: nothing will come',
      { lines: [], loading: false, loaded: false, error: null, notice: null },
      false,
      'empty',
    ],
    [
      'a refresh under way over one line',
      { lines: one, loading: true, loaded: true, error: null, notice: null },
      true,
      'loading',
    ],
    ['loaded, nothing there', { lines: [], loading: false, loaded: true, error: null, notice: null }, true, 'empty'],
    [
      "loaded, the operator's notice",
      { lines: one, loading: false, loaded: true, error: null, notice },
      true,
      'notice',
    ],
    [
      'a failure is shown instead of loading or empty',
      { lines: [], loading: true, loaded: false, error: 'boom', notice },
      true,
      'none',
    ],
  ] as const)('%s', (_name, s, signedIn, body) => {
    expect(listBody({ ...s, lines: [...s.lines], signedIn })).toBe(body);
  });
});
