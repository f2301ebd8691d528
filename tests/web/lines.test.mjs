// The line list on the home screen: loading with the stored fall-back, the
// notice card, scene cards and manual lines, latency grades, choosing while
// connected and disconnected, twin names, and the tray's mirror of it all.
// The core's controller is a loopback HTTP server here that answers the
// page's cross-origin requests the way the core does.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { cmdError, err, hold, ok, pauseClock, signedInRecord, until, useHarness, waitFor } from './harness.mjs';

const h = useHarness();
const API = 'https://api.test.example';
const SITE = 'https://site.test.example';

// --- the fake controller ------------------------------------------------------
const ctl = { port: 0, seen: [], select: 204, proxies: {}, held: [] };
let ctlServer;
before(async () => {
  ctlServer = createServer((req, res) => {
    const origin = req.headers.origin;
    if (origin) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE');
      res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? 'Content-Type, Authorization');
      res.statusCode = 204;
      res.end();
      return;
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      ctl.seen.push({ method: req.method, path: req.url.split('?')[0], body, auth: req.headers.authorization });
      if (req.method === 'PUT' && req.url === '/proxies/select') {
        if (ctl.select === 'hold') ctl.held.push(res);
        else {
          res.statusCode = ctl.select;
          res.end();
        }
      } else if (req.method === 'GET' && req.url.startsWith('/group/auto/delay')) {
        res.setHeader('Content-Type', 'application/json');
        res.end('{}');
      } else if (req.method === 'GET' && req.url === '/proxies') {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ proxies: ctl.proxies }));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  });
  await new Promise((r) => ctlServer.listen(0, '127.0.0.1', r));
  ctl.port = ctlServer.address().port;
});
after(() => new Promise((r) => { ctlServer.closeAllConnections(); ctlServer.close(r); }));

function resetCtl(select = 204) {
  for (const res of ctl.held.splice(0)) { res.statusCode = 204; res.end(); }
  Object.assign(ctl, { seen: [], select, proxies: {} });
}
const puts = () => ctl.seen.filter((q) => q.method === 'PUT' && q.path === '/proxies/select').map((q) => JSON.parse(q.body).name);

// --- configurations -----------------------------------------------------------
const line = (tag, server, type = 'vless', server_port = 443) => ({ tag, type, server, server_port });
const PLUMBING = [
  { tag: 'select', type: 'selector', outbounds: ['auto'] },
  { tag: 'auto', type: 'urltest', outbounds: [] },
  { tag: 'direct', type: 'direct' },
  { tag: 'block', type: 'block' },
  { tag: 'dns-out', type: 'dns' },
];
const GROUPS = [{ tag: '⚡ 影音游戏', type: 'urltest', outbounds: [] }, { tag: '🛡 稳定优先', type: 'urltest', outbounds: [] }];
const MARKUP = '🇿🇿 <img src=x onerror="window.__xss=1">Nowhere';
const LINES = [
  line('🇯🇵 Tokyo · 游戏', 'jp.test', 'hysteria2', 8443),
  line('🇯🇵 Tokyo', 'jp.test', 'vless', 443),
  line('🇺🇸 LA', 'us.test', 'hysteria2', 9000),
  line('🇺🇸 LA 2', 'us.test', 'hysteria2', 9001),
  line('CF relay', 'cf.test', 'vless', 2053),
  line('🇩🇪', 'de.test', 'anytls', 443),
  line(MARKUP, 'zz.test', 'vless', 443),
];
const cfg = (outbounds, block) => JSON.stringify({ outbounds, ...(block ? { _zorvvpn: block } : {}) });
const SUB = cfg([...PLUMBING, ...GROUPS, ...LINES], { node_meta: { '🇩🇪': { name: 'Berlin', country: 'DE' } } });
const placeholder = (tag) => ({ tag, type: 'socks', server: '127.0.0.1', server_port: 1 });
const ROLES = { 'CF relay': 'cf_backup', '🇺🇸 LA 2': 'quiet' };

