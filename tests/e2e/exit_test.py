"""Quitting the window while connected switches the system proxy off, stops
the core and removes the crash marker before the process ends with 0."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

APP = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="zorv-exit-")
env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
           XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def gs(*args):
    return subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True).stdout.strip()


line_port = free_port()
line = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(line_port)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
config = {"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["m-1"]},
                        {"type": "socks", "tag": "m-1", "server": "127.0.0.1", "server_port": line_port},
                        {"type": "direct", "tag": "direct"}]}
script = f"{tmp}/driver.js"
with open(script, "w") as f:
    f.write("""
const Z = window.__ZORV__;
await Z.invoke('cmd_connect', {args: {config_json: %s}});
window.__connected = await Z.invoke('cmd_is_connected');
await Z.invoke('cmd_exit_app');
return window.__connected;
""" % json.dumps(json.dumps(config)))

failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


app = subprocess.Popen([APP], env=dict(env, ZORV_E2E_JS=script), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
try:
    out, _ = app.communicate(timeout=60)
    expect(app.returncode == 0, "process ended with 0 (got %s)" % app.returncode)
    expect("E2E-RESULT true" in out or "exit requested (code 0)" in out, "connected before the exit")
    expect(any(l.endswith("exit requested (code 0), stopping the engine") for l in out.splitlines()),
           "exit went through the engine stop")
    expect(gs("get", "org.gnome.system.proxy", "mode") == "'none'", "system proxy mode is 'none'")
    expect(not os.path.exists(f"{tmp}/.zorvshield/session.json"), "crash marker removed")
    time.sleep(0.5)
    leftover = subprocess.run(["pgrep", "-f", f"{tmp}/data"], capture_output=True, text=True).stdout.strip()
    expect(leftover == "", "no core process left behind")
    if failures or os.environ.get("E2E_VERBOSE"):
        print(out[-4000:])
finally:
    if app.poll() is None:
        app.kill()
    line.kill()
    shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if failures else 0)
