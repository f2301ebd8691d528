// Drives the built page in Debian's Chromium for every page test: serves it
// with the shell's serving rules (the native page server when the build has
// one, else the Node stand-in), opens it in a window of the app's size with a
// fake native bridge injected before the page's own script, and writes
// screenshots into ZORV_SCREENSHOTS.
//
// The bridge records every call with its exact arguments and answers each
// command from a plan table that the test can change while the page runs:
//   ok(value) resolves, err(value) rejects, hold keeps the call pending until
//   the test releases it (a held call never released never answers);
//   a list of plans is used one per call, its last entry repeating;
//   a key "cmd url" plans that command for that `url` argument alone.
// A command without a plan fails the way the shell fails an unknown command.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { after, before } from 'node:test';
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

// The main window's size.
export const WINDOW = { width: 1200, height: 820 };
const IDENT = { ident: 'linux/0.5.34', platform: 'linux', version: '0.5.34', header: 'x-zorv-client', update_check_timeout_ms: 10000 };
// What the shell answers on any page load; a test's own answers and plans win.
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
  cmd_tray_shown: true,
  cmd_show_main_window: null,
  cmd_is_connected: false,
  cmd_fetch_announcements: { items: [] },
  'plugin:updater|check': null,
  'plugin:shell|open': null,
};

export const ok = (value) => ({ ok: value });
export const err = (value) => ({ err: value });
export const hold = { hold: true };
export const cmdError = (message, status = null, code = null, device_limit = null) => ({ code, device_limit, message, status });

// answers: {key: value}, shorthand for ok plans; plans: {key: plan or list}.
function planTable(answers = {}, plans = {}) {
  const table = {};
  for (const [k, v] of Object.entries({ ...BASE_ANSWERS, ...answers })) table[k] = ok(v);
  return Object.assign(table, plans);
}

// The native page server binds a port the system picks and names it on its
// first line of output: a port picked here and handed over could be taken by
// another process in between.
function listeningPort(child, deadline) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('page server did not say where it listens')), deadline - Date.now());
    child.on('exit', (code) => reject(new Error(`page server ended with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) {
        clearTimeout(timer);
        child.stdout.resume();
        resolve(Number(m[1]));
      }
    });
  });
}

async function startServing() {
  const native = process.env.ZORV_PAGE_SERVER;
  if (native) {
    const child = spawn(native, ['0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await listeningPort(child, Date.now() + 10_000);
    return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill() };
  }
  const { server, port } = await startPageServer(dist);
  return { origin: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// Runs in the page before its own script.
function fakeBridge(cfg) {
  const listeners = {};
  let plans = cfg.plans;
  let counts = {};
  const held = [];
  const calls = [];
  window.__calls = calls;
  window.__emit = (event, payload) => (listeners[event] ?? []).slice().forEach((h) => h(payload));
  window.__listeners = (event) => (listeners[event] ?? []).length;
  // A new plan for one key starts its list from the top.
  window.__plan = (key, plan) => {
    plans[key] = plan;
    delete counts[key];
  };
  // A whole new table; the calls so far are forgotten.
  window.__replan = (table) => {
    plans = table;
    counts = {};
    calls.length = 0;
  };
  window.__held = () => held.map((h) => h.cmd);
  window.__release = (cmd, plan) => {
    const i = held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = held.splice(i, 1);
    if ('err' in plan) h.reject(plan.err);
    else h.resolve(plan.ok);
  };
  window.__ZORV__ = {
    invoke(cmd, args) {
      const a = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ cmd, args: a });
      const perUrl = typeof a.url === 'string' ? `${cmd} ${a.url}` : null;
      const key = perUrl !== null && Object.hasOwn(plans, perUrl) ? perUrl : cmd;
      let plan = Object.hasOwn(plans, key) ? plans[key] : undefined;
      if (Array.isArray(plan)) {
        const n = (counts[key] = (counts[key] ?? 0) + 1);
        plan = plan[Math.min(n, plan.length) - 1];
      }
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
  // storage is seeded once per context, not on every navigation
  if (!sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(cfg.storage)) localStorage.setItem(k, v);
  }
}

// The arguments of every call of `cmd` so far, in order; and the names of all calls.
export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
export const names = (page) => page.evaluate(() => window.__calls.map((x) => x.cmd));
// Stops the page's clock a moment ahead of its present. The page's clock runs
// with the wall clock until then, so on a loaded machine the chosen moment can
// already be past when the call lands: take a fresh reading and try again.
export async function pauseClock(page, ahead = 10) {
  for (let attempt = 0; ; attempt++) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (e) {
      if (attempt >= 20 || !/past/i.test(String(e))) throw e;
    }
  }
}
export const shot = (page, name, options = {}) => page.screenshot({ path: join(shots, `${name}.png`), ...options });

export async function startHarness() {
  mkdirSync(shots, { recursive: true });
  const serving = await startServing();
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      timeout: 30_000,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  } catch (e) {
    await serving.stop();
    throw e;
  }

  // clock: install a fake clock at that instant (tests move it); fixedTime:
  // the page's Date reads that instant while its timers run on. confirm: what
  // window.confirm answers (each question is kept in window.__confirms).
  async function openPage({ path = '/', storage = {}, answers = {}, plans = {}, lang, clock, fixedTime, confirm = true } = {}) {
    const context = await browser.newContext({ viewport: WINDOW, timezoneId: 'UTC', locale: 'zh-CN' });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: serving.origin });
    const seeded = { ...storage };
    if (lang) seeded['zorvvpn.lang'] = lang;
    await context.addInitScript(fakeBridge, { plans: planTable(answers, plans), storage: seeded, confirm });
    const page = await context.newPage();
    if (clock !== undefined) await page.clock.install({ time: clock });
    if (fixedTime !== undefined) await page.clock.setFixedTime(fixedTime);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(serving.origin + path, { timeout: 15_000 });
    return {
      page,
      context,
      errors,
      calls: (cmd) => calls(page, cmd),
      names: () => names(page),
      shot: (name, options) => shot(page, name, options),
      // One loaded page serves a whole table of cases: a new plan table, the calls so far forgotten.
      replan: ({ answers, plans } = {}) => page.evaluate((t) => window.__replan(t), planTable(answers, plans)),
    };
  }

  async function close() {
    await browser.close();
    await serving.stop();
  }
  return { origin: serving.origin, openPage, close };
}

// One harness for the calling test file, started before its first test and
// closed after its last; the handle is filled in when the start hook has run.
export function useHarness() {
  const h = {};
  before(async () => {
    Object.assign(h, await startHarness());
  });
  after(async () => {
    await h.close?.();
  });
  return h;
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
