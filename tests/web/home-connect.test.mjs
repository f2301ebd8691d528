// The home screen's connect panel, banners, watchdogs, tray commands and
// periodic work in the built page: the fake bridge answers the native
// commands, a loopback server stands in for the core's controller, and the
// page's clock is held and moved by the tests.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { cmdError, err, hold, ok, pauseClock, signedInRecord, useHarness, waitFor } from './harness.mjs';

const h = useHarness();

const API = 'https://api.test.example';
const T0 = Date.parse('2026-03-10T08:00:00Z');
const USER = { id: 1, uuid: 'u-1', email: 'a@zorv.test', status: 'active', email_verified: true };
const MAIL = 'support@zorvshield.example';
const LIVE = { connected: true, source: 'LIVE_CONFIG', tag: 'auto', backup: false, rescued_to_auto: false, promoted: false, lkgc_slot: 'a', stage: null, reason: null };
const BACKUP = { ...LIVE, backup: true, lkgc_slot: null };
const failed = (stage, reason = null) => ({ connected: false, stage, reason, source: null, tag: null, backup: false, rescued_to_auto: false });
const PROBE_OK = { code: 204, latency_ms: 87, ok: true, reason: null, singbox_alive: true };
const PROBE_FAIL = { code: 0, latency_ms: 5000, ok: false, reason: '请求超时（5s）', singbox_alive: true };
const GUARD_HEALTHY = { mode: 'proxy', ok: true, checked: false, detail: '系统代理模式', repairs: 0, last_error: '' };

const TX = {
  noNode: '所有线路都连不上（已尝试上次可用节点、自动选线和备用线路）。请换个网络再试；左侧「网络体检」能看到卡在哪一步',
  timeout: '请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服',
  empty: '操作失败 — 错误信息为空，请截图当前窗口发给客服',
  backup: '直连线路都连不上，已改用备用线路（经 Cloudflare 中转，速度较慢），稍后会自动尝试切回直连',
  rescued: '所选线路暂时不可用，已临时切换智能线路',
  autoSwitched: '线路异常，已换到自动选线并重新连上',
  reconnected: '连接中断，已自动重连',
  directBack: '直连线路已恢复，已从备用线路切回',
  stillBackup: '直连线路仍不通，继续使用备用线路（30 分钟后再试）',
  bothDown: '直连和备用线路都不通，请检查本机网络或换个网络再试',
  wake: '网络已恢复，正在重新连接…',
  manual: '自动重连没成功，请手动点一下连接按钮',
  dropped: '连接中断，正在自动重连…',
  refreshing: '线路不通，正在刷新线路并重连…',
  guard: '系统代理被其他软件改了（常见于 360 安全卫士），浏览器可能没走 VPN。建议重新连接。',
  proxyNotSet: '系统代理没设上，浏览器可能没走 VPN：',
};

// The core's controller on loopback: records every request, keeps traffic streams open.
let controller;
before(async () => {
  const requests = [];
  const streams = new Set();
  const server = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
    res.setHeader('Access-Control-Allow-Methods', 'GET, PUT, PATCH');
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      res.end();
      return;
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body: body ? JSON.parse(body) : null });
      if (req.url === '/traffic') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.flushHeaders();
        streams.add(res);
        res.on('close', () => streams.delete(res));
        return;
      }
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  controller = {
    server,
    port: server.address().port,
    requests,
    streams,
    take: () => requests.splice(0).filter((r) => r.url !== '/traffic'),
  };
});
after(async () => {
  if (!controller) return;
  controller.server.closeAllConnections();
  await new Promise((r) => controller.server.close(r));
});

const homeAnswers = (extra = {}) => ({
  cmd_fetch_user: USER,
  cmd_telemetry_flush: 0,
  cmd_current_port: 2080,
  cmd_test_proxy: PROBE_OK,
  cmd_proxy_guard: GUARD_HEALTHY,
  cmd_disconnect: null,
  cmd_connect_smart: LIVE,
  cmd_clash_port: controller.port,
  cmd_clash_secret: 's3cret',
  cmd_n3_upload: null,
  ...extra,
});

