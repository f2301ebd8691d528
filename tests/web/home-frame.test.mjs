// The home screen's frame in the built page: sidebar and its actions, the
// header's account status, the banners and their order, the account panels,
// the verification banner, the sections, the dialogs the screen owns, and
// sign-out.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { cmdError, err, hold, ok, pauseClock, signedInRecord, until, useHarness, waitFor } from './harness.mjs';

const h = useHarness();

// The core's controller on loopback: accepts the page's calls and keeps its
// traffic streams open so a test can send samples down them.
const controller = { port: 0, streams: new Set() };
before(async () => {
  controller.server = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
    res.setHeader('Access-Control-Allow-Methods', 'GET, PUT, PATCH');
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      res.end();
      return;
    }
    req.resume();
    req.on('end', () => {
      if (req.url === '/traffic') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.flushHeaders();
        controller.streams.add(res);
        res.on('close', () => controller.streams.delete(res));
        return;
      }
      if (req.url.startsWith('/proxies') && req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"proxies":{}}');
        return;
      }
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((r) => controller.server.listen(0, '127.0.0.1', r));
  controller.port = controller.server.address().port;
});
after(async () => {
  controller.server.closeAllConnections();
  await new Promise((r) => controller.server.close(r));
});
const sendTraffic = (down) => {
  for (const res of controller.streams) res.write(`${JSON.stringify({ up: 1024, down })}\n`);
};

const API = 'https://api.test.example';
const SITE = 'https://site.test.example';
const BACKUP = 'https://backup.test.example';
const SSO = 'ab'.repeat(32);
const GiB = 1024 ** 3;
const NOW = Date.parse('2026-03-01T12:00:00Z');
const CONFIG = {
  site_base: SITE,
  site_base_backups: [BACKUP],
  telegram_url: 'https://t.zorvshield.example/zorvshield_support',
  community_url: 'https://community.zorvshield.example',
};
const USER = {
  id: 1, uuid: 'u-1', email: 'a@zorv.test', email_verified: true, status: 'active',
  expire_at: '2026-03-20T12:00:00Z', traffic_limit_bytes: 100 * GiB, used_traffic_bytes: 3 * GiB,
};
const line = (tag, server, type = 'vless', server_port = 443) => ({ tag, type, server, server_port });
// A subscription with the scene groups and a few lines, so the line list is the real one.
const SUBSCRIPTION = JSON.stringify({
  outbounds: [
    { tag: 'select', type: 'selector', outbounds: ['auto'] },
    { tag: 'auto', type: 'urltest', outbounds: [] },
    { tag: '⚡ 影音游戏', type: 'urltest', outbounds: [] },
    { tag: '🛡 稳定优先', type: 'urltest', outbounds: [] },
    { tag: 'direct', type: 'direct' },
    line('🇯🇵 Tokyo · 加速', 'jp.test', 'hysteria2', 8443),
    line('🇯🇵 Tokyo', 'jp.test'),
    line('🇸🇬 Singapore · 稳定', 'sg.test'),
    line('🇺🇸 Los Angeles', 'us.test', 'hysteria2', 9000),
  ],
});
const LIVE = { connected: true, source: 'LIVE_CONFIG', tag: 'auto', backup: false, rescued_to_auto: false, promoted: false, lkgc_slot: 'a', stage: null, reason: null };
const PROBE_OK = { code: 204, latency_ms: 87, ok: true, reason: null, singbox_alive: true };
const ANSWERS = {
  cmd_telemetry_flush: 0,
  cmd_current_port: 2080,
  cmd_test_proxy: PROBE_OK,
  cmd_proxy_guard: { mode: 'proxy', ok: true, checked: false, detail: '系统代理模式', repairs: 0, last_error: '' },
  cmd_connect_smart: LIVE,
  cmd_clash_secret: 's3cret',
  cmd_n3_upload: null,
  cmd_fetch_subscription: SUBSCRIPTION,
  cmd_lkgc_config: null,
  cmd_n3_line_roles: {},
  cmd_ping_node: 60,
  cmd_client_config: CONFIG,
  cmd_sso_code: { code: SSO },
  cmd_probe_direct: 204,
  cmd_fetch_user: USER,
  cmd_disconnect: null,
  cmd_get_singbox_logs: [],
};

async function open({ lang = 'zh', user = USER, config, answers = {}, plans = {}, clock, fixedTime } = {}) {
  const opened = await h.openPage({
    path: '/',
    lang,
    storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API }, user) },
    // the screen reads the profile again at once: the stored one is what it answers
    answers: { ...ANSWERS, cmd_clash_port: controller.port, cmd_fetch_user: user, ...(config ? { cmd_client_config: config } : {}), ...answers },
    plans,
    clock,
    fixedTime,
  });
  await opened.page.waitForSelector('[data-testid="connect-panel"][data-ready="true"]', { timeout: 10_000 });
  return opened;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const shellOpens = async (page) => (await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path)));
const nav = (page, id) => page.locator(`[data-testid="sidebar"] [data-nav="${id}"]`);
const storedState = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state);
// Top edges, so an order on screen can be compared with the order in the page.
const tops = (page, sels) => page.evaluate((ss) => ss.map((s) => document.querySelector(s)?.getBoundingClientRect().top ?? null), sels);

