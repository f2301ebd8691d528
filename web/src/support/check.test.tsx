// @vitest-environment jsdom
// The network check's verdicts and what it reports, in both languages: the
// model driven through the dialog as drawn, against a fake bridge that
// answers like the native side (each site's probe by its URL).
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../api/commands';
import { mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge, type Handler } from '../test/fakeBridge';
import { NetworkCheck } from './NetworkCheck';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Lang = 'zh' | 'en';
type InLang = string | { zh: string; en: string };
const inLang = (v: InLang, lang: Lang) => (typeof v === 'string' ? v : v[lang]);

const SITES = {
  Google: 'https://www.google.com/generate_204',
  YouTube: 'https://www.youtube.com/generate_204',
  ChatGPT: 'https://chatgpt.com/cdn-cgi/trace',
  Claude: 'https://claude.ai/favicon.ico',
  Gemini: 'https://gemini.google.com/favicon.ico',
};
const UNREACHABLE =
  '无法连接登录服务器, 请检查网络. 若家里网络无法访问 zorvshield.example, 试切换 4G / 手机热点 / 关掉杀软或代理';
const cmdError = (message: string, status: number | null = null, code: string | null = null) => ({
  code,
  device_limit: null,
  message,
  status,
});
const siteOk = { ok: true, status: 204, latency_ms: 31.4, reason: null };
const siteDown = { ok: false, status: 0, latency_ms: 8000, reason: '超时(8s)' };
const API = 'https://api.test.example';
const STEP_KEYS = ['network', 'account', 'vpn', 'browser', 'exit', 'sites'];

// Answers by command; a thrown value is the failure; `probe` answers per site URL.
type Answers = Record<string, unknown> & { probe?: Record<string, unknown> };
const HEALTHY: Answers = {
  cmd_ping_api: { ok: true, status: 200, latency_ms: 42, reason: null },
  cmd_fetch_user: { id: 1, uuid: 'u-1', email: 'a@b.c', plan_name: '月卡', expire_at: '2026-06-30T12:00:00Z' },
  cmd_is_connected: true,
  cmd_proxy_guard: { mode: 'proxy', ok: true, checked: false, detail: '系统代理模式', repairs: 0, last_error: '' },
  cmd_exit_ip: ['203.0.113.7', 'NL'],
  cmd_client_diagnose: { case_id: 5, message: '', action: 'none', boosted: false },
  cmd_get_singbox_logs: [],
};
class Refusal {
  constructor(readonly value: unknown) {}
}
const refuse = (value: unknown) => new Refusal(value);

function handlers(answers: Answers): Record<string, Handler> {
  const all = { ...HEALTHY, ...answers };
  const out: Record<string, Handler> = { cmd_secret_set: () => null };
  const answer = (v: unknown) => {
    if (v instanceof Refusal) throw v.value;
    return v;
  };
  for (const [k, v] of Object.entries(all)) if (k !== 'probe') out[k] = () => answer(v);
  out.cmd_probe_site = (a) => answer(all.probe?.[String(a.url)] ?? siteOk);
  return out;
}

type Case = {
  name: string;
  answers: Answers;
  rows: [string, InLang][];
  verdict: string;
  good: boolean;
  button: boolean;
  sentence: { zh: string; en: string };
  report?: Record<string, unknown> & { steps: { key: string; ok: boolean; detail: InLang }[] };
  reportSteps?: number;
  reportPart?: { exit_country?: string; sites?: unknown[]; exitDetail?: string; mode?: string };
  freshConnectedAsk?: number;
};