// Opens home signed in and waits until the first connection check answered;
// with a clock the page's time is then held at that moment.
async function openHome({ answers = {}, plans = {}, session = {}, user = USER, lang, clock = true } = {}) {
  controller.requests.length = 0;
  const opened = await h.openPage({
    path: '/',
    storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API, ...session }, user) },
    answers: homeAnswers(answers),
    plans,
    lang,
    clock: clock ? T0 : undefined,
  });
  const { page } = opened;
  await page.waitForSelector('[data-testid="connect-panel"][data-ready="true"]', { timeout: 10_000 });
  if (clock) await pauseClock(page);
  const q = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
  const v = {
    ...opened,
    plan: (cmd, p) => page.evaluate(([c, x]) => window.__plan(c, x), [cmd, p]),
    release: (cmd, p) => page.evaluate(([c, x]) => window.__release(c, x), [cmd, p]),
    count: async (cmd) => (await opened.calls(cmd)).length,
    status: () => q('[data-testid="connect-status"]'),
    notice: () => q('[data-testid="notice-banner"] span'),
    error: () => q('[data-testid="connect-error"] span'),
    egress: () => q('[data-testid="egress-test"]'),
    label: () => q('[data-testid="line-label"]'),
    proxyLine: () => q('[data-testid="local-proxy"]'),
    run: (ms) => page.clock.runFor(ms),
    // waits until the page's state settles on `want` (a value or a predicate)
    until: async (read, want, what = '') => {
      const end = Date.now() + 5000;
      for (;;) {
        const got = await read();
        if (typeof want === 'function' ? want(got) : got === want) return got;
        if (Date.now() > end) assert.fail(`${what} stayed ${JSON.stringify(got)}, wanted ${typeof want === 'function' ? want : JSON.stringify(want)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    connect: async () => {
      await page.click('[data-testid="connect-action"]');
      await v.until(v.status, '已连接', 'status');
    },
    held: (cmd) => waitFor(page, (c) => window.__held().includes(c), cmd),
    tray: async () => (await opened.calls('cmd_update_tray')).at(-1)?.state,
    emit: (payload) => page.evaluate((p) => window.__emit('tray-command', p), payload),
    dismissNotice: () => page.click('[data-testid="notice-banner"] button'),
  };
  return v;
}
const smartArgs = async (v) => (await v.calls('cmd_connect_smart')).map((c) => c.args);

const settle = () => new Promise((r) => setTimeout(r, 150));
async function eventually(fn, ms = 5000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) assert.fail(`not reached: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('connecting', { timeout: 120_000 }, () => {
  test('every failed answer and failed call ends in its text, shown as text', async () => {
    const v = await openHome({ clock: false });
    const ACCOUNT = '\n请检查账号是否过期或被禁用，问题持续请联系客服';
    const NOTICE = '<b>服务维护</b>\n今晚 23:00 恢复';
    // [case, smart-connect plan, backup plan, text, backup attempts]
    const CASES = [
      ['rejected, with the server notice', ok(failed('ControlPlaneRejected', NOTICE)), null, NOTICE + ACCOUNT, 0],
      ['no stored configuration', ok(failed('NoLkgc', 'no last-known-good configuration')), null, '无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服', 0],
      ['stored configuration unusable', ok(failed('LkgcUnusable', 'integrity mismatch')), null, '无法连接到服务器；本机保存的上次配置不可用（integrity mismatch）。联网后会自动更新', 0],
      ['core does not start', ok(failed('CoreStart', 'listen 127.0.0.1:2080: address in use')), null, 'listen 127.0.0.1:2080: address in use', 0],
      ['no line, backup does not connect', ok(failed('NoNodeReachable', 'no node passed egress check')), ok(failed('NoNodeReachable', '备用线路(3 条)也连不出去')), TX.noNode, 1],
      ['no line, backup call fails', ok(failed('NoNodeReachable', 'no node passed egress check')), err('connect flow panicked: x'), TX.noNode, 1],
      ['the call times out', err('Error: request timeout after 10s'), null, TX.timeout, 0],
      ['the call fails without a text', err(''), null, TX.empty, 0],
      ['the store cannot be opened', err(cmdError('lkgc key: 无法读取')), null, 'lkgc key: 无法读取', 0],
    ];
    for (const [name, smart, backup, text, backups] of CASES) {
      const before = await v.count('cmd_connect_backup');
      await v.plan('cmd_connect_smart', smart);
      await v.plan('cmd_connect_backup', backup ?? err('not asked'));
      await v.page.click('[data-testid="connect-button"]');
      await v.until(v.error, text, name);
      assert.equal(await v.status(), '未连接', name);
      assert.equal((await v.count('cmd_connect_backup')) - before, backups, name);
      assert.equal(await v.page.$('[data-testid="connect-error"] b'), null, name);
    }
    await v.page.click('[data-testid="connect-error"] button');
    assert.equal(await v.error(), null);
    // a server notice in the box keeps its line break
    await v.plan('cmd_connect_smart', ok(failed('ControlPlaneRejected', NOTICE)));
    await v.page.click('[data-testid="connect-button"]');
    await v.until(v.error, NOTICE + ACCOUNT);
    await v.shot('web-home-connect-error-zh');
    assert.deepEqual(v.errors, []);
    await v.context.close();
  });

  test('without the account id nothing is asked and the box says why', async () => {
    const v = await openHome({ user: { id: 1, email: 'a@zorv.test' }, answers: { cmd_fetch_user: { id: 1, email: 'a@zorv.test' } }, clock: false });
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.error, '用户信息缺失');
    assert.equal(await v.count('cmd_connect_smart'), 0);
    await v.context.close();
  });

  test('a live connect, its follow-ups, the local proxy line and a disconnect', async () => {
    const v = await openHome({ answers: { cmd_client_config: { support_email: 'help@zorv.test' } } });
    await v.page.click('[data-testid="connect-button"]');
    await v.until(v.status, '已连接', 'status');
    await v.plan('cmd_is_connected', ok(true));
    assert.deepEqual(await smartArgs(v), [{ api_base: API, user_uuid: 'u-1', sub_url: null, tun_mode: false, preferred_tag: null, mode: 'connect' }]);
    assert.equal(await v.page.getAttribute('[data-testid="connect-action"]', 'class').then((c) => c.split(' ')[0]), 'zorv-btn-danger');
    assert.equal(await v.page.textContent('[data-testid="connect-action"]'), '断开连接');
    assert.equal(await v.page.getAttribute('[data-testid="connect-button"] img', 'alt'), '已连接');
    await v.until(v.proxyLine, '本地代理 127.0.0.1:2080 · 怎么用? · 复制终端代理命令');
    assert.ok(await v.page.$('[data-testid="browser-hint"]'));
    // the speed gauge follows the core's traffic stream, with the core's secret
    await eventually(() => controller.requests.some((r) => r.url === '/traffic' && r.auth === 'Bearer s3cret'));
    // 1.5 s: the stored mode to the core; 2.5 s: the egress test
    await v.run(1_499);
    assert.deepEqual(controller.take(), []);
    await v.run(1);
    await eventually(() => controller.requests.some((r) => r.url === '/configs'));
    assert.deepEqual(controller.take(), [{ method: 'PATCH', url: '/configs', auth: 'Bearer s3cret', body: { mode: 'Rule' } }]);
    assert.equal(await v.count('cmd_test_proxy'), 0);
    await v.run(1_000);
    await v.until(v.egress, '✅ 网络已联通（延迟 87 ms）');
    // the connected time, by the screen's clock
    await v.run(60_500);
    await v.until(v.label, '自动选最快 · 已连 00:01:03');
    await v.shot('web-home-connect-connected-zh');
    // the terminal command, and "copied" for two seconds
    await v.page.click('[data-testid="copy-terminal"]');
    await v.until(() => v.page.textContent('[data-testid="copy-terminal"]'), '已复制');
    assert.equal(await v.page.evaluate(() => navigator.clipboard.readText()),
      'export https_proxy=http://127.0.0.1:2080 http_proxy=http://127.0.0.1:2080 all_proxy=socks5://127.0.0.1:2080 no_proxy=localhost,127.0.0.1');
    await v.run(2_000);
    await v.until(() => v.page.textContent('[data-testid="copy-terminal"]'), '复制终端代理命令');
    // a disconnect that fails keeps the screen connected and says why
    await v.plan('cmd_disconnect', err('kill sing-box 失败: permission denied'));
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.error, 'kill sing-box 失败: permission denied\n点击"查看日志"按钮把内容发给客服（help@zorv.test）以便排查');
    assert.equal(await v.status(), '已连接');
    await v.plan('cmd_disconnect', ok(null));
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.status, '未连接');
    assert.equal(await v.proxyLine(), null);
    assert.equal(await v.egress(), null);
    assert.equal(await v.label(), '自动选最快');
    await v.until(() => controller.streams.size, 0, 'open traffic streams');
    assert.deepEqual(v.errors, []);
    await v.context.close();
  });

  test('offline configuration, a rescued line, its twin and an occupied port', async () => {
    const chosen = '🇯🇵 东京 · 游戏';
    const v = await openHome({
      session: { selectedTag: chosen },
      answers: { cmd_current_port: 2081, cmd_connect_smart: { ...LIVE, source: 'LKGC', tag: 'auto', rescued_to_auto: true } },
    });
    await v.connect();
    assert.equal((await smartArgs(v))[0].preferred_tag, chosen);
    await v.until(v.notice, TX.rescued);
    await v.until(() => v.page.textContent('[data-testid="offline-banner"]'), '🛟 正在使用上次可用配置（服务器暂时无法访问）。联网恢复后会自动更新。');
    assert.equal(await v.label(), '东京 · 游戏');
    await v.until(v.proxyLine, (t) => t?.startsWith('本地代理 127.0.0.1:2081（2080 被占,自动换了空闲端口） · '));
    await v.until(async () => (await v.tray())?.tooltip, 'ZorvVpn · 已连接 · 自动选最快');
    await v.shot('web-home-connect-banners-zh');
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.status, '未连接');
    assert.equal(await v.page.$('[data-testid="offline-banner"]'), null);
    assert.equal(await v.notice(), null);
    // the twin of the chosen line counts as the chosen line: the rescue ends
    await v.plan('cmd_connect_smart', ok({ ...LIVE, tag: '🇯🇵 东京 · 加速' }));
    await v.connect();
    await v.until(async () => (await v.tray())?.tooltip, 'ZorvVpn · 已连接 · 东京 · 游戏');
    assert.equal(await v.page.$('[data-testid="offline-banner"]'), null);
    assert.equal(await v.notice(), null);
    await v.context.close();
  });

  test('while busy the button is inert and drawn with the glowing ring', async () => {
    const v = await openHome({ plans: { cmd_connect_smart: hold } });
    await v.page.click('[data-testid="connect-button"]');
    await v.held('cmd_connect_smart');
    await v.until(v.status, '处理中…');
    assert.equal(await v.page.textContent('[data-testid="connect-action"]'), '处理中...');
    assert.deepEqual(await v.page.evaluate(() => [
      document.querySelector('[data-testid="connect-button"]').disabled,
      document.querySelector('[data-testid="connect-action"]').disabled,
      getComputedStyle(document.querySelector('[data-testid="connect-button"]')).opacity,
      !!document.querySelector('.connect-glow'),
    ]), [true, true, '0.55', true]);
    await v.until(async () => (await v.tray())?.busy, true);
    await v.shot('web-home-connect-busy-zh');
    await v.release('cmd_connect_smart', ok(LIVE));
    await v.until(v.status, '已连接');
    assert.equal(await v.page.$('.connect-glow'), null);
    assert.equal(await v.count('cmd_connect_smart'), 1);
    await v.context.close();
  });

  test('English texts come through the table', async () => {
    const v = await openHome({ lang: 'en', answers: { cmd_is_connected: false } });
    assert.equal(await v.page.textContent('[data-testid="connect-action"]'), 'Connect');
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.status, 'Connected');
    await v.run(2_500);
    await v.until(v.egress, '✅ Connected and working (87 ms)');
    assert.equal(await v.page.textContent('[data-testid="connect-action"]'), 'Disconnect');
    await v.shot('web-home-connect-connected-en');
    await v.context.close();
  });
});