const SIDEBAR = {
  zh: {
    groups: ['面板', '套餐 · 充值', '账户', '工具', '资源'],
    items: [
      ['home', '主面板'], ['buy', '购买套餐'], ['dedicated', '专属线路独享 IP'], ['redeem', '兑换卡密'], ['invite', '邀请好友送天数'],
      ['agent', '代理推广赚钱'], ['settings', '账户设置'], ['check', '网络体检'], ['privacy', '隐私报告'], ['nav', '网站导航'],
      ['support', '反馈问题'], ['chat', '客服'], ['community', '用户群'],
    ],
    chatTip: 'Telegram 客服 @zorvshield_support',
    communityTip: '加入 Telegram 用户群：线路公告、故障通知第一时间发在群里',
    signOut: '退出登录',
  },
  en: {
    groups: ['Dashboard', 'Plans · top up', 'Account', 'Tools', 'Resources'],
    items: [
      ['home', 'Main dashboard'], ['buy', 'Buy a plan'], ['dedicated', 'Dedicated linesOwn IP'], ['redeem', 'Redeem a code'],
      ['invite', 'Invite friendsFree days'], ['agent', 'Become an agentEarn'], ['settings', 'Settings'], ['check', 'Network check'],
      ['privacy', 'Privacy report'], ['nav', 'Site directory'], ['support', 'Report a problem'], ['chat', 'Support'], ['community', 'Community'],
    ],
    chatTip: 'Telegram support @zorvshield_support',
    communityTip: 'Join the Telegram group: server news and outage notices are posted there first',
    signOut: 'Sign out',
  },
};

describe('layout and sidebar', { timeout: 120_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`groups, items, brand and foot (${lang})`, async () => {
      const { page, context, errors, shot } = await open({ lang, fixedTime: NOW });
      const want = SIDEBAR[lang];
      assert.deepEqual(await page.$$eval('[data-testid="sidebar"] nav .zorv-label', (els) => els.map((e) => e.textContent)), want.groups);
      assert.deepEqual(await page.$$eval('[data-testid="sidebar"] [data-nav]', (els) => els.map((e) => [e.dataset.nav, e.textContent])), want.items);
      // every label, badge beside it, on one line
      const wrapped = await page.$$eval('[data-testid="sidebar"] [data-nav] > span:first-child', (els) =>
        els.filter((e) => e.getClientRects().length > 1 || e.getBoundingClientRect().height > parseFloat(getComputedStyle(e).lineHeight) * 1.5).map((e) => e.textContent));
      assert.deepEqual(wrapped, [], 'sidebar labels that wrap');
      assert.equal(await nav(page, 'home').getAttribute('aria-current'), 'page');
      assert.equal(await nav(page, 'chat').getAttribute('title'), want.chatTip);
      assert.equal(await nav(page, 'community').getAttribute('title'), want.communityTip);
      assert.equal(await text(page, '[data-testid="sign-out"]'), want.signOut);
      assert.equal(await text(page, '[data-testid="sidebar-email"]'), 'a@zorv.test');
      assert.equal(await text(page, '[data-testid="header-email"]'), 'a@zorv.test');
      // sign-out on the left of the foot, the bell on the right
      const foot = await page.evaluate(() => {
        const out = document.querySelector('[data-testid="sign-out"]').getBoundingClientRect();
        const bell = document.querySelector('[data-testid="sidebar"] [data-testid="announcements"]').getBoundingClientRect();
        return out.right <= bell.left && Math.abs(out.top + out.height / 2 - (bell.top + bell.height / 2)) < 4;
      });
      assert.ok(foot, 'sign-out left of the bell on one line');
      const box = await page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return { side: r('[data-testid="sidebar"]'), main: r('[data-testid="home-main"]'), scrolls: getComputedStyle(document.querySelector('[data-testid="home-main"]')).overflowY };
      });
      assert.equal(box.side.width, 224);
      // a 1,180 px row with 20 px padding, centred in the 1,200 px window
      assert.equal(box.side.left, 30);
      assert.equal(box.main.right, 1170);
      assert.equal(box.main.left - box.side.right, 20);
      assert.equal(box.scrolls, 'auto');
      // every panel carries its four screws
      const screws = await page.$$eval('[data-screen="home"] .zorv-panel', (els) => els.map((e) => e.querySelectorAll(':scope > .zorv-screw').length));
      assert.ok(screws.length >= 6 && screws.every((n) => n === 4), `screws: ${screws}`);
      assert.equal(await text(page, '[data-testid="connection-method"] p'), lang === 'zh' ? '本平台通过系统代理接管流量，无需额外设置。' : 'On this platform traffic goes through the system proxy; nothing else to set up.');
      // the only switch the sections have is the global mode: no enhanced-mode switch on this platform
      assert.deepEqual(await page.$$eval('[data-testid="connection-method"] input, [data-testid="connection-method"] button', (els) => els.length), 0);
      await shot(`web-home-disconnected-${lang}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  const FEATURE_CASES = [
    ['no features object: all shown', undefined, ['dedicated', 'redeem', 'invite', 'agent', 'nav']],
    ['redeem off: only redeem hidden', { redeem: false }, ['dedicated', 'invite', 'agent', 'nav']],
    ['everything off', { dedicated: false, redeem: false, referral: false, agent: false, nav: false }, []],
    ['only true or absent counts as on', { dedicated: true, nav: 0 }, ['dedicated', 'redeem', 'invite', 'agent', 'nav']],
  ];
  for (const [name, features, shown] of FEATURE_CASES) {
    test(`feature switches: ${name}`, async () => {
      const { page, context } = await open({ config: { ...CONFIG, ...(features ? { features } : {}) } });
      const ids = await page.$$eval('[data-nav]', (els) => els.map((e) => e.dataset.nav));
      const optional = ['dedicated', 'redeem', 'invite', 'agent', 'nav'];
      assert.deepEqual(ids.filter((i) => optional.includes(i)), shown);
      assert.deepEqual(ids.filter((i) => !optional.includes(i)), ['home', 'buy', 'settings', 'check', 'privacy', 'support', 'chat', 'community']);
      await context.close();
    });
  }

  test('a new client configuration redraws the sidebar at once', async () => {
    const { page, context } = await open({
      config: { ...CONFIG, features: { redeem: false } },
      plans: { cmd_refresh_client_config: hold },
    });
    assert.equal(await nav(page, 'redeem').count(), 0);
    await page.evaluate(() => window.__release('cmd_refresh_client_config', { ok: { site_base: 'https://site.test.example', features: { nav: false } } }));
    await nav(page, 'redeem').waitFor();
    assert.equal(await nav(page, 'nav').count(), 0);
    await context.close();
  });
});

describe('sidebar actions', { timeout: 120_000 }, () => {
  const CASES = [
    ['support chat', 'chat', {}, {}, 'https://t.zorvshield.example/zorvshield_support', false],
    ['community', 'community', {}, {}, 'https://community.zorvshield.example', false],
    ['buy page with the sign-on code', 'buy', {}, {}, `${SITE}/dashboard/buy#sso_code=${SSO}`, true],
    ['dedicated-line buy page', 'dedicated', {}, {}, `${SITE}/dashboard/dedicated/buy#sso_code=${SSO}`, true],
    ['buy page without a code when the code cannot be had', 'buy', {}, { cmd_sso_code: err(cmdError('boom', 500)) }, `${SITE}/dashboard/buy`, true],
    ['buy page on the backup base when the site base does not answer', 'buy', { [`cmd_probe_direct ${SITE}/api/v1/plans`]: 0 }, {}, `${BACKUP}/dashboard/buy#sso_code=${SSO}`, true],
  ];
  test('each opens its page in the system browser', async () => {
    const { page, context, replan, calls, errors } = await open();
    for (const [name, id, answers, plans, address, banner] of CASES) {
      await replan({ answers: { ...ANSWERS, cmd_clash_port: controller.port, cmd_fetch_user: USER, ...answers }, plans });
      await nav(page, id).click();
      await until(async () => (await shellOpens(page)).length > 0);
      assert.deepEqual(await shellOpens(page), [address], name);
      assert.equal(await page.locator('[data-testid="buy-banner"]').isVisible(), banner, name);
      if (id === 'buy' && plans.cmd_sso_code === undefined) {
        assert.deepEqual(await calls('cmd_sso_code'), [{ apiBase: API, accessToken: 'at-1' }], name);
      }
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the line list's buy action is the same buy page, with its banner", async () => {
    const exhausted = JSON.stringify({ outbounds: [{ tag: '⛔ 流量已用完，请续费', type: 'socks', server: '127.0.0.1', server_port: 1 }] });
    const { page, context } = await open({ answers: { cmd_fetch_subscription: exhausted, cmd_lkgc_config: null } });
    await page.click('[data-testid="line-notice"] button');
    await until(async () => (await shellOpens(page)).length > 0);
    assert.deepEqual(await shellOpens(page), [`${SITE}/dashboard/buy#sso_code=${SSO}`]);
    await page.waitForSelector('[data-testid="buy-banner"]');
    await context.close();
  });

  test('the buy banner stays 15 s, and a second opening starts its time again', async () => {
    const { page, context } = await open({ clock: NOW });
    await nav(page, 'buy').click();
    await page.waitForSelector('[data-testid="buy-banner"]');
    assert.equal(
      await text(page, '[data-testid="buy-banner"]'),
      '已在浏览器打开购买页（微信/支付宝的收银台不允许嵌在软件里）。付完款切回这里，套餐会自动刷新。',
    );
    await page.clock.runFor(10_000);
    await nav(page, 'buy').click();
    await page.clock.runFor(14_000);
    assert.ok(await page.locator('[data-testid="buy-banner"]').isVisible());
    await page.clock.runFor(1_000);
    await page.waitForSelector('[data-testid="buy-banner"]', { state: 'detached' });
    await context.close();
  });

  test('settings, and the network check, privacy report and support dialog', async () => {
    const { page, context } = await open({ answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: 'down' } } });
    for (const [id, dialog] of [['check', 'network-check'], ['privacy', 'privacy-report'], ['support', 'support-dialog']]) {
      await nav(page, id).click();
      await page.waitForSelector(`[data-testid="${dialog}"]`);
      await page.getByRole('button', { name: '关闭', exact: true }).click();
      await page.waitForSelector(`[data-testid="${dialog}"]`, { state: 'detached' });
    }
    await nav(page, 'settings').click();
    await page.waitForSelector('[data-screen="settings"]');
    await context.close();
  });
});

