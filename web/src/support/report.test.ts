import { describe, expect, it } from 'vitest';
import {
  buildReport,
  copyText,
  formatTrafficFigure,
  freshRun,
  localDate,
  protectedDays,
  readExit,
  readGuard,
  redactForReport,
  shortErrorText,
  siteResult,
  sitesOutcome,
  type SiteResult,
} from './report';
import { CHECK_TEXT } from './texts';

describe('redactForReport', () => {
  it.each([
    ['an exit detail keeps only the location', 'NL · 203.0.113.7', 120, 'NL'],
    [
      'a URL and an IPv4 address with a port between words',
      'proxy https://evil.example/a?b=1 failed at 10.0.0.1:7890 today',
      120,
      'proxy failed at today',
    ],
    ['http in capitals', 'see HTTP://X.Y/z now', 120, 'see now'],
    ['an e-mail address', 'mail a.b+c@mail-host.example.org please', 120, 'mail please'],
    ['a full IPv6 address', 'via 2001:db8:85a3:0:0:8a2e:370:7334 ok', 120, 'via ok'],
    ['a shortened IPv6 address', 'via fe80::1:2 and ::1 done', 120, 'via and done'],
    ['leading and trailing separators', ' · : , - word - , : · ', 120, 'word'],
    ['runs of white space', 'a \n\t b', 120, 'a b'],
    ['a long text is cut with an ellipsis', 'x'.repeat(130), 120, 'x'.repeat(120) + '…'],
    ['a text exactly at the limit stays', 'y'.repeat(80), 80, 'y'.repeat(80)],
    ['a version number is not an address', 'core 1.10.3 started', 120, 'core 1.10.3 started'],
  ])('%s', (_name, text, limit, expected) => {
    expect(redactForReport(text, limit)).toBe(expected);
  });
});

describe('shortErrorText', () => {
  it.each([
    ['a plain string', 'boom', 'boom'],
    ['a CmdError object', { message: '登录已过期', code: null, status: null, device_limit: null }, '登录已过期'],
    ['a leading "Error:" in any case', 'ERROR:   no route', 'no route'],
    ['seventy characters stay', 'a'.repeat(70), 'a'.repeat(70)],
    ['seventy-one are cut', 'b'.repeat(71), 'b'.repeat(70) + '…'],
  ])('%s', (_name, failure, expected) => {
    expect(shortErrorText(failure)).toBe(expected);
  });
});

describe('formatTrafficFigure', () => {
  it.each([
    [undefined, '0', 'B'],
    [0, '0', 'B'],
    [-5, '0', 'B'],
    ['12', '0', 'B'],
    [99, '99.0', 'B'],
    [1023, '1023', 'B'],
    [1536, '1.5', 'KB'],
    [153_600, '150', 'KB'],
    [1_048_576, '1.0', 'MB'],
    [5 * 1024 ** 3, '5.0', 'GB'],
    [2048 * 1024 ** 4, '2048', 'TB'],
  ])('%o gives %s %s', (bytes, number, unit) => {
    expect(formatTrafficFigure(bytes)).toEqual([number, unit]);
  });
});

describe('protectedDays', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  it.each([
    ['a few minutes ago', '2026-03-10T11:55:00Z', 1],
    ['exactly two days ago', '2026-03-08T12:00:00Z', 2],
    ['just under three days ago', '2026-03-07T12:00:01Z', 2],
    ['given in Unix seconds', Date.parse('2026-03-07T12:00:00Z') / 1000, 3],
    ['absent', undefined, null],
    ['not a date', 'soon', null],
    ['an empty text', ' ', null],
  ])('%s', (_name, createdAt, days) => {
    expect(protectedDays(createdAt, now)).toBe(days);
  });
});