describe('backup lines', { timeout: 120_000 }, () => {
  test('fall back, wait out failing tests, return after 30 minutes, or stay, or give up', async () => {
    const v = await openHome({ answers: { cmd_connect_smart: failed('NoNodeReachable', 'no node passed egress check'), cmd_connect_backup: BACKUP } });
    await v.connect();
    await v.until(v.notice, TX.backup);
    await v.plan('cmd_is_connected', ok(true));
    // on the backup lines, failing egress tests are left to the retry
    await v.plan('cmd_test_proxy', ok(PROBE_FAIL));
    await v.run(60_000);
    await settle();
    assert.deepEqual([await v.count('cmd_connect_smart'), await v.count('cmd_connect_backup')], [1, 1]);
    await v.plan('cmd_test_proxy', ok(PROBE_OK));
    // 30 minutes after the connect: the direct lines again
    await v.plan('cmd_connect_smart', ok(LIVE));
    await v.page.clock.fastForward(1_800_000 - 60_001);
    await settle();
    assert.equal(await v.count('cmd_connect_smart'), 1);
    await v.page.clock.fastForward(1);
    await v.until(v.notice, TX.directBack);
    assert.equal((await smartArgs(v))[1].preferred_tag, null);
    await v.run(8_000);
    await v.until(v.notice, null);

    // again on the backup lines: the retry finds only them, then nothing
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.status, '未连接');
    await v.plan('cmd_connect_smart', ok(failed('NoNodeReachable', 'x')));
    await v.connect();
    await v.until(v.notice, TX.backup);
    await v.page.clock.fastForward(1_800_000);
    await v.until(v.notice, TX.stillBackup);
    await v.plan('cmd_connect_backup', ok(failed('BackupUnreachable', '控制面不可达(3 次尝试), 拿不到备用线路')));
    await v.page.clock.fastForward(1_800_000);
    await v.until(v.notice, TX.bothDown);
    const asked = [await v.count('cmd_connect_smart'), await v.count('cmd_connect_backup')];
    await v.page.clock.fastForward(1_800_000);
    await settle();
    assert.deepEqual([await v.count('cmd_connect_smart'), await v.count('cmd_connect_backup')], asked);
    await v.context.close();
  });
});

