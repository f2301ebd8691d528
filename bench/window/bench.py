"""Whole-client benchmarks in the real window (Xvfb), each printed against a
reference measured in the same run:

  connect  button press -> connected state, healthy and refusing control plane,
           against the floor: the core's 1.5 s survival wait + one egress round
           trip through the inbound (curl, measured right after each connect)
  memory   PSS of the app and its WebKit processes, settled on the home screen
           after sign-in, against a bare GTK + WebKitGTK window with an empty page
  startup  process start -> window mapped -> first frame of the page's own
           background -> the login screen drawn, read from the window's pixels
           from outside (paint_probe), against the bare window drawing a page
           of the same background; both without accelerated compositing
  soak     connected for N minutes with traffic through the line; memory and
           descriptors of the app, its WebKit processes and the core each minute

  bench.py connect [--rounds N]
  bench.py memory  [--settle S] [--rounds N]
  bench.py startup [--rounds N]
  bench.py soak    [--minutes N]
  bench.py smoke   (memory and connect once with tiny parameters: that they still run)

It binds the loopback deployment's fixed ports (control plane 18601, probe
18610, line 18620, inbound 2080), so it starts itself again inside a private
network namespace, a virtual display and a private session bus.
Paths of the programs come from the environment (the CMake targets set them):
ZORV_APP (the app with the page driver), ZORV_APP_BIN (the app itself, for the
start-up), ZORV_BARE, ZORV_PAINT_PROBE, ZORV_MOCKCP, ZORV_PKI; ZORV_APP_B (optional)
is a second build of the app the start-up bench measures in the same rounds, and
ZORV_APP_E2E_B (optional) that build's app with the page driver, which the memory
bench measures in the same rounds.
"""
import argparse
import http.server
import json
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

EMAIL, PASSWORD = "demo@zorv.test", "demo-pass"
INBOUND = 2080
PROBE_URL = "http://127.0.0.1:18610/generate_204"
SURVIVAL_S = 1.5


