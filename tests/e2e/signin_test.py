"""The real window against the mock control plane: the demo account is typed
into the login screen with real key events and the window reaches the home
screen, signed in with the profile the control plane gave; the home screen
counts the control plane's announcements and the settings screen lists its
devices."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

APP, MOCKCP, PKI, SHOTS = sys.argv[1:5]
os.makedirs(SHOTS, exist_ok=True)
tmp = tempfile.mkdtemp(prefix="zorv-e2e-signin-")
env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
           XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
EMAIL, PASSWORD = "demo@zorv.test", "demo-pass"
failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


# The page says when its login form has the focus (only then do keys go in)
# and when the home screen is drawn; it waits for the screenshot before the
# driver goes on to close the window.
ready, home, shot_taken = threading.Event(), threading.Event(), threading.Event()


class Signal(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/ready":
            ready.set()
        elif self.path == "/home":
            home.set()
            shot_taken.wait(30)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *a):
        pass


signal = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Signal)
threading.Thread(target=signal.serve_forever, daemon=True).start()

script = f"{tmp}/driver.js"
with open(script, "w") as f:
    f.write("""
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const deadline = Date.now() + 60000;
const record = () => (JSON.parse(localStorage.getItem('zorvvpn.auth') || '{}').state || {});
let field;
while (!(field = document.querySelector('#login-email'))) {
  if (Date.now() > deadline) return {error: 'no login form', path: location.pathname};
  await sleep(50);
}
field.focus();
await fetch('http://127.0.0.1:PORT/ready', {mode: 'no-cors'}).catch(() => {});
while (!(location.pathname === '/' && document.querySelector('[data-screen="home"]') && record().user)) {
  if (Date.now() > deadline) {
    const box = document.querySelector('[data-testid="error"]');
    return {error: 'not signed in', path: location.pathname, shown: box ? box.textContent : null,
            typed: (document.querySelector('#login-email') || {}).value};
  }
  await sleep(100);
}
let badge;
while (!(badge = document.querySelector('[data-testid="badge"]')) && Date.now() < deadline) await sleep(100);
await sleep(1000);
await fetch('http://127.0.0.1:PORT/home', {mode: 'no-cors'}).catch(() => {});
const s = record();
const result = {path: location.pathname, signedIn: !!s.accessToken, email: s.user.email, savedEmail: s.savedEmail,
                history: history.length, badge: badge ? badge.textContent : null};
document.querySelector('[data-testid="to-settings"]').click();
while (document.querySelectorAll('[data-testid="device-row"]').length === 0 && Date.now() < deadline) await sleep(100);
result.devices = [...document.querySelectorAll('[data-testid="device-row"] p:first-child')].map((p) => p.textContent);
return result;
""".replace("PORT", str(signal.server_address[1])))

cp_log = f"{tmp}/control-plane.log"
mock = subprocess.Popen([MOCKCP, PKI, "--log", cp_log], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
app = None
lines = []


def xdo(*args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)


def shot(name):
    path = os.path.join(SHOTS, name)
    for _ in range(10):
        subprocess.run(["import", "-window", "root", path], env=env, timeout=20)
        if os.path.exists(path) and os.path.getsize(path) > 10000:
            break
        time.sleep(0.5)
    return path


try:
    first = mock.stdout.readline()
    expect(first.startswith("ready"), "mock control plane listening on its default ports: %r" % first.strip())
    app = subprocess.Popen([APP], env=dict(env, ZORV_E2E_JS=script), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in app.stdout], daemon=True).start()

    expect(ready.wait(60), "login form shown with the e-mail field focused")
    found = xdo("search", "--sync", "--onlyvisible", "--name", "^ZorvVpn$")
    wid = found.stdout.split()[0] if found.stdout.split() else ""
    expect(wid != "", "window found: %r" % found.stderr.strip())
    if wid:
        xdo("windowfocus", "--sync", wid)
        time.sleep(0.3)
        xdo("type", "--delay", "40", EMAIL)
        xdo("key", "Tab")
        xdo("type", "--delay", "40", PASSWORD)
        shot("e2e-signin-login.png")
        xdo("key", "Return")

    expect(home.wait(60), "home screen drawn")
    home_shot = shot("e2e-signin-home.png")
    shot_taken.set()
    expect(os.path.getsize(home_shot) > 10000, "screenshot written to " + home_shot)

    end = time.time() + 60
    result = None
    while time.time() < end and result is None:
        for l in list(lines):
            if l.startswith("E2E-RESULT"):
                result = json.loads(l[len("E2E-RESULT"):].strip())
        time.sleep(0.1)
    expect(result is not None, "driver script finished")
    r = result or {}
    expect(r.get("path") == "/" and r.get("signedIn") is True, "signed in and on the home screen: %r" % r)
    expect(r.get("email") == EMAIL, "profile of the demo account stored")
    expect(r.get("savedEmail") == EMAIL, "the e-mail is remembered for the next sign-in")
    # one important and one unread normal announcement
    expect(r.get("badge") == "2", "the bell counts the control plane's announcements: %r" % r.get("badge"))
    expect(r.get("devices") == ["Demo desktop● 在线", "android"],
           "the settings screen lists the control plane's devices: %r" % r.get("devices"))

    requests = []
    if os.path.exists(cp_log):
        with open(cp_log) as f:
            requests = [json.loads(l) for l in f if l.strip()]
    logins = [q for q in requests if q["method"] == "POST" and q["target"] == "/api/v1/auth/login"]
    expect(len(logins) == 1, "exactly one sign-in request reached the control plane (%d)" % len(logins))
    if logins:
        body = json.loads(logins[0]["body"])
        expect(body == {"email": EMAIL, "password": PASSWORD}, "the typed e-mail and password were sent: %r" % body)
    expect(any(q["method"] == "GET" and q["target"] == "/api/v1/user/me" and
               {k.lower(): v for k, v in q["headers"].items()}.get("authorization", "").startswith("Bearer at-")
               for q in requests),
           "the profile was read with the new session's token")
finally:
    if app is not None:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
    mock.terminate()
    try:
        mock.wait(10)
    except subprocess.TimeoutExpired:
        mock.kill()
    signal.shutdown()
    if failures:
        print("\n".join(lines[-60:]))
    shutil.rmtree(tmp, ignore_errors=True)

sys.exit(1 if failures else 0)