describe('connection watchdog', { timeout: 120_000 }, () => {
  test('a core that is gone is reconnected on its line, the notice clears after 8 s', async () => {
    const v = await openHome({ session: { selectedTag: '🇸🇬 新加坡 02' }, answers: { cmd_connect_smart: { ...LIVE, tag: '🇸🇬 新加坡 02' } } });
    await v.connect();
    await v.plan('cmd_connect_smart', hold);
    await v.plan('cmd_is_connected', ok(false));
    await v.run(6_000);
    await v.until(v.notice, TX.dropped);
    await v.held('cmd_connect_smart');
    assert.equal(await v.status(), '未连接');
    await v.plan('cmd_is_connected', ok(true));
    await v.release('cmd_connect_smart', ok({ ...LIVE, tag: '🇸🇬 新加坡 02' }));
    await v.until(v.notice, TX.reconnected);
    assert.equal(await v.status(), '已连接');
    assert.deepEqual((await smartArgs(v))[1], { api_base: API, user_uuid: 'u-1', sub_url: null, tun_mode: false, preferred_tag: '🇸🇬 新加坡 02', mode: 'reconnect' });
    await v.run(7_999);
    assert.equal(await v.notice(), TX.reconnected);
    await v.run(1);
    await v.until(v.notice, null);
    await v.context.close();
  });

  test('a core that dies after every start gets two reconnects, then the manual notice', async () => {
    const v = await openHome();
    await v.connect();
    await v.plan('cmd_is_connected', ok(false));
    for (const text of [TX.reconnected, TX.autoSwitched, TX.manual]) {
      await v.run(6_000);
      await v.until(v.notice, text);
    }
    assert.equal(await v.status(), '未连接');
    assert.deepEqual((await smartArgs(v)).map((a) => [a.mode, a.preferred_tag]), [['connect', null], ['reconnect', null], ['reconnect', null]]);
    await v.run(60_000);
    await settle();
    assert.equal(await v.count('cmd_connect_smart'), 3);
    assert.equal(await v.notice(), TX.manual);
    await v.context.close();
  });

  test('the verdict under the button follows the watchdog’s egress tests', async () => {
    const v = await openHome();
    await v.connect();
    await v.plan('cmd_is_connected', ok(true));
    await v.run(2_500);
    await v.until(v.egress, '✅ 网络已联通（延迟 87 ms）');
    // both lines stop answering: the first failed watchdog test replaces the verdict
    await v.plan('cmd_test_proxy', ok(PROBE_FAIL));
    await v.run(27_500);
    await v.until(v.egress, (t) => t !== null && t.includes('这条线路连通测试没通过'), 'verdict after a failed test');
    await v.shot('web-home-egress-failed-zh');
    // a failed call says nothing about the line: the verdict stays
    await v.plan('cmd_test_proxy', err('bridge gone'));
    await v.run(30_000);
    await settle();
    assert.match(await v.egress(), /这条线路连通测试没通过/);
    // a later pass restores it
    await v.plan('cmd_test_proxy', ok({ ...PROBE_OK, latency_ms: 41 }));
    await v.run(30_000);
    await v.until(v.egress, '✅ 网络已联通（延迟 41 ms）');
    await v.context.close();
  });

  test('back from Settings the local proxy line and the terminal command are still there', async () => {
    const v = await openHome({ clock: false });
    await v.connect();
    await v.plan('cmd_is_connected', ok(true));
    await v.plan('cmd_current_port', ok(2081));
    await v.page.click('[data-testid="to-settings"]');
    await v.page.waitForSelector('[data-screen="settings"]');
    await v.page.click('[data-screen="settings"] header button');
    await v.page.waitForSelector('[data-testid="connect-panel"][data-ready="true"]');
    await v.until(v.status, '已连接', 'status');
    await v.until(v.proxyLine, (t) => t !== null && t.startsWith('本地代理 127.0.0.1:2081') && t.includes('复制终端代理命令'), 'local proxy line');
    assert.equal(await v.count('cmd_connect_smart'), 1);
    await v.context.close();
  });

  test('lines that refuse the user’s own connect end in its answer, not a watchdog’s', async () => {
    const v = await openHome({ plans: { cmd_connect_smart: hold, cmd_connect_backup: ok(failed('NoNodeReachable', '备用线路(2 条)也连不出去')) } });
    await v.page.click('[data-testid="connect-action"]');
    await v.held('cmd_connect_smart');
    // the flow's core runs while it tries the lines, and a watchdog turn sees it
    await v.plan('cmd_is_connected', ok(true));
    await v.run(6_000);
    await settle();
    assert.notEqual(await v.status(), '已连接');
    await v.plan('cmd_is_connected', ok(false));
    await v.release('cmd_connect_smart', ok(failed('NoNodeReachable', 'no node passed egress check')));
    await v.until(v.error, TX.noNode);
    // three more turns find the core gone (before the 30-second profile refresh)
    for (let i = 0; i < 3; i++) await v.run(6_000);
    await settle();
    assert.equal(await v.notice(), null);
    assert.equal(await v.error(), TX.noNode);
    assert.equal(await v.status(), '未连接');
    assert.equal(await v.count('cmd_connect_smart'), 1);
    await v.context.close();
  });

  test('a stop during the user’s own disconnect is no drop', async () => {
    const v = await openHome({ plans: { cmd_disconnect: hold } });
    await v.connect();
    await v.page.click('[data-testid="connect-action"]');
    await v.held('cmd_disconnect');
    await v.plan('cmd_is_connected', ok(false));
    await v.run(6_000);
    await settle();
    await v.release('cmd_disconnect', ok(null));
    await v.until(v.status, '未连接');
    await v.run(12_000);
    await settle();
    assert.equal(await v.notice(), null);
    assert.equal(await v.count('cmd_connect_smart'), 1);
    await v.context.close();
  });

  test('after a sleep one egress test decides whether to reconnect', async () => {
    const v = await openHome();
    await v.connect();
    await v.plan('cmd_is_connected', ok(true));
    await v.run(3_000);
    // the test passes: nothing to repair
    await v.page.clock.fastForward(120_000);
    await settle();
    assert.equal(await v.count('cmd_connect_smart'), 1);
    assert.equal(await v.notice(), null);
    // the test fails: reconnect on the same line
    await v.plan('cmd_test_proxy', ok(PROBE_FAIL));
    await v.plan('cmd_connect_smart', hold);
    await v.page.clock.fastForward(120_000);
    await v.until(v.notice, TX.wake);
    await v.held('cmd_connect_smart');
    await v.release('cmd_connect_smart', ok(LIVE));
    await v.until(v.notice, TX.reconnected);
    assert.equal((await smartArgs(v))[1].mode, 'reconnect');
    await v.context.close();
  });
});