def reexec_inside():
    """Runs this script again in its own network namespace under Xvfb."""
    if os.environ.get("ZORV_BENCH_INSIDE") == "1":
        return
    inner = " ".join(shlex.quote(a) for a in [sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    cmd = ["unshare", "-n", "sh", "-c",
           "ip link set lo up && exec xvfb-run -a -s '-screen 0 1400x1000x24' dbus-run-session -- " + inner]
    os.environ["ZORV_BENCH_INSIDE"] = "1"
    os.execvp(cmd[0], cmd)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---------------------------------------------------------------- processes

def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        stat = _read(f"/proc/{d}/stat")
        if not stat:
            continue
        # the command name is in parentheses and may hold spaces
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def descendants(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def comm(pid):
    return _read(f"/proc/{pid}/comm").strip()


def kind(pid, app_pid):
    if pid == app_pid:
        return "app"
    c = comm(pid)
    if c.startswith("WebKitWebProces"):
        return "web"
    if c.startswith("WebKitNetworkPr"):
        return "network"
    # the core re-executes itself, so its command name says nothing; its file does
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        exe = ""
    if exe == "sing-box" or c == "sing-box":
        return "core"
    return "other:" + c


def memory(pid):
    """KiB figures of one process: PSS and its parts, USS, RSS, descriptors."""
    m = {}
    for line in _read(f"/proc/{pid}/smaps_rollup").splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":"):
            m[parts[0][:-1]] = int(parts[1])
    for line in _read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            m["VmRSS"] = int(line.split()[1])
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        fds = 0
    return {"pss": m.get("Pss", 0), "pss_anon": m.get("Pss_Anon", 0), "pss_file": m.get("Pss_File", 0),
            "pss_shmem": m.get("Pss_Shmem", 0), "uss": m.get("Private_Clean", 0) + m.get("Private_Dirty", 0),
            "anon": m.get("Anonymous", 0), "rss": m.get("VmRSS", 0), "fds": fds}


def tree_memory(root):
    """Per kind ("app", "web", "network", "core", "other:…") summed figures."""
    out = {}
    for pid in [root, *descendants(root)]:
        k = kind(pid, root)
        f = memory(pid)
        acc = out.setdefault(k, {key: 0 for key in f} | {"n": 0, "pids": []})
        for key, v in f.items():
            acc[key] += v
        acc["n"] += 1
        acc["pids"].append(pid)
    return out


def heap_of(pid):
    """PSS of the [heap] mapping and of anonymous mappings (KiB): the process's own malloc arenas."""
    heap = anon = 0
    cur = None
    for line in _read(f"/proc/{pid}/smaps").splitlines():
        head = line.split()
        if head and "-" in head[0] and not head[0].endswith(":"):
            cur = head[5] if len(head) > 5 else ""
        elif head and head[0] == "Pss:":
            if cur == "[heap]":
                heap += int(head[1])
            elif cur == "":
                anon += int(head[1])
    return heap, anon


# ---------------------------------------------------------------- the world

class Signals:
    """The page's side channel: the driver script calls /NAME?data=JSON; the
    handler for NAME runs here and its JSON answer goes back to the page."""

    def __init__(self):
        self.handlers, self.seen = {}, []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                u = urllib.parse.urlparse(self.path)
                q = urllib.parse.parse_qs(u.query)
                data = json.loads(q["data"][0]) if "data" in q else None
                name = u.path.strip("/")
                outer.seen.append((name, data))
                fn = outer.handlers.get(name)
                answer = fn(data) if fn else None
                body = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("access-control-allow-origin", "*")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def wait(self, name, timeout):
        end = time.time() + timeout
        while time.time() < end:
            for n, d in self.seen:
                if n == name:
                    return d if d is not None else True
            time.sleep(0.1)
        return None


class World:
    """A home, the mock control plane (its probe listener in a process of its
    own, so the control plane can be stopped with the egress probe still up)
    and the demo's shadowsocks line."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="zorv-bench-")
        t = self.tmp
        self.env = dict(os.environ, HOME=t, XDG_DATA_HOME=f"{t}/data", XDG_CACHE_HOME=f"{t}/cache",
                        XDG_CONFIG_HOME=f"{t}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
        self.procs = []
        pki = os.environ["ZORV_PKI"]
        mockcp = os.environ["ZORV_MOCKCP"]
        self.cp = self._start([mockcp, pki, "--probe", str(free_port())], "ready")
        self.probe = self._start([mockcp, pki, "--primary", str(free_port()), "--probe", "18610"], "ready")
        self.line = subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", "18620", "-k", "x", "-m", "aes-128-gcm"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.line)
        if not wait_port(18620):
            raise SystemExit("the line did not start")
        self.signals = Signals()
        self.app = None

    def _start(self, argv, ready):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        first = p.stdout.readline()
        if not first.startswith(ready):
            raise SystemExit(f"{argv[0]} did not start: {first!r}")
        return p

    def stop_control_plane(self):
        self.cp.terminate()
        self.cp.wait(10)

    def start_app(self, script_body, extra_env=None, exe=None):
        self.signals.seen.clear()
        self.starts = getattr(self, "starts", 0) + 1
        path = f"{self.tmp}/driver-{self.starts}.js"
        with open(path, "w") as f:
            f.write(DRIVER_PRELUDE.replace("SIGNALS", str(self.signals.port)) + script_body)
        self.app = subprocess.Popen([exe or os.environ["ZORV_APP"]], env=dict(self.env, ZORV_E2E_JS=path, **(extra_env or {})),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.app_lines = []
        threading.Thread(target=lambda: [self.app_lines.append(l.rstrip("\n")) for l in self.app.stdout],
                         daemon=True).start()
        return self.app

    def stop_app(self):
        # ZORV_BENCH_LOG=FILE keeps what the app logged, to see where a figure comes from.
        if self.app and os.environ.get("ZORV_BENCH_LOG"):
            with open(os.environ["ZORV_BENCH_LOG"], "a") as f:
                f.write("\n".join(self.app_lines) + "\n")
        if self.app and self.app.poll() is None:
            self.app.terminate()  # the app's own exit: engine stopped, proxy restored
            try:
                self.app.wait(20)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()

    def fail(self, what):
        print("bench failed: " + what, file=sys.stderr)
        print("\n".join((self.app_lines if self.app else [])[-40:]), file=sys.stderr)
        raise SystemExit(1)

    def close(self):
        self.stop_app()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


# Shared by every driver script: a sign-in through the login form (values set
# the way typing does, so React sees them) up to the home screen.
DRIVER_PRELUDE = """
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const signal = async (name, data) => {
  const q = data === undefined ? '' : '?data=' + encodeURIComponent(JSON.stringify(data));
  const r = await fetch('http://127.0.0.1:SIGNALS/' + name + q);
  return r.json();
};
const until = async (cond, ms, what) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) { await signal('error', {what, path: location.pathname}); throw new Error(what); }
    await sleep(50);
  }
};
const q = (id) => document.querySelector('[data-testid="' + id + '"]');
const type = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
await until(() => document.querySelector('#login-email') || q('connect-panel'), 60000, 'no login form');
if (!q('connect-panel')) {
  type(document.querySelector('#login-email'), 'EMAIL');
  type(document.querySelector('#login-password'), 'PASSWORD');
  document.querySelector('#login-email').form.requestSubmit();
}
await until(() => q('connect-panel') && q('connect-panel').dataset.ready === 'true', 60000, 'no home screen');
// The connected state as the window shows it: the action button has turned
// into the enabled disconnect button.
const isConnected = () => { const b = q('connect-action'); return !!b && !b.disabled && b.classList.contains('zorv-btn-danger'); };
const isDisconnected = () => { const b = q('connect-action'); return !!b && !b.disabled && !b.classList.contains('zorv-btn-danger'); };
// Resolves at the first rendering in which cond holds (a mutation observer,
// not a polling interval, so the time is that of the change itself).
const whenRendered = (cond, ms) => new Promise((resolve, reject) => {
  if (cond()) return resolve(performance.now());
  const obs = new MutationObserver(() => { if (cond()) { obs.disconnect(); clearTimeout(t); resolve(performance.now()); } });
  const t = setTimeout(() => { obs.disconnect(); reject(new Error('timeout')); }, ms);
  obs.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
});
""".replace("EMAIL", EMAIL).replace("PASSWORD", PASSWORD)


def curl_round_trip():
    """Seconds for one request to the probe through the core's inbound."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "5", "--noproxy", "", "-x",
                        f"http://127.0.0.1:{INBOUND}", "-w", "%{http_code} %{time_total}", PROBE_URL],
                       capture_output=True, text=True)
    code, took = (r.stdout.split() + ["0", "0"])[:2]
    return float(took) if code == "204" else None


