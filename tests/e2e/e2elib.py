"""What the whole-window tests share: a private home for the app (its data,
config and a keyfile gsettings backend), the mock control plane on the
loopback deployment's ports, a signal server the page script reports to, the
app under test with its output collected, xdotool and screenshots."""
import ctypes
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

DEMO_EMAIL, DEMO_PASSWORD = "demo@zorv.test", "demo-pass"


class Abort(Exception):
    """A step the rest of the test depends on did not happen."""


class Run:
    """One test run: a private home, the checks made so far, and every process
    started, stopped again (in reverse order) by close()."""

    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        t = self.tmp
        self.env = dict(os.environ, HOME=t, XDG_DATA_HOME=f"{t}/data", XDG_CACHE_HOME=f"{t}/cache",
                        XDG_CONFIG_HOME=f"{t}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
        self.failures = []
        self.procs = []
        self.app = None
        self.lines = []

    def expect(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)
        return cond

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args], env=self.env, capture_output=True, text=True,
                              timeout=20).stdout.strip()

    def start_mockcp(self, mockcp, pki):
        """The mock control plane on its default ports, logging every request."""
        self.cp_log = f"{self.tmp}/control-plane.log"
        mock = self.spawn([mockcp, pki, "--log", self.cp_log], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
        first = mock.stdout.readline()
        self.expect(first.startswith("ready"), "mock control plane listening on its default ports: %r" % first.strip())
        return mock

    def control_plane_requests(self):
        if not os.path.exists(getattr(self, "cp_log", "")):
            return []
        with open(self.cp_log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def start_app(self, app, script_body, **extra_env):
        """The app with the page script the driver runs after each load."""
        script = f"{self.tmp}/driver.js"
        with open(script, "w") as f:
            f.write(script_body)
        self.app = self.spawn([app], env=dict(self.env, ZORV_E2E_JS=script, **extra_env), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: [self.lines.append(l.rstrip("\n")) for l in self.app.stdout],
                         daemon=True).start()
        return self.app

    def app_result(self, timeout=60):
        """The page script's answer (the driver prints it as E2E-RESULT)."""
        end = time.time() + timeout
        while time.time() < end:
            for l in list(self.lines):
                if l.startswith("E2E-RESULT"):
                    return json.loads(l[len("E2E-RESULT"):].strip())
                if l.startswith("E2E-ERROR"):
                    return {"error": l}
            time.sleep(0.1)
        return None

    def step(self, signals, name, what, timeout=60):
        """Waits for the page's signal NAME; gives up early once the page script
        has ended (it answers, with its error, instead of signalling), so a
        broken step costs seconds, not the whole time-out. Raises Abort then."""
        end = time.time() + timeout
        while time.time() < end:
            q = signals.wait(name, 0.2)
            if q is not None:
                self.expect(True, what)
                return q
            if any(l.startswith(("E2E-RESULT", "E2E-ERROR")) for l in list(self.lines)) or \
                    (self.app is not None and self.app.poll() is not None):
                break
        self.expect(False, what)
        raise Abort(name)

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)

    def window(self):
        """The app's window id, once it is mapped."""
        found = self.xdo("search", "--sync", "--onlyvisible", "--name", "^ZorvVpn$")
        ids = found.stdout.split()
        self.expect(ids != [], "window found: %r" % found.stderr.strip())
        return ids[0] if ids else ""

    def click(self, wid, x, y):
        """A real pointer click at page coordinates (the web view fills the window)."""
        self.xdo("mousemove", "--window", wid, str(int(x)), str(int(y)))
        time.sleep(0.1)
        self.xdo("click", "1")

    def shot(self, shots, name, wid="root"):
        """A screenshot of the window (or the whole screen) into `shots`."""
        os.makedirs(shots, exist_ok=True)
        path = os.path.join(shots, name)
        for _ in range(10):
            subprocess.run(["import", "-window", wid, path], env=self.env, timeout=20)
            if os.path.exists(path) and os.path.getsize(path) > 10000:
                break
            time.sleep(0.5)
        self.expect(os.path.exists(path) and os.path.getsize(path) > 10000, "screenshot written to " + path)
        return path

    def close(self):
        if self.app is not None and self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.failures:
            print("\n".join(self.lines[-80:]))
        shutil.rmtree(self.tmp, ignore_errors=True)
        return 1 if self.failures else 0


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def press_close_button(wid):
    """What a window manager sends when the user presses the title bar's close
    button (there is none under Xvfb): WM_PROTOCOLS / WM_DELETE_WINDOW."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.display = dpy
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    ok = x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)
    return ok != 0


class Signals:
    """A loopback HTTP server the page script reports to with
    `fetch(BASE + '/NAME?k=v', {mode: 'no-cors'})`. wait(NAME) hands the test
    the query; a name in `hold` keeps the page's request open until the test
    calls release(NAME), so the page stays put while the test takes a
    screenshot or clicks."""

    def __init__(self, hold=()):
        self.hold = set(hold)
        self.mu = threading.Lock()
        self.seen, self.released, self.query = {}, {}, {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                u = urllib.parse.urlsplit(self.path)
                name = u.path.strip("/")
                q = {k: v[-1] for k, v in urllib.parse.parse_qs(u.query).items()}
                seen, released = outer._events(name)
                outer.query[name] = q
                seen.set()
                if name in outer.hold:
                    released.wait(60)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _events(self, name):
        with self.mu:
            if name not in self.seen:
                self.seen[name], self.released[name] = threading.Event(), threading.Event()
            return self.seen[name], self.released[name]

    def wait(self, name, timeout=60):
        """The query the page sent with NAME, or None when it did not come."""
        seen, _ = self._events(name)
        return self.query.get(name, {}) if seen.wait(timeout) else None

    def release(self, name):
        self._events(name)[1].set()

    def close(self):
        for name in list(self.released):
            self.release(name)
        self.server.shutdown()


# Page-script helpers, prepended to a test's script: `signal(name, data)`
# reports to the test once the window shows the page as it is now (and waits
# while the test holds it), `until(fn, what)`
# polls a condition against the script's deadline.
PAGE_PRELUDE = """
const SIGNALS = 'BASE';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const deadline = Date.now() + TIMEOUT_MS;
// The window shows a change only after the next frames are drawn; a test that
// takes a screenshot on a signal must not get the frame before it.
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))).then(() => sleep(300));
const signal = async (name, data = {}) => {
  await painted();
  await fetch(SIGNALS + '/' + name + '?' + new URLSearchParams(data), {mode: 'no-cors'}).catch(() => {});
};
class Late extends Error {}
async function until(fn, what, every = 100) {
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Late(what);
    await sleep(every);
  }
}
"""


def page_script(signals, body, timeout_ms=60000):
    return PAGE_PRELUDE.replace("BASE", signals.base).replace("TIMEOUT_MS", str(timeout_ms)) + body
