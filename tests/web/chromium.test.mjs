// The built page in Debian's Chromium, served with the shell's serving rules,
// with a fake native bridge injected before the page's own script runs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startPageServer } from './page-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../../web');
const dist = process.env.ZORV_WEB_DIST ?? join(webDir, 'dist');
const shots = process.env.ZORV_SCREENSHOTS ?? resolve(here, '../../build/screenshots');
// Debian's chromium package, found on PATH unless named explicitly.
const chromiumPath =
  process.env.ZORV_CHROMIUM ??
  (process.env.PATH ?? '').split(':').map((d) => join(d, 'chromium')).find((p) => existsSync(p));
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');

const IDENT = { ident: 'linux/0.5.34', platform: 'linux', version: '0.5.34', header: 'x-zorv-client', update_check_timeout_ms: 10000 };
const BASE_ANSWERS = {
  cmd_secret_get: null,
  cmd_secret_set: null,
  cmd_platform: 'linux',
  cmd_client_ident: IDENT,
  cmd_client_config: null,
  cmd_refresh_client_config: null,
  cmd_update_tray: null,
  cmd_exit_app: null,
  cmd_hide_to_tray: null,
  cmd_show_main_window: null,
  'plugin:updater|check': null,
};

let browser;
let pageServer; // { origin, stop }
let foreign; // another loopback origin: a script to refuse, a controller to allow

async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const ok = await new Promise((r) => {
      const s = connect(port, '127.0.0.1', () => { s.end(); r(true); });
      s.on('error', () => r(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`page server did not listen on ${port}`);
}

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The native server when the build has one, else the Node stand-in.
async function startServing() {
  const native = process.env.ZORV_PAGE_SERVER;
  if (native) {
    const port = await freePort();
    const child = spawn(native, [String(port)], { stdio: ['ignore', 'ignore', 'inherit'] });
    await waitForPort(port, Date.now() + 10_000);
    return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill() };
  }
  const { server, port } = await startPageServer(dist);
  return { origin: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  pageServer = await startServing();
  const f = createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (req.url === '/evil.js') {
      res.setHeader('Content-Type', 'text/javascript');
      res.end('window.__foreignRan = true;');
    } else {
      res.setHeader('Content-Type', 'application/json');
      res.end('{"mode":"rule"}');
    }
  });
  await new Promise((r) => f.listen(0, '127.0.0.1', r));
  foreign = { server: f, origin: `http://127.0.0.1:${f.address().port}` };
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  await pageServer?.stop();
  if (foreign) { foreign.server.closeAllConnections(); await new Promise((r) => foreign.server.close(r)); }
});

function fakeBridge(cfg) {
  const calls = [];
  const listeners = {};
  window.__calls = calls;
  window.__emit = (event, payload) => (listeners[event] ?? []).slice().forEach((h) => h(payload));
  window.__listeners = (event) => (listeners[event] ?? []).length;
  window.__ZORV__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cfg.hang.includes(cmd)) return new Promise(() => {});
      if (Object.prototype.hasOwnProperty.call(cfg.answers, cmd)) return Promise.resolve(cfg.answers[cmd]);
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
  // storage is seeded once per context, not on every navigation
  if (!sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
}

async function openPage({ path = '/', storage = {}, answers = {}, hang = [], lang } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 } });
  const seeded = { ...storage };
  if (lang) seeded['zorvvpn.lang'] = lang;
  await context.addInitScript(fakeBridge, { answers: { ...BASE_ANSWERS, ...answers }, hang, storage: seeded });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(pageServer.origin + path, { timeout: 15_000 });
  return { page, context, errors };
}

const signedInRecord = (extra = {}) =>
  JSON.stringify({ state: { accessToken: 'at-1', user: { id: 1, uuid: 'u-1', email: 'a@b.c' }, ...extra }, version: 0 });
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('routes', { timeout: 60_000 }, () => {
  test('cold start lands on /login and pushes a signed-out tray', async () => {
    const { page, context, errors } = await openPage({ path: '/' });
    await page.waitForSelector('[data-screen="login"]', { timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'ZorvVpn');
    const tray = await until(async () => (await calls(page, 'cmd_update_tray'))[0]);
    assert.equal(tray.args.state.logged_in, false);
    assert.equal(tray.args.state.tooltip, 'ZorvVpn');
    assert.equal(tray.args.state.labels.show, '显示 ZorvVpn');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await page.screenshot({ path: join(shots, 'web-login-zh.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a stored token shows home without waiting for the secret store', async () => {
    const { page, context } = await openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() }, hang: ['cmd_secret_get'] });
    await page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal((await calls(page, 'cmd_secret_get')).length, 1);
    assert.equal(await page.textContent('#platform'), 'linux');
    await page.screenshot({ path: join(shots, 'web-home-zh.png') });
    await context.close();
  });

  for (const path of ['/index.html', '/no/such/route']) {
    test(`${path} is replaced by / without a new history entry`, async () => {
      const direct = await openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() } });
      await direct.page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
      const baseline = await direct.page.evaluate(() => history.length);
      await direct.context.close();
      const { page, context } = await openPage({ path, storage: { 'zorvvpn.auth': signedInRecord() } });
      await page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await page.evaluate(() => history.length), baseline);
      await context.close();
    });
  }

  test('English is drawn from the stored language', async () => {
    const { page, context } = await openPage({ path: '/login', lang: 'en' });
    await page.waitForSelector('[data-screen="login"]');
    assert.equal(await page.textContent('button[type="submit"]'), 'Sign in');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.screenshot({ path: join(shots, 'web-login-en.png') });
    await context.close();
  });
});

