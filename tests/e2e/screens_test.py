"""Every screen a person meets, in the real window and in one language, as
screenshots for a reader: the login screen (its e-mail field has the focus),
the home screen after sign-in against the mock control plane, the FAQ, the
network check, the support dialog, the announcements, the settings, a connect
whose lines do not answer (no line server runs: the connect's own answer is
shown, not a watchdog's) and the close dialog without a tray. Escape closes
each dialog.

usage: screens_test.py APP MOCKCP PKI_DIR SHOTS_DIR LANG"""
import sys
import time

import e2elib

APP, MOCKCP, PKI, SHOTS, LANG = sys.argv[1:6]
run = e2elib.Run(f"zorv-e2e-screens-{LANG}-")
expect = run.expect
STEPS = ["login", "home", "faq", "check", "support", "announcements", "settings", "connect-failed"]
signals = e2elib.Signals(hold=set(STEPS) | {"close-dialog"})
script = e2elib.page_script(signals, """
if (load === 1) {
  localStorage.setItem('zorvvpn.lang', 'LANG');
  setTimeout(() => location.assign('/login'), 10);
  return 'again';
}
const $ = (sel) => document.querySelector(sel);
const type = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
const esc = () => window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
const out = {escape: {}};
// The connection watchdog's turns (its interval is the one of 6 s): the requests
// for the core's state that a turn sends, so the test can wait for a whole turn
// rather than guess how long one takes on a busy machine. Wrapped before the home
// screen starts its watchdog; the bridge reaches the native side through fetch.
// While `profileHeld` is set, the profile refreshes (every 30 s and on focus) wait
// for it: a refreshed active profile clears the screen's error, and would clear
// the failed connect's answer before it is read whenever the 30 s fall in between.
const watchdogAnswers = [];
let profileHeld = null;
{
  const realFetch = window.fetch, realSetInterval = window.setInterval;
  let inTurn = false;
  window.fetch = function (input, init) {
    if (profileHeld && String(input).endsWith('/__zorv__/invoke/cmd_fetch_user'))
      return profileHeld.then(() => realFetch.call(this, input, init));
    const answer = realFetch.call(this, input, init);
    if (inTurn && String(input).endsWith('/__zorv__/invoke/cmd_is_connected'))
      watchdogAnswers.push(answer.then((r) => r.clone().text()).catch(() => null));
    return answer;
  };
  window.setInterval = function (fn, ms, ...rest) {
    if (ms !== 6000 || typeof fn !== 'function') return realSetInterval.call(this, fn, ms, ...rest);
    return realSetInterval.call(this, function (...a) {
      inTurn = true;
      try { return fn.apply(this, a); } finally { inTurn = false; }
    }, ms, ...rest);
  };
}
// one dialog: open it, let the test take its picture, close it with Escape
const dialog = async (name, open, sel) => {
  open();
  await until(() => $(sel), name);
  await sleep(800);
  await signal(name);
  esc();
  await until(() => !$(sel), name + ' closed by Escape').then(() => { out.escape[name] = true; }, () => { out.escape[name] = false; });
};
await until(() => $('#login-email'), 'login form');
out.focused = document.activeElement && document.activeElement.id;
await signal('login');
type($('#login-email'), 'EMAIL');
type($('#login-password'), 'PASSWORD');
$('#login-email').form.requestSubmit();
await until(() => $('[data-testid="connect-panel"][data-ready="true"]'), 'home screen');
await until(() => $('[data-line-tag]') || $('[data-testid="lines-empty"]'), 'lines');
await sleep(1500);
await signal('home');
await dialog('faq', () => [...document.querySelectorAll('button')].find((b) => /常见问题|FAQ/.test(b.textContent)).click(),
             '[data-testid="faq-dialog"]');
await dialog('check', () => $('[data-nav="check"]').click(), '[data-testid="network-check"]');
await dialog('support', () => $('[data-nav="support"]').click(), '[data-testid="support-dialog"]');
await dialog('announcements', () => $('[data-testid="announcements"] button').click(), '[data-testid="announcements"] [role="dialog"]');
$('[data-testid="to-settings"]').click();
await until(() => $('[data-screen="settings"]') && $('[data-testid="lkgc-line"]'), 'settings');
await sleep(1000);
await signal('settings');
$('[data-screen="settings"] header button').click();
await until(() => $('[data-testid="connect-panel"][data-ready="true"]'), 'home again');
let releaseProfile;
profileHeld = new Promise((r) => { releaseProfile = r; });
$('[data-testid="connect-action"]').click();
await until(() => $('[data-testid="connect-error"]'), 'the connect fails', 500);
// A watchdog turn that starts after the failure comes and goes: its answer is in,
// and what the turn does with it has been drawn.
const turnsBefore = watchdogAnswers.length;
await until(() => watchdogAnswers.length > turnsBefore, 'a watchdog turn after the failed connect');
await watchdogAnswers[turnsBefore];
await painted();
out.watchdogTurn = true;
out.error = $('[data-testid="connect-error"]') ? $('[data-testid="connect-error"]').textContent : null;
out.notice = $('[data-testid="notice-banner"]') ? $('[data-testid="notice-banner"]').textContent : null;
await signal('connect-failed');
profileHeld = null;
releaseProfile();
return out;
""".replace("LANG", LANG).replace("EMAIL", e2elib.DEMO_EMAIL).replace("PASSWORD", e2elib.DEMO_PASSWORD),
    timeout_ms=240000)

try:
    run.start_mockcp(MOCKCP, PKI)
    run.start_app(APP, script)
    wid = None
    for step in STEPS:
        if signals.wait(step, 120) is None:
            expect(False, f"{step} shown")
            break
        wid = wid or run.window()
        run.shot(SHOTS, f"e2e-screen-{step}-{LANG}.png", wid)
        signals.release(step)
    r = run.app_result(120) or {}
    expect(r.get("focused") == "login-email", f"the login screen opens with the e-mail field focused: {r.get('focused')!r}")
    expect(r.get("escape") == {"faq": True, "check": True, "support": True, "announcements": True},
           f"Escape closes each dialog: {r.get('escape')}")
    no_node = {"zh": "所有线路都连不上", "en": "No server could be reached"}[LANG]
    expect(no_node in (r.get("error") or ""), f"the failed connect shows its own answer: {r.get('error')!r}")
    expect(r.get("watchdogTurn") is True, "a watchdog turn ran after the failed connect")
    expect(r.get("notice") is None, f"and no watchdog notice over it: {r.get('notice')!r}")
    # The close dialog, as the title bar's close button brings it up (no tray here).
    if wid and e2elib.press_close_button(int(wid)):
        time.sleep(1.5)
        run.shot(SHOTS, f"e2e-screen-close-dialog-{LANG}.png", wid)
finally:
    signals.close()
    code = run.close()

sys.exit(code)
