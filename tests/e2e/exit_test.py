"""Leaving the window while connected, by the quit command or by an end
signal (a log-out's SIGTERM, Ctrl-C's SIGINT, a closed terminal's SIGHUP),
stops the core, puts the user's own proxy settings back and removes the crash
marker before the process ends with 0."""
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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ports import free_port  # noqa: E402  (race-free loopback ports for the servers we start)

APP = sys.argv[1]


failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def session(how, line_port):
    """One run of the app that connects, then leaves by `how`: "quit" or a signal."""
    tmp = tempfile.mkdtemp(prefix="zorv-exit-")
    env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
               XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")

    def gs(*args):
        return subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True).stdout.strip()

    # The user's own company proxy, which must come back.
    gs("set", "org.gnome.system.proxy.http", "host", "proxy.corp.example")
    gs("set", "org.gnome.system.proxy.http", "port", "3128")
    gs("set", "org.gnome.system.proxy", "mode", "manual")
    config = {"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["m-1"]},
                            {"type": "socks", "tag": "m-1", "server": "127.0.0.1", "server_port": line_port},
                            {"type": "direct", "tag": "direct"}]}
    quit_line = "await Z.invoke('cmd_exit_app');" if how == "quit" else ""
    script = f"{tmp}/driver.js"
    with open(script, "w") as f:
        f.write("""
const Z = window.__ZORV__;
await Z.invoke('cmd_connect', {args: {config_json: %s}});
window.__connected = await Z.invoke('cmd_is_connected');
%s
return window.__connected;
""" % (json.dumps(json.dumps(config)), quit_line))
    app = subprocess.Popen([APP], env=dict(env, ZORV_E2E_JS=script), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in app.stdout] and None, daemon=True).start()
    out = []
    try:
        if how != "quit":
            deadline = time.time() + 60
            while time.time() < deadline:
                try:
                    l = lines.get(timeout=1)
                except queue.Empty:
                    continue
                out.append(l)
                if l.startswith("E2E-RESULT"):
                    break
            expect(any(l.startswith("E2E-RESULT true") for l in out), f"{how}: connected before the signal")
            expect(gs("get", "org.gnome.system.proxy.http", "port") != "3128", f"{how}: proxy switched on")
            app.send_signal(getattr(signal, how))
        app.wait(timeout=60)
        time.sleep(0.2)
        while not lines.empty():
            out.append(lines.get())
        text = "".join(out)
        expect(app.returncode == 0, f"{how}: process ended with 0 (got {app.returncode})")
        expect(how != "quit" or "E2E-RESULT true" in text or "exit requested (code 0)" in text,
               f"{how}: connected before the exit")
        expect(sum(l.rstrip().endswith("exit requested (code 0), stopping the engine") for l in out) == 1,
               f"{how}: exit went through the engine stop, once")
        expect(gs("get", "org.gnome.system.proxy", "mode") == "'manual'", f"{how}: the user's mode is back")
        expect(gs("get", "org.gnome.system.proxy.http", "host") == "'proxy.corp.example'"
               and gs("get", "org.gnome.system.proxy.http", "port") == "3128", f"{how}: the user's proxy is back")
        expect(not os.path.exists(f"{tmp}/.zorvshield/session.json"), f"{how}: crash marker removed")
        time.sleep(0.5)
        leftover = subprocess.run(["pgrep", "-f", f"{tmp}/data"], capture_output=True, text=True).stdout.strip()
        expect(leftover == "", f"{how}: no core process left behind")
        if failures or os.environ.get("E2E_VERBOSE"):
            print(text[-4000:])
    finally:
        if app.poll() is None:
            app.kill()
        shutil.rmtree(tmp, ignore_errors=True)


line_port = free_port()
line = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(line_port)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for how in ["quit", "SIGTERM", "SIGINT", "SIGHUP"]:
        session(how, line_port)
finally:
    line.kill()
sys.exit(1 if failures else 0)