describe('close requests', { timeout: 60_000 }, () => {
  const cases = [
    ['signed out', '/login', null, null, 'cmd_exit_app'],
    ['signed out with a stored choice', '/login', null, 'minimize', 'cmd_exit_app'],
    ['settings, ask', '/settings', signedInRecord(), null, 'cmd_hide_to_tray'],
    ['settings, minimize', '/settings', signedInRecord({ closeAction: 'minimize' }), null, 'cmd_hide_to_tray'],
    ['settings, exit', '/settings', signedInRecord({ closeAction: 'exit' }), null, 'cmd_exit_app'],
    ['home, exit', '/', signedInRecord({ closeAction: 'exit' }), null, 'cmd_exit_app'],
    ['home, minimize', '/', signedInRecord({ closeAction: 'minimize' }), null, 'cmd_hide_to_tray'],
  ];
  for (const [name, path, record, stored, expected] of cases) {
    test(`${name} -> ${expected}`, async () => {
      const storage = record ? { 'zorvvpn.auth': record } : stored ? { 'zorvvpn.auth': JSON.stringify({ state: { closeAction: stored }, version: 0 }) } : {};
      const { page, context } = await openPage({ path, storage });
      await page.waitForFunction(() => window.__listeners('close-requested') === 1, null, { timeout: 10_000 });
      await page.evaluate(() => window.__emit('close-requested', null));
      const sent = await until(async () => {
        const all = await page.evaluate(() => window.__calls.map((c) => c.cmd));
        return all.filter((c) => c === 'cmd_exit_app' || c === 'cmd_hide_to_tray');
      });
      assert.deepEqual(sent, [expected]);
      await context.close();
    });
  }

  test('home with no choice asks, and a remembered choice is used next time', async () => {
    const { page, context } = await openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() } });
    await page.waitForFunction(() => window.__listeners('close-requested') === 1, null, { timeout: 10_000 });
    await page.evaluate(() => window.__emit('close-requested', null));
    await page.waitForSelector('[data-testid="close-dialog"]');
    await page.screenshot({ path: join(shots, 'web-close-dialog-zh.png') });
    await page.click('text=📥 放后台运行(推荐)');
    await until(async () => (await calls(page, 'cmd_hide_to_tray')).length === 1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.closeAction);
    assert.equal(stored, 'minimize');
    await page.waitForFunction(() => window.__listeners('close-requested') === 1);
    await page.evaluate(() => window.__emit('close-requested', null));
    await until(async () => (await calls(page, 'cmd_hide_to_tray')).length === 2);
    assert.equal(await page.$('[data-testid="close-dialog"]'), null);
    assert.equal((await calls(page, 'cmd_hide_to_tray')).length, 2);
    await context.close();
  });
});

describe('content security policy', { timeout: 60_000 }, () => {
  test('carries the hash of the served script', async () => {
    const html = await fetch(pageServer.origin + '/');
    const csp = html.headers.get('content-security-policy');
    const script = Buffer.from(await (await fetch(pageServer.origin + '/assets/index-DzTcnFqL.js')).arrayBuffer());
    const hash = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
    assert.equal(hash.length, 53);
    assert.match(csp, new RegExp(`script-src 'self' ${hash.replace(/[+/]/g, '\\$&')};`));
  });

  test('refuses foreign and inline scripts, allows the loopback controller, refuses https', async () => {
    const { page, context } = await openPage({ path: '/login' });
    await page.waitForSelector('[data-screen="login"]');
    const result = await page.evaluate(async (foreignOrigin) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.src = `${foreignOrigin}/evil.js`;
      const scriptResult = await new Promise((r) => {
        s.onload = () => r('loaded');
        s.onerror = () => r('refused');
        document.head.appendChild(s);
      });
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(inline);
      const controller = await fetch(`${foreignOrigin}/configs`).then((r) => r.status, (e) => String(e));
      // .invalid never resolves: the policy must refuse it before any lookup
      const https = await fetch('https://blocked.invalid/').then(() => 'sent', () => 'refused');
      await new Promise((r) => setTimeout(r, 100));
      return { scriptResult, foreignRan: !!window.__foreignRan, inlineRan: !!window.__inlineRan, controller, https, violations };
    }, foreign.origin);
    assert.equal(result.scriptResult, 'refused');
    assert.equal(result.foreignRan, false);
    assert.equal(result.inlineRan, false);
    assert.equal(result.controller, 200);
    assert.equal(result.https, 'refused');
    assert.deepEqual([...new Set(result.violations)].sort(), ['connect-src', 'script-src-elem']);
    await context.close();
  });
});

