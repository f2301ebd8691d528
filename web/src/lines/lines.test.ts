import { beforeEach, describe, expect, it } from 'vitest';
import { applyLang, loadTranslationState } from '../i18n';
import { mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import { AUTO_ENTRY, deriveLines, deriveNotice, twinTag } from './lines';

beforeEach(() => {
  loadTranslationState();
  resetClientConfig();
});

const cfg = (outbounds: unknown[], block?: unknown) =>
  JSON.stringify({ outbounds, ...(block ? { _zorvvpn: block } : {}) });
const plumbing = ['select', 'auto', 'direct', 'block', 'dns-out'].map((tag) => ({
  tag,
  type: tag === 'auto' ? 'urltest' : 'direct',
}));
const line = (tag: string, extra: Record<string, unknown> = {}) => ({
  tag,
  type: 'vless',
  server: 'h.example',
  server_port: 443,
  ...extra,
});

describe('deriveLines', () => {
  it.each([
    ['text that is not JSON', '{', []],
    ['only plumbing', cfg(plumbing), [AUTO_ENTRY]],
    ['outbounds not an array', JSON.stringify({ outbounds: { a: 1 } }), [AUTO_ENTRY]],
    [
      'a placeholder only',
      cfg([...plumbing, { tag: '流量已用完', type: 'socks', server: '127.0.0.1', server_port: 1 }]),
      [AUTO_ENTRY],
    ],
    [
      '-ws hidden, its base offered, Auto offered',
      cfg([line('jp-ws'), line('jp'), line('Auto')]),
      [
        AUTO_ENTRY,
        { tag: 'jp', type: 'vless', server: 'h.example', server_port: 443 },
        { tag: 'Auto', type: 'vless', server: 'h.example', server_port: 443 },
      ],
    ],
    [
      'port only under serverPort as text',
      cfg([{ tag: 'x', type: 'anytls', server: 's', serverPort: '443' }]),
      [AUTO_ENTRY, { tag: 'x', type: 'anytls', server: 's', server_port: 443 }],
    ],
    [
      'no port at all',
      cfg([{ tag: 'x', type: 'anytls', server: 's' }]),
      [AUTO_ENTRY, { tag: 'x', type: 'anytls', server: 's', server_port: 0 }],
    ],
    [
      'no server',
      cfg([
        { tag: 'x', type: 'vless' },
        { tag: 'y', type: 'vless', server: '' },
      ]),
      [AUTO_ENTRY],
    ],
  ])('%s', (_n, text, expected) => {
    expect(deriveLines(text)).toEqual(expected);
  });

  it('hides the AI group and its members; scene groups first, game before stable', () => {
    const text = cfg(
      [
        line('a1'),
        line('🇯🇵 Tokyo', { server_port: 8443 }),
        { tag: '🤖 AI 专线', type: 'selector', outbounds: ['a1', 'a2'] },
        line('a2'),
        { tag: '🛡 稳定优先', type: 'urltest', outbounds: ['🇯🇵 Tokyo'] },
        { tag: '⚡ 影音游戏', type: 'urltest', outbounds: [] },
      ],
      { node_meta: { '🇯🇵 Tokyo': { name: '东京 01', country: 'JP' } } },
    );
    expect(deriveLines(text)).toEqual([
      AUTO_ENTRY,
      { tag: '⚡ 影音游戏', type: 'urltest', server: '—', server_port: 0 },
      { tag: '🛡 稳定优先', type: 'urltest', server: '—', server_port: 0 },
      { tag: '🇯🇵 Tokyo', type: 'vless', server: 'h.example', server_port: 8443, name: '东京 01' },
    ]);
  });

  it('uses the group tags of the client configuration', () => {
    mergeClientConfig({ game_group_tag: 'G', stable_group_tag: 'S', ai_group_tag: 'AI' });
    const text = cfg([
      { tag: 'S', type: 'urltest' },
      { tag: 'AI', type: 'selector', outbounds: ['x'] },
      line('x'),
      line('y'),
    ]);
    expect(deriveLines(text).map((l) => l.tag)).toEqual(['auto', 'S', 'y']);
  });
});

describe('deriveNotice', () => {
  const ph = (tag: string, port: unknown = 1) => cfg([{ tag, type: 'socks', server: '127.0.0.1', server_port: port }]);
  it.each([
    [
      'operator code without message',
      cfg([], { notice: 'no_nodes_configured' }),
      { code: 'no_nodes_configured', message: 'no_nodes_configured' },
    ],
    ['operator code with empty message', cfg([], { notice: 'x', notice_message: '' }), { code: 'x', message: '' }],
    [
      'empty code falls through',
      cfg([{ tag: '节点满载', server: '127.0.0.1', server_port: 1 }], { notice: '' }),
      { code: 'nodes_full', message: '节点满载' },
    ],
    ['traffic wins over plan', ph('套餐流量已用完'), { code: 'traffic_exhausted', message: '套餐流量已用完' }],
    ['no plan', ph('未购买套餐'), { code: 'no_plan', message: '未购买套餐' }],
    ['unlimited pool', ph('已切到无限池'), { code: 'overflow_pool', message: '已切到无限池' }],
    ['anything else', ph('维护中'), { code: 'server_notice', message: '维护中' }],
    ['port as text', ph('维护中', '1'), { code: 'server_notice', message: '维护中' }],
    ['no placeholder', cfg([line('x')]), undefined],
    ['not JSON', 'nope', undefined],
    ['not an object', '[1]', undefined],
  ])('%s', (_n, text, expected) => {
    expect(deriveNotice(text)).toEqual(expected);
  });

  it('matches the English markers under English', () => {
    applyLang('en');
    expect(deriveNotice(ph('Data used up'))?.code).toBe('traffic_exhausted');
    expect(deriveNotice(ph('流量已用完'))?.code).toBe('server_notice');
  });
});

describe('twinTag', () => {
  it.each([
    ['🇯🇵 Tokyo · 游戏', '🇯🇵 Tokyo · 加速'],
    ['🇯🇵 Tokyo · 加速', '🇯🇵 Tokyo · 游戏'],
    ['🇯🇵 Tokyo', undefined],
    ['Tokyo ·游戏', undefined],
  ])('%s', (tag, twin) => {
    expect(twinTag(tag)).toBe(twin);
  });
});
