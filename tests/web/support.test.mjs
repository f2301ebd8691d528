// The network check, the support dialog, the privacy report and the
// announcements bell in the built page, opened from the home screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, cmdError, err, hold, ok, pauseClock, shot, signedInRecord, until, useHarness } from './harness.mjs';

const h = useHarness();
// A dialog's own close button: the home screen behind may show a notice with one too.
const closeIn = (page, testId, lang) => page.getByTestId(testId).getByRole('button', { name: lang === 'zh' ? '关闭' : 'Close' });

const SITES = {
  Google: 'https://www.google.com/generate_204',
  YouTube: 'https://www.youtube.com/generate_204',
  ChatGPT: 'https://chatgpt.com/cdn-cgi/trace',
  Claude: 'https://claude.ai/favicon.ico',
  Gemini: 'https://gemini.google.com/favicon.ico',
};
const UNREACHABLE = '无法连接登录服务器, 请检查网络. 若家里网络无法访问 zorvshield.example, 试切换 4G / 手机热点 / 关掉杀软或代理';
const siteOk = { ok: true, status: 204, latency_ms: 31.4, reason: null };
const siteDown = { ok: false, status: 0, latency_ms: 8000, reason: '超时(8s)' };
const HEALTHY = {
  cmd_ping_api: { ok: true, status: 200, latency_ms: 42, reason: null },
  cmd_fetch_user: { id: 1, uuid: 'u-1', email: 'a@b.c', plan_name: '月卡', expire_at: '2026-06-30T12:00:00Z' },
  cmd_is_connected: true,
  cmd_proxy_guard: { mode: 'proxy', ok: true, checked: false, detail: '系统代理模式', repairs: 0, last_error: '' },
  cmd_exit_ip: ['203.0.113.7', 'NL'],
  cmd_probe_site: siteOk,
  cmd_client_diagnose: { case_id: 5, message: '', action: 'none', boosted: false },
  cmd_get_singbox_logs: [],
};
// The stored base wins over the build's, so the calls read the same in every deployment.
const API = 'https://api.test.example';
const home = { 'zorvvpn.auth': signedInRecord({ apiBase: API }) };

const STEP_KEYS = ['network', 'account', 'vpn', 'browser', 'exit', 'sites'];
const rows = (page) =>
  page.$$eval('[data-step]', (els) => els.map((e) => [e.dataset.state, e.querySelector('[data-detail]').textContent]));
const labels = {
  zh: { check: '网络体检', support: '反馈问题', privacy: '隐私报告', again: '重新检查', details: '查看详情', copy: '复制给客服', copied: '已复制 ✓', gotIt: '知道了', send: '发送', bell: '公告', markAll: '全部标为已读', still: '还没解决？联系客服 / 反馈问题 →' },
  en: { check: 'Network check', support: 'Report a problem', privacy: 'Privacy report', again: 'Check again', details: 'Show details', copy: 'Copy for support', copied: 'Copied ✓', gotIt: 'Got it', send: 'Send', bell: 'Announcements', markAll: 'Mark all as read', still: 'Still not solved? Contact support / report a problem →' },
};

async function openCheck(lang, answers, extra = {}) {
  const opened = await h.openPage({ path: '/', storage: home, lang, answers: { ...HEALTHY, ...answers }, ...extra });
  await opened.page.waitForSelector('[data-testid="support-bar"]', { timeout: 10_000 });
  await opened.page.getByRole('button', { name: labels[lang].check, exact: true }).click();
  await opened.page.waitForSelector('[data-testid="network-check"]');
  return opened;
}
const diagnoses = async (page) => (await calls(page, 'cmd_client_diagnose')).map((a) => a.report);

