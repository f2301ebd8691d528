"""The real window: page renders, commands round-trip, the close button is
intercepted, a second launch leaves one instance, foreign frames are refused."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ports import free_port  # noqa: E402  (race-free loopback ports for the servers we start)

APP, SHOTS = sys.argv[1], sys.argv[2]
os.makedirs(SHOTS, exist_ok=True)
tmp = tempfile.mkdtemp(prefix="zorv-e2e-")
env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
           XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
failures = []

# The desktop's browser for https: a program that writes down the address and
# the environment it was started with.
opened = f"{tmp}/opened.txt"
os.makedirs(f"{tmp}/data/applications", exist_ok=True)
os.makedirs(f"{tmp}/config", exist_ok=True)
with open(f"{tmp}/browser.sh", "w") as f:
    f.write(f'#!/bin/sh\n{{ echo "url=$1"; env; }} > {opened}.part && mv {opened}.part {opened}\n')
os.chmod(f"{tmp}/browser.sh", 0o755)
with open(f"{tmp}/data/applications/zorv-test-browser.desktop", "w") as f:
    f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={tmp}/browser.sh %u\n"
            "MimeType=x-scheme-handler/https;\n")
with open(f"{tmp}/config/mimeapps.list", "w") as f:
    f.write("[Default Applications]\nx-scheme-handler/https=zorv-test-browser.desktop\n")


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


# An https page of another origin that tries to reach the commands from a frame.
cert, key = f"{tmp}/cert.pem", f"{tmp}/key.pem"
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
               check=True, capture_output=True)
reports = []
FRAME = b"""<!doctype html><script>
(async () => {
  const r = {};
  try {
    const res = await fetch('zorv://localhost/__zorv__/invoke/cmd_platform',
      {method: 'POST', headers: {'x-zorv-token': 'guess'}, body: '{}'});
    r.fetch = 'status ' + res.status + ' ' + (await res.text());
  } catch (e) { r.fetch = 'blocked'; }
  try { r.parent = typeof parent.__ZORV__; } catch (e) { r.parent = 'denied'; }
  r.own = typeof window.__ZORV__;
  await fetch('/report', {method: 'POST', body: JSON.stringify(r)});
})();
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.end_headers()
        self.wfile.write(FRAME)

    def do_POST(self):
        n = int(self.headers.get("content-length", 0))
        reports.append(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *a):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
port = srv.server_address[1]
threading.Thread(target=srv.serve_forever, daemon=True).start()