const BASE = {
  cmd_client_config: { site_base: SITE, site_base_backups: [SITE], latency_display_modes: { quiet: 'hidden' } },
  cmd_fetch_subscription: SUB,
  cmd_n3_line_roles: ROLES,
  cmd_lkgc_config: null,
  cmd_is_connected: false,
  cmd_clash_port: 0,
  cmd_clash_secret: 'sec-1',
  cmd_ping_node: 50,
};

async function openList({ answers = {}, plans = {}, record = {}, lang, clock } = {}) {
  const storage = { 'zorvvpn.auth': signedInRecord({ apiBase: API, ...record }) };
  const opened = await h.openPage({ path: '/', storage, lang, clock, answers: { ...BASE, cmd_clash_port: ctl.port, ...answers }, plans });
  await opened.page.waitForSelector('[data-testid="line-list"]', { timeout: 10_000 });
  return opened;
}

// --- readers ------------------------------------------------------------------
const list = '[data-testid="line-list"]';
const readRows = (page) =>
  page.$$eval(`${list} [data-line-tag]`, (els) =>
    els.map((e) => {
      const badge = e.querySelector('[data-testid="latency"]');
      const flag = e.querySelector('[data-flag]');
      return {
        tag: e.dataset.lineTag,
        pressed: e.getAttribute('aria-pressed'),
        disabled: e.disabled,
        text: e.querySelector('[data-testid="line-text"]')?.firstChild?.textContent ?? e.querySelector('.font-medium')?.textContent,
        flag: flag ? `${flag.dataset.flag}${flag.tagName === 'IMG' ? '' : ' (letters)'}` : null,
        badge: badge ? [badge.textContent, badge.dataset.tone, badge.getAttribute('title')] : null,
      };
    }),
  );
const pressed = async (page) => (await readRows(page)).filter((r) => r.pressed === 'true').map((r) => r.tag);
const storedChoice = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.selectedTag);
const text = (page, id) => page.$eval(`[data-testid="${id}"]`, (e) => e.textContent).catch(() => null);
const lastTray = async (opened) => (await opened.calls('cmd_update_tray')).at(-1)?.state;
const click = (page, tag) => page.click(`${list} [data-line-tag="${tag}"]`);
const idle = (page) => waitFor(page, () => !document.querySelector('[data-testid="lines-refresh"]')?.disabled && !document.querySelector('[data-testid="lines-test"]')?.disabled);
const expand = async (page) => {
  if ((await page.getAttribute('[data-testid="lines-expand"]', 'aria-expanded')) !== 'true') await page.click('[data-testid="lines-expand"]');
};

