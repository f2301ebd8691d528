"""The home screen in the real window, against the mock control plane and two
real shadowsocks lines: after signing in by typing, a click on the connect
button connects; curl through the local proxy reaches a loopback web server
through the line in use and the GNOME proxy reads manual 127.0.0.1:2080;
choosing the other line in the list while connected moves the traffic to it;
a click on the button again disconnects and the proxy reads none.

Each line's server leaves for the target from its own loopback address
(127.0.0.2 for hk-1, 127.0.0.3 for hk-2), so the web server's view of the
peer says which line a request took, and a request that bypassed the lines
would come from 127.0.0.1. The target is named by host: the app sends private
addresses straight out by design, so a request to 127.0.0.1 never touches a
line; the line's server resolves "localhost" itself."""
import http.server
import os
import subprocess
import sys
import threading
import time

import e2elib

APP, MOCKCP, PKI, SHOTS = sys.argv[1:5]
run = e2elib.Run("zorv-e2e-home-")
expect = run.expect

# The mock control plane's subscription: tag -> (port, method, password).
LINES = {"hk-1": (18620, "aes-128-gcm", "x", "127.0.0.2"), "hk-2": (18621, "aes-256-gcm", "y", "127.0.0.3")}
PEER_LINE = {v[3]: tag for tag, v in LINES.items()}
LOCAL_PROXY = "http://127.0.0.1:2080"

peers = []


