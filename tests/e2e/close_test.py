"""Closing the real window, signed in, with "keep in the tray" remembered.
With a tray host on the session bus the window hides and the app lives on in
the tray. Without one (stock GNOME) nothing could bring a hidden window back:
the page asks instead, says why, offers minimising and exit, and the shell
minimises rather than hides.

usage: close_test.py APP SHOTS_DIR LANG [TRAY_HOST]"""
import sys
import time

import e2elib

APP, SHOTS, LANG = sys.argv[1:4]
TRAY_HOST = sys.argv[4] if len(sys.argv) > 4 else None
variant = "tray" if TRAY_HOST else "no-tray"
run = e2elib.Run(f"zorv-e2e-close-{variant}-")
expect = run.expect

signals = e2elib.Signals(hold={"dialog"})
script = e2elib.page_script(signals, """
if (load === 1) {
  localStorage.setItem('zorvvpn.lang', 'LANG');
  localStorage.setItem('zorvvpn.auth', JSON.stringify({state: {accessToken: 'e2e', user: {id: 1, uuid: 'u'},
                                                              closeAction: 'minimize'}, version: 0}));
  setTimeout(() => location.assign('/'), 10);
  return 'again';
}
await until(() => document.querySelector('[data-screen="home"]'), 'home screen');
await signal('home');
const shown = Date.now();
let d;
while (!(d = document.querySelector('[data-testid="close-dialog"]')) && Date.now() - shown < 8000) await sleep(100);
if (!d) return {dialog: null, visibility: document.visibilityState};
const out = {dialog: d.dataset.tray, text: d.textContent, remember: !!d.querySelector('input[type="checkbox"]')};
await signal('dialog');
d.querySelector('button.zorv-btn').click();
await sleep(1500);
out.visibility = document.visibilityState;
return out;
""".replace("LANG", LANG))


def host_said(text, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        with open(f"{run.tmp}/tray-host.log") as f:
            for line in f:
                if line.startswith(text):
                    return line.strip()
        time.sleep(0.1)
    return None


def visible_window():
    found = run.xdo("search", "--onlyvisible", "--name", "^ZorvVpn$")
    return found.stdout.split()


try:
    if TRAY_HOST:
        run.spawn([TRAY_HOST], stdout=open(f"{run.tmp}/tray-host.log", "w"))
        expect(host_said("ready") is not None, "a tray host owns the StatusNotifier watcher")
    run.start_app(APP, script)
    expect(signals.wait("home") is not None, "home screen drawn, signed in")
    wid = run.window()
    if TRAY_HOST:
        expect(host_said("registered ") is not None, "the tray icon registered with the host")
    # The title bar's close button, as the window manager sends it.
    expect(bool(wid) and e2elib.press_close_button(int(wid)), "the window's close button pressed")
    if not TRAY_HOST:
        expect(signals.wait("dialog", 20) is not None, "the page asks although keeping in the tray is remembered")
        run.shot(SHOTS, f"e2e-close-no-tray-{LANG}.png", wid)
        signals.release("dialog")
    r = run.app_result() or {}
    if TRAY_HOST:
        expect(r.get("dialog") is None, f"the remembered choice applies while a tray is shown: {r}")
        expect(not visible_window(), "the window is hidden to the tray")
        expect(run.app.poll() is None, "the app lives on")
    else:
        intro = {"zh": "这个桌面没有显示托盘图标", "en": "This desktop shows no tray icon"}[LANG]
        expect(r.get("dialog") == "none" and intro in r.get("text", ""), f"the dialog says there is no tray: {r}")
        expect(r.get("remember") is False, "and offers nothing to remember")
        time.sleep(1)
        expect(any("minimising the window instead of hiding it" in l for l in run.lines),
               "the shell minimises instead of hiding")
        expect(visible_window() != [], "the window is still on screen, not hidden")
finally:
    signals.close()
    code = run.close()

sys.exit(code)
