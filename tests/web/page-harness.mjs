// Drives the built page in Debian's Chromium for the screen tests: serves it
// with the shell's serving rules, injects a fake native bridge that records
// every call, and lets a test answer, fail or hold each command.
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

export const WINDOW = { width: 1200, height: 820 };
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
  cmd_is_connected: false,
  'plugin:updater|check': null,
  'plugin:shell|open': null,
};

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

// Runs in the page before its own script. Each command answers from `plan`:
// {ok: value} resolves, {err: value} rejects, {hold: true} keeps the call
// pending until the test releases it; a list of plans is used one per call,
// its last entry repeating.
function fakeBridge(cfg) {
  const calls = [];
  const listeners = {};
  const plans = cfg.plans;
  const held = [];
  window.__calls = calls;
  window.__emit = (event, payload) => (listeners[event] ?? []).slice().forEach((h) => h(payload));
  window.__listeners = (event) => (listeners[event] ?? []).length;
  window.__plan = (cmd, plan) => { plans[cmd] = plan; };
  window.__held = (cmd) => held.filter((h) => h.cmd === cmd).length;
  window.__release = (cmd, plan) => {
    const i = held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = held.splice(i, 1);
    if ('err' in plan) h.reject(plan.err);
    else h.resolve(plan.ok);
  };
  const counts = {};
  window.__ZORV__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const n = (counts[cmd] = (counts[cmd] ?? 0) + 1);
      let plan = plans[cmd];
      if (Array.isArray(plan)) plan = plan[Math.min(n, plan.length) - 1];
      if (!plan) return Promise.reject(`Command ${cmd} not found`);
      if (plan.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if ('err' in plan) return Promise.reject(plan.err);
      return Promise.resolve(plan.ok);
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
  window.confirm = (text) => {
    (window.__confirms ??= []).push(text);
    return cfg.confirm;
  };
  if (!sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
}

export const ok = (value) => ({ ok: value });
export const err = (value) => ({ err: value });
export const hold = { hold: true };
export const cmdError = (message, status = null, code = null, device_limit = null) => ({ code, device_limit, message, status });

export async function startHarness() {
  mkdirSync(shots, { recursive: true });
  const serving = await startServing();
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });

  // plans: {cmd: plan}; answers: {cmd: value} (shorthand for ok plans).
  // clock: install a fake clock at that time (tests move it); fixedTime: the
  // page's Date reads that instant while its timers run on.
  async function openPage({ path = '/', storage = {}, answers = {}, plans = {}, lang, clock, fixedTime, confirm = true } = {}) {
    const context = await browser.newContext({ viewport: WINDOW });
    const seeded = { ...storage };
    if (lang) seeded['zorvvpn.lang'] = lang;
    const all = {};
    for (const [k, v] of Object.entries({ ...BASE_ANSWERS, ...answers })) all[k] = { ok: v };
    Object.assign(all, plans);
    const page = await context.newPage();
    if (clock) await page.clock.install({ time: clock });
    if (fixedTime) await page.clock.setFixedTime(fixedTime);
    await context.addInitScript(fakeBridge, { plans: all, storage: seeded, confirm });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(serving.origin + path, { timeout: 15_000 });
    const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
    const names = () => page.evaluate(() => window.__calls.map((x) => x.cmd));
    const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
    return { page, context, errors, calls, names, shot };
  }

  async function close() {
    await browser?.close();
    await serving?.stop();
  }
  return { openPage, close };
}

export const signedInRecord = (extra = {}, user = { id: 1, uuid: 'u-1', email: 'a@zorv.test' }) =>
  JSON.stringify({ state: { accessToken: 'at-1', user, ...extra }, version: 0 });

export async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Polls from the test side: the page's own animation frames and timers stand
// still while a test holds the page's clock.
export async function waitFor(page, fn, arg, ms = 10_000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end) throw new Error(`waitFor timed out: ${fn.toString().slice(0, 160)} ${JSON.stringify(arg)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
