"""The whole client in its real window, driven by WebKitWebDriver: a normal
run gives the driver nothing; started with the automation flag, sign in by
typing the demo account, connect, browse a loopback site through a real line
(Debian's ss-server), switch to the other line (v2ray's VLESS), disconnect,
close the window to the tray, quit from the tray menu, then connect again and
kill the app: the next start repairs the desktop proxy and leaves no core.
Screenshots of the window, as the driver takes them, at each step.

usage: scenario_test.py APP MOCKCP PKI_DIR SHOTS_DIR TRAY_HOST"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
import webdriver  # noqa: E402

APP, MOCKCP, PKI, SHOTS, TRAY_HOST = (os.path.abspath(a) for a in sys.argv[1:6])
os.makedirs(SHOTS, exist_ok=True)
EMAIL, PASSWORD = "demo@zorv.test", "demo-pass"
# The loopback deployment's fixed ports: the core's inbound, the lines, the site.
INBOUND, SS_PORT, VLESS_PORT, SITE_PORT = 2080, 18620, 18621, 18630
SITE = f"http://localhost:{SITE_PORT}"  # a name, so the core sends it down the line, not direct

tmp = tempfile.mkdtemp(prefix="zorv-e2e-scenario-")
env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
           XDG_CONFIG_HOME=f"{tmp}/config", XDG_RUNTIME_DIR=f"{tmp}/run", NO_COLOR="1",
           GSETTINGS_BACKEND="keyfile")
os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
failures = []
children = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def spawn(args, log):
    p = subprocess.Popen(args, env=env, stdout=open(f"{tmp}/{log}", "wb"), stderr=subprocess.STDOUT)
    children.append(p)
    return p


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def gs(*args):
    return subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True).stdout.strip()


def proxy_mode():
    return gs("get", "org.gnome.system.proxy", "mode")


def core_pids():
    """Core processes of this run: their configuration lives in its data directory."""
    out = subprocess.run(["pgrep", "-f", f"{tmp}/data"], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


def log_text(name):
    try:
        with open(f"{tmp}/{name}", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# The site answers with a token and the path it was asked for, on both
# loopback families (a line resolves "localhost" as it likes).
class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"zorv-site {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class Site6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


sites = [http.server.ThreadingHTTPServer(("127.0.0.1", SITE_PORT), Site), Site6(("::1", SITE_PORT), Site)]
for s in sites:
    threading.Thread(target=s.serve_forever, daemon=True).start()

# The lines: which one carried a request is read from each server's own log.
SS_PW, VLESS_ID = uuid.uuid4().hex, str(uuid.uuid4())
LINES = {"hk-1": ("ss.log", f"[{SS_PORT}] connect to localhost:{SITE_PORT}"),
         "hk-2": ("v2ray-access.log", f"accepted tcp:localhost:{SITE_PORT}")}


def carried():
    return {tag: log_text(f).count(needle) for tag, (f, needle) in LINES.items()}


def through_proxy(path):
    r = subprocess.run(["curl", "-sS", "--max-time", "15", "-x", f"http://127.0.0.1:{INBOUND}", SITE + path],
                       capture_output=True, text=True)
    return r.stdout.strip()


def fetch_through(path):
    """Fetches through the core's inbound; returns (body, {line: requests it carried})."""
    before = carried()
    body = through_proxy(path)
    time.sleep(0.3)  # the servers' log lines
    after = carried()
    return body, {t: after[t] - before[t] for t in after}


with open(f"{tmp}/v2ray.json", "w") as f:
    json.dump({"log": {"loglevel": "warning", "access": f"{tmp}/v2ray-access.log"},
               "inbounds": [{"port": VLESS_PORT, "listen": "127.0.0.1", "protocol": "vless",
                             "settings": {"clients": [{"id": VLESS_ID}], "decryption": "none"}}],
               "outbounds": [{"protocol": "freedom"}]}, f)