describe('egress watchdog', { timeout: 120_000 }, () => {
  test('a chosen line is rescued to auto, then the escalation runs its steps once', async () => {
    const chosen = '🇯🇵 东京 01';
    const v = await openHome({ session: { selectedTag: chosen }, answers: { cmd_connect_smart: { ...LIVE, tag: chosen } } });
    await v.connect();
    await v.plan('cmd_is_connected', ok(true));
    await v.plan('cmd_test_proxy', ok(PROBE_FAIL));
    await v.run(3_000);
    await v.until(v.egress, '这条线路连通测试没通过网页能正常打开就不用管;打不开就在下方节点列表换一条线路(推荐「稳定优先」最稳),或点重测。重测查看日志');
    controller.take();
    await v.run(27_000); // first failure
    await settle();
    assert.equal(await v.notice(), null);
    await v.run(30_000); // second: the core moves to auto
    await v.until(v.notice, TX.rescued);
    assert.deepEqual(controller.take().filter((r) => r.url === '/proxies/select'),
      [{ method: 'PUT', url: '/proxies/select', auth: 'Bearer s3cret', body: { name: 'auto' } }]);
    await v.until(async () => (await v.tray())?.tooltip, 'ZorvVpn · 已连接 · 自动选最快');
    assert.equal(await v.label(), '东京 01 · 已连 00:01:00');

    // two more within the hold-off: reconnect to auto
    await v.plan('cmd_connect_smart', hold);
    await v.run(60_000);
    await v.until(v.notice, TX.refreshing);
    await v.held('cmd_connect_smart');
    await v.release('cmd_connect_smart', ok(LIVE));
    await v.until(v.notice, TX.autoSwitched);
    assert.deepEqual((await smartArgs(v)).at(-1).preferred_tag, null);
    // two more: the backup lines, which fail
    await v.plan('cmd_connect_backup', ok(failed('NoNodeReachable', '备用订阅里一条线路都没有')));
    await v.run(60_000);
    await v.until(v.notice, TX.bothDown);
    assert.equal(await v.count('cmd_connect_backup'), 1);
    await v.dismissNotice();
    // two more: the notice again; then nothing
    await v.run(60_000);
    await v.until(v.notice, TX.bothDown);
    await v.dismissNotice();
    await v.run(60_000);
    await settle();
    assert.equal(await v.notice(), null);
    assert.deepEqual([await v.count('cmd_connect_smart'), await v.count('cmd_connect_backup')], [2, 1]);
    // a dead core: its own text; a passing retest clears the line
    await v.plan('cmd_test_proxy', ok({ ...PROBE_FAIL, singbox_alive: false }));
    await v.page.click('[data-testid="egress-test"] button');
    await v.until(v.egress, '代理已掉线,请重新连接重测查看日志');
    await v.plan('cmd_test_proxy', ok(PROBE_OK));
    await v.page.click('[data-testid="egress-test"] button');
    await v.until(v.egress, '✅ 网络已联通（延迟 87 ms）');
    await v.context.close();
  });
});

