"""One user logged in twice: two instances of the window, each under a session
bus of its own (so neither sees the other's bus name), with one HOME. The
second says that the data directory is in use and ends; the first runs on."""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

APP = sys.argv[1]
home = tempfile.mkdtemp(prefix="zorv-instance-")
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
           XDG_CONFIG_HOME=f"{home}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def launch():
    p = subprocess.Popen(["dbus-run-session", "--", APP], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, start_new_session=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in p.stdout], daemon=True).start()
    return p, lines


def wait_line(lines, pred, seconds):
    seen = []
    end = time.time() + seconds
    while time.time() < end:
        try:
            l = lines.get(timeout=0.5)
        except queue.Empty:
            continue
        seen.append(l)
        if pred(l):
            return True, seen
    return False, seen


first, first_lines = launch()
up, seen = wait_line(first_lines, lambda l: "core: " in l or "core not runnable" in l, 60)
expect(up, "the first instance came up")

second, second_lines = launch()
try:
    second.wait(timeout=20)
except subprocess.TimeoutExpired:
    pass
out = []
while not second_lines.empty():
    out.append(second_lines.get())
ended = second.poll() is not None
expect(ended and second.returncode != 0, f"the second instance ended with a failure (status {second.poll()})")
expect(any("正被另一个实例使用" in l and os.path.join(home, ".zorvshield") in l for l in out),
       "it said the data directory is in use: " + "".join(out[-5:]))
expect(first.poll() is None, "the first instance runs on")

for p in (first, second):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("all ok")