const CHECK_CASES: Case[] = [
  {
    name: 'control plane unreachable',
    answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: UNREACHABLE }, cmd_is_connected: false },
    rows: [
      ['fail', UNREACHABLE.slice(0, 70) + '…'],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
    ],
    verdict: 'network',
    good: false,
    button: false,
    sentence: {
      zh: '设备联不上网络。请检查网线 / Wi-Fi 后重试。',
      en: 'This device has no network. Check the cable or Wi-Fi and try again.',
    },
    report: {
      mode: 'unknown',
      connected: false,
      steps: [{ key: 'network', ok: false, detail: UNREACHABLE.slice(0, 70) + '…' }],
      sites: [],
      exit_country: '',
      selected_line: 'auto',
    },
    freshConnectedAsk: 1,
  },
  {
    name: 'ping answers HTTP 502 without a reason text',
    answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 12 } },
    rows: [
      ['fail', { zh: '连接失败', en: 'Connection failed' }],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
    ],
    verdict: 'network',
    good: false,
    button: false,
    sentence: {
      zh: '设备联不上网络。请检查网线 / Wi-Fi 后重试。',
      en: 'This device has no network. Check the cable or Wi-Fi and try again.',
    },
  },
  {
    name: 'not connected, profile refused',
    answers: { cmd_is_connected: false, cmd_fetch_user: refuse(cmdError('登录已过期')) },
    rows: [
      ['ok', '42 ms'],
      ['warn', '登录已过期'],
      ['fail', { zh: '未连接', en: 'Not connected' }],
      ['waiting', ''],
      ['waiting', ''],
      ['waiting', ''],
    ],
    verdict: 'not_connected',
    good: false,
    button: true,
    sentence: {
      zh: 'VPN 尚未连接。关掉这个窗口，点主页的电源按钮即可连接。',
      en: 'The VPN is not connected yet. Close this window and press the power button on the home screen to connect.',
    },
    reportSteps: 3,
  },
  {
    name: 'healthy on this platform',
    answers: {},
    rows: [
      ['ok', '42 ms'],
      ['ok', { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' }],
      ['ok', { zh: '已连接', en: 'Connected' }],
      ['ok', { zh: '系统代理模式', en: 'System proxy mode' }],
      ['ok', 'NL · 203.0.113.7'],
      ['ok', { zh: '5/5 可访问', en: '5 of 5 reachable' }],
    ],
    verdict: 'ok',
    good: true,
    button: false,
    sentence: {
      zh: '一切正常。如果某个网站仍打不开，多半是那个网站自己的问题，可以在「选择节点」换一条线路再试，或者打开「全局模式」。',
      en: "Everything looks fine. If a site still won't open, it is most likely that site's own problem; switch servers under Choose server, or turn on Global mode.",
    },
    report: {
      mode: 'system_proxy',
      connected: true,
      steps: [
        { key: 'network', ok: true, detail: '42 ms' },
        { key: 'account', ok: true, detail: { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' } },
        { key: 'vpn', ok: true, detail: { zh: '已连接', en: 'Connected' } },
        { key: 'browser', ok: true, detail: { zh: '系统代理模式', en: 'System proxy mode' } },
        { key: 'exit', ok: true, detail: 'NL' },
        { key: 'sites', ok: true, detail: { zh: '5/5 可访问', en: '5 of 5 reachable' } },
      ],
      sites: Object.keys(SITES).map((name) => ({ name, ok: true, ms: 31 })),
      exit_country: 'NL',
      selected_line: 'auto',
    },
  },
  {
    name: 'system proxy changed by another app, every site reachable',
    answers: { cmd_proxy_guard: { mode: 'proxy', ok: false, checked: true, detail: '', repairs: 2, last_error: '' } },
    rows: [
      ['ok', '42 ms'],
      ['ok', { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' }],
      ['ok', { zh: '已连接', en: 'Connected' }],
      ['fail', { zh: '系统代理被其他软件改了', en: 'System proxy changed by other software' }],
      ['ok', 'NL · 203.0.113.7'],
      ['ok', { zh: '5/5 可访问', en: '5 of 5 reachable' }],
    ],
    verdict: 'proxy_bypass',
    good: false,
    button: true,
    sentence: {
      zh: 'VPN 本身是通的，但浏览器没有走 VPN：系统代理被其他软件改了（常见于 360 安全卫士等软件）。建议重新连接，把系统代理重新设好。',
      en: 'The VPN itself works, but your browser is not using it: System proxy changed by other software (often caused by security software). Reconnect to set the system proxy again.',
    },
  },
  {
    name: 'system proxy could not be set, one site down',
    answers: {
      cmd_proxy_guard: {
        mode: 'proxy',
        ok: false,
        checked: true,
        detail: '',
        repairs: 0,
        last_error: 'gsettings: no schema',
      },
      probe: { [SITES.Gemini]: siteDown },
    },
    rows: [
      ['ok', '42 ms'],
      ['ok', { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' }],
      ['ok', { zh: '已连接', en: 'Connected' }],
      ['fail', { zh: '系统代理没设上', en: 'System proxy not set' }],
      ['ok', 'NL · 203.0.113.7'],
      ['warn', { zh: '4/5 可访问', en: '4 of 5 reachable' }],
    ],
    verdict: 'proxy_bypass',
    good: false,
    button: true,
    sentence: {
      zh: 'VPN 本身是通的，但浏览器没有走 VPN：系统代理没设上（常见于 360 安全卫士等软件）。建议重新连接，把系统代理重新设好。',
      en: 'The VPN itself works, but your browser is not using it: System proxy not set (often caused by security software). Reconnect to set the system proxy again.',
    },
  },
  {
    name: 'YouTube and Claude unreachable, guard repaired, exit in small letters',
    answers: {
      cmd_proxy_guard: { mode: 'proxy', ok: true, checked: true, detail: '', repairs: 3, last_error: '' },
      cmd_exit_ip: ['203.0.113.7', 'nl'],
      probe: { [SITES.YouTube]: siteDown, [SITES.Claude]: refuse('代理 URL 无效: bad') },
    },
    rows: [
      ['ok', '42 ms'],
      ['ok', { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' }],
      ['ok', { zh: '已连接', en: 'Connected' }],
      ['ok', { zh: '系统代理被改过 3 次，已改回', en: 'System proxy was changed 3 time(s), restored' }],
      ['ok', 'nl · 203.0.113.7'],
      ['warn', { zh: 'YouTube、Claude 不可访问', en: 'YouTube、Claude not reachable' }],
    ],
    verdict: 'partial',
    good: true,
    button: false,
    sentence: {
      zh: '大部分网站正常，只有 YouTube、Claude 访问异常 —— 通常是这些站点当前不稳定。换一条线路再试即可。',
      en: 'Most sites are fine; only YouTube、Claude is having trouble, which usually means that site is unstable right now. Switching servers normally fixes it.',
    },
    reportPart: {
      exit_country: '',
      sites: [
        { name: 'Google', ok: true, ms: 31 },
        { name: 'YouTube', ok: false, ms: 8000 },
        { name: 'ChatGPT', ok: true, ms: 31 },
        { name: 'Claude', ok: false, ms: 0 },
        { name: 'Gemini', ok: true, ms: 31 },
      ],
      exitDetail: 'nl',
    },
  },
  {
    name: 'no site reachable, guard and exit commands failing',
    answers: {
      cmd_exit_ip: null,
      cmd_proxy_guard: refuse('Error: engine lock poisoned'),
      probe: Object.fromEntries(Object.values(SITES).map((u) => [u, siteDown])),
    },
    rows: [
      ['ok', '42 ms'],
      ['ok', { zh: '月卡 · 到期 2026-06-30', en: 'Monthly · expires 2026-06-30' }],
      ['ok', { zh: '已连接', en: 'Connected' }],
      ['warn', 'engine lock poisoned'],
      ['warn', { zh: '拿不到出口信息', en: 'Could not get exit details' }],
      ['fail', { zh: '全部不可访问', en: 'None reachable' }],
    ],
    verdict: 'line',
    good: false,
    button: true,
    sentence: {
      zh: '线路当前不通。请在「选择节点」换一条线路，或稍后重试。',
      en: 'The server is not working right now. Switch servers under Choose server, or try again later.',
    },
    reportPart: { mode: 'unknown' },
  },
];

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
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
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 30; i++) await new Promise((r) => setTimeout(r, 0));
  });
const rows = () =>
  [...host.querySelectorAll<HTMLElement>('[data-step]')].map((e) => [
    e.dataset.state,
    e.querySelector('[data-detail]')!.textContent,
  ]);
const verdictBox = () => host.querySelector<HTMLElement>('[data-testid="verdict"]');

async function openCheck(answers: Answers) {
  const bridge = installBridge(handlers(answers));
  await act(async () => root.render(<NetworkCheck close={() => {}} />));
  await settle();
  return bridge;
}

for (const lang of ['zh', 'en'] as const) {
  describe(`verdicts (${lang})`, () => {
    it.each(CHECK_CASES.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
      applyLang(lang);
      const bridge = await openCheck(c.answers);
      expect(rows()).toEqual(c.rows.map(([s, d]) => [s, inLang(d, lang)]));
      const box = verdictBox()!;
      expect([box.dataset.verdict, box.dataset.good]).toEqual([c.verdict, String(c.good)]);
      expect(host.querySelector('[data-testid="verdict-sentence"]')!.textContent).toBe(c.sentence[lang]);
      const heading = c.good ? { zh: '检查完成', en: 'Check complete' } : { zh: '发现问题', en: 'Problems found' };
      expect(box.textContent).toMatch(new RegExp(heading[lang]));
      const gotIt = [...box.querySelectorAll('button')].filter(
        (b) => b.textContent === (lang === 'zh' ? '知道了' : 'Got it'),
      );
      expect(gotIt).toHaveLength(c.button ? 1 : 0);

      const diagnoses = bridge.named('cmd_client_diagnose');
      expect(diagnoses).toHaveLength(1);
      const report = diagnoses[0].args.report as Record<string, unknown> & { steps: { key: string; detail: string }[] };
      expect(Object.keys(report).slice(0, 7)).toEqual([
        'mode',
        'connected',
        'verdict',
        'verdict_text',
        'steps',
        'sites',
        'exit_country',
      ]);
      expect(report.verdict).toBe(c.verdict);
      expect(report.verdict_text).toBe(c.sentence[lang]);
      const finished = c.rows.filter(([s]) => s !== 'waiting').length;
      expect(report.steps.map((s) => s.key)).toEqual(STEP_KEYS.slice(0, finished));
      if (c.reportSteps) expect(report.steps).toHaveLength(c.reportSteps);
      if (c.report) {
        const expected = {
          verdict: c.verdict,
          verdict_text: c.sentence[lang],
          ...c.report,
          steps: c.report.steps.map((s) => ({ ...s, detail: inLang(s.detail, lang) })),
        };
        expect(report).toEqual(expected);
      }
      if (c.reportPart) {
        if ('exit_country' in c.reportPart) expect(report.exit_country).toBe(c.reportPart.exit_country);
        if (c.reportPart.sites) expect(report.sites).toEqual(c.reportPart.sites);
        if (c.reportPart.exitDetail) expect(report.steps[4].detail).toBe(c.reportPart.exitDetail);
        if (c.reportPart.mode) expect(report.mode).toBe(c.reportPart.mode);
      }
      expect(diagnoses[0].args.accessToken).toBe('at-1');
      if (c.freshConnectedAsk) expect(bridge.named('cmd_is_connected')).toHaveLength(c.freshConnectedAsk);
      // the probes: every built-in site once, in site order, all at the same time
      if (finished === 6)
        expect(bridge.named('cmd_probe_site').map((x) => x.args)).toEqual(Object.values(SITES).map((url) => ({ url })));
      else expect(bridge.named('cmd_probe_site')).toHaveLength(0);
    });
  });
}

describe('the run', () => {
  it('asks in step order, the ping with the session base, and stores the profile', async () => {
    const bridge = await openCheck({});
    const every = bridge.calls.map((c) => c.cmd);
    const order = [
      'cmd_ping_api',
      'cmd_fetch_user',
      'cmd_is_connected',
      'cmd_proxy_guard',
      'cmd_exit_ip',
      'cmd_probe_site',
    ];
    const at = order.map((c) => every.indexOf(c));
    expect(at).toEqual([...at].sort((a, b) => a - b));
    expect(bridge.named('cmd_ping_api')[0].args).toEqual({ apiBase: API });
    expect(bridge.named('cmd_fetch_user')[0].args).toEqual({ apiBase: API, accessToken: 'at-1' });
    expect(useSession.getState().user?.plan_name).toBe('月卡');
  });

  it('the configured check sites replace the built-in ones; an unusable list leaves them', async () => {
    mergeClientConfig({
      diagnose_sites: [
        { name: 'Wiki', url: 'https://wiki.example/ping' },
        { name: '', url: 'https://x.example' },
        { name: 'Git', url: 'http://git.example/' },
      ],
    });
    let bridge = await openCheck({});
    expect(bridge.named('cmd_probe_site').map((x) => x.args.url)).toEqual([
      'https://wiki.example/ping',
      'http://git.example/',
    ]);
    expect(rows()[5]).toEqual(['ok', '2/2 可访问']);
    await act(async () => root.unmount());
    root = createRoot(host);
    resetClientConfig();
    mergeClientConfig({ diagnose_sites: [{ name: 'A', url: 'ftp://a' }, { url: 'https://b' }, 7] });
    bridge = await openCheck({});
    expect(bridge.named('cmd_probe_site').map((x) => x.args.url)).toEqual(Object.values(SITES));
  });

  it('a failed diagnosis shows no advice box', async () => {
    const bridge = await openCheck({
      cmd_client_diagnose: refuse(cmdError('请求太频繁，请稍后再试', 429, 'rate_limited')),
    });
    expect(verdictBox()).not.toBeNull();
    expect(bridge.named('cmd_client_diagnose')).toHaveLength(1);
    expect(host.querySelector('[data-testid="advice"]')).toBeNull();
  });
});