describe('tray and proxy guard', { timeout: 120_000 }, () => {
  test('tray commands drive the same operations once ready', async () => {
    controller.requests.length = 0;
    const opened = await h.openPage({
      path: '/',
      storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API }, USER) },
      answers: homeAnswers(),
      plans: { cmd_is_connected: hold },
    });
    const { page } = opened;
    await waitFor(page, () => window.__held().includes('cmd_is_connected'));
    await page.evaluate(() => window.__emit('tray-command', { action: 'toggle', value: 'connect' }));
    await settle();
    assert.equal((await opened.calls('cmd_connect_smart')).length, 0);
    await page.evaluate(() => window.__release('cmd_is_connected', { ok: false }));
    // the command that came before the handlers is carried out once they are there
    await waitFor(page, () => document.querySelector('[data-testid="connect-status"]')?.textContent === '已连接');
    const emit = (p) => page.evaluate((x) => window.__emit('tray-command', x), p);
    const count = async (c) => (await opened.calls(c)).length;
    const lastTray = async () => (await opened.calls('cmd_update_tray')).at(-1).state;
    await emit({ action: 'toggle', value: 'connect' });
    await settle();
    assert.equal(await count('cmd_connect_smart'), 1);
    assert.deepEqual([(await lastTray()).connected, (await lastTray()).tun_supported], [true, false]);
    await emit({ action: 'set-mode', value: 'global' });
    await eventually(() => controller.requests.some((r) => r.method === 'PATCH' && r.url === '/configs' && r.body?.mode === 'Global'));
    await waitFor(page, () => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.globalMode === true);
    await emit({ action: 'set-method', value: 'tun' });
    await settle();
    assert.equal((await lastTray()).tun_mode, false);
    await emit({ action: 'toggle', value: 'disconnect' });
    await waitFor(page, () => document.querySelector('[data-testid="connect-status"]')?.textContent === '未连接');
    await emit({ action: 'toggle', value: 'disconnect' });
    await settle();
    assert.equal(await count('cmd_disconnect'), 1);
    // a failed toggle brings the window up so that the error can be seen
    await page.evaluate(() => window.__plan('cmd_connect_smart', { err: '无法连接登录服务器, 请检查网络' }));
    const shown = await count('cmd_show_main_window');
    await emit({ action: 'toggle', value: 'connect' });
    await waitFor(page, () => document.querySelector('[data-testid="connect-error"]') !== null);
    await waitFor(page, (n) => window.__calls.filter((c) => c.cmd === 'cmd_show_main_window').length === n + 1, shown);
    assert.equal(await page.textContent('[data-testid="connect-error"] span'), `无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 ${MAIL}`);
    await opened.context.close();
  });

  // A full disk, a backend that forgets: the connect still answers connected,
  // so the home screen is where the user learns that the browser bypasses the
  // line. The page's clock stays where it was: no scheduled poll has run.
  test('a switch-on that failed shows its reason at once on connect', async () => {
    const failedOn = { ...GUARD_HEALTHY, last_error: 'gsettings 设置系统代理失败: 读回 org.gnome.system.proxy mode 为 \'none\'，应为 \'manual\'' };
    const v = await openHome({ answers: { cmd_proxy_guard: failedOn } });
    await v.connect();
    await v.until(v.notice, TX.proxyNotSet + failedOn.last_error, 'notice');
    assert.equal(await v.count('cmd_proxy_guard'), 1);
    await v.context.close();
  });

  test('the proxy-guard notice shows once per state and connection', async () => {
    const changed = { mode: 'proxy', ok: true, checked: true, detail: '', repairs: 2, last_error: '' };
    const v = await openHome({ answers: { cmd_proxy_guard: changed } });
    await v.connect();
    await v.plan('cmd_is_connected', ok(true));
    await settle();
    // Asked at once on connect (a switch-on that failed shows without waiting).
    assert.equal(await v.count('cmd_proxy_guard'), 1);
    await v.until(v.notice, TX.guard);
    await v.dismissNotice();
    await v.run(5_000); // the check 5 s after the connection came up: same state, no notice
    await settle();
    assert.equal(await v.count('cmd_proxy_guard'), 2);
    assert.equal(await v.notice(), null);
    await v.run(25_000); // the 30-second poll: same state, no notice
    await settle();
    assert.equal(await v.count('cmd_proxy_guard'), 3);
    assert.equal(await v.notice(), null);
    await v.plan('cmd_proxy_guard', ok({ ...changed, ok: false, repairs: 2 }));
    await v.run(30_000);
    await v.until(v.notice, TX.guard);
    await v.dismissNotice();
    // after a disconnect and a new connect it shows again
    await v.page.click('[data-testid="connect-action"]');
    await v.until(v.status, '未连接');
    await v.plan('cmd_proxy_guard', ok(changed));
    await v.connect();
    await v.run(5_000);
    await v.until(v.notice, TX.guard);
    await v.context.close();
  });
});