describe('keyboard', { timeout: 120_000 }, () => {
  test('Escape closes each dialog and the announcements list; the support dialog over the network check goes first', async () => {
    const { page, context } = await open({ answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: 'down' } } });
    const escape = async (sel) => {
      await page.waitForSelector(sel);
      await page.keyboard.press('Escape');
      await page.waitForSelector(sel, { state: 'detached' });
    };
    for (const [id, dialog] of [['check', 'network-check'], ['privacy', 'privacy-report'], ['support', 'support-dialog']]) {
      await nav(page, id).click();
      await escape(`[data-testid="${dialog}"]`);
    }
    await page.getByRole('button', { name: '常见问题', exact: true }).click();
    await escape('[data-testid="faq-dialog"]');
    await page.click('[data-testid="announcements"] button');
    await escape('[data-testid="announcements"] [role="dialog"]');
    // two dialogs, one over the other: Escape takes the top one only
    await nav(page, 'check').click();
    await page.getByRole('button', { name: '还没解决？联系客服 / 反馈问题 →' }).click({ timeout: 30_000 });
    await escape('[data-testid="support-dialog"]');
    assert.ok(await page.locator('[data-testid="network-check"]').isVisible());
    await escape('[data-testid="network-check"]');
    await context.close();
  });

  test('Ctrl+Enter sends the support message; Enter starts a new line', async () => {
    const { page, context, calls } = await open({ answers: { cmd_support_message: { reply: '', escalated: false } } });
    await nav(page, 'support').click();
    const box = page.locator('[data-testid="support-dialog"] textarea');
    await box.fill('first line');
    await box.press('Enter');
    await box.type('second line');
    assert.equal((await calls('cmd_support_message')).length, 0);
    await box.press('Control+Enter');
    await until(async () => (await calls('cmd_support_message')).length === 1);
    assert.match(JSON.stringify((await calls('cmd_support_message'))[0]), /first line\\nsecond line/);
    await context.close();
  });
});

