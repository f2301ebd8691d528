"""The window's web process ending under the app (a crash, as a kill looks to
WebKit) does not leave a blank window: the app loads its page again in a new
web process and keeps running."""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

APP = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="zorv-e2e-webproc-")
env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
           XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


loads = []


class Signal(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        loads.append(self.path)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *a):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Signal)
threading.Thread(target=srv.serve_forever, daemon=True).start()
script = f"{tmp}/driver.js"
with open(script, "w") as f:
    # Every load of the page reports itself once the page has drawn its first
    # screen, after the driver's call has returned (a kill during the call
    # would end the driver instead).
    f.write("""
const end = Date.now() + 60000;
while (!document.querySelector('#login-email') && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
const where = document.querySelector('#login-email') ? 'login' : 'none';
setTimeout(() => fetch('http://127.0.0.1:%d/load/' + load + '/' + where, {mode: 'no-cors'}).catch(() => {}), 300);
return 'again';
""" % srv.server_address[1])


def web_processes(root):
    kids = {}
    for d in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
            with open(f"/proc/{d}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        kids.setdefault(int(stat[stat.rfind(")") + 2:].split()[1]), []).append((int(d), name))
    out, todo = [], [root]
    while todo:
        for pid, name in kids.get(todo.pop(), []):
            todo.append(pid)
            if name.startswith("WebKitWebProces"):
                out.append(pid)
    return out


def wait_for(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


app = subprocess.Popen([APP], env=dict(env, ZORV_E2E_JS=script), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
lines = []
threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in app.stdout], daemon=True).start()
try:
    expect(wait_for(lambda: "/load/1/login" in loads, 60), "the page drew its login screen: %r" % loads)
    first = web_processes(app.pid)
    expect(len(first) == 1, "one web process under the app: %r" % first)
    for pid in first:
        os.kill(pid, signal.SIGKILL)
    expect(wait_for(lambda: "/load/2/login" in loads, 60), "the page was loaded again and drew its screen: %r" % loads)
    again = web_processes(app.pid)
    expect(len(again) == 1 and again[0] not in first, "a new web process carries it: %r -> %r" % (first, again))
    expect(app.poll() is None, "the app still runs")
    expect(sum("web process crashed; loading the page again" in l for l in lines) == 1,
           "the app logged the crash and the reload once")
finally:
    if app.poll() is None:
        app.terminate()
        try:
            app.wait(15)
        except subprocess.TimeoutExpired:
            app.kill()
    srv.shutdown()
    if failures:
        print("\n".join(l for l in lines if "E2E" in l or "WARN" in l or "ERROR" in l))
    shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if failures else 0)