describe('readGuard', () => {
  it.each([
    [
      'tun',
      { mode: 'tun', ok: true, checked: true, repairs: 0, last_error: '' },
      'tun',
      'ok',
      CHECK_TEXT.guardTun,
      null,
    ],
    [
      'proxy, unchecked (this platform)',
      { mode: 'proxy', ok: true, checked: false, repairs: 0, last_error: '' },
      'system_proxy',
      'ok',
      CHECK_TEXT.guardProxyMode,
      null,
    ],
    [
      'checked and fine',
      { mode: 'proxy', ok: true, checked: true, repairs: 0, last_error: '' },
      'system_proxy',
      'ok',
      CHECK_TEXT.guardOk,
      null,
    ],
    [
      'checked and repaired',
      { mode: 'proxy', ok: true, checked: true, repairs: 3, last_error: '' },
      'system_proxy',
      'ok',
      CHECK_TEXT.guardRepaired,
      null,
    ],
    [
      'changed by another app',
      { mode: 'proxy', ok: false, checked: true, repairs: 1, last_error: '' },
      'system_proxy',
      'fail',
      CHECK_TEXT.guardChanged,
      CHECK_TEXT.guardChanged,
    ],
    [
      'could not be set',
      { mode: 'proxy', ok: false, checked: true, repairs: 0, last_error: 'gsettings failed' },
      'system_proxy',
      'fail',
      CHECK_TEXT.guardNotSet,
      CHECK_TEXT.guardNotSet,
    ],
    [
      'no core',
      { mode: 'off', ok: false, checked: true, repairs: 0, last_error: '' },
      'unknown',
      'fail',
      CHECK_TEXT.guardChanged,
      CHECK_TEXT.guardChanged,
    ],
  ])('%s', (_name, guard, mode, state, key, bypass) => {
    const r = readGuard(guard);
    expect([r.mode, r.state, r.detail.key, r.bypass]).toEqual([mode, state, key, bypass]);
  });

  it('quotes the repair count', () => {
    expect(readGuard({ mode: 'proxy', ok: true, checked: true, repairs: 3 }).detail.values).toEqual([3]);
  });
});

describe('readExit', () => {
  it.each([
    ['a country code', ['203.0.113.7', 'NL'], { country: 'NL', detail: 'NL · 203.0.113.7' }],
    ['a location in small letters', ['203.0.113.7', 'nl'], { country: '', detail: 'nl · 203.0.113.7' }],
    ['three letters', ['203.0.113.7', 'NLD'], { country: '', detail: 'NLD · 203.0.113.7' }],
    ['no location', ['203.0.113.7', ''], { country: '', detail: '203.0.113.7' }],
    ['null', null, null],
    ['not a pair', 'x', null],
  ])('%s', (_name, answer, expected) => {
    expect(readExit(answer)).toEqual(expected);
  });
});

describe('sites', () => {
  it.each([
    ['a number', { ok: true, latency_ms: 123.6 }, { name: 's', ok: true, ms: 124 }],
    ['negative', { ok: true, latency_ms: -4 }, { name: 's', ok: true, ms: 0 }],
    ['not a number', { ok: false, latency_ms: 'x' }, { name: 's', ok: false, ms: 0 }],
    ['ok given as text', { ok: 'true', latency_ms: 5 }, { name: 's', ok: false, ms: 5 }],
  ])('a probe answer with latency %s', (_name, answer, expected) => {
    expect(siteResult('s', answer)).toEqual(expected);
  });

  const five = (down: string[]): SiteResult[] =>
    ['Google', 'YouTube', 'ChatGPT', 'Claude', 'Gemini'].map((name) => ({ name, ok: !down.includes(name), ms: 10 }));
  it.each([
    ['all reachable', five([]), null, 'ok', CHECK_TEXT.reachableOf, [5, 5], 'ok'],
    [
      'two down, in site order',
      five(['Claude', 'YouTube']),
      null,
      'warn',
      CHECK_TEXT.notReachableList,
      ['YouTube、Claude'],
      'partial',
    ],
    [
      'none reachable',
      five(['Google', 'YouTube', 'ChatGPT', 'Claude', 'Gemini']),
      null,
      'fail',
      CHECK_TEXT.noneReachable,
      [],
      'line',
    ],
    ['bypass with all reachable', five([]), 'R', 'ok', CHECK_TEXT.reachableOf, [5, 5], 'proxy_bypass'],
    ['bypass with one down', five(['Gemini']), 'R', 'warn', CHECK_TEXT.reachableOf, [4, 5], 'proxy_bypass'],
  ])('%s', (_name, sites, bypass, state, key, values, verdict) => {
    expect(sitesOutcome(sites, bypass)).toEqual({ state, detail: { key, values }, verdict });
  });
});