describe('header account status', { timeout: 120_000 }, () => {
  const CASES = [
    ['suspended whatever the rest says', { ...USER, status: 'banned', email_verified: false, traffic_state: 'FUP', fup_enforced: true }, 'suspended', '#f87171', '账号已禁用', 'Account disabled'],
    ['not verified', { ...USER, email_verified: false }, 'unverified', '#fbbf24', '待验证邮箱', 'Email not verified'],
    ['high-speed data used up', { ...USER, traffic_state: 'FUP', fup_enforced: true }, 'fup', '#fb923c', '高速流量已用完·基础线路', 'High-speed data used up · basic servers'],
    ['running low', { ...USER, traffic_state: 'WARNING' }, 'warning', '#fbbf24', '高速流量快用完', 'High-speed data almost used up'],
    ['no status field, all fine', (({ status, ...rest }) => rest)(USER), 'active', '#34d399', '账户正常', 'Account OK'],
  ];
  for (const lang of ['zh', 'en']) {
    // One window: the first state as the screen opens with it, each next one as
    // a profile refresh (the window coming to the front) brings it.
    test(`each state of the chip (${lang})`, async () => {
      const { page, context, replan, calls } = await open({ lang, user: CASES[0][1] });
      for (const [i, [name, user, key, colour, zh, en]] of CASES.entries()) {
        if (i > 0) {
          await replan({ answers: { ...ANSWERS, cmd_clash_port: controller.port, cmd_fetch_user: user } });
          await page.evaluate(() => window.dispatchEvent(new Event('focus')));
          await waitFor(page, (k) => document.querySelector('[data-testid="account-status"]')?.dataset.status === k, key);
          assert.ok((await calls('cmd_fetch_user')).length >= 1, `${name}: the profile was asked again`);
        }
        const chip = page.locator('[data-testid="account-status"]');
        assert.equal(await chip.getAttribute('data-status'), key, name);
        assert.equal(await chip.textContent(), lang === 'zh' ? zh : en, name);
        const dot = await chip.locator('span[aria-hidden]').evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).boxShadow]);
        const rgb = `rgb(${parseInt(colour.slice(1, 3), 16)}, ${parseInt(colour.slice(3, 5), 16)}, ${parseInt(colour.slice(5, 7), 16)})`;
        assert.equal(dot[0], rgb, name);
        assert.ok(dot[1].startsWith(rgb), `${name}: glow ${dot[1]}`);
        assert.equal(await text(page, '[data-testid="home-header"] .zorv-label'), lang === 'zh' ? '欢迎回来' : 'Welcome back');
      }
      await context.close();
    });
  }
});