describe('page root', { timeout: 60_000 }, () => {
  test('focus and visibility bursts do not get past the refresh throttle', async () => {
    const { page, context } = await openPage({ path: '/login' });
    await until(async () => (await calls(page, 'cmd_refresh_client_config')).length === 1);
    await page.evaluate(() => {
      for (let i = 0; i < 10; i++) {
        window.dispatchEvent(new Event('focus'));
        document.dispatchEvent(new Event('visibilitychange'));
      }
    });
    await new Promise((r) => setTimeout(r, 300));
    const refreshes = await calls(page, 'cmd_refresh_client_config');
    assert.equal(refreshes.length, 1);
    assert.deepEqual(refreshes[0].args.accessToken, null);
    await context.close();
  });

  test('a tray command on settings wakes the home screen', async () => {
    const { page, context } = await openPage({ path: '/settings', storage: { 'zorvvpn.auth': signedInRecord() } });
    await page.waitForSelector('[data-screen="settings"]');
    await page.waitForFunction(() => window.__listeners('tray-command') === 1);
    await page.evaluate(() => window.__emit('tray-command', { action: 'toggle', value: 'connect' }));
    await page.waitForSelector('[data-screen="home"]', { timeout: 5000 });
    assert.equal(new URL(page.url()).pathname, '/');
    await context.close();
  });
});

describe('style sheet', { timeout: 60_000 }, () => {
  test('buttons, battery cells and the scrolling root', async () => {
    const { page, context } = await openPage({ path: '/login' });
    await page.waitForSelector('[data-screen="login"]');
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'fixture';
      box.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99;display:flex;gap:40px;width:600px';
      box.innerHTML = `
        <button id="on" class="zorv-btn" style="width:120px;height:40px">on</button>
        <button id="off" class="zorv-btn" disabled style="width:120px;height:40px">off</button>
        <div id="cells" style="display:flex;gap:4px;width:200px">${[1, 2, 3, 4, 5, 6]
          .map((i) => `<div class="bat-cell${i <= 3 ? ' lit' : ''}"></div>`).join('')}</div>`;
      document.body.appendChild(box);
      const tall = document.createElement('div');
      tall.style.height = '4000px';
      document.getElementById('root').appendChild(tall);
    });
    const styleOf = (sel) => page.$eval(sel, (e) => {
      const s = getComputedStyle(e);
      return { transform: s.transform, opacity: s.opacity, cursor: s.cursor };
    });
    const centre = async (sel) => {
      const b = await (await page.$(sel)).boundingBox();
      return [b.x + b.width / 2, b.y + b.height / 2];
    };
    await page.mouse.move(...(await centre('#on')));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await styleOf('#on')).transform, 'matrix(1, 0, 0, 1, 0, -1)');
    await page.mouse.move(...(await centre('#off')));
    await page.mouse.down();
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await styleOf('#off'), { transform: 'none', opacity: '0.5', cursor: 'not-allowed' });
    await page.mouse.up();

    const cells = await page.$$eval('#cells .bat-cell', (els) => els.map((e) => {
      const s = getComputedStyle(e);
      return [s.backgroundImage.startsWith('linear-gradient') ? 'lit' : s.backgroundColor, s.transitionDuration];
    }));
    assert.deepEqual(cells, [
      ['lit', '0.3s'], ['lit', '0.3s'], ['lit', '0.3s'],
      ['rgb(14, 17, 22)', '0.3s'], ['rgb(14, 17, 22)', '0.3s'], ['rgb(14, 17, 22)', '0.3s'],
    ]);
    await page.screenshot({ path: join(shots, 'web-style-fixture.png'), clip: { x: 0, y: 0, width: 700, height: 100 } });

    const scroll = await page.evaluate(() => {
      window.scrollTo(0, 1000);
      const root = document.getElementById('root');
      root.scrollTop = 1000;
      return { doc: document.scrollingElement.scrollTop, root: root.scrollTop, body: getComputedStyle(document.body).overflow };
    });
    assert.deepEqual(scroll, { doc: 0, root: 1000, body: 'hidden' });
    const body = await page.$eval('body', (e) => {
      const s = getComputedStyle(e);
      return [s.backgroundColor, s.color];
    });
    assert.deepEqual(body, ['rgb(2, 6, 23)', 'rgb(241, 245, 249)']);
    await context.close();
  });
});
