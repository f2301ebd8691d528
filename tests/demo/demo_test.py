"""The demo script as a person uses it, without a display: it starts the mock
control plane, the lines and the window (under xvfb-run), the headless runner
connects in the same world and fetches the demo's page through the core; then
Ctrl-C (SIGINT to the terminal's process group) ends it. Afterwards no process
it started is left, its files are gone and the desktop proxy holds exactly
the values it had. Once with the demo's private proxy settings (the desktop's
are never touched, not even while connected) and once with DEMO_REAL_PROXY=1
(the desktop's are switched to the core and back)."""
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

SCRIPT, BUILD = sys.argv[1], sys.argv[2]
SHOTS = f"{BUILD}/screenshots"
os.makedirs(SHOTS, exist_ok=True)
failures = []

# The user's own proxy, set before the demo starts.
USER_PROXY = [
    ("org.gnome.system.proxy", "mode", "'manual'"),
    ("org.gnome.system.proxy.http", "host", "'proxy.corp.example'"),
    ("org.gnome.system.proxy.http", "port", "3128"),
    ("org.gnome.system.proxy", "ignore-hosts", "['corp.example']"),
]
# The demo's lines: tag, what the terminal says it is, the address it leaves from.
LINES = [
    ("hk-1", "shadowsocks aes-128-gcm on 127.0.0.1:18620", "127.0.0.2"),
    ("hk-2", "vless on 127.0.0.1:18621 (v2ray)", "127.0.0.3"),
    ("hk-3", "hysteria2 on udp 127.0.0.1:18622 (our Go test server)", "127.0.0.4"),
    ("hk-ws", "vless over ws on 127.0.0.1:18624 (v2ray)", "127.0.0.5"),
    ("jp-1", "anytls on 127.0.0.1:18625 (our Go test server)", "127.0.0.6"),
    ("jp-2", "vless + REALITY + vision on 127.0.0.1:18626 (our Python test server)", "127.0.0.7"),
]
KEYS = [("org.gnome.system.proxy", "mode"), ("org.gnome.system.proxy", "ignore-hosts")] + [
    (f"org.gnome.system.proxy.{k}", f) for k in ("http", "https", "socks") for f in ("host", "port")]


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def proxy(env):
    return {f"{s} {k}": subprocess.run(["gsettings", "get", s, k], env=env, capture_output=True, text=True).stdout.strip()
            for s, k in KEYS}


def leftovers(marker):
    """Processes whose environment carries the demo's directory."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"ZORVVPN_DEMO_DIR={marker}".encode() in f.read().split(b"\0"):
                    found.append(pid + " " + open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode())
        except OSError:
            pass
    return found


def run_case(name, extra):
    tmp = tempfile.mkdtemp(prefix="zorv-demo-test-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                            "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                                                            "XDG_CACHE_HOME")}
    env.update(HOME=f"{tmp}/home", XDG_CONFIG_HOME=f"{tmp}/user-config", GSETTINGS_BACKEND="keyfile",
               TMPDIR=tmp, BUILD=BUILD, DEMO_SELFTEST="1", **extra)
    os.makedirs(env["HOME"])
    for s, k, v in USER_PROXY:
        subprocess.run(["gsettings", "set", s, k, v], env=env, check=True)
    before = proxy(env)
    # Its own session and process group, as in a terminal: Ctrl-C goes to the group.
    p = subprocess.Popen([SCRIPT], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    out, while_connected = [], None
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in p.stdout] and None, daemon=True).start()
    # The first run builds the Go test servers too (half a minute on a busy machine).
    deadline = time.time() + 150
    while time.time() < deadline:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            if p.poll() is not None:
                break
            continue
        out.append(line.rstrip("\n"))
        if line.strip() == "ready":
            while_connected = proxy(env)
            break
    text = "\n".join(out)
    m = re.search(r"files in (\S+)\)", text)
    demo_dir = m.group(1) if m else None
    expect(while_connected is not None, f"{name}: the demo says ready")
    expect("e-mail:   demo@zorv.test" in text and "password: demo-pass" in text, f"{name}: the account is on the terminal")
    expect("curl -x http://127.0.0.1:2080 http://localhost:18680/" in text, f"{name}: the terminal says how to try it")
    expect("no $DISPLAY: the window runs on a virtual X server (xvfb-run)" in text, f"{name}: says it uses xvfb-run")
    # Every line of the subscription is served, and carries the page once
    # chosen, leaving from its own loopback address (in subscription order).
    for tag, what, egress in LINES:
        expect(f"line {tag}: {what}" in text, f"{name}: serves line {tag} ({what})")
        expect(f"selftest: line {tag} carried the page (it left from {egress})" in text,
               f"{name}: line {tag} carries the page when chosen")
    expect("selftest: window shown" in text, f"{name}: the window is shown")
    expect("selftest: page fetched through the line (it left from 127.0.0." in text, f"{name}: the page comes through the core and the line")
    port = re.search(r"core on 127\.0\.0\.1:(\d+)", text)
    if "REAL" in name:
        expect(port is not None and while_connected and while_connected["org.gnome.system.proxy mode"] == "'manual'"
               and while_connected["org.gnome.system.proxy.http host"] == "'127.0.0.1'"
               and while_connected["org.gnome.system.proxy.http port"] == port.group(1),
               f"{name}: while connected the desktop proxy points at the core ({while_connected})")
    else:
        expect("selftest: desktop proxy mode 'manual', http '127.0.0.1'" in text,
               f"{name}: the demo's own proxy settings point at the core")
        expect(while_connected == before, f"{name}: the desktop's proxy is untouched while connected")

    os.killpg(p.pid, signal.SIGINT)
    try:
        p.wait(timeout=45)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    time.sleep(0.5)  # the reader drains the last lines
    rest = []
    while not lines.empty():
        rest.append(lines.get().rstrip("\n"))
    rest = "\n".join(rest)
    text += "\n" + rest
    expect(p.returncode == 130, f"{name}: Ctrl-C ends the demo (status {p.returncode})")
    expect("desktop proxy: as it was" in rest, f"{name}: the app's own switch-off left the proxy as it was")
    after = proxy(env)
    expect(after == before, f"{name}: desktop proxy after the demo equals before ({after} vs {before})")
    left = leftovers(demo_dir) if demo_dir else ["no demo directory named"]
    expect(not left, f"{name}: no process of the demo is left ({left})")
    expect(demo_dir is not None and not os.path.exists(demo_dir), f"{name}: the demo's files are removed")
    if failures:
        print(text)
    for pid in left:
        try:
            os.kill(int(pid.split()[0]), signal.SIGKILL)
        except (OSError, ValueError):
            pass


# The window as it opens (the login screen) is kept from the first run.
for case in (("private", {"DEMO_SCREENSHOT": f"{SHOTS}/demo-login.png"}), ("REAL_PROXY", {"DEMO_REAL_PROXY": "1"})):
    run_case(*case)
print("FAILED: " + "; ".join(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