describe('banners', { timeout: 120_000 }, () => {
  const UPDATE = ok({ rid: 1, version: '0.6.0', currentVersion: '0.5.34', body: '修复登录页' });
  for (const lang of ['zh', 'en']) {
    test(`update notice, buy banner and verification banner, in that order (${lang})`, async () => {
      const user = { ...USER, email: 'new@zorv.test', email_verified: false };
      const { page, context, shot, errors } = await open({ lang, user, fixedTime: NOW, plans: { 'plugin:updater|check': UPDATE } });
      await page.waitForSelector('[data-testid="update-notice"]');
      await nav(page, 'buy').click();
      await page.waitForSelector('[data-testid="buy-banner"]');
      const order = ['[data-testid="home-header"]', '[data-testid="update-notice"]', '[data-testid="buy-banner"]', '[data-testid="verify-banner"]', '[data-testid="speed-panel"]'];
      const y = await tops(page, order);
      assert.ok(y.every((v, i) => v !== null && (i === 0 || v > y[i - 1])), `tops ${y}`);
      assert.equal(
        await text(page, '[data-testid="verify-banner"] p'),
        lang === 'zh'
          ? '我们已发邮件到 new@zorv.test。免费账号验证后才能连上真实节点(未验证只会连到提示节点)。'
          : 'We sent an email to new@zorv.test. Free accounts have to verify before they can reach real servers — until then you only get a placeholder server.',
      );
      assert.equal(await page.$eval('[data-testid="verify-banner"] p .font-mono', (e) => getComputedStyle(e).fontFamily.includes('mono')), true);
      await shot(`web-home-banners-${lang}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a verified account has no verification banner; no stale line while the profile is fresh', async () => {
    const { page, context } = await open();
    assert.equal(await page.$('[data-testid="verify-banner"]'), null);
    assert.equal(await page.$('[data-testid="stale-profile"]'), null);
    assert.equal(await page.$('[data-testid="buy-banner"]'), null);
    await context.close();
  });

  test('resend: sending, sent for a minute, error for five seconds', async () => {
    const user = { ...USER, email: 'new@zorv.test', email_verified: false };
    const { page, context, calls } = await open({ user, clock: NOW, plans: { cmd_resend_verification: [hold, err(cmdError('boom', 500))] } });
    const button = page.locator('[data-testid="verify-resend"]');
    assert.equal(await button.textContent(), '重发验证邮件');
    await button.click();
    assert.equal(await button.textContent(), '发送中...');
    assert.ok(await button.isDisabled());
    assert.deepEqual(await calls('cmd_resend_verification'), [{ apiBase: API, email: 'new@zorv.test' }]);
    await page.evaluate(() => window.__release('cmd_resend_verification', { ok: null }));
    await waitFor(page, () => document.querySelector('[data-testid="verify-resend"]').dataset.state === 'sent');
    assert.equal(await button.textContent(), '✅ 已发送，请查收（含垃圾邮件）');
    assert.ok(await button.isDisabled());
    await page.clock.runFor(60_000);
    await waitFor(page, () => document.querySelector('[data-testid="verify-resend"]').dataset.state === 'idle');
    await button.click();
    await waitFor(page, () => document.querySelector('[data-testid="verify-resend"]').dataset.state === 'error');
    assert.equal(await button.textContent(), '❌ 发送失败，稍后重试');
    await page.clock.runFor(5_000);
    await waitFor(page, () => document.querySelector('[data-testid="verify-resend"]').dataset.state === 'idle');
    assert.equal(await button.textContent(), '重发验证邮件');
    await context.close();
  });
});

describe('account panels', { timeout: 120_000 }, () => {
  const CASES = [
    ['36 hours ahead', { expire_at: new Date(NOW + 36 * 3600_000).toISOString() }, '剩 2 天', 1, '到期 2026-03-03 · 已用 3.00 GB / 100.00 GB'],
    ['expired', { expire_at: '2026-02-01T00:00:00Z' }, '剩 0 天', 0, '到期 2026-02-01 · 已用 3.00 GB / 100.00 GB'],
    ['unlimited, two months ahead', { expire_at: '2026-05-01T12:00:00Z', traffic_limit_bytes: 0 }, '剩 61 天', 6, '到期 2026-05-01 · 无限流量'],
  ];
  // One window: the first plan as the screen opens with it, each next one as a
  // profile refresh (the window coming to the front) brings it.
  test(`plan panel: ${CASES.map(([name]) => name).join('; ')}`, async () => {
    const { page, context, replan, calls } = await open({ user: { ...USER, ...CASES[0][1] }, fixedTime: NOW });
    for (const [i, [name, extra, days, lit, foot]] of CASES.entries()) {
      if (i > 0) {
        await replan({ answers: { ...ANSWERS, cmd_clash_port: controller.port, cmd_fetch_user: { ...USER, ...extra } } });
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await waitFor(page, (d) => document.querySelector('[data-testid="days-left"]')?.textContent === d, days);
        assert.ok((await calls('cmd_fetch_user')).length >= 1, `${name}: the profile was asked again`);
      }
      assert.equal(await text(page, '[data-testid="days-left"]'), days, name);
      assert.equal(await page.locator('[data-testid="plan-panel"] .bat-cell').count(), 6, name);
      assert.equal(await page.locator('[data-testid="plan-panel"] .bat-cell.lit').count(), lit, name);
      assert.equal(await text(page, '[data-testid="plan-foot"]'), foot, name);
    }
    await context.close();
  });

  for (const lang of ['zh', 'en']) {
    test(`live speed while disconnected (${lang})`, async () => {
      const { page, context } = await open({ lang });
      const rows = await page.$$eval('[data-testid="speed-panel"] [data-row]', (els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
      const labels = lang === 'zh' ? ['↓ 下载', '⚡ 峰值', '已用', '已连接'] : ['↓ Download', '⚡ Peak', 'Used', 'Connected'];
      assert.deepEqual(rows, [[labels[0], '0 MB/s'], [labels[1], '0 MB/s'], [labels[2], '3.00 GB'], [labels[3], '00:00:00']]);
      assert.equal(await page.$eval('[data-testid="speed-panel"] [data-arc="value"]', (e) => e.getAttribute('stroke-dashoffset')), '235.6');
      assert.equal(await page.$eval('[data-testid="speed-gauge"]', (e) => e.getBoundingClientRect().width), 134);
      await context.close();
    });
  }
});

describe('global-mode section', { timeout: 120_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`switch, explanation and links (${lang})`, async () => {
      const { page, context, errors } = await open({ lang, answers: { cmd_ping_api: { ok: false, status: 0, latency_ms: 0, reason: 'down' } } });
      const toggle = page.locator('[data-testid="global-mode-toggle"]');
      assert.equal(await toggle.isChecked(), false);
      assert.equal(await page.$('[data-testid="global-mode-on"]'), null);
      await toggle.check();
      assert.equal(await text(page, '[data-testid="global-mode-on"]'), lang === 'zh' ? '● 已开启' : '● On');
      assert.equal((await storedState(page)).globalMode, true);
      await toggle.uncheck();
      assert.equal(await page.$('[data-testid="global-mode-on"]'), null);
      assert.equal((await storedState(page)).globalMode, false);
      // flowing text: the key's line breaks and indentation read as single blanks
      assert.equal(
        await page.$eval('[data-testid="global-mode-explain"]', (e) => e.innerText),
        lang === 'zh'
          ? '平时我们让国内网站直连、只有国外网站走 VPN，这样最快也最省流量。 偶尔会把某个国外网站误判成国内的、于是没走 VPN，也就打不开了 —— 打开这个， 国内网站也一起走 VPN，就能打开。代价是慢一些、更费流量，解决完可以关掉。连接中随时可切，不用断开。'
          : 'Normally Chinese sites connect directly and only foreign sites go through the VPN — that is both faster and uses less data. Occasionally a foreign site gets misclassified as Chinese, skips the VPN, and then will not load. Turning this on sends everything through the VPN, which fixes it. The trade-off is slower speeds and more data, so you can turn it back off afterwards. You can switch any time while connected, no need to disconnect.',
      );
      await page.getByRole('button', { name: lang === 'zh' ? '开了还是打不开? 跑一次网络体检 →' : 'Still not loading? Run a network check →' }).click();
      await page.waitForSelector('[data-testid="network-check"]');
      await page.getByRole('button', { name: lang === 'zh' ? '关闭' : 'Close', exact: true }).click();
      await page.getByRole('button', { name: lang === 'zh' ? '常见问题' : 'FAQ', exact: true }).click();
      await page.waitForSelector('[data-testid="faq-dialog"]');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('FAQ dialog', { timeout: 120_000 }, () => {
  const QUESTIONS = {
    zh: ['连上了,但浏览器还是打不开外网?', 'Claude Code / Codex 等终端工具连不上?', '本地代理端口怎么用?', '提示"这条线路连通测试没通过"?', '几条线路有什么区别?'],
    en: [
      'Connected, but the browser still can\'t reach foreign sites?', 'Claude Code / Codex or other terminal tools can\'t connect?',
      'How do I use the local proxy port?', 'What does "Connection test failed for this server" mean?', 'What\'s the difference between the servers?',
    ],
  };
  for (const lang of ['zh', 'en']) {
    test(`entries, the more link, and closing (${lang})`, async () => {
      const { page, context, shot } = await open({ lang, config: { ...CONFIG, site_base: `${SITE}//`, site_base_backups: [] } });
      const faq = page.getByRole('button', { name: lang === 'zh' ? '常见问题' : 'FAQ', exact: true });
      await faq.click();
      await page.waitForSelector('[data-testid="faq-dialog"]');
      assert.deepEqual(await page.$$eval('[data-faq] dt', (els) => els.map((e) => e.textContent)), QUESTIONS[lang]);
      assert.ok(await page.$$eval('[data-faq] dt', (els) => els.every((e) => Number(getComputedStyle(e).fontWeight) >= 700)));
      // nothing in it sends the user to an enhanced-mode switch
      assert.doesNotMatch(await text(page, '[data-testid="faq-dialog"]'), /在下方「连接方式」里打开|under Connection mode/);
      await shot(`web-home-faq-${lang}`);
      await page.getByRole('button', { name: lang === 'zh' ? '更多问题 →' : 'More questions →' }).click();
      await until(async () => (await shellOpens(page)).length === 1);
      assert.deepEqual(await shellOpens(page), [lang === 'zh' ? `${SITE}/faq` : `${SITE}/en/faq`]);
      await page.click('[data-testid="faq-dialog"] dl');
      assert.ok(await page.locator('[data-testid="faq-dialog"]').isVisible(), 'a click inside keeps it open');
      await page.mouse.click(8, 8);
      await page.waitForSelector('[data-testid="faq-dialog"]', { state: 'detached' });
      await faq.click();
      await page.getByRole('button', { name: lang === 'zh' ? '关闭 ✕' : 'Close ✕' }).click();
      await page.waitForSelector('[data-testid="faq-dialog"]', { state: 'detached' });
      await context.close();
    });
  }
});

// The framed operator page tries everything a hostile page would and reports
// what it could reach.
const FRAMED_PAGE = `<!doctype html><html><body style="margin:0;padding:32px;font:16px sans-serif;color:#111">
<h1>Operator page</h1><script>
const r = {};
try { localStorage.setItem('k', 'v'); r.storage = 'open'; } catch (e) { r.storage = 'blocked'; }
try { r.cookie = (document.cookie = 'a=b', document.cookie === '' ? 'blocked' : 'open'); } catch (e) { r.cookie = 'blocked'; }
try { parent.__ZORV__.invoke('cmd_disconnect'); r.bridge = 'open'; } catch (e) { r.bridge = 'blocked'; }
try { r.parentStorage = parent.localStorage.getItem('zorvvpn.auth') ? 'open' : 'empty'; } catch (e) { r.parentStorage = 'blocked'; }
try { top.location.href = 'https://elsewhere.test.example/'; r.top = 'asked'; } catch (e) { r.top = 'blocked'; }
r.hash = location.hash;
parent.postMessage(JSON.stringify(r), '*');
</script></body></html>`;

async function serveOperator(context) {
  const requests = [];
  await context.route(/^https:\/\/(site|elsewhere)\.test\.example\//, (route) => {
    requests.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'text/html', body: FRAMED_PAGE });
  });
  return requests;
}