with open(f"{tmp}/subscription.json", "w") as f:
    json.dump({"outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["auto", "hk-1", "hk-2"]},
        {"type": "urltest", "tag": "auto", "outbounds": ["hk-1", "hk-2"]},
        {"type": "shadowsocks", "tag": "hk-1", "server": "127.0.0.1", "server_port": SS_PORT,
         "method": "aes-128-gcm", "password": SS_PW},
        {"type": "vless", "tag": "hk-2", "server": "127.0.0.1", "server_port": VLESS_PORT, "uuid": VLESS_ID},
        {"type": "direct", "tag": "direct"}]}, f)


# --- the window's own ways in, besides WebDriver ---------------------------

def window_id():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ZorvVpn$"], env=env,
                       capture_output=True, text=True, timeout=20)
    ids = r.stdout.split()
    return int(ids[0]) if ids else None


press_close_button = e2elib.press_close_button


def gdbus(dest, path, method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                        "--", *args], env=env, capture_output=True, text=True, timeout=20)
    return r.stdout.strip(), r.stderr.strip()


def tray_menu():
    """The tray's menu as a tray host reads it: the app's StatusNotifierItem
    names its com.canonical.dbusmenu object; its layout lists the items."""
    owner, _ = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                     "com.zorvshield.desktop")
    name = owner.split("'")[1] if "'" in owner else ""
    menu, _ = gdbus(name, "/org/ayatana/NotificationItem/main_tray", "org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierItem", "Menu")
    path = menu.split("'")[1] if "'" in menu else ""
    layout, _ = gdbus(name, path, "com.canonical.dbusmenu.GetLayout", "0", "-1", '["label", "type"]')
    items = [(int(i), lbl) for i, lbl in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)]
    return name, path, items


def tray_click(name, path, item):
    return gdbus(name, path, "com.canonical.dbusmenu.Event", str(item), "clicked", "<int32 0>", "uint32 0")


# --- one start of the app under WebKitWebDriver -----------------------------

class Run:
    def __init__(self, label):
        self.label = label
        self.driver = webdriver.Driver(env, f"{tmp}/webdriver-{label}.log")
        # The driver starts the app itself with the capability's arguments
        # (the flag is added only for its own default browser); the app's log
        # goes to the driver's log.
        # The driver only matches a session that names itself as the app.
        self.s = self.driver.session(APP, args=["--automation"], accept_insecure_certs=True, browser_name="ZorvVpn",
                                     timeout=60)
        pids = self.driver.app_pids()
        self.pid = pids[0] if pids else None

    def log(self):
        return log_text(f"webdriver-{self.label}.log")

    def shot(self, step):
        # What the X server shows of the window, as a person sees it. The
        # driver's own screenshot waits for the view's next drawing, which a
        # page that has come to rest never makes when it is drawn without
        # compositing (as the app draws it).
        path = os.path.join(SHOTS, f"e2e-{step}.png")
        wid = window_id()
        if wid is not None:
            r = subprocess.run(["import", "-window", str(wid), path], env=env, capture_output=True, timeout=20)
            if r.returncode == 0 and os.path.exists(path):
                return path
        try:
            self.s.screenshot(path)
        except (OSError, webdriver.WebDriverError) as e:
            print(f"     (no screenshot for {step}: {e})")
        return path

    def alive(self):
        return self.pid is not None and os.path.exists(f"/proc/{self.pid}") and \
            open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"

    def end(self):
        self.s.close()
        self.driver.stop()