class Target(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        peers.append((self.path, self.client_address[0]))
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
threading.Thread(target=target.serve_forever, daemon=True).start()
TARGET = "http://localhost:%d" % target.server_address[1]

signals = e2elib.Signals(hold={"home", "expanded", "connected", "lines", "switched", "to-disconnect",
                               "disconnected"})
script = e2elib.page_script(signals, """
const record = () => (JSON.parse(localStorage.getItem('zorvvpn.auth') || '{}').state || {});
const $ = (sel) => document.querySelector(sel);
const line = (tag) => $(`[data-line-tag="${tag}"]`);
const action = () => $('[data-testid="connect-action"]');
const connected = () => action() && !action().disabled && action().className.includes('zorv-btn-danger');
const disconnected = () => action() && !action().disabled && !action().className.includes('zorv-btn-danger');
const chosen = () => [...document.querySelectorAll('[data-line-tag][aria-pressed="true"]')].map((b) => b.dataset.lineTag);
// Brings an element into view and answers the point a click should land on.
async function spot(el) {
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  await sleep(400);
  const r = el.getBoundingClientRect();
  return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
}
const badgeOf = (tag) => line(tag) && line(tag).querySelector('[data-testid="latency"]');
const badge = (tag) => {
  const b = badgeOf(tag);
  return b ? b.textContent + '/' + b.dataset.tone : '';
};
// A grade from the group test through the core (its tip names that test),
// not the TCP probe of the servers taken while disconnected.
const measuredThroughCore = (tag) => { const b = badgeOf(tag); return b && (b.title || '').startsWith('测速响应'); };
const out = {};
try {
  (await until(() => $('#login-email'), 'login form')).focus();
  await signal('ready');
  await until(() => location.pathname === '/' && $('[data-screen="home"]') && record().user, 'signed in');
  await until(() => $('[data-testid="lines-expand"]') && $('[data-testid="connect-panel"][data-ready="true"]')
                    && disconnected(), 'home screen with the line list');
  await signal('home', await spot($('[data-testid="lines-expand"]')));
  await until(() => line('hk-1') && line('hk-2'), 'both lines listed');
  out.before = chosen();
  await signal('expanded', await spot($('[data-testid="connect-button"]')));

  await until(connected, 'connected');
  await until(() => { const e = $('[data-testid="egress-test"]'); return e && e.dataset.state !== 'running'; },
              'egress test done');
  out.egress = $('[data-testid="egress-test"]').dataset.state;
  out.status = $('[data-testid="connect-status"]').textContent;
  // The list measures every line once it sees the core running.
  await until(() => measuredThroughCore('hk-1') && measuredThroughCore('hk-2'), 'latency of both lines through the core');
  out.latency = {'hk-1': badge('hk-1'), 'hk-2': badge('hk-2')};
  await signal('connected', {chosen: chosen().join(',')});

  const one = await spot(line('hk-1')), two = await spot(line('hk-2'));
  await signal('lines', {x1: one.x, y1: one.y, x2: two.x, y2: two.y});
  await until(() => chosen().length === 1 && chosen()[0] !== out.before[0] && !line('hk-1').disabled,
              'the clicked line chosen');
  out.picked = chosen()[0];
  out.error = ($('[data-testid="lines-error"]') || {}).textContent || null;
  await signal('switched', {chosen: out.picked});

  await signal('to-disconnect', await spot($('[data-testid="connect-button"]')));
  await until(disconnected, 'disconnected');
  await signal('disconnected');
  out.afterChosen = chosen();
} catch (e) {
  out.error = String(e && e.message || e);
}
return out;
""", timeout_ms=80000)


def fetch_through_proxy(tag_hint):
    """One request through the local proxy; answers the peer the target saw."""
    r = subprocess.run(["curl", "-sS", "-m", "10", "-x", LOCAL_PROXY, f"{TARGET}/{tag_hint}"],
                       capture_output=True, text=True, timeout=20)
    return r.stdout.strip() if r.returncode == 0 else "curl failed: " + r.stderr.strip()


def line_log(tag):
    with open(f"{run.tmp}/{tag}.log", errors="replace") as f:
        return f.read()


def proxy_settings():
    return (run.gsettings("get", "org.gnome.system.proxy", "mode"),
            run.gsettings("get", "org.gnome.system.proxy.http", "host"),
            run.gsettings("get", "org.gnome.system.proxy.http", "port"))


code = 1
try:
    for tag, (port, method, password, out_addr) in LINES.items():
        run.spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method,
                   "-b", out_addr, "-v"], stdout=open(f"{run.tmp}/{tag}.log", "w"), stderr=subprocess.STDOUT)
    run.start_mockcp(MOCKCP, PKI)
    expect(proxy_settings()[0] == "'none'", "the desktop proxy starts off")
    run.start_app(APP, script)

    expect(signals.wait("ready") is not None, "login form shown with the e-mail field focused")
    wid = run.window()
    geometry = run.xdo("getwindowgeometry", wid).stdout
    expect("Geometry: 1200x820" in geometry, "the window is 1200x820: %r" % geometry.strip())
    run.xdo("windowfocus", "--sync", wid)
    time.sleep(0.3)
    run.xdo("type", "--delay", "30", e2elib.DEMO_EMAIL)
    run.xdo("key", "Tab")
    run.xdo("type", "--delay", "30", e2elib.DEMO_PASSWORD)
    run.xdo("key", "Return")

    at = run.step(signals, "home", "home screen with the line list, disconnected")
    run.shot(SHOTS, "e2e-home-disconnected.png", wid)
    signals.release("home")
    run.click(wid, at["x"], at["y"])
    at = run.step(signals, "expanded", "a click on the list's toggle shows both lines of the subscription", 20)
    run.shot(SHOTS, "e2e-home-lines-disconnected.png", wid)
    signals.release("expanded")
    run.click(wid, at["x"], at["y"])

    run.step(signals, "connected", "the click on the connect button connected")
    run.shot(SHOTS, "e2e-home-connected.png", wid)
    first = fetch_through_proxy("first")
    first_line = PEER_LINE.get(first)
    expect(first_line is not None, f"curl through {LOCAL_PROXY} reached the web server through a line (peer {first})")
    if first_line:
        expect(f"connect to localhost:{target.server_address[1]}" in line_log(first_line),
               f"{first_line}'s server relayed the request")
    expect(proxy_settings() == ("'manual'", "'127.0.0.1'", "2080"),
           "the GNOME proxy reads manual 127.0.0.1:2080: %r" % (proxy_settings(),))
    signals.release("connected")

    spots = run.step(signals, "lines", "the line list shown while connected")
    run.shot(SHOTS, "e2e-home-lines.png", wid)
    other = "hk-2" if first_line == "hk-1" else "hk-1"
    signals.release("lines")
    n = "2" if other == "hk-2" else "1"
    run.click(wid, spots["x" + n], spots["y" + n])

    switched = run.step(signals, "switched", "a click on the other line chose it", 30)
    expect(switched.get("chosen") == other, "the list shows %s chosen: %r" % (other, switched))
    second = fetch_through_proxy("second")
    expect(PEER_LINE.get(second) == other, f"traffic now goes through {other} (peer {second})")
    expect(f"connect to localhost:{target.server_address[1]}" in line_log(other), f"{other}'s server relayed it")
    run.shot(SHOTS, "e2e-home-switched.png", wid)
    signals.release("switched")

    at = run.step(signals, "to-disconnect", "the connect button in view again")
    signals.release("to-disconnect")
    run.click(wid, at["x"], at["y"])
    run.step(signals, "disconnected", "the second click disconnected", 30)
    run.shot(SHOTS, "e2e-home-disconnected-again.png", wid)
    expect(proxy_settings()[0] == "'none'", "the GNOME proxy reads none again: %r" % (proxy_settings(),))
    after = fetch_through_proxy("after")
    expect(after.startswith("curl failed"), "nothing listens on the local proxy any more: %r" % after)
    signals.release("disconnected")

    r = run.app_result() or {}
    expect(not r.get("error"), "page script ran through: %r" % r)
    expect(r.get("egress") == "ok", "the egress test under the button passed: %r" % r.get("egress"))
    lat = r.get("latency") or {}
    expect(all(v and not v.startswith("—") for v in lat.values()) and len(lat) == 2,
           "both lines measured on loopback: %r" % lat)
    expect([p for p, _ in peers] == ["/first", "/second"], "the web server saw only the two requests: %r" % peers)
    subs = [q for q in run.control_plane_requests() if q["target"].startswith("/sub/")]
    expect(len(subs) >= 1, "the subscription came from the control plane (%d fetches)" % len(subs))
    code = 0
except e2elib.Abort as e:
    print("page script stopped before %r: %r" % (str(e), run.app_result(5)))
finally:
    signals.close()
    target.shutdown()
    failed = run.close()

sys.exit(failed or code)