def spread(xs):
    return (min(xs), statistics.median(xs), max(xs))


# ---------------------------------------------------------------- connect

CONNECT_SCRIPT = """
const out = [];
for (const phase of ['healthy', 'refusing']) {
  await signal('phase', phase);
  for (let i = 0; i < ROUNDS; i++) {
    await until(isDisconnected, 30000, 'not idle before connect');
    const t0 = performance.now();
    const done = whenRendered(isConnected, 60000).catch(() => null);
    q('connect-button').click();
    const t1 = await done;
    const shown = q('connect-error');
    const r = {phase, took_ms: t1 === null ? null : t1 - t0, offline: !!q('offline-banner'),
               error: shown ? shown.textContent : null};
    await signal('connected', r);
    // Let the connect's follow-ups (proxy mode at 1.5 s, egress test at 2.5 s)
    // finish before the disconnect.
    await sleep(3000);
    q('connect-action').click();
    await whenRendered(isDisconnected, 30000).catch(() => null);
    await sleep(500);
  }
}
await signal('finished');
return 'again';
"""


def bench_connect(w, rounds):
    samples = {"healthy": [], "refusing": []}

    def phase(name):
        if name == "refusing":
            # the sealed copy the healthy rounds left is what must be used now
            w.stop_control_plane()
        return True

    def connected(r):
        rtt = curl_round_trip() if r.get("took_ms") is not None else None
        samples[r["phase"]].append((r, rtt))
        return True

    w.signals.handlers.update(phase=phase, connected=connected)
    w.start_app(CONNECT_SCRIPT.replace("ROUNDS", str(rounds)))
    if w.signals.wait("finished", 60 + rounds * 2 * 40) is None:
        err = w.signals.wait("error", 0)
        w.fail(f"connect rounds did not finish ({err}, samples {samples})")
    ok = True
    print(f"connect time, button press -> connected in the window ({rounds} rounds each)")
    print(f"{'control plane':<28}{'connect s':>26}{'floor s':>26}{'ratio':>22}")
    print(f"{'':<28}{'min / median / max':>26}{'min / median / max':>26}{'min / median / max':>22}")
    for name, label in (("healthy", "healthy"), ("refusing", "refusing (sealed copy)")):
        rows = samples[name]
        good = [(r, rtt) for r, rtt in rows if r["took_ms"] is not None and rtt is not None
                and r["offline"] == (name == "refusing")]
        if len(good) != len(rows) or not rows:
            ok = False
            print(f"{label:<28} failed rounds: {[x for x in rows if x not in good]}")
            if not good:
                continue
        took = [r["took_ms"] / 1000 for r, _ in good]
        floor = [SURVIVAL_S + rtt for _, rtt in good]
        ratio = [t / f for t, f in zip(took, floor)]
        fmt = lambda xs, d: " / ".join(f"{x:.{d}f}" for x in spread(xs))
        print(f"{label:<28}{fmt(took, 3):>26}{fmt(floor, 3):>26}{fmt(ratio, 2):>22}")
    rtts = [rtt for rows in samples.values() for _, rtt in rows if rtt is not None]
    if rtts:
        print(f"egress round trip through 127.0.0.1:{INBOUND} (curl): median {statistics.median(rtts) * 1000:.1f} ms")
    return ok