describe('line list', { timeout: 180_000 }, () => {
  test('disconnected: scenes, manual lines, one TCP probe per host, grades, and a pick stored without the controller', async () => {
    resetCtl();
    const opened = await openList({ plans: { cmd_ping_node: hold } });
    const { page, errors } = opened;
    await until(async () => (await opened.calls('cmd_ping_node')).length === 5);
    assert.deepEqual((await opened.calls('cmd_fetch_subscription'))[0], { apiBase: API, userUuid: 'u-1', subUrl: null });
    assert.deepEqual((await opened.calls('cmd_n3_line_roles'))[0], { configJson: SUB });
    // the hosts at once, each through its first line that is not hysteria2
    assert.deepEqual(await opened.calls('cmd_ping_node'), [
      { host: 'jp.test', port: 443 }, { host: 'us.test', port: 9000 }, { host: 'cf.test', port: 2053 },
      { host: 'de.test', port: 443 }, { host: 'zz.test', port: 443 },
    ]);
    assert.equal(await text(page, 'lines-test'), '测速中…');
    assert.equal(await page.isDisabled('[data-testid="lines-test"]'), true);

    assert.equal(await text(page, 'lines-expand'), '手动选择节点 ▼');
    assert.deepEqual((await readRows(page)).map((r) => [r.tag, r.text, r.pressed]), [
      ['auto', '智能优选', 'true'], ['⚡ 影音游戏', '影音游戏', 'false'], ['🛡 稳定优先', '稳定优先', 'false'],
    ]);
    await expand(page);
    assert.equal(await text(page, 'lines-expand'), '收起节点列表 ▲');
    const untested = (await readRows(page)).slice(3).map((r) => r.badge?.[0] ?? null);
    assert.deepEqual(untested, ['- ms', '- ms', '- ms', null, '- ms', '- ms', '- ms']);

    for (const plan of [ok(40), ok(150), ok(80), err('connect timeout'), ok(260)]) {
      await page.evaluate((p) => window.__release('cmd_ping_node', p), plan);
    }
    await idle(page);
    assert.equal(await text(page, 'lines-test'), '🔄 测延迟');
    const tip = (ms) => `直连握手 ${ms} ms`;
    assert.deepEqual((await readRows(page)).slice(3), [
      { tag: '🇯🇵 Tokyo · 游戏', pressed: 'false', disabled: false, text: 'Tokyo · 游戏', flag: 'JP', badge: ['⚡ 极速', 'green', tip(40)] },
      { tag: '🇯🇵 Tokyo', pressed: 'false', disabled: false, text: 'Tokyo', flag: 'JP', badge: ['⚡ 极速', 'green', tip(40)] },
      { tag: '🇺🇸 LA', pressed: 'false', disabled: false, text: 'LA', flag: 'US', badge: ['流畅', 'green', tip(150)] },
      { tag: '🇺🇸 LA 2', pressed: 'false', disabled: false, text: 'LA 2', flag: 'US', badge: null },
      { tag: 'CF relay', pressed: 'false', disabled: false, text: 'CF relay', flag: null, badge: ['备用', 'neutral', tip(80)] },
      { tag: '🇩🇪', pressed: 'false', disabled: false, text: 'Berlin', flag: 'DE', badge: ['—', 'grey', null] },
      { tag: MARKUP, pressed: 'false', disabled: false, text: '<img src=x onerror="window.__xss=1">Nowhere', flag: 'ZZ (letters)', badge: ['较慢', 'red', tip(260)] },
    ]);
    // the only images are the flags, each one drawn from the app's own file
    assert.equal(await page.$(`${list} img:not([data-flag])`), null);
    await waitFor(page, () => [...document.querySelectorAll('[data-line-tag] img[data-flag]')].every((i) => i.complete));
    assert.deepEqual(
      await page.$$eval(`${list} img[data-flag]`, (els) => els.map((i) => [i.dataset.flag, new URL(i.src).pathname, i.naturalWidth > 0])),
      [['JP', '/flags/JP.svg', true], ['JP', '/flags/JP.svg', true], ['US', '/flags/US.svg', true], ['US', '/flags/US.svg', true], ['DE', '/flags/DE.svg', true]],
    );
    await opened.shot('web-lines-disconnected-zh');

    // a pick while disconnected is stored; the controller is not asked
    await click(page, '🇺🇸 LA');
    await until(async () => (await pressed(page))[0] === '🇺🇸 LA');
    assert.deepEqual(await pressed(page), ['🇺🇸 LA']);
    assert.equal(await storedChoice(page), '🇺🇸 LA');
    assert.equal(await page.$('[data-testid="lines-error"]'), null);
    assert.deepEqual(await opened.calls('cmd_clash_port'), []);
    assert.deepEqual(puts(), []);

    // the tray carries the scenes and the manual lines with their display texts
    const tray = await lastTray(opened);
    assert.deepEqual(tray.scenes, [{ tag: 'auto', label: '智能优选' }, { tag: '⚡ 影音游戏', label: '影音游戏' }, { tag: '🛡 稳定优先', label: '稳定优先' }]);
    assert.deepEqual(tray.nodes.map((n) => n.label), ['Tokyo · 游戏', 'Tokyo', 'LA', 'LA 2', 'CF relay', 'Berlin', '<img src=x onerror="window.__xss=1">Nowhere']);
    assert.equal(tray.selected_tag, '🇺🇸 LA');

    // the AI card explains and selects nothing; its dialog closes by its button and by a click outside
    await page.click('[data-testid="ai-card"]');
    await page.getByRole('button', { name: '知道了' }).click();
    assert.equal(await page.$('[data-testid="ai-dialog"]'), null);
    await page.click('[data-testid="ai-card"]');
    assert.match(await text(page, 'ai-dialog'), /每 15 分钟实测一次/);
    await page.mouse.click(5, 5);
    assert.equal(await page.$('[data-testid="ai-dialog"]'), null);
    assert.deepEqual(await pressed(page), ['🇺🇸 LA']);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(errors, []);
    await opened.context.close();
  });

  test('connected: the group test grades by line type; picks go through the controller; refusal and silence are shown, the choice stays', async () => {
    resetCtl();
    ctl.proxies = {
      '🇯🇵 Tokyo': { history: [{ delay: 300 }, { delay: 90 }] },
      '🇺🇸 LA': { history: [{ delay: 120 }, { delay: 0 }] },
      '🇩🇪': { history: [{ delay: 300 }] },
      auto: { history: [{ delay: 90 }] },
    };
    const opened = await openList({ answers: { cmd_is_connected: true }, clock: Date.parse('2026-03-01T08:00:00Z') });
    const { page, errors } = opened;
    await until(() => ctl.seen.some((q) => q.path === '/group/auto/delay'));
    // Past the poll's first answer, which counts as the core coming up: it
    // starts a second test unless the first still runs. Either way the list
    // is settled after another 3.5 s and the poll starts no more tests.
    await page.clock.runFor(4500);
    await page.clock.runFor(3500);
    await idle(page);
    await expand(page);
    const graded = Object.fromEntries((await readRows(page)).map((r) => [r.tag, r.badge]));
    assert.deepEqual(graded['🇯🇵 Tokyo'], ['⚡ 极速', 'green', '测速响应 90 ms']);
    assert.deepEqual(graded['🇺🇸 LA'], ['- ms', 'dim', null]);
    // anytls has wider tiers (250/550/800)
    assert.deepEqual(graded['🇩🇪'], ['流畅', 'green', '测速响应 300 ms']);
    assert.deepEqual(graded['CF relay'], ['- ms', 'dim', null]);
    assert.equal((await opened.calls('cmd_ping_node')).length, 0);

    await click(page, '🇯🇵 Tokyo');
    await until(() => puts().length === 1);
    await until(async () => (await pressed(page))[0] === '🇯🇵 Tokyo');
    const put = ctl.seen.find((q) => q.method === 'PUT');
    assert.deepEqual([put.body, put.auth], ['{"name":"🇯🇵 Tokyo"}', 'Bearer sec-1']);
    assert.equal(await page.$('[data-testid="lines-error"]'), null);

    ctl.select = 500;
    await click(page, 'CF relay');
    await page.waitForSelector('[data-testid="lines-error"]');
    assert.equal(await text(page, 'lines-error'), '切换节点失败: HTTP 500');
    assert.deepEqual(await pressed(page), ['CF relay']);
    assert.equal(await storedChoice(page), 'CF relay');

    ctl.select = 'hold';
    // the clock stands still from here, so that the 5 s bound can be checked to the millisecond
    await pauseClock(page);
    await click(page, '⚡ 影音游戏');
    await until(() => ctl.held.length === 1);
    // the error box was cleared by the new pick; all choices wait for the switch
    assert.equal(await page.$('[data-testid="lines-error"]'), null);
    assert.ok((await readRows(page)).every((r) => r.disabled));
    assert.equal(await page.$eval(`${list} [data-line-tag="auto"]`, (e) => e.disabled), true);
    await page.$eval(`${list} [data-line-tag="auto"]`, (e) => { e.disabled = false; e.click(); });
    await page.clock.runFor(4999);
    assert.equal(await page.$('[data-testid="lines-error"]'), null);
    await page.clock.runFor(1);
    await page.waitForSelector('[data-testid="lines-error"]');
    assert.equal(await text(page, 'lines-error'), '切换超时 — 代理内核无响应（可能未启动）');
    assert.deepEqual(puts(), ['🇯🇵 Tokyo', 'CF relay', '⚡ 影音游戏']);
    assert.deepEqual(await pressed(page), ['⚡ 影音游戏']);
    assert.ok((await readRows(page)).every((r) => !r.disabled));
    await opened.shot('web-lines-connected-timeout-zh');

    // a test from the button replaces the results; the button refuses a second one meanwhile
    ctl.proxies = { '🇯🇵 Tokyo': { history: [{ delay: 210 }] } };
    await page.clock.resume();
    await idle(page);
    const groupTests = () => ctl.seen.filter((q) => q.path === '/group/auto/delay').length;
    const before = groupTests();
    await page.click('[data-testid="lines-test"]');
    await waitFor(page, () => document.querySelector('[data-testid="lines-test"]').disabled);
    assert.equal(await page.$('[data-testid="lines-error"]'), null);
    await page.clock.runFor(3500);
    await idle(page);
    assert.equal(groupTests(), before + 1);
    const again = Object.fromEntries((await readRows(page)).map((r) => [r.tag, r.badge?.[0]]));
    assert.deepEqual([again['🇯🇵 Tokyo'], again['🇩🇪']], ['一般', '- ms']);
    assert.deepEqual(errors, []);
    await opened.context.close();
  });

  test('the tray mirrors the list in English and its picks act on it; a failed or silent pick brings up the window', async () => {
    resetCtl();
    const opened = await openList({ lang: 'en', answers: { cmd_is_connected: true }, clock: Date.parse('2026-03-01T08:00:00Z') });
    const { page } = opened;
    // let the start-up tests (the first lines, the poll's first answer) finish: a test clears the error box
    await until(() => ctl.seen.some((q) => q.path === '/group/auto/delay'));
    await page.clock.runFor(4500);
    await page.clock.runFor(3500);
    await idle(page);
    await until(async () => (await lastTray(opened))?.nodes.length === 7);
    const tray = await lastTray(opened);
    assert.deepEqual(tray.scenes.map((s) => s.label), ['Smart pick', 'Streaming & gaming', 'Stability first']);
    assert.deepEqual(tray.nodes.slice(0, 3), [{ tag: '🇯🇵 Tokyo · 游戏', label: 'Tokyo · 游戏' }, { tag: '🇯🇵 Tokyo', label: 'Tokyo' }, { tag: '🇺🇸 LA', label: 'LA' }]);
    assert.equal(await text(page, 'lines-expand'), 'Choose a server manually ▼');

    const emit = (value) => page.evaluate((v) => window.__emit('tray-command', { action: 'select-node', value: v }), value);
    const shown = async () => (await opened.calls('cmd_show_main_window')).length;

    await emit('🇺🇸 LA');
    await until(() => puts().length === 1);
    await until(async () => (await storedChoice(page)) === '🇺🇸 LA');
    await emit('');
    await until(async () => (await lastTray(opened)).selected_tag === '🇺🇸 LA');

    ctl.select = 500;
    await emit('CF relay');
    await until(async () => (await shown()) === 1);
    await expand(page);
    assert.deepEqual(await pressed(page), ['CF relay']);
    assert.equal(await text(page, 'lines-error'), 'Could not switch servers: HTTP 500');

    // a second tray pick during a switch is dropped; the silent controller brings up the window after 5 s
    ctl.select = 'hold';
    await emit('🇯🇵 Tokyo');
    await until(() => ctl.held.length === 1);
    await emit('🇩🇪');
    await page.clock.runFor(5000);
    await until(async () => (await shown()) === 2);
    assert.equal(await text(page, 'lines-error'), 'Switch timed out — the proxy core does not answer (it may not be running)');
    assert.deepEqual(puts(), ['🇺🇸 LA', 'CF relay', '🇯🇵 Tokyo']);
    assert.equal(await storedChoice(page), '🇯🇵 Tokyo');
    assert.deepEqual(puts().length, 3);

    const fetched = (await opened.calls('cmd_fetch_subscription')).length;
    await page.evaluate(() => window.__emit('tray-command', { action: 'refresh-nodes' }));
    await until(async () => (await opened.calls('cmd_fetch_subscription')).length > fetched);
    await opened.shot('web-lines-connected-en');
    await opened.context.close();
  });

  test('notice card, empty text, stored-configuration fall-back and load failures', async () => {
    resetCtl();
    const opened = await openList({ answers: { cmd_fetch_subscription: cfg(PLUMBING) } });
    const { page, errors } = opened;
    const NOTICE_XSS = '<b>维护中</b> <img src=x onerror="window.__xss=2">\n明天恢复';
    // Each case: what the two commands answer, then what the list shows.
    const cases = [
      { name: 'a placeholder only: its notice, no grid', sub: ok(cfg([...PLUMBING, placeholder('⛔ 流量已用完，请续费')])), show: { notice: ['traffic_exhausted', '⛔ 流量已用完⛔ 流量已用完，请续费开通会员 →'], buy: true } },
      { name: 'full servers', sub: ok(cfg([placeholder('节点满载，请稍后')])), show: { notice: ['nodes_full', '⏳ 节点暂时满载节点满载，请稍后'] } },
      { name: 'the operator notice, as text', sub: ok(cfg(PLUMBING, { notice: 'server_notice', notice_message: NOTICE_XSS })), show: { notice: ['server_notice', NOTICE_XSS] } },
      { name: 'no outbounds and no notice', sub: ok(cfg([])), show: { empty: true } },
      { name: 'a text that is not JSON', sub: ok('<html>502</html>'), show: { empty: true } },
      { name: 'download fails: stored configuration, offline, no notice although it holds a placeholder', sub: err(cmdError('网络不可达')), lkgc: ok(cfg([...PLUMBING, placeholder('流量已用完')])), show: { offline: true, empty: true } },
      { name: 'download fails: stored lines, offline', sub: err('timeout'), lkgc: ok(SUB), show: { offline: true, grid: 3 } },
      { name: 'both fail: the download text, the stored lines stay', sub: err(cmdError('网络不可达')), lkgc: err('disk'), show: { error: '网络不可达', offline: true, grid: 3 } },
      { name: 'both fail without a text', sub: err({ code: null }), lkgc: ok(null), show: { error: '拉节点列表失败', offline: true, grid: 3 } },
      { name: 'download works again', sub: ok(SUB), show: { grid: 3 } },
    ];
    for (const c of cases) {
      await page.evaluate((plan) => window.__plan('cmd_fetch_subscription', plan), c.sub);
      await page.evaluate((plan) => window.__plan('cmd_lkgc_config', plan), c.lkgc ?? ok(null));
      await idle(page);
      await page.click('[data-testid="lines-refresh"]');
      await idle(page);
      const seen = {
        notice: await page.$eval('[data-testid="line-notice"]', (e) => [e.dataset.code, e.textContent]).catch(() => undefined),
        buy: (await page.$$('[data-testid="line-notice"] button')).length === 1 || undefined,
        empty: (await page.$('[data-testid="lines-empty"]')) !== null || undefined,
        offline: (await page.$('[data-testid="lines-offline"]')) !== null || undefined,
        error: (await text(page, 'lines-error')) ?? undefined,
        grid: (await page.$$(`${list} .grid [data-line-tag]`)).length || undefined,
      };
      for (const k of Object.keys(seen)) if (seen[k] === undefined) delete seen[k];
      assert.deepEqual(seen, c.show, c.name);
      if (c.name === 'a placeholder only: its notice, no grid') {
        assert.equal(await text(page, 'lines-empty'), null);
        await opened.shot('web-lines-notice-zh');
        await page.click('[data-testid="line-notice"] button');
        await until(async () => (await opened.calls('plugin:shell|open')).length === 1);
        assert.deepEqual(await opened.calls('plugin:shell|open'), [{ path: `${SITE}/dashboard/buy` }]);
      }
      if (c.name === 'the operator notice, as text') {
        assert.equal(await page.$('[data-testid="line-notice"] b, [data-testid="line-notice"] img'), null);
      }
    }
    assert.deepEqual((await opened.calls('cmd_lkgc_config')).slice(0, 1), [{ userUuid: 'u-1' }]);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(errors, []);
    await opened.context.close();
  });

  test('until the first answer the list says it is loading, never that it has no lines', async () => {
    resetCtl();
    const opened = await openList({ plans: { cmd_fetch_subscription: hold } });
    const { page, context } = opened;
    // from the very first frame of a fresh start
    await context.addInitScript(() => {
      window.__sawEmpty = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="lines-empty"]')) window.__sawEmpty = true;
      }).observe(document, { subtree: true, childList: true });
    });
    await page.reload();
    await page.waitForSelector('[data-testid="lines-loading"]');
    assert.equal(await text(page, 'lines-loading'), '加载中...');
    assert.equal(await page.evaluate(() => window.__sawEmpty), false);
    await opened.shot('web-lines-loading-zh');
    // an answer without lines: now, and only now, the list says so
    await page.evaluate(([c, x]) => window.__release(c, x), ['cmd_fetch_subscription', ok(cfg([]))]);
    await page.waitForSelector('[data-testid="lines-empty"]');
    assert.equal(await page.$('[data-testid="lines-loading"]'), null);
    assert.equal(await page.evaluate(() => window.__sawEmpty), true);
    await context.close();
  });

  test('twin names keep the choice; a chosen line that vanished without a twin stays chosen', async () => {
    resetCtl();
    const sub = (...tags) => cfg([...PLUMBING, ...tags.map((t, i) => line(t, `h${i}.test`))]);
    const opened = await openList({ record: { selectedTag: '🇯🇵 Tokyo · 游戏' }, answers: { cmd_fetch_subscription: sub('🇯🇵 Tokyo · 加速', 'SG') } });
    const { page } = opened;
    await until(async () => (await storedChoice(page)) === '🇯🇵 Tokyo · 加速');
    await idle(page);
    await expand(page);
    assert.deepEqual(await pressed(page), ['🇯🇵 Tokyo · 加速']);
    const cases = [
      ['gone without a twin', sub('SG', 'HK'), '🇯🇵 Tokyo · 加速', []],
      ['back under the other twin', sub('HK', '🇯🇵 Tokyo · 游戏'), '🇯🇵 Tokyo · 游戏', ['🇯🇵 Tokyo · 游戏']],
      ['both twins offered: the exact one stays', sub('🇯🇵 Tokyo · 加速', '🇯🇵 Tokyo · 游戏'), '🇯🇵 Tokyo · 游戏', ['🇯🇵 Tokyo · 游戏']],
      ['an empty list keeps it', '{', '🇯🇵 Tokyo · 游戏', []],
    ];
    for (const [name, text, choice, shownPressed] of cases) {
      await page.evaluate((t) => window.__plan('cmd_fetch_subscription', { ok: t }), text);
      await page.click('[data-testid="lines-refresh"]');
      await idle(page);
      if (shownPressed.length > 0) await expand(page);
      assert.equal(await storedChoice(page), choice, name);
      assert.deepEqual(await pressed(page), shownPressed, name);
    }
    await opened.context.close();
  });
});