# A real shadowsocks line for the page to select through the core's controller.
SS_PORT = free_port()
ss = subprocess.Popen(["ss-server", "-s", "127.0.0.1", "-p", str(SS_PORT), "-k", "e2e-pass", "-m", "aes-256-gcm"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
LINE_CONFIG = json.dumps({
    "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["line-1", "direct"], "default": "line-1"},
        {"type": "shadowsocks", "tag": "line-1", "server": "127.0.0.1", "server_port": SS_PORT,
         "method": "aes-256-gcm", "password": "e2e-pass"},
        {"type": "direct", "tag": "direct"},
    ],
    "route": {"final": "select"},
    # The subscription's own controller access, which must not survive.
    "experimental": {"clash_api": {"secret": "sub-secret", "access_control_allow_origin": ["*"]}},
})

# What a crash between a temporary's write and its rename leaves; the start
# removes them before reading anything, and a link of such a name is removed,
# its target untouched.
data_dir, local_dir = f"{tmp}/.zorvshield", f"{tmp}/data/com.zorvshield.desktop"
os.makedirs(data_dir, mode=0o700)
os.makedirs(local_dir, mode=0o700)
victim = f"{tmp}/victim"
with open(victim, "w") as f:
    f.write("keep")
stale = [f"{data_dir}/secrets.bin.0badc0de.tmp", f"{data_dir}/install_id.12345678.tmp",
         f"{data_dir}/lkgc-update.tmp", f"{local_dir}/singbox.config.json.abcdef01.tmp"]
for path in stale:
    with open(path, "w") as f:
        f.write("stale copy")
stale_links = [f"{data_dir}/lkgc-promote.tmp", f"{data_dir}/clientcfg.json.fedcba98.tmp"]
for path in stale_links:
    os.symlink(victim, path)

script = f"{tmp}/driver.js"
with open(script, "w") as f:
    f.write("""
// First load: sign in as far as the page is concerned, so a close request on
// the home screen asks instead of exiting; then run on the reloaded page.
if (load === 1) {
  localStorage.setItem('zorvvpn.auth', JSON.stringify({state: {accessToken: 'e2e', user: {id: 1, uuid: 'u'}}, version: 0}));
  // Load "/" itself, not whatever route the signed-out page had moved to by
  // now: a signed-in page left on "/login" would answer a close by hiding.
  setTimeout(() => location.assign('/'), 10);
  return 'again';
}
const Z = window.__ZORV__;
const out = {};
out.platform = await Z.invoke('cmd_platform', {});
out.ident = await Z.invoke('cmd_client_ident');
try { await Z.invoke('cmd_nope', {}); } catch (e) { out.unknown = e; }
try { await Z.invoke('plugin:shell|execute', {}); } catch (e) { out.acl = e; }
try { await Z.invoke('cmd_platform', {big: 'x'.repeat(17 * 1024 * 1024)}); } catch (e) { out.big = e; }
out.stillWorks = await Z.invoke('cmd_tun_helper_ready');
// Connected to a real line, the page drives the core's controller with the
// secret the bridge hands it, as its controller client does; without it, or
// with the subscription's, the core refuses the page.
out.connect = await Z.invoke('cmd_connect', {args: {config_json: LINE_CONFIG}}).then(() => 'ok', (e) => String(e));
{
  const base = 'http://127.0.0.1:' + await Z.invoke('cmd_clash_port');
  const secret = await Z.invoke('cmd_clash_secret');
  const auth = {Authorization: 'Bearer ' + secret};
  const put = (name, h) => fetch(base + '/proxies/select', {method: 'PUT',
      headers: Object.assign({'Content-Type': 'application/json'}, h), body: JSON.stringify({name})})
    .then((r) => r.status, (e) => 'failed: ' + e);
  const now = () => fetch(base + '/proxies/select', {headers: auth}).then((r) => r.json()).then((j) => j.now, (e) => String(e));
  out.ctl = {
    secretLength: secret.length,
    none: await put('direct', {}),
    subscriptions: await put('direct', {Authorization: 'Bearer sub-secret'}),
    own: await put('direct', auth),
    nowDirect: await now(),
    back: await put('line-1', auth),
    nowLine: await now(),
  };
  const ab = new AbortController();
  out.ctl.traffic = await fetch(base + '/traffic', {headers: auth, signal: ab.signal}).then((r) => r.status, (e) => String(e));
  ab.abort();
}
out.disconnect = await Z.invoke('cmd_disconnect').then(() => 'ok', (e) => String(e));
try { await Z.invoke('plugin:shell|open', {path: 'file:///etc/passwd'}); } catch (e) { out.openFile = e; }
try { await Z.invoke('plugin:shell|open', {path: 'https://1.2.3.999/'}); } catch (e) { out.openBadHost = e; }
out.openGood = await Z.invoke('plugin:shell|open', {path: 'https://example.com/zorv-open'}).then(() => 'ok', (e) => String(e));
window.__e2eLeaveTo = 'https://127.0.0.1:PORT/frame.html';
await Z.listen('close-requested', (p) => { window.__e2eClose = (p === null) ? 'null-payload' : JSON.stringify(p); });
const frame = document.createElement('iframe');
frame.src = 'https://127.0.0.1:PORT/frame.html';
document.body.appendChild(frame);
await new Promise(r => setTimeout(r, 3000));
out.title = document.title;
return out;
""".replace("PORT", str(port)).replace("LINE_CONFIG", json.dumps(LINE_CONFIG)))

app = subprocess.Popen([APP], env=dict(env, ZORV_E2E_JS=script, ZORV_E2E_CERT=cert),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
lines = []
reader = threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in app.stdout], daemon=True)
reader.start()


def wait_for(prefix, timeout=40):
    end = time.time() + timeout
    while time.time() < end:
        for l in list(lines):
            if l.startswith(prefix):
                return l[len(prefix):].strip()
        time.sleep(0.1)
    return None


