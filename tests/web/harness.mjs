// Serving, browser and fake native bridge for page tests in Debian's Chromium.
// The bridge records every call with its arguments and answers from a table
// that the test can change while the page runs: fixed answers, failures,
// per-call sequences, commands that never answer, and gated commands whose
// answer the test releases.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPageServer } from './page-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '../../web');
const dist = process.env.ZORV_WEB_DIST ?? join(webDir, 'dist');
export const shots = process.env.ZORV_SCREENSHOTS ?? resolve(here, '../../build/screenshots');
const chromiumPath =
  process.env.ZORV_CHROMIUM ??
  (process.env.PATH ?? '').split(':').map((d) => join(d, 'chromium')).find((p) => existsSync(p));
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');

const IDENT = { ident: 'linux/0.5.34', platform: 'linux', version: '0.5.34', header: 'x-zorv-client', update_check_timeout_ms: 10000 };
export const BASE_ANSWERS = {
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
  'plugin:shell|open': null,
  cmd_fetch_announcements: { items: [] },
};

let browser;
let serving;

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

export async function startHarness() {
  mkdirSync(shots, { recursive: true });
  const native = process.env.ZORV_PAGE_SERVER;
  if (native) {
    const port = await freePort();
    const child = spawn(native, [String(port)], { stdio: ['ignore', 'ignore', 'inherit'] });
    await waitForPort(port, Date.now() + 10_000);
    serving = { origin: `http://127.0.0.1:${port}`, stop: () => child.kill() };
  } else {
    const { server, port } = await startPageServer(dist);
    serving = { origin: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
  }
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

export async function stopHarness() {
  await browser?.close();
  await serving?.stop();
}

function fakeBridge(cfg) {
  const calls = [];
  const listeners = {};
  window.__cfg = cfg;
  window.__calls = calls;
  window.__pending = [];
  window.__release = (cmd, value, fail = false) => {
    const i = window.__pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) return false;
    const [p] = window.__pending.splice(i, 1);
    if (fail) p.reject(value);
    else p.resolve(value);
    return true;
  };
  window.__ZORV__ = {
    invoke(cmd, args) {
      const a = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ cmd, args: a });
      const c = window.__cfg;
      if (c.hang.includes(cmd)) return new Promise(() => {});
      if (c.gate.includes(cmd)) return new Promise((resolve, reject) => window.__pending.push({ cmd, args: a, resolve, reject }));
      const seq = c.seq[cmd];
      if (seq && seq.length > 0) {
        const next = seq.shift();
        return 'fail' in next ? Promise.reject(next.fail) : Promise.resolve(next.answer);
      }
      // a probe can be answered per address: "cmd_probe_site https://…"
      const keys = typeof a.url === 'string' ? [`${cmd} ${a.url}`, cmd] : [cmd];
      for (const k of keys) {
        if (Object.prototype.hasOwnProperty.call(c.fail, k)) return Promise.reject(c.fail[k]);
        if (Object.prototype.hasOwnProperty.call(c.answers, k)) return Promise.resolve(c.answers[k]);
      }
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
  if (!sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
}

// clock: install the fake clock at this instant before the page loads.
export async function openPage({ path = '/', storage = {}, answers = {}, fail = {}, seq = {}, hang = [], gate = [], lang, clock } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, timezoneId: 'UTC', locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: serving.origin });
  const seeded = { ...storage };
  if (lang) seeded['zorvvpn.lang'] = lang;
  await context.addInitScript(fakeBridge, { answers: { ...BASE_ANSWERS, ...answers }, fail, seq, hang, gate, storage: seeded });
  const page = await context.newPage();
  if (clock !== undefined) await page.clock.install({ time: clock });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(serving.origin + path, { timeout: 15_000 });
  return { page, context, errors };
}

export const signedInRecord = (extra = {}) =>
  JSON.stringify({ state: { accessToken: 'at-1', user: { id: 1, uuid: 'u-1', email: 'a@b.c' }, ...extra }, version: 0 });
export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
export async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
}