describe('buildReport', () => {
  it('lists finished steps only, redacted, in the key order of the report', () => {
    const run = freshRun();
    run.steps[0] = { state: 'ok', detail: '80 ms' };
    run.steps[1] = { state: 'warn', detail: 'failed for a@b.cd at https://x.example/y' };
    run.steps[2] = { state: 'fail', detail: '未连接' };
    run.steps[3] = { state: 'running', detail: '' };
    run.connected = false;
    const r = buildReport(run, false, 'not_connected', 'z'.repeat(401), { rescueTag: null, selectedTag: '' });
    expect(Object.keys(r)).toEqual(['mode', 'connected', 'verdict', 'verdict_text', 'steps', 'sites', 'exit_country']);
    expect(r.steps).toEqual([
      { key: 'network', ok: true, detail: '80 ms' },
      { key: 'account', ok: false, detail: 'failed for at' },
      { key: 'vpn', ok: false, detail: '未连接' },
    ]);
    expect(r.verdict_text).toBe('z'.repeat(400) + '…');
  });

  it.each([
    ['the rescue line wins', { rescueTag: 'HK 01', selectedTag: 'JP 02' }, 'HK 01'],
    ['else the selected line', { rescueTag: null, selectedTag: 'JP 02' }, 'JP 02'],
    ['an address in a tag is removed', { rescueTag: null, selectedTag: 'JP 198.51.100.4' }, 'JP'],
    ['nothing left: no key', { rescueTag: null, selectedTag: '' }, undefined],
  ])('selected_line: %s', (_name, line, expected) => {
    const r = buildReport(freshRun(), true, 'ok', 'fine', line);
    expect(r.selected_line).toBe(expected);
    expect('selected_line' in r).toBe(expected !== undefined);
  });
});

describe('copyText', () => {
  const tr = (k: string, ...v: unknown[]) => v.reduce<string>((s, x, i) => s.split(`{${i}}`).join(String(x)), k);
  it('lists steps, verdict, sites and logs, with a dash for empty details', () => {
    const run = freshRun();
    run.steps[0] = { state: 'ok', detail: '80 ms' };
    const text = copyText(tr, run.steps, '结论句', ['Google: 可访问'], ['l1', 'l2']);
    expect(text.split('\n')).toEqual([
      '【ZorvVpn 网络体检】',
      '本机网络: 80 ms',
      '账号与套餐: —',
      'VPN 连接: —',
      '浏览器走 VPN: —',
      '线路出口: —',
      '网站访问: —',
      '结论: 结论句',
      '',
      '站点逐项:',
      'Google: 可访问',
      '',
      '最近日志:',
      'l1',
      'l2',
    ]);
  });

  it('ends after the log heading when there are no sites and no logs', () => {
    const text = copyText(tr, freshRun().steps, 'v', [], []);
    expect(text.endsWith('结论: v\n\n最近日志:')).toBe(true);
  });
});

describe('localDate', () => {
  const local = new Date(2030, 0, 1, 9, 30);
  it.each([
    ['a date-time text', local.toISOString(), '2030-01-01'],
    ['Unix seconds', local.getTime() / 1000, '2030-01-01'],
    ['absent', null, null],
    ['not a date', 'tomorrow', null],
    ['out of range', 1e300, null],
  ])('%s', (_name, v, expected) => {
    expect(localDate(v)).toBe(expected);
  });
});
