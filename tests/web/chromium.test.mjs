// The built page in Debian's Chromium, served with the shell's serving rules,
// with a fake native bridge injected before the page's own script runs.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { calls, hold, signedInRecord, until, useHarness } from './harness.mjs';

const h = useHarness();
let foreign; // another loopback origin: a script to refuse, a controller to allow

before(async () => {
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
});

after(async () => {
  if (foreign) { foreign.server.closeAllConnections(); await new Promise((r) => foreign.server.close(r)); }
});

describe('routes', { timeout: 60_000 }, () => {
  test('cold start lands on /login and pushes a signed-out tray', async () => {
    const { page, context, errors, shot } = await h.openPage({ path: '/' });
    await page.waitForSelector('[data-screen="login"]', { timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'ZorvVpn');
    const tray = await until(async () => (await calls(page, 'cmd_update_tray'))[0]);
    assert.equal(tray.state.logged_in, false);
    assert.equal(tray.state.tooltip, 'ZorvVpn');
    assert.equal(tray.state.labels.show, '显示 ZorvVpn');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    await shot('web-login-zh');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a stored token shows home without waiting for the secret store', async () => {
    const { page, context, shot } = await h.openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() }, plans: { cmd_secret_get: hold } });
    await page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal((await calls(page, 'cmd_secret_get')).length, 1);
    // home asked the bridge for the platform and keeps its answer
    await page.waitForSelector('[data-testid="connect-panel"][data-platform="linux"]', { timeout: 5000 });
    await shot('web-home-zh');
    await context.close();
  });

  for (const path of ['/index.html', '/no/such/route']) {
    test(`${path} is replaced by / without a new history entry`, async () => {
      const direct = await h.openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() } });
      await direct.page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
      const baseline = await direct.page.evaluate(() => history.length);
      await direct.context.close();
      const { page, context } = await h.openPage({ path, storage: { 'zorvvpn.auth': signedInRecord() } });
      await page.waitForSelector('[data-screen="home"]', { timeout: 10_000 });
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await page.evaluate(() => history.length), baseline);
      await context.close();
    });
  }

  test('English is drawn from the stored language', async () => {
    const { page, context, shot } = await h.openPage({ path: '/login', lang: 'en' });
    await page.waitForSelector('[data-screen="login"]');
    assert.equal(await page.textContent('button[type="submit"]'), 'Sign in');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await shot('web-login-en');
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
      const { page, context } = await h.openPage({ path, storage });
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
    const { page, context, shot } = await h.openPage({ path: '/', storage: { 'zorvvpn.auth': signedInRecord() } });
    await page.waitForFunction(() => window.__listeners('close-requested') === 1, null, { timeout: 10_000 });
    await page.evaluate(() => window.__emit('close-requested', null));
    await page.waitForSelector('[data-testid="close-dialog"]');
    await shot('web-close-dialog-zh');
    // Escape leaves the dialog and does nothing else
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="close-dialog"]', { state: 'detached' });
    await page.evaluate(() => window.__emit('close-requested', null));
    await page.waitForSelector('[data-testid="close-dialog"]');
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

// Without a tray (stock GNOME) a hidden window could not be called back: a
// stored "keep in the tray" asks instead, the dialog says why and offers
// minimising, and nothing it answers is remembered.
describe('close requests without a tray', { timeout: 60_000 }, () => {
  for (const [lang, minimize, intro] of [
    ['zh', '📥 最小化窗口', '这个桌面没有显示托盘图标'],
    ['en', '📥 Minimize the window', 'This desktop shows no tray icon'],
  ]) {
    test(`a stored keep-in-tray asks, and minimising is remembered nowhere (${lang})`, async () => {
      const { page, context, shot } = await h.openPage({
        path: '/', lang, answers: { cmd_tray_shown: false }, storage: { 'zorvvpn.auth': signedInRecord({ closeAction: 'minimize' }) },
      });
      await page.waitForFunction(() => window.__listeners('close-requested') === 1, null, { timeout: 10_000 });
      await page.evaluate(() => window.__emit('close-requested', null));
      const dialog = await page.waitForSelector('[data-testid="close-dialog"][data-tray="none"]');
      assert.match(await dialog.textContent(), new RegExp(intro));
      assert.equal(await page.$('[data-testid="close-dialog"] input[type="checkbox"]'), null);
      await shot(`web-close-dialog-no-tray-${lang}`);
      await page.click(`text=${minimize}`);
      await until(async () => (await calls(page, 'cmd_hide_to_tray')).length === 1);
      // The next close asks again: the stored choice still holds only for a tray.
      await page.evaluate(() => window.__emit('close-requested', null));
      await page.waitForSelector('[data-testid="close-dialog"][data-tray="none"]');
      assert.equal((await calls(page, 'cmd_hide_to_tray')).length, 1);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.closeAction);
      assert.equal(stored, 'minimize');
      await context.close();
    });
  }
});

describe('content security policy', { timeout: 60_000 }, () => {
  test('carries the hashes of the served script and of the inline script of the skeleton', async () => {
    const html = await fetch(h.origin + '/');
    const csp = html.headers.get('content-security-policy');
    const skeleton = await html.text();
    const inline = [...skeleton.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    assert.equal(inline.length, 1);
    const script = Buffer.from(await (await fetch(h.origin + '/assets/index-DzTcnFqL.js')).arrayBuffer());
    const hash = (body) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`;
    assert.equal(hash(script).length, 53);
    const sources = [hash(script), hash(inline[0])].join(' ').replace(/[+/]/g, '\\$&');
    assert.match(csp, new RegExp(`script-src 'self' ${sources};`));
  });

  test('refuses foreign and inline scripts, allows the loopback controller, refuses https', async () => {
    const { page, context } = await h.openPage({ path: '/login' });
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
    const { page, context } = await h.openPage({ path: '/login' });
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
    assert.deepEqual(refreshes[0].accessToken, null);
    await context.close();
  });

  test('a tray command on settings wakes the home screen', async () => {
    const { page, context } = await h.openPage({ path: '/settings', storage: { 'zorvvpn.auth': signedInRecord() } });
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
    const { page, context, shot } = await h.openPage({ path: '/login' });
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
    await shot('web-style-fixture', { clip: { x: 0, y: 0, width: 700, height: 100 } });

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