describe('periodic work', { timeout: 120_000 }, () => {
  test('profile every 30 s and on focus with the telemetry flush; N3 upload and session renewal on their clocks', async () => {
    const v = await openHome({
      answers: {
        cmd_client_config: { n3: { upload: { desktop: true }, upload_interval_minutes: 2 } },
        cmd_secret_get: 'rt-1',
        cmd_refresh: { access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 },
      },
    });
    await v.until(() => v.count('cmd_telemetry_flush'), 1);
    assert.deepEqual((await v.calls('cmd_telemetry_flush'))[0], { apiBase: API, accessToken: 'at-1' });
    assert.equal(await v.count('cmd_fetch_user'), 1);
    await v.run(30_000);
    await v.until(() => v.count('cmd_fetch_user'), 2);
    await v.page.evaluate(() => dispatchEvent(new Event('focus')));
    await v.until(() => v.count('cmd_fetch_user'), 3);
    await v.until(() => v.count('cmd_telemetry_flush'), 3);
    // N3: 90 s after opening, then every 2 minutes counted from the opening
    await v.run(59_000);
    await settle();
    assert.equal(await v.count('cmd_n3_upload'), 0);
    await v.run(1_000);
    await v.until(() => v.count('cmd_n3_upload'), 1);
    assert.deepEqual((await v.calls('cmd_n3_upload'))[0], { apiBase: API, accessToken: 'at-1' });
    await v.run(30_000);
    await v.until(() => v.count('cmd_n3_upload'), 2);
    await v.run(120_000);
    await v.until(() => v.count('cmd_n3_upload'), 3);
    // the session is renewed 20 minutes after opening
    assert.equal(await v.count('cmd_refresh'), 0);
    await v.page.clock.fastForward(1_200_000 - 240_000);
    await v.until(() => v.count('cmd_refresh'), 1);
    await v.context.close();
  });

  test('N3 upload switched off: no upload', async () => {
    const v = await openHome({ answers: { cmd_client_config: { n3: { upload: { desktop: false } } } } });
    await v.run(91_000);
    await settle();
    assert.equal(await v.count('cmd_n3_upload'), 0);
    await v.context.close();
  });

  // [case, profile failure, where the screen ends]
  const FAILURES = [
    ['server error without a refresh token keeps the session', err(cmdError('服务器内部错误', 500)), '/'],
    ['control plane unreachable keeps the session', err('无法连接登录服务器, 请检查网络'), '/'],
    ['refused session without a refresh token ends it', err(cmdError('登录已过期', 401, 'token_expired')), '/login'],
  ];
  for (const [name, plan, path] of FAILURES) {
    test(`profile refresh: ${name}`, async () => {
      const opened = await h.openPage({
        path: '/',
        storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API }, USER) },
        answers: homeAnswers(),
        plans: { cmd_fetch_user: plan },
      });
      await waitFor(opened.page, () => window.__calls.some((c) => c.cmd === 'cmd_fetch_user'));
      await settle();
      await settle();
      assert.equal(new URL(opened.page.url()).pathname, path);
      assert.equal((await opened.calls('cmd_disconnect')).length, 0);
      await opened.context.close();
    });
  }
});
