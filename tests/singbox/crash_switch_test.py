"""The desktop proxy survives a kill -9 at every key write of a connect and of
a disconnect: the next start of the app puts back exactly the user's own
settings (or leaves the desktop's defaults where the user had none).

Real pieces: the headless runner with the real dispatcher, our core, the real
gsettings with its keyfile backend. A gsettings in front of the real one kills
the app that ran it right after the N-th "set" it let through.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

INVOKE = sys.argv[1]
ROOT = tempfile.mkdtemp(prefix="zorv-crash-switch-")
HOME = os.path.join(ROOT, "home")
DATA_DIR = os.path.join(HOME, ".zorvshield")
CONFIG_HOME = os.path.join(ROOT, "config")
os.makedirs(HOME)
os.makedirs(os.path.join(ROOT, "tmp"))
ENV = dict(os.environ, HOME=HOME, XDG_CONFIG_HOME=CONFIG_HOME, XDG_DATA_HOME=os.path.join(ROOT, "data"),
           TMPDIR=os.path.join(ROOT, "tmp"), GSETTINGS_BACKEND="keyfile", NO_COLOR="1", ZORVVPN_LOG="info")
for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "GSETTINGS_SCHEMA_DIR"):
    ENV.pop(k, None)
MARKER = os.path.join(DATA_DIR, "session.json")
KEPT = os.path.join(DATA_DIR, "sysproxy.kept.json")
ARM = os.path.join(ROOT, "kill-after")
COUNT = os.path.join(ROOT, "sets")

SUBSCRIPTION = json.dumps({"outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["direct"], "default": "direct"},
    {"type": "direct", "tag": "direct"}]})
KEYS = [("org.gnome.system.proxy.http", "host"), ("org.gnome.system.proxy.http", "port"),
        ("org.gnome.system.proxy.https", "host"), ("org.gnome.system.proxy.https", "port"),
        ("org.gnome.system.proxy.socks", "host"), ("org.gnome.system.proxy.socks", "port"),
        ("org.gnome.system.proxy", "ignore-hosts"), ("org.gnome.system.proxy", "mode")]
# A user with a proxy of their own, every key set.
CORP = ["'proxy.corp.example'", "3128", "'secure.corp.example'", "3129", "'socks.corp.example'", "1080",
        "['intranet.example']", "'auto'"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


real_gsettings = shutil.which("gsettings")
shim_dir = os.path.join(ROOT, "killing-gsettings")
os.makedirs(shim_dir)
with open(os.path.join(shim_dir, "gsettings"), "w") as f:
    f.write(f"""#!/bin/sh
'{real_gsettings}' "$@"; rc=$?
if [ "$1" = set ] && [ -f '{ARM}' ]; then
  n=$(( $(cat '{COUNT}' 2>/dev/null || echo 0) + 1 )); echo $n > '{COUNT}'
  if [ "$n" -ge "$(cat '{ARM}')" ]; then rm -f '{ARM}'; kill -9 $PPID; fi