describe('operator page frame', { timeout: 120_000 }, () => {
  const PAGES = [
    ['redeem', '兑换卡密', 'Redeem a code', `${SITE}/dashboard/redeem`],
    ['invite', '邀请好友', 'Invite friends', `${SITE}/dashboard#invite`],
    ['agent', '代理推广', 'Become an agent', `${SITE}/dashboard/agent`],
    ['nav', '网站导航', 'Site directory', `${SITE}/nav`],
  ];
  for (const lang of ['zh', 'en']) {
    test(`each page in a sandboxed frame that reaches nothing of the app (${lang})`, async () => {
      const { page, context, shot, names, errors } = await open({ lang });
      const requests = await serveOperator(context);
      await page.evaluate(() => {
        window.__framed = [];
        addEventListener('message', (e) => window.__framed.push(JSON.parse(e.data)));
      });
      for (const [id, zh, en, address] of PAGES) {
        await nav(page, id).click();
        await page.waitForSelector('[data-testid="operator-frame"] iframe');
        assert.equal(await text(page, '[data-testid="operator-frame"] h2'), lang === 'zh' ? zh : en);
        const frame = page.locator('[data-testid="operator-frame"] iframe');
        assert.equal(await frame.getAttribute('src'), `${address}#sso_code=${SSO}`);
        const sandbox = (await frame.getAttribute('sandbox')).split(/\s+/).sort();
        assert.deepEqual(sandbox, ['allow-forms', 'allow-scripts']);
        const report = await waitFor(page, () => window.__framed.shift());
        assert.deepEqual(report, { storage: 'blocked', cookie: 'blocked', bridge: 'blocked', parentStorage: 'blocked', top: report.top, hash: report.hash }, id);
        assert.ok(report.hash.endsWith(`#sso_code=${SSO}`), report.hash);
        if (id === 'redeem') {
          const frameBox = await page.$eval('[data-testid="operator-frame"] > div', (e) => e.getBoundingClientRect().toJSON());
          assert.equal(Math.round(frameBox.width), Math.round(1200 * 0.96));
          assert.equal(Math.round(frameBox.height), Math.round(820 * 0.94));
          await shot(`web-home-operator-frame-${lang}`);
          // only its buttons close it
          await page.mouse.click(3, 3);
          assert.ok(await page.locator('[data-testid="operator-frame"]').isVisible());
          const tip = page.getByRole('button', { name: lang === 'zh' ? '用浏览器打开' : 'Open in browser' });
          assert.equal(await tip.getAttribute('title'), lang === 'zh' ? '若页面空白, 改用系统浏览器打开' : 'If the page is blank, open it in your system browser');
          await tip.click();
          await until(async () => (await shellOpens(page)).length === 1);
          assert.deepEqual(await shellOpens(page), [`${address}#sso_code=${SSO}`]);
        }
        await page.getByRole('button', { name: lang === 'zh' ? '关闭 ✕' : 'Close ✕' }).click();
        await page.waitForSelector('[data-testid="operator-frame"]', { state: 'detached' });
      }
      // the window never left the app, and nothing in a frame reached the bridge
      assert.ok(await page.$('[data-screen="home"]'));
      assert.equal(new URL(page.url()).pathname, '/');
      assert.ok(!requests.some((u) => u.startsWith('https://elsewhere.')), requests.join());
      assert.ok(!(await names()).includes('cmd_disconnect'));
      // The harness's own stand-in bridge script runs in every frame and is
      // refused the sandboxed frame's session storage; nothing else may fail.
      assert.deepEqual(errors.filter((e) => !e.includes("Failed to read the 'sessionStorage' property")), []);
      await context.close();
    });
  }

  test('a page that does not come shows a loading sign, then says so and offers the browser', async () => {
    const { page, context, shot } = await open({ clock: Date.parse('2026-03-10T08:00:00Z') });
    await pauseClock(page);
    // the operator's site never answers
    await context.route(/^https:\/\/site\.test\.example\//, () => {});
    await nav(page, 'redeem').click();
    await page.waitForSelector('[data-testid="operator-frame-loading"]');
    assert.equal(await text(page, '[data-testid="operator-frame-loading"]'), '加载中...');
    assert.equal(await page.$('[data-testid="operator-frame"] .bg-white'), null);
    await page.clock.runFor(20_000);
    await page.waitForSelector('[data-testid="operator-frame-failed"]');
    assert.equal(await page.$('[data-testid="operator-frame"] iframe'), null);
    await shot('web-home-operator-frame-failed-zh');
    await page.click('[data-testid="operator-frame-failed"] button');
    await until(async () => (await shellOpens(page)).length === 1);
    assert.deepEqual(await shellOpens(page), [`${SITE}/dashboard/redeem#sso_code=${SSO}`]);
    await context.close();
  });

  for (const base of ['http://site.test.example', 'javascript:alert(1)//', 'file:///etc']) {
    test(`a site base of ${base} is refused`, async () => {
      const { page, context, names } = await open({ config: { ...CONFIG, site_base: base } });
      await nav(page, 'redeem').click();
      await nav(page, 'nav').click();
      await page.waitForTimeout(300);
      assert.equal(await page.$('[data-testid="operator-frame"]'), null);
      assert.equal(await page.$('iframe'), null);
      assert.ok(!(await names()).includes('cmd_sso_code'));
      await context.close();
    });
  }

  test('without a sign-on code the bare address; a late code after closing is dropped', async () => {
    const { page, context } = await open({ plans: { cmd_sso_code: [err(cmdError('boom', 500)), hold] } });
    await serveOperator(context);
    await nav(page, 'redeem').click();
    await page.waitForSelector('[data-testid="operator-frame"] iframe');
    assert.equal(await page.getAttribute('[data-testid="operator-frame"] iframe', 'src'), `${SITE}/dashboard/redeem`);
    await page.getByRole('button', { name: '关闭 ✕' }).click();
    await nav(page, 'agent').click();
    await page.waitForSelector('[data-testid="operator-frame"]');
    assert.equal(await page.$('[data-testid="operator-frame"] iframe'), null, 'no frame until the code is known');
    await page.getByRole('button', { name: '关闭 ✕' }).click();
    await page.evaluate(() => window.__release('cmd_sso_code', { ok: { code: 'cd'.repeat(32) } }));
    await page.waitForTimeout(200);
    assert.equal(await page.$('[data-testid="operator-frame"]'), null);
    await context.close();
  });
});

describe('with the connect panel', { timeout: 180_000 }, () => {
  const status = (page) => page.$eval('[data-testid="connect-status"]', (e) => e.textContent);
  const speedRows = (page) => page.$$eval('[data-testid="speed-panel"] [data-row] dd', (els) => els.map((e) => e.textContent));

  for (const lang of ['zh', 'en']) {
    test(`connecting, then connected with the live speed (${lang})`, async () => {
      const { page, context, shot, errors } = await open({
        lang,
        clock: NOW,
        plans: { cmd_connect_smart: hold, cmd_is_connected: [ok(false), ok(true)] },
      });
      await page.click('[data-testid="connect-action"]');
      await waitFor(page, () => document.querySelector('[data-testid="connect-status"]').textContent !== '未连接' && document.querySelector('[data-testid="connect-status"]').textContent !== 'Not connected');
      assert.equal(await status(page), lang === 'zh' ? '处理中…' : 'Processing…');
      await shot(`web-home-connecting-${lang}`);
      await page.evaluate((a) => window.__release('cmd_connect_smart', { ok: a }), LIVE);
      await waitFor(page, () => document.querySelector('[data-testid="connect-panel"]').textContent.includes('127.0.0.1:2080'));
      await until(async () => controller.streams.size > 0);
      sendTraffic(20 * 1_048_576);
      await waitFor(page, () => document.querySelector('[data-row="peak"] dd').textContent === '20.0 MB/s');
      sendTraffic(12.5 * 1_048_576);
      await waitFor(page, () => document.querySelector('[data-row="down"] dd').textContent === '12.5 MB/s');
      await page.clock.runFor(3_723_000);
      await waitFor(page, () => document.querySelector('[data-row="connected"] dd').textContent === '01:02:03');
      assert.deepEqual(await speedRows(page), ['12.5 MB/s', '20.0 MB/s', '3.00 GB', '01:02:03']);
      // the gauge is scaled to the peak: max(2, ceil(20 × 1.25)) = 25
      assert.equal(await page.$eval('[data-testid="speed-panel"] [data-arc="value"]', (e) => e.getAttribute('stroke-dashoffset')), (235.6 * (1 - 12.5 / 25)).toFixed(1));
      assert.equal(await page.$eval('[data-testid="speed-gauge"]', (e) => e.textContent), '13MB/s');
      await shot(`web-home-connected-${lang}`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  for (const lang of ['zh', 'en']) {
    test(`every banner in its place (${lang})`, async () => {
      const user = { ...USER, email: 'new@zorv.test', email_verified: false };
      // a connect on the stored configuration that had to leave the chosen line: notice and offline banners
      const rescued = { ...LIVE, source: 'LKGC', rescued_to_auto: true };
      const { page, context, shot } = await open({
        lang,
        user,
        fixedTime: NOW,
        plans: {
          'plugin:updater|check': ok({ rid: 1, version: '0.6.0', currentVersion: '0.5.34', body: '修复登录页' }),
          cmd_connect_smart: ok(rescued),
          cmd_is_connected: [ok(false), ok(true)],
        },
      });
      await page.waitForSelector('[data-testid="update-notice"]');
      await nav(page, 'buy').click();
      await page.click('[data-testid="connect-action"]');
      await page.waitForSelector('[data-testid="offline-banner"]');
      await page.waitForSelector('[data-testid="notice-banner"]');
      const order = ['home-header', 'update-notice', 'buy-banner', 'notice-banner', 'offline-banner', 'verify-banner', 'speed-panel'].map((id) => `[data-testid="${id}"]`);
      const y = await tops(page, order);
      assert.ok(y.every((v, i) => v !== null && (i === 0 || v > y[i - 1])), `tops ${y}`);
      // offline: the stale-profile line is not shown on top of the offline banner
      assert.equal(await page.$('[data-testid="stale-profile"]'), null);
      await shot(`web-home-all-banners-${lang}`);
      await context.close();
    });
  }

  test('a failed profile refresh shows the stale line, in its place; a good one takes it away', async () => {
    const user = { ...USER, email_verified: false };
    const { page, context, shot } = await open({ user, plans: { cmd_fetch_user: [err(cmdError('无法连接登录服务器')), hold] } });
    await page.waitForSelector('[data-testid="stale-profile"]');
    assert.equal(await text(page, '[data-testid="stale-profile"]'), '账号状态暂时无法刷新（服务器不可达），显示的是上次的数据');
    const y = await tops(page, ['[data-testid="home-header"]', '[data-testid="stale-profile"]', '[data-testid="verify-banner"]']);
    assert.ok(y[0] < y[1] && y[1] < y[2], `tops ${y}`);
    await shot('web-home-stale-profile-zh');
    // "I have verified": the refresh runs, the button is locked meanwhile, and a verified answer ends the banner
    const refresh = page.locator('[data-testid="verify-refresh"]');
    await refresh.click();
    await waitFor(page, () => document.querySelector('[data-testid="verify-refresh"]').textContent === '刷新中...');
    assert.ok(await refresh.isDisabled());
    await page.evaluate((u) => window.__release('cmd_fetch_user', { ok: u }), USER);
    await page.waitForSelector('[data-testid="verify-banner"]', { state: 'detached' });
    assert.equal(await page.$('[data-testid="stale-profile"]'), null);
    assert.equal(await page.getAttribute('[data-testid="account-status"]', 'data-status'), 'active');
    await context.close();
  });

  for (const lang of ['zh', 'en']) {
    test(`the log viewer from the egress test, lines as text (${lang})`, async () => {
      const hostile = ['[info] sing-box started', '<img src=x onerror="window.__pwned=1">', '<b>bold</b> <script>window.__pwned=2</script>'];
      const { page, context, shot, errors } = await open({
        lang,
        answers: { cmd_get_singbox_logs: hostile, cmd_test_proxy: { code: 0, latency_ms: 5000, ok: false, reason: '请求超时（5s）', singbox_alive: true } },
        plans: { cmd_is_connected: [ok(false), ok(true)] },
      });
      await page.click('[data-testid="connect-action"]');
      await page.getByRole('button', { name: lang === 'zh' ? '查看日志' : 'View logs' }).click();
      await page.waitForSelector('[data-testid="log-viewer"]');
      assert.equal(await text(page, '[data-testid="log-title"]'), lang === 'zh' ? '运行日志（最近 3 行）' : 'Log (last 3 lines)');
      const core = lang === 'zh' ? '代理内核' : 'Proxy core';
      assert.equal(await text(page, '[data-testid="log-lines"]'), [`[info] ${core} started`, hostile[1], hostile[2]].join('\n'));
      assert.equal(await page.$$eval('[data-testid="log-lines"] *', (els) => els.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await shot(`web-home-log-viewer-${lang}`);
      await page.getByRole('button', { name: lang === 'zh' ? '复制' : 'Copy', exact: true }).click();
      const head = lang === 'zh' ? '【ZorvVpn 诊断日志】' : '[ZorvVpn diagnostic log]';
      await until(async () => (await page.evaluate(() => navigator.clipboard.readText())).startsWith(head));
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${head}\n[info] ${core} started\n${hostile[1]}\n${hostile[2]}`);
      await page.mouse.click(8, 8);
      await page.waitForSelector('[data-testid="log-viewer"]', { state: 'detached' });
      // the panel's "how to use" opens the FAQ
      await page.getByRole('button', { name: lang === 'zh' ? '怎么用?' : 'How to use it?' }).click();
      await page.waitForSelector('[data-testid="faq-dialog"]');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('sign-out while connected takes the tunnel down first', async () => {
    const { page, context, calls } = await open({ plans: { cmd_is_connected: [ok(false), ok(true)] } });
    await page.click('[data-testid="connect-action"]');
    await waitFor(page, () => document.querySelector('[data-testid="connect-status"]').textContent === '已连接');
    await page.click('[data-testid="sign-out"]');
    await page.waitForSelector('[data-screen="login"]');
    assert.equal((await calls('cmd_disconnect')).length, 1);
    const s = await storedState(page);
    assert.deepEqual([s.accessToken, s.connectedAt], [null, null]);
    await context.close();
  });
});

describe('sign-out', { timeout: 60_000 }, () => {
  test('takes the tunnel down, forgets the session and replaces home with the login screen', async () => {
    const { page, context, calls } = await open({ plans: { cmd_disconnect: hold } });
    const before = await page.evaluate(() => history.length);
    await page.click('[data-testid="sign-out"]');
    // the disconnect is not waited for
    await page.waitForSelector('[data-screen="login"]');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.evaluate(() => history.length), before);
    assert.equal((await calls('cmd_disconnect')).length, 1);
    const s = await storedState(page);
    assert.deepEqual([s.accessToken, s.user, s.connectedAt], [null, null, null]);
    assert.deepEqual((await calls('cmd_secret_set')).at(-1), { name: 'refresh_token', value: '' });
    await context.close();
  });
});