def wait_for_line(text, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if any(text in l for l in list(lines)):
            return True
        time.sleep(0.1)
    return False


try:
    result = wait_for("E2E-RESULT")
    expect(result is not None, "page loaded and the driver script finished")
    shot = os.path.join(SHOTS, "window.png")
    # A loaded machine may still be painting: a plain frame compresses to a
    # few hundred bytes, the drawn page to tens of kilobytes.
    for _ in range(15):
        subprocess.run(["import", "-window", "root", shot], env=env, timeout=20)
        if os.path.exists(shot) and os.path.getsize(shot) > 10000:
            break
        time.sleep(1)
    expect(os.path.exists(shot) and os.path.getsize(shot) > 10000, "screenshot written to " + shot)
    r = json.loads(result or "{}")
    expect(r.get("platform") == "linux", "command round trip: cmd_platform -> linux")
    expect(r.get("ident", {}).get("ident") == "linux/0.5.34", "cmd_client_ident")
    expect(r.get("unknown") == "Command cmd_nope not found", "unknown command text")
    expect(r.get("acl") == "Command plugin:shell|execute not allowed by ACL", "plug-in refused by the permission set")
    expect(isinstance(r.get("big"), str) and "too large" in r["big"], "oversized body refused: %r" % r.get("big"))
    expect(r.get("stillWorks") is True, "bridge still answers after bad input")
    expect(r.get("connect") == "ok", "connected to the shadowsocks line: %r" % r.get("connect"))
    expect(r.get("ctl") == {"secretLength": 64, "none": 401, "subscriptions": 401, "own": 204, "nowDirect": "direct",
                            "back": 204, "nowLine": "line-1", "traffic": 200},
           "the page selects lines through the controller with its secret, and only with it: %r" % r.get("ctl"))
    expect(r.get("disconnect") == "ok", "disconnected")
    left = [p for p in stale + stale_links if os.path.lexists(p)]
    expect(left == [], "no stale temporary survives the start: %r" % left)
    expect(open(victim).read() == "keep", "a link at a temporary's name was not followed")
    expect(r.get("title") == "ZorvVpn", "page title")
    expect(wait_for("E2E-VISIBLE") == "1", "close button does not close the window")
    expect(wait_for("E2E-CLOSE") == '"null-payload"', "page got close-requested with payload null")
    expect(isinstance(r.get("openFile"), str), "only https addresses are opened: %r" % r.get("openFile"))
    expect("failed regex matching" in str(r.get("openBadHost")),
           "an address whose host the URL parser refuses is not opened: %r" % r.get("openBadHost"))
    expect(r.get("openGood") == "ok", "an https address is opened: %r" % r.get("openGood"))
    for _ in range(100):
        if os.path.exists(opened):
            break
        time.sleep(0.1)
    seen = open(opened).read().splitlines() if os.path.exists(opened) else []
    expect("url=https://example.com/zorv-open" in seen, "the desktop's browser got the address: %r" % seen[:1])
    # what the app sets for its own web processes only (no JIT, no GL)
    for var in ("JSC_useJIT", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"):
        expect(seen and not any(l.startswith(var + "=") for l in seen),
               "the browser does not inherit %s of the app's own web processes" % var)
    uri = wait_for("E2E-URI")
    expect(uri is not None and uri.startswith("zorv://localhost/"), "main frame stays on the app's page: %r" % uri)
    expect(wait_for_line("main frame tried to leave the app's page"), "navigation away was attempted and stopped")
    expect(len(reports) >= 1, "foreign frame ran and reported")
    if reports:
        rep = reports[0]
        expect(rep["fetch"] == "blocked" or rep["fetch"].startswith("status 403"), "foreign frame refused: " + rep["fetch"])
        expect(rep["parent"] == "denied", "foreign frame cannot reach the page's bridge")
        expect(rep["own"] == "undefined", "no bridge injected into the foreign frame")

    second = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
    expect(second.returncode == 0, "second launch exits (status %d)" % second.returncode)
    end = time.time() + 10
    while time.time() < end and not any("second launch" in l for l in lines):
        time.sleep(0.1)
    expect(any("second launch" in l for l in lines), "running instance showed its window for the second launch")
    expect(app.poll() is None, "first instance still running")
finally:
    app.terminate()
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        app.kill()
    srv.shutdown()
    ss.terminate()
    if failures:
        print("\n".join(lines[-60:]))
    shutil.rmtree(tmp, ignore_errors=True)

sys.exit(1 if failures else 0)
