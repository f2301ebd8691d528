// The network check, the support dialog, the privacy report and the
// announcements bell in the built page, opened from the home screen.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calls, cmdError, err, hold, pauseClock, shot, signedInRecord, until, useHarness } from './harness.mjs';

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

// The verdicts, their sentences and the reports sent for advice are checked
// case by case in web/src/support/check.test.tsx; here the dialog as a
// browser draws it, in both languages.
const OFFLINE = { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: UNREACHABLE }, cmd_is_connected: false };

for (const lang of ['zh', 'en']) {
  test(`network check drawn and closed by its own button (${lang})`, { timeout: 60_000 }, async () => {
    const { page, context, errors } = await openCheck(lang, OFFLINE);
    await page.waitForSelector('[data-testid="verdict"]');
    assert.deepEqual(await rows(page), [['fail', UNREACHABLE.slice(0, 70) + '…'], ...Array(5).fill(['waiting', ''])]);
    assert.equal(await page.$eval('[data-testid="verdict"]', (e) => e.dataset.verdict), 'network');
    await until(async () => (await diagnoses(page)).length > 0);
    await shot(page, `web-network-check-offline-${lang}`);
    assert.deepEqual(errors, []);
    await closeIn(page, 'network-check', lang).click();
    assert.equal(await page.$('[data-testid="network-check"]'), null);
    await context.close();
  });
}

describe('network check', { timeout: 120_000 }, () => {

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

  // Every outcome of a send, what is sent and when the text stays are checked
  // in web/src/support/supportMessage.test.tsx; here the failure as drawn,
  // and its link into the desktop's browser.
  for (const lang of ['zh', 'en']) {
    test(`a send that cannot reach the server offers the operator's addresses (${lang})`, async () => {
      const { page, context, errors } = await openSupport(lang, { plans: { cmd_support_message: err(cmdError(UNREACHABLE)) } });
      await field(page).fill('   连上了但 ChatGPT 打不开  ');
      await page.getByRole('button', { name: labels[lang].send, exact: true }).click();
      await page.waitForSelector('[data-testid="support-status"][data-status="failed"]');
      await shot(page, `web-support-failed-${lang}`);
      await page.locator('[data-testid="support-status"] button').click();
      await until(async () => (await calls(page, 'plugin:shell|open')).length === 1);
      assert.deepEqual((await calls(page, 'plugin:shell|open'))[0], { path: 'https://t.zorvshield.example/zorvshield_support' });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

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

// The figures of every profile are checked in web/src/support/PrivacyReport.test.tsx;
// here the report as drawn, and its veil.
describe('privacy report', { timeout: 60_000 }, () => {
  const NOW = Date.parse('2026-03-10T08:00:00Z');
  for (const lang of ['zh', 'en']) {
    test(`a new account (${lang})`, async () => {
      const { page, context, errors } = await h.openPage({
        path: '/', lang, clock: NOW,
        storage: { 'zorvvpn.auth': signedInRecord({ user: { id: 1, uuid: 'u-1', used_traffic_bytes: 1536, created_at: '2026-03-10T07:55:00Z' } }) },
      });
      await page.getByRole('button', { name: labels[lang].privacy, exact: true }).click();
      await page.waitForSelector('[data-testid="privacy-report"]');
      assert.equal(await page.textContent('[data-testid="traffic-number"]'), '1.5');
      await shot(page, `web-privacy-report-${lang}`);
      await page.click('[data-testid="privacy-report"] section');
      assert.notEqual(await page.$('[data-testid="privacy-report"]'), null);
      await page.mouse.click(10, 10);
      assert.equal(await page.$('[data-testid="privacy-report"]'), null);
      assert.deepEqual(errors, []);
      await context.close();
    });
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

  // The badge for each list and stored dismissals, the polling and the
  // missing or refused token are checked in web/src/announcements/bell.test.tsx.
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