// Each case: the native answers, the six rows (state, detail in zh and en),
// the verdict, and what the report sent for advice holds.
const CHECK_CASES = [
  {
    name: 'control plane unreachable',
    answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: UNREACHABLE }, cmd_is_connected: false },
    rows: [['fail', UNREACHABLE.slice(0, 70) + '…'], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', '']],
    verdict: 'network',
    good: false,
    button: false,
    sentence: { zh: '设备联不上网络。请检查网线 / Wi-Fi 后重试。', en: 'This device has no network. Check the cable or Wi-Fi and try again.' },
    report: { mode: 'unknown', connected: false, steps: [{ key: 'network', ok: false, detail: UNREACHABLE.slice(0, 70) + '…' }], sites: [], exit_country: '', selected_line: 'auto' },
    freshConnectedAsk: 1,
  },
  {
    name: 'ping answers HTTP 502 without a reason text',
    answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 12 } },
    rows: [['fail', { zh: '连接失败', en: 'Connection failed' }], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', '']],
    verdict: 'network',
    good: false,
    button: false,
    sentence: { zh: '设备联不上网络。请检查网线 / Wi-Fi 后重试。', en: 'This device has no network. Check the cable or Wi-Fi and try again.' },
  },
  {
    name: 'not connected, profile refused',
    answers: { cmd_is_connected: false },
    plans: { cmd_fetch_user: err(cmdError('登录已过期')) },
    rows: [['ok', '42 ms'], ['warn', '登录已过期'], ['fail', { zh: '未连接', en: 'Not connected' }], ['waiting', ''], ['waiting', ''], ['waiting', '']],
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
      cmd_proxy_guard: { mode: 'proxy', ok: false, checked: true, detail: '', repairs: 0, last_error: 'gsettings: no schema' },
      [`cmd_probe_site ${SITES.Gemini}`]: siteDown,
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
      [`cmd_probe_site ${SITES.YouTube}`]: siteDown,
    },
    plans: { [`cmd_probe_site ${SITES.Claude}`]: err('代理 URL 无效: bad') },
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
        { name: 'Google', ok: true, ms: 31 }, { name: 'YouTube', ok: false, ms: 8000 }, { name: 'ChatGPT', ok: true, ms: 31 },
        { name: 'Claude', ok: false, ms: 0 }, { name: 'Gemini', ok: true, ms: 31 },
      ],
      exitDetail: 'nl',
    },
  },
  {
    name: 'no site reachable, guard and exit commands failing',
    answers: { cmd_probe_site: siteDown, cmd_exit_ip: null },
    plans: { cmd_proxy_guard: err('Error: engine lock poisoned') },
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

const inLang = (v, lang) => (typeof v === 'object' && v !== null && !Array.isArray(v) && 'zh' in v ? v[lang] : v);


for (const lang of ['zh', 'en']) {
  describe(`network check verdicts (${lang})`, { timeout: 120_000 }, () => {
    let opened;
    before(async () => {
      opened = await h.openPage({ path: '/', storage: home, lang, answers: HEALTHY });
      await opened.page.waitForSelector('[data-testid="support-bar"]', { timeout: 10_000 });
    });
    after(() => opened.context.close());
    for (const c of CHECK_CASES) {
      test(c.name, async () => {
        const { page, errors } = opened;
        await opened.replan({ answers: { ...HEALTHY, ...c.answers }, plans: c.plans });
        await page.getByRole('button', { name: labels[lang].check, exact: true }).click();
        await page.waitForSelector('[data-testid="verdict"]');
        assert.deepEqual(await rows(page), c.rows.map(([s, d]) => [s, inLang(d, lang)]));
        const box = await page.$eval('[data-testid="verdict"]', (e) => [e.dataset.verdict, e.dataset.good]);
        assert.deepEqual(box, [c.verdict, String(c.good)]);
        assert.equal(await page.textContent('[data-testid="verdict-sentence"]'), c.sentence[lang]);
        const heading = c.good ? { zh: '检查完成', en: 'Check complete' } : { zh: '发现问题', en: 'Problems found' };
        assert.match(await page.textContent('[data-testid="verdict"]'), new RegExp(heading[lang]));
        const gotIt = page.locator('[data-testid="verdict"] button', { hasText: labels[lang].gotIt });
        assert.equal(await gotIt.count(), c.button ? 1 : 0);

        const [report] = await until(async () => {
          const r = await diagnoses(page);
          return r.length > 0 && r;
        });
        assert.deepEqual(Object.keys(report).slice(0, 7), ['mode', 'connected', 'verdict', 'verdict_text', 'steps', 'sites', 'exit_country']);
        assert.equal(report.verdict, c.verdict);
        assert.equal(report.verdict_text, c.sentence[lang]);
        const finished = c.rows.filter(([s]) => s !== 'waiting').length;
        assert.deepEqual(report.steps.map((s) => s.key), STEP_KEYS.slice(0, finished));
        if (c.reportSteps) assert.equal(report.steps.length, c.reportSteps);
        if (c.report) {
          const expected = { verdict: c.verdict, verdict_text: c.sentence[lang], ...c.report, steps: c.report.steps.map((s) => ({ ...s, detail: inLang(s.detail, lang) })) };
          assert.deepEqual(report, expected);
        }
        if (c.reportPart) {
          if ('exit_country' in c.reportPart) assert.equal(report.exit_country, c.reportPart.exit_country);
          if (c.reportPart.sites) assert.deepEqual(report.sites, c.reportPart.sites);
          if (c.reportPart.exitDetail) assert.equal(report.steps[4].detail, c.reportPart.exitDetail);
          if (c.reportPart.mode) assert.equal(report.mode, c.reportPart.mode);
        }
        const diag = (await calls(page, 'cmd_client_diagnose'))[0];
        assert.equal(diag.accessToken, 'at-1');
        if (c.freshConnectedAsk) assert.equal((await calls(page, 'cmd_is_connected')).length, c.freshConnectedAsk);
        // the probes: every built-in site once, in site order, all at the same time
        if (finished === 6) assert.deepEqual(await calls(page, 'cmd_probe_site'), Object.values(SITES).map((url) => ({ url })));
        else assert.equal((await calls(page, 'cmd_probe_site')).length, 0);
        if (c.name === 'control plane unreachable') await shot(page, `web-network-check-offline-${lang}`);
        assert.deepEqual(errors, []);
        await closeIn(page, 'network-check', lang).click();
        assert.equal(await page.$('[data-testid="network-check"]'), null);
      });
    }
  });
}

describe('network check', { timeout: 120_000 }, () => {

  test('the first call is the ping with the session base, and the profile is stored', async () => {
    const { page, context } = await openCheck('zh', {});
    await page.waitForSelector('[data-testid="verdict"]');
    // from the check's first call on: the home screen asks some of the same commands itself
    const every = await page.evaluate(() => window.__calls.map((c) => c.cmd));
    const all = every.slice(every.indexOf('cmd_ping_api'));
    const order = ['cmd_ping_api', 'cmd_fetch_user', 'cmd_is_connected', 'cmd_proxy_guard', 'cmd_exit_ip', 'cmd_probe_site'];
    assert.deepEqual(order.map((c) => all.indexOf(c)), [...order.map((c) => all.indexOf(c))].sort((a, b) => a - b));
    assert.deepEqual((await calls(page, 'cmd_ping_api'))[0], { apiBase: API });
    assert.deepEqual((await calls(page, 'cmd_fetch_user'))[0], { apiBase: API, accessToken: 'at-1' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.user);
    assert.equal(stored.plan_name, '月卡');
    await context.close();
  });

  test('the configured check sites replace the built-in ones; an unusable list leaves them', async () => {
    const own = [{ name: 'Wiki', url: 'https://wiki.example/ping' }, { name: '', url: 'https://x.example' }, { name: 'Git', url: 'http://git.example/' }];
    const { page, context } = await openCheck('zh', { cmd_client_config: { diagnose_sites: own } });
    await page.waitForSelector('[data-testid="verdict"]');
    assert.deepEqual((await calls(page, 'cmd_probe_site')).map((a) => a.url), ['https://wiki.example/ping', 'http://git.example/']);
    assert.deepEqual(await rows(page).then((r) => r[5]), ['ok', '2/2 可访问']);
    await context.close();
    const bad = await openCheck('zh', { cmd_client_config: { diagnose_sites: [{ name: 'A', url: 'ftp://a' }, { url: 'https://b' }, 7] } });
    await bad.page.waitForSelector('[data-testid="verdict"]');
    assert.deepEqual((await calls(bad.page, 'cmd_probe_site')).map((a) => a.url), Object.values(SITES));
    await bad.context.close();
  });

  test('advice is shown as text; check again is refused while running and clears the advice at once', async () => {
    const advice = '第一行 <img src=x onerror="window.__xss=1">\n<b>第二行</b>';
    const { page, context } = await openCheck('zh', { cmd_client_diagnose: { case_id: 9, message: advice, action: 'update', boosted: true } });
    await page.waitForSelector('[data-testid="advice"]');
    assert.equal(await page.textContent('[data-testid="advice"]'), advice);
    assert.equal(await page.$('[data-testid="advice"] img, [data-testid="advice"] b'), null);
    assert.equal(await page.$eval('[data-testid="advice"] p', (e) => getComputedStyle(e).whiteSpace), 'pre-line');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    // the second run waits on the ping
    await page.evaluate(() => window.__plan('cmd_ping_api', { hold: true }));
    await page.getByRole('button', { name: '重新检查' }).click();
    assert.equal(await page.$('[data-testid="advice"]'), null);
    assert.equal(await page.$('[data-testid="verdict"]'), null);
    const busy = page.getByRole('button', { name: '检查中…' });
    assert.equal(await busy.isDisabled(), true);
    await busy.click({ force: true });
    assert.equal((await calls(page, 'cmd_ping_api')).length, 2);
    assert.deepEqual(await rows(page), [['running', ''], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', ''], ['waiting', '']]);
    await page.evaluate(() => window.__release('cmd_ping_api', { ok: { ok: true, status: 200, latency_ms: 7, reason: null } }));
    await page.waitForSelector('[data-testid="verdict"]');
    assert.equal((await calls(page, 'cmd_ping_api')).length, 2);
    assert.equal((await calls(page, 'cmd_client_diagnose')).length, 2);
    await context.close();
  });

  test('a failed diagnosis shows no advice box', async () => {
    const { page, context } = await openCheck('zh', {}, { plans: { cmd_client_diagnose: err(cmdError('请求太频繁，请稍后再试', 429, 'rate_limited')) } });
    await page.waitForSelector('[data-testid="verdict"]');
    await until(async () => (await calls(page, 'cmd_client_diagnose')).length === 1);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.$('[data-testid="advice"]'), null);
    await context.close();
  });

  for (const lang of ['zh', 'en']) {
    test(`details and copy for support (${lang})`, async () => {
      const logs = Array.from({ length: 20 }, (_, i) => `core line ${i + 1}`);
      const { page, context } = await openCheck(lang, { cmd_get_singbox_logs: logs, [`cmd_probe_site ${SITES.Claude}`]: siteDown }, { clock: Date.parse('2026-03-10T08:00:00Z') });
      await page.waitForSelector('[data-testid="verdict"]');
      await page.getByRole('button', { name: labels[lang].details }).click();
      const sentence = await page.textContent('[data-testid="verdict-sentence"]');
      const t = {
        zh: ['【ZorvVpn 网络体检】', '本机网络: 42 ms', '账号与套餐: 月卡 · 到期 2026-06-30', 'VPN 连接: 已连接', '浏览器走 VPN: 系统代理模式', '线路出口: NL · 203.0.113.7', '网站访问: Claude 不可访问', `结论: ${sentence}`, '', '站点逐项:', 'Google: 可访问', 'YouTube: 可访问', 'ChatGPT: 可访问', 'Claude: 不可访问', 'Gemini: 可访问', '', '最近日志:'],
        en: ['[ZorvVpn network check]', "This device's network: 42 ms", 'Account and plan: Monthly · expires 2026-06-30', 'VPN connection: Connected', 'Browser uses the VPN: System proxy mode', 'Server exit: NL · 203.0.113.7', 'Website access: Claude not reachable', `Verdict: ${sentence}`, '', 'Per site:', 'Google: Reachable', 'YouTube: Reachable', 'ChatGPT: Reachable', 'Claude: Not reachable', 'Gemini: Reachable', '', 'Recent logs:'],
      }[lang];
      const details = await page.textContent('[data-testid="check-details"]');
      assert.ok(details.startsWith(t.slice(1, 7).join('')), details);
      if (lang === 'zh') await shot(page, 'web-network-check-details-zh');
      // from here the page's clock moves only when the test moves it, so the 2 s "copied" state is
      // checked to the step however slow the machine is
      await pauseClock(page);
      await page.getByRole('button', { name: labels[lang].copy }).click();
      await page.getByRole('button', { name: labels[lang].copied }).waitFor();
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      assert.deepEqual(clip.split('\n'), [...t, ...logs.slice(5)]);
      await page.clock.runFor(1900);
      assert.equal(await page.getByRole('button', { name: labels[lang].copied }).count(), 1);
      await page.clock.runFor(200);
      await page.getByRole('button', { name: labels[lang].copy }).waitFor();
      // the logs are fetched once and kept for later copies
      await page.getByRole('button', { name: labels[lang].copy }).click();
      await page.getByRole('button', { name: labels[lang].copied }).waitFor();
      assert.equal((await calls(page, 'cmd_get_singbox_logs')).length, 1);
      await context.close();
    });
  }

  // A web view honours a clipboard write only while the click is current; the
  // write must not wait for the log to arrive from the native side.
  test('the clipboard write starts within the click, before the log arrives', async () => {
    const { page, context } = await openCheck('zh', {}, { plans: { cmd_get_singbox_logs: hold } });
    await page.waitForSelector('[data-testid="verdict"]');
    await page.evaluate(() => {
      const write = navigator.clipboard.write.bind(navigator.clipboard);
      window.__writes = [];
      navigator.clipboard.write = (items) => {
        window.__writes.push(window.__held());
        return write(items);
      };
    });
    await page.getByRole('button', { name: '查看详情' }).click();
    await page.getByRole('button', { name: '复制给客服' }).click();
    await until(() => page.evaluate(() => window.__writes.length === 1));
    assert.deepEqual(await page.evaluate(() => window.__writes), [['cmd_get_singbox_logs']]);
    await page.evaluate(() => window.__release('cmd_get_singbox_logs', { ok: ['late line'] }));
    await page.getByRole('button', { name: '已复制 ✓' }).waitFor();
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(clip.endsWith('最近日志:\nlate line'), clip);
    await context.close();
  });

  test('a refused clipboard write is not shown as copied', async () => {
    const { page, context } = await openCheck('zh', {});
    await page.waitForSelector('[data-testid="verdict"]');
    await page.evaluate(() => {
      navigator.clipboard.write = () => Promise.reject(new Error('denied'));
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = () => false;
    });
    await page.getByRole('button', { name: '查看详情' }).click();
    await page.getByRole('button', { name: '复制给客服' }).click();
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.getByRole('button', { name: '已复制 ✓' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: '复制给客服' }).count(), 1);
    await context.close();
  });

  test('the veil closes, the panel does not; "Got it" closes; answers after closing change nothing', async () => {
    const { page, context } = await openCheck('zh', { cmd_is_connected: false }, { plans: { cmd_client_diagnose: hold } });
    await page.waitForSelector('[data-testid="verdict"]');
    await page.click('[data-testid="network-check"] section h2');
    assert.notEqual(await page.$('[data-testid="network-check"]'), null);
    await page.mouse.click(20, 20);
    assert.equal(await page.$('[data-testid="network-check"]'), null);
    await until(() => page.evaluate(() => window.__held().includes('cmd_client_diagnose')));
    await page.evaluate(() => window.__release('cmd_client_diagnose', { ok: { message: '迟到的建议', action: 'none' } }));
    await page.getByRole('button', { name: '网络体检', exact: true }).click();
    await page.waitForSelector('[data-testid="verdict"]');
    assert.equal(await page.$('[data-testid="advice"]'), null);
    await page.locator('[data-testid="verdict"] button', { hasText: '知道了' }).click();
    assert.equal(await page.$('[data-testid="network-check"]'), null);
    await context.close();
  });

  for (const lang of ['zh', 'en']) {
    test(`screenshot with advice (${lang})`, async () => {
      const { page, context } = await openCheck(lang, {
        [`cmd_probe_site ${SITES.YouTube}`]: siteDown,
        cmd_client_diagnose: { case_id: 3, message: lang === 'zh' ? '检测到 YouTube 线路抖动，已为你提升优先级。' : 'YouTube is unstable on this server; we raised your priority.', action: 'none', boosted: true },
      });
      await page.waitForSelector('[data-testid="advice"]');
      await shot(page, `web-network-check-${lang}`);
      await context.close();
    });
  }
});

describe('support dialog', { timeout: 120_000 }, () => {
  // the operator's addresses as the client configuration gives them
  const OPERATOR = { support_email: 'support@zorvshield.example', telegram_url: 'https://t.zorvshield.example/zorvshield_support', community_url: 'https://community.zorvshield.example' };
  async function openSupport(lang, extra = {}) {
    const answers = { ...HEALTHY, ...(extra.answers ?? {}) };
    answers.cmd_client_config = { ...OPERATOR, ...(answers.cmd_client_config ?? {}) };
    const opened = await h.openPage({ path: '/', storage: home, lang, ...extra, answers });
    await opened.page.waitForSelector('[data-testid="support-bar"]', { timeout: 10_000 });
    await opened.page.getByRole('button', { name: labels[lang].support, exact: true }).click();
    await opened.page.waitForSelector('[data-testid="support-dialog"]');
    return opened;
  }
  const field = (page) => page.locator('[data-testid="support-dialog"] textarea');

  const SEND_CASES = [
    {
      name: 'a reply, escalated, shown as text',
      answers: { cmd_support_message: { case_id: 4, reply: '  <b>收到</b>\n我们会跟进  ', escalated: true } },
      status: 'replied',
      text: { zh: '<b>收到</b>\n我们会跟进已转给人工客服，会通过邮件回复你', en: '<b>收到</b>\n我们会跟进Passed on to a human agent, who will reply by email' },
      kept: false,
    },
    {
      name: 'an empty reply',
      answers: { cmd_support_message: null },
      status: 'replied',
      text: { zh: '已收到，我们会尽快处理。', en: "Received, we'll look into it soon." },
      kept: false,
    },
    {
      name: 'throttled',
      plans: { cmd_support_message: err(cmdError('请求太频繁，请稍后再试', 429, 'rate_limited')) },
      status: 'throttled',
      text: { zh: '发送太频繁，请稍后再试', en: 'Sending too often, please try again later' },
      kept: true,
    },
    {
      name: 'server unreachable',
      plans: { cmd_support_message: err(cmdError(UNREACHABLE)) },
      status: 'failed',
      text: {
        zh: '发送失败：连不上服务器。可以直接联系人工客服：Telegram 客服 @zorvshield_support邮箱：support@zorvshield.example',
        en: "Could not send: the server can't be reached. You can contact support directly:Telegram support @zorvshield_supportEmail: support@zorvshield.example",
      },
      kept: true,
    },
    {
      name: 'another failure',
      plans: { cmd_support_message: err(cmdError('support: empty text')) },
      status: 'failed',
      text: {
        zh: '发送失败，请稍后再试。也可以直接联系人工客服：Telegram 客服 @zorvshield_support邮箱：support@zorvshield.example',
        en: 'Could not send, please try again later. You can also contact support directly:Telegram support @zorvshield_supportEmail: support@zorvshield.example',
      },
      kept: true,
    },
  ];
  for (const lang of ['zh', 'en']) {
    describe(`sending (${lang})`, () => {
      let opened;
      before(async () => {
        opened = await openSupport(lang);
        await opened.page.getByRole('button', { name: lang === 'zh' ? '关闭' : 'Close' }).click();
      });
      after(() => opened.context.close());
      for (const c of SEND_CASES) {
      test(c.name, async () => {
        const { page, errors } = opened;
        await opened.replan({ answers: { ...HEALTHY, ...c.answers }, plans: c.plans });
        await page.getByRole('button', { name: labels[lang].support, exact: true }).click();
        await field(page).fill('   连上了但 ChatGPT 打不开  ');
        assert.equal(await page.textContent('[data-testid="count"]'), '21/2000');
        await page.getByRole('button', { name: labels[lang].send, exact: true }).click();
        await page.waitForSelector(`[data-testid="support-status"][data-status="${c.status}"]`);
        assert.equal(await page.textContent('[data-testid="support-status"]'), c.text[lang]);
        assert.equal(await page.$('[data-testid="support-status"] b'), null);
        assert.deepEqual(await calls(page, 'cmd_support_message'), [
          { apiBase: API, accessToken: 'at-1', text: '连上了但 ChatGPT 打不开', diagnose: null },
        ]);
        assert.equal(await field(page).inputValue(), c.kept ? '   连上了但 ChatGPT 打不开  ' : '');
        if (c.name === 'server unreachable') {
          await shot(page, `web-support-failed-${lang}`);
          await page.locator('[data-testid="support-status"] button').click();
          await until(async () => (await calls(page, 'plugin:shell|open')).length === 1);
          assert.deepEqual((await calls(page, 'plugin:shell|open'))[0], { path: 'https://t.zorvshield.example/zorvshield_support' });
        }
        assert.deepEqual(errors, []);
        await closeIn(page, 'support-dialog', lang).click();
      });
      }
    });
  }

  test('sending waits on its call: the button is disabled and one click sends once', async () => {
    const { page, context } = await openSupport('zh', { plans: { cmd_support_message: hold } });
    await field(page).fill('hello');
    await page.getByRole('button', { name: '发送', exact: true }).click();
    const busy = page.getByRole('button', { name: '发送中…' });
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await field(page).isDisabled(), true);
    await busy.click({ force: true });
    assert.equal((await calls(page, 'cmd_support_message')).length, 1);
    await page.evaluate(() => window.__release('cmd_support_message', { ok: { reply: 'ok', escalated: false } }));
    await page.waitForSelector('[data-status="replied"]');
    await context.close();
  });

  test('a 401 renews the session once and sends again with the new token', async () => {
    const { page, context } = await openSupport('zh', {
      answers: { cmd_secret_get: 'rt-1', cmd_refresh: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 } },
      plans: { cmd_support_message: [err(cmdError('登录已过期', 401, 'token_expired')), ok({ reply: '好的', escalated: false })] },
    });
    await field(page).fill('hi');
    await page.getByRole('button', { name: '发送', exact: true }).click();
    await page.waitForSelector('[data-status="replied"]');
    assert.deepEqual((await calls(page, 'cmd_support_message')).map((a) => a.accessToken), ['at-1', 'at-2']);
    assert.deepEqual(await calls(page, 'cmd_refresh'), [{ apiBase: API, refreshToken: 'rt-1' }]);
    await context.close();
  });

  test('the field takes 2,000 characters; blanks cannot be sent; the veil does not close', async () => {
    const { page, context } = await openSupport('zh');
    const send = page.getByRole('button', { name: '发送', exact: true });
    assert.equal(await send.isDisabled(), true);
    await field(page).fill('     ');
    assert.equal(await send.isDisabled(), true);
    await field(page).fill('字'.repeat(2500));
    assert.equal((await field(page).inputValue()).length, 2000);
    assert.equal(await page.textContent('[data-testid="count"]'), '2000/2000');
    await page.mouse.click(10, 10);
    assert.notEqual(await page.$('[data-testid="support-dialog"]'), null);
    await closeIn(page, 'support-dialog', 'zh').click();
    assert.equal(await page.$('[data-testid="support-dialog"]'), null);
    await context.close();
  });

  test('opened from the check, above it, it attaches the check\'s report', async () => {
    const { page, context } = await openCheck('zh', { cmd_support_message: { reply: '', escalated: false } });
    await page.waitForSelector('[data-testid="verdict"]');
    const [report] = await until(async () => {
      const r = await diagnoses(page);
      return r.length > 0 && r;
    });
    await page.getByRole('button', { name: labels.zh.still }).click();
    await page.waitForSelector('[data-testid="support-dialog"]');
    const layers = await page.evaluate(() => ['network-check', 'support-dialog'].map((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)).zIndex));
    assert.deepEqual(layers, ['50', '60']);
    assert.equal(await page.textContent('[data-testid="attached"]'), '会附上刚才的网络体检结果');
    await shot(page, 'web-support-over-check-zh');
    await field(page).fill('还是不行');
    await page.getByRole('button', { name: '发送', exact: true }).click();
    await page.waitForSelector('[data-status="replied"]');
    assert.deepEqual((await calls(page, 'cmd_support_message'))[0].diagnose, report);
    // a click on the support veil neither closes it nor the check below
    await page.mouse.click(10, 10);
    assert.notEqual(await page.$('[data-testid="support-dialog"]'), null);
    assert.notEqual(await page.$('[data-testid="network-check"]'), null);
    await context.close();
  });

  const JOIN_CASES = [
    ['the join link arrives in time', { cmd_community: { join_url: 'https://t.me/+reward123' } }, {}, 0, 'https://t.me/+reward123'],
    ['the join link is on another site', { cmd_community: { join_url: 'https://evil.example/x' } }, {}, 0, 'https://community.zorvshield.example/join'],
    ['no join link within 4 s', {}, { cmd_community: hold }, 4000, 'https://community.zorvshield.example/join'],
  ];
  for (const [name, answers, plans, wait, opened] of JOIN_CASES) {
    test(`join and claim: ${name}`, async () => {
      const { page, context } = await openSupport('zh', {
        answers: { cmd_client_config: { community_join_url: 'https://community.zorvshield.example/join' }, ...answers },
        plans,
        clock: Date.parse('2026-03-10T08:00:00Z'),
      });
      // the 4 s wait is measured from the click on a clock that moves only when the test moves it
      await pauseClock(page);
      const reward = page.getByRole('button', { name: '进群领时长' });
      await reward.click();
      if (wait > 0) {
        assert.equal(await reward.isDisabled(), true);
        await page.clock.runFor(wait - 100);
        assert.equal((await calls(page, 'plugin:shell|open')).length, 0);
        await page.clock.runFor(200);
      }
      await until(async () => (await calls(page, 'plugin:shell|open')).length === 1);
      assert.deepEqual(await calls(page, 'plugin:shell|open'), [{ path: opened }]);
      await until(async () => !(await reward.isDisabled()));
      assert.deepEqual((await calls(page, 'cmd_community'))[0], { apiBase: API, accessToken: 'at-1' });
      await page.getByRole('button', { name: '进群', exact: true }).click();
      await until(async () => (await calls(page, 'plugin:shell|open')).length === 2);
      assert.deepEqual((await calls(page, 'plugin:shell|open'))[1], { path: 'https://community.zorvshield.example' });
      await context.close();
    });
  }

  test('without a join link there is no claim button', async () => {
    const { page, context } = await openSupport('en');
    assert.equal(await page.getByRole('button', { name: 'Join for free time' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Join', exact: true }).count(), 1);
    await shot(page, 'web-support-en');
    await context.close();
  });
});

describe('privacy report', { timeout: 60_000 }, () => {
  const NOW = Date.parse('2026-03-10T08:00:00Z');
  const CASES = [
    ['a new account', { used_traffic_bytes: 1536, created_at: '2026-03-10T07:55:00Z' }, ['1.5', 'KB', '1', '2026-03-10']],
    ['a year of use', { used_traffic_bytes: 5 * 1024 ** 3, created_at: '2025-03-10T08:00:00Z' }, ['5.0', 'GB', '365', '2025-03-10']],
    ['no figures', {}, ['0', 'B', '—', null]],
  ];
  for (const [name, profile, [number, unit, days, since]] of CASES) {
    for (const lang of ['zh', 'en']) {
      test(`${name} (${lang})`, async () => {
        const { page, context, errors } = await h.openPage({
          path: '/', lang, clock: NOW,
          storage: { 'zorvvpn.auth': signedInRecord({ user: { id: 1, uuid: 'u-1', ...profile } }) },
        });
        await page.getByRole('button', { name: labels[lang].privacy, exact: true }).click();
        await page.waitForSelector('[data-testid="privacy-report"]');
        const got = await page.evaluate(() => ['traffic-number', 'traffic-unit', 'days-number'].map((id) => document.querySelector(`[data-testid="${id}"]`).textContent));
        assert.deepEqual(got, [number, unit, days]);
        const foot = await page.$('[data-testid="serving-since"]');
        if (since === null) assert.equal(foot, null);
        else assert.equal(await foot.textContent(), lang === 'zh' ? `自 ${since} 起为你服务` : `Protecting you since ${since}`);
        const titles = { zh: ['流量全程加密', '真实 IP 已隐藏', '广告与追踪拦截', '零日志', '国内直连不绕行'], en: ['All traffic encrypted', 'Real IP hidden', 'Ad and tracker blocking', 'No logs', 'Chinese sites go direct'] }[lang];
        for (const title of titles) assert.equal(await page.getByText(title, { exact: true }).count(), 1);
        if (name === 'a new account') await shot(page, `web-privacy-report-${lang}`);
        await page.click('[data-testid="privacy-report"] section');
        assert.notEqual(await page.$('[data-testid="privacy-report"]'), null);
        await page.mouse.click(10, 10);
        assert.equal(await page.$('[data-testid="privacy-report"]'), null);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});

describe('announcements', { timeout: 120_000 }, () => {
  const item = (id, level, title, content = '内容', created_at = '2026-03-05T07:04:00Z') => ({ id, level, title, content, created_at });
  const FIVE = [
    item(1, 'normal', '新线路上线', '东京 3 号线已上线，加群 t.me/zorv_group 领取测试时长。'),
    item(2, 'important', '服务维护通知', '周六 02:00–04:00 维护，\n期间可能短暂断线。'),
    item(3, 'normal', '已读的一条'),
    item(4, 'important', '新官网地址', '官网打不开时请用 https://zorv.example/new。'),
    item(5, 'normal', '补偿说明'),
    item(6, 'urgent', '不该出现'),
  ];
  const badge = (page) => page.$eval('[data-testid="badge"]', (e) => [e.textContent, e.dataset.tone]).catch(() => null);
  const bell = (page, lang = 'zh') => page.getByRole('button', { name: labels[lang].bell, exact: true });
  const open = async (page, lang = 'zh') => {
    await bell(page, lang).click();
    await page.waitForSelector('[role="dialog"][aria-label]');
  };

  for (const lang of ['zh', 'en']) {
    test(`pinned important ones, dismissals kept (${lang})`, async () => {
      const { page, context, errors } = await h.openPage({
        path: '/', lang,
        storage: { ...home, 'zorvvpn.announce.read': '[3]' },
        answers: { cmd_fetch_announcements: { items: FIVE } },
      });
      await until(async () => (await badge(page)) !== null);
      assert.deepEqual(await badge(page), ['4', 'rose']);
      assert.equal(await bell(page, lang).getAttribute('title'), lang === 'zh' ? '4 条未读公告' : '4 unread');
      await open(page, lang);
      const list = page.getByRole('dialog', { name: lang === 'zh' ? '公告列表' : 'All announcements' });
      const order = await list.locator('li').evaluateAll((els) => els.map((e) => [e.dataset.level, e.dataset.unread ?? '', e.querySelector('[data-title]').textContent]));
      assert.deepEqual(order.map((r) => r[0]), ['important', 'important', 'normal', 'normal', 'normal']);
      assert.deepEqual(order.map((r) => r[2]), ['服务维护通知', '新官网地址', '新线路上线', '已读的一条', '补偿说明']);
      assert.deepEqual(order.map((r) => r[1]), ['', '', 'true', 'false', 'true']);
      assert.equal(await list.getByText(lang === 'zh' ? '重要' : 'Important', { exact: true }).count(), 2);
      assert.equal(await list.getByText('03/05 07:04').count(), 5);
      assert.equal(await page.getByText('不该出现').count(), 0);
      await shot(page, `web-announcements-${lang}`);
      // one dismissal, then all
      await list.locator('li[data-unread="true"]').first().getByRole('button', { name: labels[lang].gotIt }).click();
      assert.deepEqual(await badge(page), ['3', 'rose']);
      assert.equal(await page.evaluate(() => localStorage.getItem('zorvvpn.announce.read')), '[3,1]');
      await list.getByRole('button', { name: labels[lang].markAll }).click();
      assert.deepEqual(await badge(page), ['2', 'rose']);
      assert.equal(await list.getByRole('button', { name: labels[lang].markAll }).count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('zorvvpn.announce.read')), '[3,1,5]');
      assert.equal(await list.locator('li[data-level="normal"]').evaluateAll((els) => els.map((e) => getComputedStyle(e).opacity).join()), '0.6,0.6,0.6');
      // kept across a reload
      await page.reload();
      await until(async () => (await badge(page)) !== null);
      assert.deepEqual(await badge(page), ['2', 'rose']);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  const BADGE_CASES = [
    ['twelve unread normal ones', Array.from({ length: 12 }, (_, i) => item(i + 1, 'normal', `n${i}`)), null, ['9+', 'brand']],
    ['a stored value that is not JSON counts as no marks', [item(1, 'normal', 'a'), item(2, 'normal', 'b')], 'not json', ['2', 'brand']],
    ['stored marks of mixed types', [item(3, 'normal', 'a'), item(4, 'normal', 'b'), item(5, 'normal', 'c')], '[3,"4",5]', ['1', 'brand']],
    ['only unknown levels', [item(1, 'urgent', 'x'), item(2, 'info', 'y')], null, null],
    ['nothing at all, in English', [], null, null, 'en'],
  ];
  for (const [name, items, stored, expected, lang = 'zh'] of BADGE_CASES) {
    test(`badge: ${name}`, async () => {
      const storage = { ...home };
      if (stored !== null) storage['zorvvpn.announce.read'] = stored;
      const { page, context } = await h.openPage({ path: '/', storage, lang, answers: { cmd_fetch_announcements: { items } } });
      await until(async () => (await calls(page, 'cmd_fetch_announcements')).length === 1);
      await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(await badge(page), expected);
      if (expected === null) {
        assert.equal(await bell(page, lang).getAttribute('title'), lang === 'zh' ? '公告' : 'Announcements');
        await open(page, lang);
        assert.equal(await page.getByText(lang === 'zh' ? '暂无公告' : 'No announcements', { exact: true }).count(), 1);
      }
      if (stored === 'not json') {
        await open(page);
        await page.locator('li').first().getByRole('button', { name: '知道了' }).click();
        assert.equal(await page.evaluate(() => localStorage.getItem('zorvvpn.announce.read')), '[1]');
      }
      await context.close();
    });
  }

  test('polls once a minute, keeps the last list on failure, stops with the home screen', async () => {
    const { page, context } = await h.openPage({
      path: '/', storage: home, clock: Date.parse('2026-03-10T08:00:00Z'),
      answers: { cmd_fetch_announcements: { items: [item(1, 'important', 'a')] } },
    });
    // The first fetch went out while the clock still ran with real time, up to a few seconds
    // before this pause on a loaded machine: the checks around the first minute leave room for that.
    await pauseClock(page);
    await until(async () => (await badge(page)) !== null);
    const fetches = async () => (await calls(page, 'cmd_fetch_announcements')).length;
    assert.equal(await fetches(), 1);
    assert.deepEqual((await calls(page, 'cmd_fetch_announcements'))[0], { apiBase: API, accessToken: 'at-1' });
    await page.clock.runFor(55_000);
    assert.equal(await fetches(), 1);
    await page.evaluate(() => window.__plan('cmd_fetch_announcements', { ok: { items: [{ id: 1, level: 'important', title: 'a' }, { id: 2, level: 'normal', title: 'b' }] } }));
    await page.clock.runFor(5_000);
    await until(async () => (await badge(page))?.[0] === '2');
    assert.equal(await fetches(), 2);
    // unreachable: the list and its count stay
    await page.evaluate(() => window.__plan('cmd_fetch_announcements', { err: '无法连接登录服务器, 请检查网络' }));
    await page.clock.runFor(60_000);
    assert.equal(await fetches(), 3);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await badge(page), ['2', 'rose']);
    await page.clock.runFor(120_000);
    assert.equal(await fetches(), 5);
    // leaving home stops the timer
    await page.evaluate(() => {
      history.pushState({}, '', '/settings');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForSelector('[data-screen="settings"]');
    await page.clock.runFor(180_000);
    assert.equal(await fetches(), 5);
    await context.close();
  });

  test('no announcements without a session token, and no renewal for this command', async () => {
    const { page, context } = await h.openPage({
      path: '/', storage: home,
      // the home screen's own profile refresh succeeds, so any renewal would be this command's
      answers: { ...HEALTHY, cmd_secret_get: 'rt-1', cmd_refresh: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 } },
      plans: { cmd_fetch_announcements: err(cmdError('登录已过期', 401, 'token_expired')) },
    });
    await until(async () => (await calls(page, 'cmd_fetch_announcements')).length === 1);
    await new Promise((r) => setTimeout(r, 150));
    assert.equal((await calls(page, 'cmd_refresh')).length, 0);
    assert.equal(await badge(page), null);
    await context.close();
  });

  test('texts stay text; only https and short links become buttons that open the browser', async () => {
    const content = '新地址 https://zorv.example/new。加群 t.me/zorv_group. 旧的 http://old.example/x 别用 <img src=x onerror="window.__xss=1">';
    const { page, context } = await h.openPage({
      path: '/', storage: home,
      answers: { cmd_fetch_announcements: { items: [item(1, 'normal', '<b>粗体?</b>', content)] } },
    });
    await until(async () => (await badge(page)) !== null);
    await open(page);
    const li = page.locator('li').first();
    assert.equal(await li.locator('b, img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await li.getByText('<b>粗体?</b>', { exact: true }).count(), 1);
    const links = await li.locator('button[data-href]').evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.href]));
    assert.deepEqual(links, [['https://zorv.example/new', 'https://zorv.example/new'], ['t.me/zorv_group', 'https://t.me/zorv_group']]);
    assert.match(await li.locator('p').textContent(), /。加群 .*\. 旧的 http:\/\/old\.example\/x 别用 <img src=x onerror="window\.__xss=1">$/);
    await li.getByRole('button', { name: 't.me/zorv_group' }).click();
    await li.getByRole('button', { name: 'https://zorv.example/new' }).click();
    await until(async () => (await calls(page, 'plugin:shell|open')).length === 2);
    assert.deepEqual(await calls(page, 'plugin:shell|open'), [{ path: 'https://t.me/zorv_group' }, { path: 'https://zorv.example/new' }]);
    // a press on a link neither closes the list nor marks the announcement
    assert.equal(await page.locator('li[data-unread="true"]').count(), 1);
    await context.close();
  });

  test('the bell toggles the list, a press outside closes it', async () => {
    const { page, context } = await h.openPage({ path: '/', storage: home, answers: { cmd_fetch_announcements: { items: [item(1, 'normal', 'a')] } } });
    await until(async () => (await badge(page)) !== null);
    const list = () => page.$('[role="dialog"][aria-label="公告列表"]');
    await bell(page).click();
    assert.notEqual(await list(), null);
    await page.click('[role="dialog"][aria-label="公告列表"] li');
    assert.notEqual(await list(), null);
    await bell(page).click();
    assert.equal(await list(), null);
    await bell(page).click();
    await page.mouse.click(15, 15);
    assert.equal(await list(), null);
    await context.close();
  });
});