# ---------------------------------------------------------------- memory

MEMORY_SCRIPT = """
await sleep(500);
await signal('home', {nodes: document.getElementsByTagName('*').length,
                      html: document.documentElement.outerHTML.length,
                      scripts: [...document.scripts].map((s) => s.src || 'inline')});
return 'again';
"""

PARTS = ("app", "web", "network")


_kept = [0]


def keep_smaps(root, label):
    """ZORV_BENCH_SMAPS=DIR keeps each measured process's smaps as
    DIR/<n>-<label>-<part>-<pid>.smaps, taken with the figures: which mappings
    an app holds beyond the bare window (bench/window/smaps_diff.py)."""
    out = os.environ.get("ZORV_BENCH_SMAPS")
    if not out:
        return
    os.makedirs(out, exist_ok=True)
    _kept[0] += 1
    for pid in [root, *descendants(root)]:
        text = _read(f"/proc/{pid}/smaps")
        if text:
            with open(os.path.join(out, f"{_kept[0]:02d}-{label}-{kind(pid, root)}-{pid}.smaps"), "w") as f:
                f.write(text)


def settle_and_measure(root, settle, label="app"):
    time.sleep(settle)
    tree = tree_memory(root)
    keep_smaps(root, label)
    return tree


def bare_memory(w, settle, extra_env=None, label="bare"):
    p = subprocess.Popen([os.environ["ZORV_BARE"]], env=dict(w.env, **(extra_env or {})), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    try:
        if p.stdout.readline().strip() != "bare-window loaded":
            raise SystemExit("the bare window did not load")
        return settle_and_measure(p.pid, settle, label), None
    finally:
        p.terminate()
        p.wait(10)


def app_memory(w, settle, extra_env=None, exe=None, label=None):
    home = {}

    def on_home(d):
        home.update(d or {})
        return True

    w.signals.handlers["home"] = on_home
    app = w.start_app(MEMORY_SCRIPT, extra_env, exe)
    if w.signals.wait("home", 90) is None:
        w.fail("home screen not reached")
    tree = settle_and_measure(app.pid, settle, label or ("B" if exe else "app"))
    heap = heap_of(app.pid)
    w.stop_app()
    return tree, (home, heap)


# The app draws its page without accelerated compositing; a bare window
# composites by default, and under Xvfb (no GPU) Mesa's software GL keeps
# those layer buffers in the web process's own memory. The second pair turns
# it off for the bare window too: like for like, what the page itself holds.
NO_COMPOSITING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def bench_memory(w, settle, rounds, breakdown=True):
    bare, app, app_b = [], [], []
    exe_b = os.environ.get("ZORV_APP_E2E_B")
    for i in range(rounds):
        # alternate, so both meet the same neighbours sharing library pages;
        # like for like: the bare window draws without compositing, as the app does
        bare.append(bare_memory(w, settle, NO_COMPOSITING)[0])
        # a second build takes turns with the first, in alternating order
        order = ["a", "b"] if exe_b else ["a"]
        for which in (order if i % 2 == 0 else reversed(order)):
            (app if which == "a" else app_b).append(app_memory(w, settle, exe=exe_b if which == "b" else None))
    print(f"idle memory after {settle:.0f} s settled: the app on the home screen (signed in) against a bare "
          f"GTK 3 + WebKitGTK 4.1 window with an empty page, both drawn without accelerated compositing; "
          f"KiB, median of {rounds}")

    def med(trees, part, key):
        return statistics.median(t.get(part, {}).get(key, 0) for t in trees)

    app_trees = [t for t, _ in app]
    print(f"{'part':<10}{'app PSS':>10}{'bare PSS':>10}{'ratio':>7}   {'app USS':>9}{'bare USS':>9}"
          f"   app PSS anon/file/shmem")
    total = {"app": 0, "bare": 0, "app_uss": 0, "bare_uss": 0}
    for part in PARTS:
        a, b = med(app_trees, part, "pss"), med(bare, part, "pss")
        au, bu = med(app_trees, part, "uss"), med(bare, part, "uss")
        total["app"] += a
        total["bare"] += b
        total["app_uss"] += au
        total["bare_uss"] += bu
        parts = "/".join(f"{med(app_trees, part, k):.0f}" for k in ("pss_anon", "pss_file", "pss_shmem"))
        print(f"{part:<10}{a:>10.0f}{b:>10.0f}{a / b if b else 0:>7.2f}   {au:>9.0f}{bu:>9.0f}   {parts}")
    ratio = total["app"] / total["bare"]
    print(f"{'total':<10}{total['app']:>10.0f}{total['bare']:>10.0f}{ratio:>7.2f}   "
          f"{total['app_uss']:>9.0f}{total['bare_uss']:>9.0f}")
    print(f"ratio app/bare (PSS): {ratio:.2f}x  (target <= 1.10x: {'met' if ratio <= 1.10 else 'NOT met'})")
    tot_of = lambda t, k: sum(t.get(p, {}).get(k, 0) for p in PARTS)
    fmt = lambda xs: "min {:.0f} / median {:.0f} / max {:.0f}".format(*spread(xs))
    # each round's trees against the bare window of the same round
    over_bare = lambda trees: "min {:.2f} / median {:.2f} / max {:.2f}".format(
        *spread([tot_of(a, 'pss') / tot_of(b, 'pss') for a, b in zip(trees, bare)]))
    print(f"per round, total PSS KiB: app {fmt([tot_of(t, 'pss') for t in app_trees])}; "
          f"bare {fmt([tot_of(t, 'pss') for t in bare])}; app/bare {over_bare(app_trees)}")
    if app_b:
        b_trees = [t for t, _ in app_b]
        print(f"app B: {exe_b}, in the same rounds")
        print(f"{'part':<10}{'app PSS':>10}{'B PSS':>10}{'bare PSS':>10}{'app/bare':>9}{'B/bare':>8}   {'app USS':>9}{'B USS':>9}")
        for part in (*PARTS, "total"):
            get = (lambda ts, k: statistics.median(tot_of(t, k) for t in ts)) if part == "total" else \
                  (lambda ts, k, part=part: med(ts, part, k))
            a, bb, r = get(app_trees, "pss"), get(b_trees, "pss"), get(bare, "pss")
            print(f"{part:<10}{a:>10.0f}{bb:>10.0f}{r:>10.0f}{a / r if r else 0:>9.2f}{bb / r if r else 0:>8.2f}   "
                  f"{get(app_trees, 'uss'):>9.0f}{get(b_trees, 'uss'):>9.0f}")
        print(f"per round, total PSS KiB: app B {fmt([tot_of(t, 'pss') for t in b_trees])}; "
              f"B/bare {over_bare(b_trees)}")
    others = sorted({k for t in app_trees for k in t if k not in PARTS})
    for k in others:
        print(f"not in the ratio: {k} PSS {med(app_trees, k, 'pss'):.0f} KiB")
    home, heap = app[-1][1]
    print(f"app's own heap: [heap] PSS {heap[0]} KiB, other anonymous mappings PSS {heap[1]} KiB")
    print(f"page: {home.get('nodes')} elements, {home.get('html')} characters of markup, scripts {home.get('scripts')}")
    if breakdown:
        # For reference, the pair once more with the bare window composited
        # (WebKit's default, which under Xvfb keeps software GL buffers).
        b, a = bare_memory(w, settle, label="refbare")[0], app_memory(w, settle, label="refapp")[0]
        tot = lambda t, k: sum(t.get(p, {}).get(k, 0) for p in PARTS)
        print("for reference, the bare window composited (WebKit's default), one round:")
        for part in PARTS:
            print(f"  {part:<8} PSS app {a.get(part, {}).get('pss', 0):>7} bare {b.get(part, {}).get('pss', 0):>7}   "
                  f"USS app {a.get(part, {}).get('uss', 0):>7} bare {b.get(part, {}).get('uss', 0):>7}")
        print(f"  total    PSS app {tot(a, 'pss'):>7} bare {tot(b, 'pss'):>7}  ratio {tot(a, 'pss') / tot(b, 'pss'):.2f}x")
    return True


# ---------------------------------------------------------------- startup

PAGE_BACKGROUND = "020617"  # the page's body colour, which both windows draw


def probe_start(title, argv, env):
    """One start under paint_probe: seconds from the process start to the
    window mapped, the background painted and the screen drawn."""
    r = subprocess.run([os.environ["ZORV_PAINT_PROBE"], title, PAGE_BACKGROUND, *argv], env=env,
                       capture_output=True, text=True, timeout=90)
    got = {}
    for line in r.stdout.splitlines():
        k, _, v = line.partition(" ")
        if k in ("mapped", "background", "drawn"):  # the program's own output passes through too
            got[k] = float(v)
    if "drawn" not in got:
        raise SystemExit(f"start-up of {argv[0]} not seen: {r.stdout.strip()!r} {r.stderr.strip()[-300:]!r}")
    return got


def bench_startup(w, rounds):
    """The app as installed (ZORV_APP_BIN, the executable without the page
    driver, which links WebKit itself) against the bare window; ZORV_APP_B, when
    set, is a second build of the app measured in the same rounds (A/B)."""
    steps = ("mapped", "background", "drawn")
    apps = {"app": os.environ.get("ZORV_APP_BIN") or os.environ["ZORV_APP"]}
    if os.environ.get("ZORV_APP_B"):
        apps["app B"] = os.environ["ZORV_APP_B"]
    runs = {name: [] for name in apps}
    bare = []
    for i in range(rounds):
        # a fresh home each time: a first start, on the login screen
        def env_for(tag):
            home = f"{w.tmp}/startup-{i}-{tag}"
            os.makedirs(home)
            return dict(w.env, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
                        XDG_CONFIG_HOME=f"{home}/config")
        bare.append(probe_start("bare-window", [os.environ["ZORV_BARE"], "--drawn-page"],
                                dict(env_for("bare"), **NO_COMPOSITING)))
        # alternate the order of the builds from round to round
        names = list(apps) if i % 2 == 0 else list(reversed(apps))
        for n, name in enumerate(names):
            runs[name].append(probe_start("ZorvVpn", [apps[name]], env_for(n)))
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    print(f"start-up, seconds from the process start, median of {rounds} (alternating); both draw without "
          f"accelerated compositing, the bare window a page of the app's background with one heading")
    for name, path in apps.items():
        print(f"{name}: {path}")
    print(f"{'step':<12}" + "".join(f"{n:>8}" for n in apps) + f"{'bare':>8}" + "".join(f"{n + '/bare':>12}" for n in apps))
    for k in steps:
        b = med(bare, k)
        print(f"{k:<12}" + "".join(f"{med(runs[n], k):>8.3f}" for n in apps) + f"{b:>8.3f}"
              + "".join(f"{(med(runs[n], k) / b if b else 0):>12.2f}" for n in apps))
    fmt = lambda xs: "min {:.3f} / median {:.3f} / max {:.3f}".format(*spread(xs))
    for name in apps:
        app = runs[name]
        bg_after_map = med(app, "background") - med(app, "mapped")
        ratio = med(app, "drawn") / med(bare, "drawn")
        print(f"{name}: background painted {med(app, 'background'):.3f} s after start, {bg_after_map:.3f} s after "
              f"the map (target <= 0.3 s: {'met' if med(app, 'background') <= 0.3 else 'NOT met'}); "
              f"background {fmt([r['background'] for r in app])}")
        print(f"{name}/bare screen drawn: {ratio:.2f}x (target <= 1.20x: {'met' if ratio <= 1.2 else 'NOT met'}); "
              f"drawn {fmt([r['drawn'] for r in app])}")
    print(f"bare drawn: {fmt([r['drawn'] for r in bare])}")
    return True


# ---------------------------------------------------------------- soak

SOAK_SCRIPT = """
// Runs again if the page is loaded again (after a web process ended); the
// connection is then already there.
await sleep(1500);
if (!isConnected()) q('connect-button').click();
await whenRendered(isConnected, 60000).catch(() => null);
await signal('connected', {connected: isConnected(), offline: !!q('offline-banner')});
// Stays on the home screen with its timers running until the bench ends the app.
return 'again';
"""


def bench_soak(w, minutes):
    site_dir = f"{w.tmp}/site"
    os.makedirs(site_dir)
    with open(f"{site_dir}/blob", "wb") as f:
        f.write(os.urandom(256 * 1024))
    site_port = free_port()
    site = subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", "-d", site_dir, str(site_port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w.procs.append(site)
    wait_port(site_port)
    loads = []
    w.signals.handlers["connected"] = lambda d: loads.append(d) or True
    app = w.start_app(SOAK_SCRIPT)
    c = w.signals.wait("connected", 90)
    if not c or not c.get("connected"):
        w.fail(f"not connected for the soak: {c}")
    # traffic through the line for the whole run
    url = f"http://127.0.0.1:{site_port}/blob"
    load = subprocess.Popen(["sh", "-c", f"n=0; while :; do curl -s -o /dev/null -m 10 --noproxy '' -x "
                             f"http://127.0.0.1:{INBOUND} {url} && n=$((n+1)) && echo $n; sleep 0.2; done"],
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    fetched = [0]
    threading.Thread(target=lambda: [fetched.__setitem__(0, int(l)) for l in load.stdout], daemon=True).start()
    samples = []
    start = time.time()
    try:
        for minute in range(minutes + 1):
            while time.time() < start + 60 * minute:
                time.sleep(0.5)
            if app.poll() is not None:
                w.fail(f"the app ended during the soak (minute {minute})")
            t = tree_memory(app.pid)
            samples.append((minute, t, fetched[0]))
            print(f"  minute {minute}: sampled", file=sys.stderr, flush=True)
    finally:
        os.killpg(load.pid, signal.SIGTERM)
        load.wait()
    parts = ("app", "web", "network", "core")
    print(f"soak: {minutes} min connected, timers of the home screen running, curl through 127.0.0.1:{INBOUND} "
          f"to a loopback server (256 KiB per fetch); KiB / open descriptors")
    print(f"{'':>13}" + "".join(f"{p:^32}" for p in parts))
    print(f"{'min':>4}{'fetches':>9}" + f"{'rss':>8}{'pss':>8}{'anon':>8}{'fd':>8}" * len(parts))
    for minute, t, n in samples:
        row = f"{minute:>4}{n:>9}"
        for p in parts:
            f = t.get(p, {})
            row += "".join(f"{f.get(k, 0):>8}" for k in ("rss", "pss", "anon", "fds"))
        print(row)
    flat = True
    # A process of the app that went away or was replaced is no steady state,
    # whatever the figures say.
    for p in parts:
        seen = [tuple(t.get(p, {}).get("pids", [])) for _, t, _ in samples]
        changes = [samples[i][0] for i in range(1, len(seen)) if seen[i] != seen[i - 1]]
        if changes:
            flat = False
            print(f"{p} processes changed at minute {', '.join(map(str, changes))}: "
                  f"{' -> '.join(str(list(x)) for x in dict.fromkeys(seen))}")
    print(f"the page was loaded {len(loads)} time(s)")
    base_i = min(2, len(samples) - 1)
    # PSS divides shared pages among every process on the machine that maps
    # them, and private clean pages turn up when a neighbour ends, so both move
    # with the neighbours; the verdict is on RSS, anonymous memory (where heap
    # growth shows) and descriptors.
    print(f"from minute {samples[base_i][0]} to minute {samples[-1][0]}: last/first and slope per minute "
          f"(pss shown, not judged)")
    for p in parts:
        for key in ("rss", "anon", "fds", "pss"):
            xs = [s[0] for s in samples[base_i:]]
            ys = [s[1].get(p, {}).get(key, 0) for s in samples[base_i:]]
            if not ys or ys[0] == 0:
                print(f"  {p} {key}: no samples")
                flat = False
                continue
            r = ys[-1] / ys[0]
            slope = statistics.linear_regression(xs, ys).slope if len(xs) > 1 else 0.0
            grew = r > 1.10 and (key != "fds" or ys[-1] - ys[0] > 2)
            if key != "pss":
                flat = flat and not grew
            print(f"  {p:<8}{key:<4} {ys[0]:>9} -> {ys[-1]:>9}  x{r:.3f}  {slope:+9.1f}/min  "
                  f"{'GROWS' if grew else 'flat'}")
    print(f"soak verdict: {'flat' if flat else 'NOT flat'} (threshold +10% from minute {samples[base_i][0]})")
    return flat


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["connect", "memory", "startup", "soak", "smoke"])
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--minutes", type=int, default=int(os.environ.get("ZORV_SOAK_MINUTES", "10")))
    a = ap.parse_args()
    reexec_inside()
    w = World()
    try:
        if a.what == "connect":
            ok = bench_connect(w, a.rounds or 5)
        elif a.what == "memory":
            ok = bench_memory(w, a.settle, a.rounds or 3)
        elif a.what == "startup":
            ok = bench_startup(w, a.rounds or 5)
        elif a.what == "soak":
            ok = bench_soak(w, a.minutes)
        else:
            # memory wants the control plane up; connect stops it. The soak
            # samples with the same code as memory and is left out for time.
            ok = bench_memory(w, 1, 1, breakdown=False)
            ok = bench_startup(w, 1) and ok
            ok = bench_connect(w, 1) and ok
    finally:
        w.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