fi
exit $rc
""")
os.chmod(os.path.join(shim_dir, "gsettings"), 0o755)
SHIM_ENV = dict(ENV, PATH=shim_dir + os.pathsep + ENV.get("PATH", ""))


def gs(schema, key):
    return subprocess.run([real_gsettings, "get", schema, key], capture_output=True, text=True, env=ENV,
                          timeout=10).stdout.strip()


def desktop():
    """The eight keys as gsettings prints them, read in one process."""
    out = subprocess.run([real_gsettings, "list-recursively", "org.gnome.system.proxy"], capture_output=True,
                         text=True, env=ENV, timeout=10).stdout
    listed = {}
    for line in out.splitlines():
        schema, key, value = line.split(" ", 2)
        listed[(schema, key)] = value.strip()
    return [listed.get(k, "<missing>") for k in KEYS]


def set_desktop(values):
    """The user's settings, written where the keyfile backend keeps them (one
    file instead of eight gsettings processes a case)."""
    groups = {}
    for (schema, key), v in zip(KEYS, values):
        # The schemas' paths: org.gnome.system.proxy.http lives at /system/proxy/http/.
        groups.setdefault(schema.removeprefix("org.gnome.").replace(".", "/"), []).append(f"{key}={v}")
    path = os.path.join(CONFIG_HOME, "glib-2.0", "settings", "keyfile")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for g, lines in groups.items():
            f.write(f"[{g}]\n" + "\n".join(lines) + "\n\n")


def reset_desktop():
    shutil.rmtree(CONFIG_HOME, ignore_errors=True)
    shutil.rmtree(DATA_DIR, ignore_errors=True)


class Session:
    """One runner process fed line by line through a FIFO."""
    count = 0

    def __init__(self, env):
        Session.count += 1
        fifo = os.path.join(ROOT, f"script-{Session.count}")
        os.mkfifo(fifo)
        self.p = subprocess.Popen([INVOKE, "--script", fifo], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, env=env)
        self.w = open(fifo, "w")
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            ok, _, value = raw.rstrip("\n").partition(" ")
            if ok in ("ok", "err"):
                self.answers.put((ok == "ok", json.loads(value)))

    def send(self, name, args=None):
        self.w.write(f"{name} {json.dumps(args or {})}\n")
        self.w.flush()

    def call(self, name, args=None, timeout=30):
        self.send(name, args)
        return self.answers.get(timeout=timeout)

    def killed(self):
        """Waits for the kill the armed gsettings deals."""
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        try:
            self.w.close()
        except BrokenPipeError:
            pass
        return self.p.returncode == -signal.SIGKILL

    def close(self):
        self.w.close()
        self.p.wait(timeout=30)


def arm(n):
    with open(COUNT, "w") as f:
        f.write("0")
    with open(ARM, "w") as f:
        f.write(str(n))


def connect_args(tun=False):
    return {"args": {"config_json": SUBSCRIPTION, "tun_mode": tun}}


def start_again(how):
    """A fresh start of the app, then its first command."""
    s = Session(ENV)
    if how == "connect":
        # The first start runs the recovery before anything else; the TUN
        # refusal then switches nothing on.
        s.call("cmd_connect", connect_args(tun=True))
    else:
        s.call("cmd_disconnect")
    s.close()


def wait_core_gone():
    # The killed app's core ends with it; give it a moment to let go of its ports.
    time.sleep(0.3)


def verdict(what, want):
    got = desktop()
    check(got == want, f"{what}: desktop {got}, want {want}")
    check(not os.path.exists(KEPT), f"{what}: the kept settings are gone once put back")
    check(not os.path.exists(MARKER), f"{what}: the marker is gone once the desktop is repaired")


def profiles():
    reset_desktop()
    defaults = desktop()
    set_desktop(CORP)
    check(desktop() == CORP, f"the fixture's keyfile reads back: {desktop()}")
    # Every kill point for a user with a proxy of their own (each key then
    # differs from ours); the first, a middle and the last for a user without.
    return [("a user with their own proxy", CORP, CORP, range(1, 9), [(n, None) for n in range(1, 9)] + [(2, 1), (5, 3)]),
            ("a user without a proxy", None, defaults, [1, 4, 8], [(1, None), (8, None)])]


for profile, values, want, connect_kills, disconnect_kills in profiles():
    # Killed after each of the eight writes of the switch on.
    for n in connect_kills:
        reset_desktop()
        if values:
            set_desktop(values)
        arm(n)
        s = Session(SHIM_ENV)
        s.send("cmd_connect", connect_args())
        check(s.killed(), f"{profile}: killed after connect write {n}")
        wait_core_gone()
        start_again("connect")
        verdict(f"{profile}, connect killed after write {n}", want)

    # Killed after each write of the switch off, and once more while the
    # next start was putting things back.
    for n, second in disconnect_kills:
        reset_desktop()
        if values:
            set_desktop(values)
        s = Session(SHIM_ENV)
        ok, answer = s.call("cmd_connect", connect_args())
        check(ok, f"{profile}: connect before the disconnect: {answer}")
        arm(n)
        s.send("cmd_disconnect")
        check(s.killed(), f"{profile}: killed after disconnect write {n}")
        wait_core_gone()
        what = f"{profile}, disconnect killed after write {n}"
        if second:
            arm(second)
            again = Session(SHIM_ENV)
            again.send("cmd_connect", connect_args(tun=True))
            check(again.killed(), f"{what}: the repair killed after write {second}")
            what += f", its repair after write {second}"
        start_again("connect")
        verdict(what, want)

# A disconnect with no core running also repairs what a crash left: first the
# kept settings and marker of a killed session, then a desktop that still
# points at our port with nothing kept at all.
reset_desktop()
set_desktop(CORP)
arm(4)
s = Session(SHIM_ENV)
s.send("cmd_connect", connect_args())
check(s.killed(), "killed after connect write 4 (for the disconnect)")
wait_core_gone()
start_again("disconnect")
verdict("disconnect without a core after a killed connect", CORP)

reset_desktop()
defaults = desktop()
set_desktop(["'127.0.0.1'", "2080", "'127.0.0.1'", "2080", "'127.0.0.1'", "2080",
             "['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16']", "'manual'"])
start_again("disconnect")
check(gs("org.gnome.system.proxy", "mode") == "'none'", "disconnect without a core switches our stale proxy off")
reset_desktop()
set_desktop(CORP[:-1] + ["'manual'"])
start_again("disconnect")
check(desktop() == CORP[:-1] + ["'manual'"], "a proxy of the user's own is left alone")

shutil.rmtree(ROOT, ignore_errors=True)
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("ok")