def wait(cond, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def connected(s):
    return bool(s.find_all('[data-testid="local-proxy"]'))


def press_connect(s):
    s.find('[data-testid="connect-button"]').click()
    return s.wait_until(lambda: connected(s), 45, "connected state")


def show_lines(s):
    """Opens the list's hand-picked lines once the subscription's lines are in."""
    def shown():
        toggle = s.find_all('[data-testid="lines-expand"]')
        if toggle and toggle[0].attribute("aria-expanded") != "true":
            toggle[0].click()
        return s.find_all('[data-line-tag="hk-1"]')
    return s.wait_until(shown, 30, "the subscription's lines in the list")


mock = None
run = None
try:
    spawn(["ss-server", "-s", "127.0.0.1", "-p", str(SS_PORT), "-k", SS_PW, "-m", "aes-128-gcm", "-v"], "ss.log")
    spawn(["v2ray", "-config", f"{tmp}/v2ray.json"], "v2ray.log")
    # A desktop panel that shows tray icons: only with one does closing to the
    # tray hide the window.
    spawn([TRAY_HOST], "tray-host.log")
    expect(wait(lambda: "ready" in log_text("tray-host.log"), 10), "a tray host owns the StatusNotifier watcher")
    mock = subprocess.Popen([MOCKCP, PKI, "--log", f"{tmp}/cp.log", "--subscription", f"{tmp}/subscription.json"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    expect(mock.stdout.readline().startswith("ready"), "mock control plane up")
    expect(wait_port(SS_PORT) and wait_port(VLESS_PORT), "both lines listening")
    expect(proxy_mode() == "'none'", "the desktop proxy starts switched off")

    # 0. Started without the flag (a normal run), the app never hands its
    # window to the driver: the session request is left unanswered while the
    # page runs its commands.
    refused = webdriver.Driver(env, f"{tmp}/webdriver-normal.log")
    answer = {}

    def ask():
        try:
            answer["session"] = refused.session(APP, args=[], timeout=60)
        except (OSError, webdriver.WebDriverError) as e:
            answer["error"] = e

    asker = threading.Thread(target=ask, daemon=True)
    asker.start()
    page_live = wait(lambda: "answered ok" in log_text("webdriver-normal.log"), 60)
    asker.join(3)  # a session, if one were handed over, comes within moments of the page
    normal_log = log_text("webdriver-normal.log")
    expect(page_live and "session" not in answer, f"a normal run gives the driver no session: {answer}")
    expect("automation" not in normal_log, "and logs nothing of automation")
    for pid in refused.app_pids():
        os.kill(pid, signal.SIGTERM)
    expect(wait(lambda: refused.app_pids() == [], 20), "the normal run ended")
    refused.stop()

    # 1. Sign in by typing into the login screen.
    run = Run("first")
    s = run.s
    expect(run.pid is not None, f"WebKitWebDriver started the app (pid {run.pid})")
    expect("under automation" in run.log() or "driven by a WebDriver client" in run.log(),
           "the app says in its log that the window is automated")
    email = s.wait_for("#login-email", 60, "login form")
    expect(s.url.startswith("zorv://localhost"), f"the session drives the app's own page: {s.url}")
    email.send_keys(EMAIL)
    s.find("#login-password").send_keys(PASSWORD)
    run.shot("login")
    s.find("#login-password").send_keys(webdriver.ENTER)
    s.wait_for('[data-screen="home"]', 60, "home screen")
    show_lines(s)
    run.shot("home")
    tags = [e.attribute("data-line-tag") for e in s.find_all("[data-line-tag]")]
    expect({"hk-1", "hk-2"} <= set(tags), f"signed in: the home screen lists the subscription's lines {tags}")

    # 2. Connect; a site on loopback is reached through a line.
    press_connect(s)
    run.shot("connected")
    body, via = fetch_through("/first")
    expect(body == "zorv-site /first", f"curl through 127.0.0.1:{INBOUND} reached the site: {body!r}")
    first = [t for t, n in via.items() if n > 0]
    expect(len(first) == 1, f"exactly one line carried it: {via}")
    expect(proxy_mode() == "'manual'", f"the desktop proxy reads manual: {proxy_mode()}")
    expect(gs("get", "org.gnome.system.proxy.http", "host") == "'127.0.0.1'" and
           gs("get", "org.gnome.system.proxy.http", "port") == str(INBOUND), "it points at the core's inbound")

    # 3. Choose the other line in the list: traffic now leaves through it.
    other = "hk-2" if first == ["hk-1"] else "hk-1"
    button = s.find(f'[data-line-tag="{other}"]')
    button.click()
    s.wait_until(lambda: s.find(f'[data-line-tag="{other}"]').attribute("aria-pressed") == "true"
                 and not s.find(f'[data-line-tag="{other}"]').attribute("disabled"), 30, f"{other} chosen")
    body, via = fetch_through("/second")
    run.shot("line-switched")
    expect(body == "zorv-site /second", f"the site is reached after the switch: {body!r}")
    expect(via.get(other, 0) >= 1 and sum(via.values()) == via.get(other, 0),
           f"the request left through {other} only: {via}")

    # 4. Disconnect: the proxy is switched off.
    s.find('[data-testid="connect-action"]').click()
    s.wait_until(lambda: not connected(s) and s.find('[data-testid="connect-action"]').enabled, 30, "disconnected")
    run.shot("disconnected")
    expect(wait(lambda: proxy_mode() == "'none'", 10), f"the desktop proxy reads none: {proxy_mode()}")
    expect(through_proxy("/third") == "", "nothing listens on the inbound any more")

    # 5. Close the window: the page asks; keep the app in the tray.
    wid = window_id()
    expect(wid is not None and press_close_button(wid), "the window's close button pressed")
    s.wait_for('[data-testid="close-dialog"]', 20, "close dialog")
    run.shot("close-dialog")
    keep = s.find('[data-testid="close-dialog"] button.zorv-btn')
    try:
        # The driver waits for the view to draw once more after a click, which
        # a window this click hides never does: the answer is not awaited,
        # the hidden window below is what tells the click landed.
        keep.click(timeout=5)
    except (TimeoutError, OSError):
        pass
    expect(wait(lambda: window_id() is None, 10), "the window is hidden, the app lives on in the tray")
    expect(run.alive(), "the app still runs")

    # 6. Quit from the tray menu, as a tray host does it over D-Bus.
    name, path, items = tray_menu()
    expect(len(items) >= 2, f"the tray menu is published on the session bus: {items}")
    quit_item = items[-1] if items else (0, "")
    expect(quit_item[1] in ("退出", "Quit"), f"its last item is quit: {quit_item}")
    tray_click(name, path, quit_item[0])
    expect(wait(lambda: not run.alive(), 20), "the app ended from the tray's quit")
    expect(run.log().count("exit requested (code 0), stopping the engine") == 1, "through the exit path, once")
    expect(core_pids() == [], "no core left")
    run.end()
    run = None

    # 7. Start again (still signed in), connect, and kill the app outright.
    run = Run("second")
    s = run.s
    s.wait_for('[data-screen="home"]', 60, "home screen, still signed in")
    press_connect(s)
    body, via = fetch_through("/fourth")
    run.shot("connected-again")
    expect(body == "zorv-site /fourth" and sum(via.values()) == 1, f"connected again through a line: {via}")
    expect(proxy_mode() == "'manual'", "proxy manual again")
    marker = f"{tmp}/.zorvshield/session.json"
    expect(os.path.exists(marker), "the crash marker is written while connected")
    os.kill(run.pid, signal.SIGKILL)
    expect(wait(lambda: not run.alive(), 10), "the app is gone after kill -9")
    print(f"     core processes right after the kill: {core_pids()}")
    expect(proxy_mode() == "'manual'" and os.path.exists(marker),
           "the kill left the desktop proxy on the dead inbound and the marker behind")
    run.driver.stop()
    run = None

    # 8. The next start repairs the desktop proxy and leaves no core behind.
    run = Run("third")
    s = run.s
    s.wait_for('[data-screen="home"]', 60, "home screen after the crash")
    expect(wait(lambda: proxy_mode() == "'none'", 20), f"the proxy is repaired: {proxy_mode()}")
    expect(wait(lambda: core_pids() == [], 20), f"no core process is left: {core_pids()}")
    expect(wait(lambda: not os.path.exists(marker), 20), "the crash marker is removed")
    expect(not connected(s), "the app is not connected")
    run.shot("repaired")
finally:
    if run is not None:
        try:
            if failures or sys.exc_info()[0] is not None:
                run.shot("failure")
            run.end()
        except Exception:
            pass
    if mock is not None:
        mock.terminate()
        try:
            mock.wait(10)
        except subprocess.TimeoutExpired:
            mock.kill()
    for p in children:
        p.kill()
    for s_ in sites:
        s_.shutdown()
    for pid in core_pids():
        os.kill(pid, signal.SIGKILL)
    if failures or sys.exc_info()[0] is not None:
        for name in sorted(os.listdir(tmp)):
            if name.startswith("webdriver-"):
                print(f"---- {name}\n" + log_text(name)[-3000:])
    shutil.rmtree(tmp, ignore_errors=True)

print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
