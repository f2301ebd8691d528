"""The connection engine end to end, through the headless command runner.

Real pieces only: our core (build/binaries/sing-box), the real gsettings with
its keyfile backend, microsocks as the line, curl as the client, a local HTTP
server as the site. Everything listens on loopback. microsocks binds its
outgoing connections to 127.0.0.2, so the site can tell traffic that went
through the line from traffic that did not.
"""
import http.server
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ports import free_port  # noqa: E402  (race-free loopback ports for the servers we start)

INVOKE = sys.argv[1]
BUILD = os.path.dirname(os.path.abspath(INVOKE))
ROOT = tempfile.mkdtemp(prefix="zorv-engine-e2e-")
HOME = os.path.join(ROOT, "home")
DATA_DIR = os.path.join(HOME, ".zorvshield")
os.makedirs(HOME)
os.makedirs(os.path.join(ROOT, "tmp"))
ENV = dict(os.environ, HOME=HOME, XDG_CONFIG_HOME=os.path.join(ROOT, "config"),
           XDG_DATA_HOME=os.path.join(ROOT, "data"), TMPDIR=os.path.join(ROOT, "tmp"),
           GSETTINGS_BACKEND="keyfile", NO_COLOR="1", ZORVVPN_LOG="info")
for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "GSETTINGS_SCHEMA_DIR"):
    ENV.pop(k, None)
CONFIG_FILE = os.path.join(ROOT, "data", "com.zorvshield.desktop", "singbox.config.json")
MARKER = os.path.join(DATA_DIR, "session.json")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, want {want!r}")


# ---------------------------------------------------------------- the site
class Site(http.server.BaseHTTPRequestHandler):
    peers = []
    paths = []

    def do_GET(self):
        Site.peers.append(self.client_address[0])
        Site.paths.append(self.path)
        if self.path == "/slow":
            time.sleep(6)
        if self.path == "/generate_204":
            self.send_response(204)
            self.end_headers()
            return
        status = 503 if self.path == "/503" else 200
        body = b"hello through the line"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "GET":
            try:
                self.wfile.write(body)
            except BrokenPipeError:  # the stalled URL's client gave up long ago
                pass

    do_HEAD = do_GET

    def log_message(self, *a):
        pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
SITE_PORT = site.server_address[1]
threading.Thread(target=site.serve_forever, daemon=True).start()

LINE_PORT = free_port()
line = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(LINE_PORT), "-b", "127.0.0.2"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _line_up():
    try:
        socket.create_connection(("127.0.0.1", LINE_PORT), timeout=1).close()
        return True
    except OSError:
        return False


_until = time.time() + 20
while not _line_up() and line.poll() is None and time.time() < _until:
    time.sleep(0.05)
check(_line_up(), f"the socks line listens on {LINE_PORT}")

SUBSCRIPTION = json.dumps({
    "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["line-1", "direct"], "default": "line-1"},
        {"type": "socks", "tag": "line-1", "server": "127.0.0.1", "server_port": LINE_PORT, "version": "5"},
        {"type": "direct", "tag": "direct"},
    ],
    "route": {
        "final": "select",
        "rule_set": [
            {"tag": "geosite-cn", "type": "remote", "url": "https://rules.example/geosite-cn.srs"},
            {"tag": "geoip-cn", "type": "remote", "url": "https://rules.example/geoip-cn.srs"},
        ],
        "rules": [{"rule_set": ["geosite-cn", "geoip-cn"], "outbound": "direct"},
                  {"rule_set": ["geoip-cn"], "outbound": "direct"}],
    },
    "inbounds": [{"type": "mixed", "tag": "mine", "listen": "0.0.0.0", "listen_port": 7890}],
    # A subscription's own controller access: its secret and its "*" must not survive.
    "experimental": {"clash_api": {"secret": "sub-secret", "access_control_allow_origin": ["*"]}},
})


# ---------------------------------------------------------------- helpers
class Session:
    """One runner process fed line by line through a FIFO."""
    count = 0

    def __init__(self, env=ENV):
        Session.count += 1
        fifo = os.path.join(ROOT, f"script-{Session.count}")
        os.mkfifo(fifo)
        self.p = subprocess.Popen([INVOKE, "--script", fifo], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=env)
        self.w = open(fifo, "w")
        self.answers = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            text = raw.rstrip("\n")
            if text.startswith("ok ") or text.startswith("err "):
                ok, _, value = text.partition(" ")
                self.answers.put((ok == "ok", json.loads(value)))
            else:
                self.log.append(text)

    def send(self, name, args=None):
        self.w.write(f"{name} {json.dumps(args or {}, ensure_ascii=False)}\n")
        self.w.flush()

    def answer(self, timeout=30):
        return self.answers.get(timeout=timeout)

    def call(self, name, args=None, timeout=30):
        self.send(name, args)
        return self.answer(timeout)

    def close(self):
        self.w.close()
        self.p.wait(timeout=30)


def gs(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True, env=ENV,
                          timeout=10).stdout.strip()


def curl(port, host="localhost"):
    """A GET through the local proxy. By name, the request follows the route's
    final line; a private address goes direct by the desktop's own rule."""
    Site.peers.clear()
    r = subprocess.run(["curl", "-s", "-m", "5", "--noproxy", "", "-x", f"http://127.0.0.1:{port}",
                        f"http://{host}:{SITE_PORT}/"], capture_output=True, text=True, timeout=10)
    return r.stdout, list(Site.peers)


def controller(path, *headers, port=9090, wait=3):
    """Status of one request to the core's controller, as another local program sends it."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", str(wait), "--noproxy", "*"]
    for h in headers:
        cmd += ["-H", h]
    r = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=10)
    return r.stdout


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:  # gone, or reaped between the open and the read (ESRCH)
        return False


def wait_for(pred, seconds=10.0):
    end = time.time() + seconds
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def listener(port, accept=False):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s


def connect_args(config=SUBSCRIPTION, tun=None):
    args = {"config_json": config}
    if tun is not None:
        args["tun_mode"] = tun
    return {"args": args}


TUN_TEXT = "当前平台暂不支持增强模式(TUN), 请使用默认的系统代理模式"
RUNNING_TEXT = "已在运行中，请先 disconnect"
EARLY_PREFIX = "sing-box 启动后立即退出（可能端口被占用 / 配置错误 / 被杀软拦截）。最后日志：\n"

def egress_urls(*paths):
    os.makedirs(DATA_DIR, exist_ok=True)
    with open(os.path.join(DATA_DIR, "clientcfg.json"), "w") as f:
        json.dump({"egress_probe_urls": [f"http://localhost:{SITE_PORT}{p}" for p in paths]}, f)


GONE_TEXT = "sing-box 进程已退出 — 请重新连接，并查看日志确认原因"

# ---------------------------------------------------------------- connect and disconnect
# The first egress URL stalls past its 5 s, the second answers 204.
egress_urls("/slow", "/generate_204")
s = Session()
ok, probe = s.call("cmd_test_proxy")
eq((ok, probe["code"], probe["ok"], probe["reason"], probe["singbox_alive"]), (True, 0, False, GONE_TEXT, False),
   "proxy test before any connect")
eq(list(probe), ["code", "latency_ms", "ok", "reason", "singbox_alive"], "proxy test keys")
eq(s.call("cmd_exit_ip"), (True, None), "exit address without a core")
ok, site_probe = s.call("cmd_probe_site", {"url": f"http://localhost:{SITE_PORT}/"})
eq((site_probe["ok"], site_probe["status"], site_probe["reason"]), (False, 0, "连接失败"), "site probe without a core")
eq(s.call("cmd_get_singbox_logs"), (True, []), "logs before any connect")
eq(s.call("cmd_current_port"), (True, 0), "listen port before any connect")
eq(s.call("cmd_clash_port"), (True, 9090), "controller port before any connect")
eq(s.call("cmd_is_connected"), (True, False), "connected before any connect")

eq(s.call("cmd_connect", connect_args()), (True, None), "connect")
body, peers = curl(2080)
eq(body, "hello through the line", "curl through 127.0.0.1:2080")
eq(peers, ["127.0.0.2"], "the site saw the line's address, so the request went through microsocks")
eq(curl(2080, "127.0.0.1"), ("hello through the line", ["127.0.0.1"]), "a private address goes direct")
for schema in ("org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"):
    eq(gs(schema, "host"), "'127.0.0.1'", schema + " host")
    eq(gs(schema, "port"), "2080", schema + " port")
eq(gs("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16']", "ignore-hosts")
eq(gs("org.gnome.system.proxy", "mode"), "'manual'", "mode after connect")
marker = json.load(open(MARKER))
eq(list(marker), ["mode", "port", "pid"], "marker keys")
eq((marker["mode"], marker["port"]), ("proxy", 2080), "marker")
core_pid = marker["pid"]
cmdline = open(f"/proc/{core_pid}/cmdline").read().split("\0")
# The loopback deployment carries lines on this machine: no --refuse-local-servers.
eq(cmdline[1:-1], ["run", "-c", CONFIG_FILE], "core command line")
eq(oct(os.stat(CONFIG_FILE).st_mode & 0o777), "0o600", "configuration file mode")
eq(oct(os.stat(os.path.dirname(CONFIG_FILE)).st_mode & 0o777), "0o700", "configuration directory mode")
cfg = json.load(open(CONFIG_FILE))
eq(cfg["inbounds"], [{"listen": "127.0.0.1", "listen_port": 2080, "tag": "mixed-in", "type": "mixed"}], "inbounds")
eq(cfg["route"]["rule_set"], [{"format": "binary", "path": os.path.join(BUILD, "rulesets", "geosite-cn.srs"),
                               "tag": "geosite-cn", "type": "local"}], "shipped rule set in use")
# The controller is this start's alone: a fresh secret in place of the
# subscription's, the app's page the only origin, and the secret asked of
# every caller (curl here stands for another local user or program).
api = cfg["experimental"]["clash_api"]
secret = api["secret"]
check(len(secret) == 64 and secret != "sub-secret" and all(c in "0123456789abcdef" for c in secret),
      "a fresh random controller secret in the configuration")
eq(api["access_control_allow_origin"], ["zorv://localhost"], "only the app's page origin")
eq(s.call("cmd_clash_secret"), (True, secret), "the page's bridge hands out the same secret")
bearer = f"Authorization: Bearer {secret}"
eq([controller("/proxies"), controller("/proxies", "Authorization: Bearer sub-secret"),
    controller("/proxies", "Authorization: Bearer " + "0" * 64), controller("/proxies", bearer)],
   ["401", "401", "401", "200"], "no secret, the subscription's, a wrong one, the right one")
eq([controller("/proxies", bearer, "Origin: https://evil.example"), controller("/proxies", bearer, "Origin: null"),
    controller("/proxies", bearer, "Origin: zorv://localhost")], ["403", "403", "200"], "origins")
eq(controller("/traffic?token=" + secret, wait=1)[:3], "200", "the token query opens the traffic stream")
eq(controller("/traffic?token=wrong"), "401", "a wrong token does not")
log_path = cfg["log"]["output"]
check(not log_path.startswith("/tmp/zorvshield-sing-box"), "core log is not at a predictable shared path")
st = os.lstat(os.path.dirname(log_path))
eq((oct(st.st_mode & 0o777), st.st_uid), ("0o700", os.geteuid()), "core log directory is private")
eq(oct(os.lstat(log_path).st_mode & 0o777), "0o600", "core log file mode")

eq(s.call("cmd_is_connected"), (True, True), "connected")
ok, guard = s.call("cmd_proxy_guard")
eq(guard, {"mode": "proxy", "ok": True, "checked": False, "detail": "系统代理模式", "repairs": 0, "last_error": ""}, "guard")
eq(s.call("cmd_connect", connect_args()), (False, RUNNING_TEXT), "second connect")
eq(s.call("cmd_connect", connect_args(tun=True)), (False, RUNNING_TEXT), "second connect with TUN")
eq(s.call("cmd_current_port"), (True, 2080), "port unchanged by the refused connect")
ok, site_probe = s.call("cmd_probe_site", {"url": f"http://127.0.0.1:{SITE_PORT}/503"})
eq((ok, site_probe["ok"], site_probe["status"]), (True, True, 503), "site probe")
eq(list(site_probe), ["ok", "status", "latency_ms"], "site probe keys")
ok, ms = s.call("cmd_ping_node", {"host": "127.0.0.1", "port": SITE_PORT})
check(ok and isinstance(ms, int) and ms < 3000, f"node ping {ms}")
Site.paths.clear()
t0 = time.time()
ok, probe = s.call("cmd_test_proxy")
eq((ok, probe), (True, {"code": 204, "latency_ms": probe["latency_ms"], "ok": True, "singbox_alive": True}),
   "proxy test through the line")
check(5000 <= probe["latency_ms"] < 15000 and time.time() - t0 < 20, f"latency includes the stalled URL: {probe}")
eq(Site.paths, ["/slow", "/generate_204"], "one attempt, both URLs in order")
eq(s.call("cmd_clash_select", {"tag": "direct"}), (True, None), "line selection")
_, peers = curl(2080)
eq(peers, ["127.0.0.1"], "after selecting direct the site sees us directly")
eq(s.call("cmd_clash_select", {"tag": "line-1"}), (True, None), "line selection back")
ok, text = s.call("cmd_clash_select", {"tag": "no-such-line"})
eq((ok, text.startswith("clash-api select: HTTP 4")), (False, True), f"unknown line: {text}")

# Connections held open across the kill leave the core's side in TIME_WAIT.
held = [socket.create_connection(("127.0.0.1", p)) for p in (2080, 9090)]
eq(s.call("cmd_disconnect"), (True, None), "disconnect")
eq(gs("org.gnome.system.proxy", "mode"), "'none'", "mode after disconnect")
check(not os.path.exists(MARKER), "marker removed by disconnect")
eq(s.call("cmd_current_port"), (True, 0), "listen port after disconnect")
eq(s.call("cmd_is_connected"), (True, False), "not connected after disconnect")
check(wait_for(lambda: not alive(core_pid)), "core gone after disconnect")
check(wait_for(lambda: s.call("cmd_get_singbox_logs")[1][-1:] == ["[terminated] code=None signal=Some(9)"]),
      "terminated line in the ring")
for c in held:
    c.close()
time_wait = lambda: subprocess.run(["ss", "-Htan", "state", "time-wait"], capture_output=True, text=True).stdout
wait_for(lambda: "127.0.0.1:2080 " in time_wait() and "127.0.0.1:9090 " in time_wait(), 5)
tw = time_wait()
check("127.0.0.1:2080 " in tw and "127.0.0.1:9090 " in tw, "sockets of the old core linger in TIME_WAIT:\n" + tw)

# A reconnect within seconds gets the same two ports.
eq(s.call("cmd_connect", {"args": [SUBSCRIPTION]}), (True, None), "quick reconnect (arguments as a list)")
check(wait_for(lambda: "line-1" in json.load(open(CONFIG_FILE))["outbounds"][1]["tag"]), "configuration rewritten")
eq(s.call("cmd_current_port"), (True, 2080), "quick reconnect listen port")
eq(s.call("cmd_clash_port"), (True, 9090), "quick reconnect controller port")
eq(curl(2080)[0], "hello through the line", "curl after the reconnect")
# The core dies on its own: the proxy goes off at once, the port and the
# marker stay until the next stop, and a new connect is accepted.
own_pid = json.load(open(MARKER))["pid"]
os.kill(own_pid, signal.SIGKILL)
check(wait_for(lambda: gs("org.gnome.system.proxy", "mode") == "'none'"), "core's death switched the proxy off")
eq(s.call("cmd_is_connected"), (True, False), "not connected after the core died")
eq(s.call("cmd_current_port"), (True, 2080), "listen port kept after the core died")
check(os.path.exists(MARKER), "marker kept after the core died")
eq(s.call("cmd_get_singbox_logs")[1][-1:], ["[terminated] code=None signal=Some(9)"], "the core's end in the ring")
eq(s.call("cmd_connect", connect_args()), (True, None), "connect after the core died")
eq(s.call("cmd_disconnect"), (True, None), "disconnect after the reconnect")

eq(s.call("cmd_connect", connect_args(tun=True)), (False, TUN_TEXT), "TUN refused")
eq(s.call("cmd_current_port"), (True, 0), "TUN refusal picks no port")
eq(s.call("cmd_install_tun_helper"), (True, None), "TUN helper placeholder")

# ---------------------------------------------------------------- ports taken by others
busy = [listener(2080), listener(9090)]
expected_controller = next(p for p in range(19090, 19190) if not subprocess.run(
    ["ss", "-Htln", f"sport = :{p}"], capture_output=True, text=True).stdout.strip())
eq(s.call("cmd_connect", connect_args()), (True, None), "connect with 2080 and 9090 taken")
ok, port = s.call("cmd_current_port")
check(port not in (0, 2080), f"fallback listen port {port}")
eq(s.call("cmd_clash_port"), (True, expected_controller), "fallback controller port")
ok, lines = s.call("cmd_get_singbox_logs")
check(f"[启动] 9090 被其他程序占用, clash-api 改用 {expected_controller}" in lines, f"fallback line in {lines}")
eq(gs("org.gnome.system.proxy.http", "port"), str(port), "system proxy points at the fallback port")
eq(json.load(open(MARKER))["port"], port, "marker holds the fallback port")
eq(curl(port), ("hello through the line", ["127.0.0.2"]), "curl through the fallback port")
eq(s.call("cmd_disconnect"), (True, None), "disconnect (fallback)")
eq(s.call("cmd_clash_port"), (True, expected_controller), "controller port kept after disconnect")
for b in busy:
    b.close()

# The previous controller port still answers (the engine waits up to 3 s for
# it) and meanwhile someone takes 2080: the core cannot bind and dies at once.
prev = listener(expected_controller)
nine = listener(9090)
t0 = time.time()
s.send("cmd_connect", connect_args())
time.sleep(1.0)
thief = listener(2080)
ok, text = s.answer()
took = time.time() - t0
controller_now = s.call("cmd_clash_port")[1]
check(not ok and text.startswith(EARLY_PREFIX), f"early exit error: {text!r}")
check("address already in use" in text, "the core's own line is quoted")
check(text.endswith(f"\n\n本机端口 {controller_now} 被其他程序占用(常见是 Clash for Windows / Clash Verge / v2rayN 在后台跑)。退出它后再点连接。"),
      f"busy-port hint: {text!r}")
check(4.3 < took < 15, f"waited for the old controller, then the survival check ({took:.1f} s)")
eq(s.call("cmd_is_connected"), (True, False), "not connected after the early exit")
eq(s.call("cmd_current_port"), (True, 2080), "listen port kept after a failed start")
eq(gs("org.gnome.system.proxy", "mode"), "'none'", "proxy not switched on by a failed start")
check(not os.path.exists(MARKER), "no marker after a failed start")
for x in (prev, nine, thief):
    x.close()

bad = json.dumps({"outbounds": [{"type": "no-such-protocol", "tag": "x"}]})
ok, text = s.call("cmd_connect", connect_args(bad))
check(not ok and text.startswith(EARLY_PREFIX) and "no-such-protocol" in text and "本机端口" not in text,
      f"configuration rejected by the core: {text!r}")
ok, lines = s.call("cmd_get_singbox_logs")
eq(lines[-1:], ["[terminated] code=Some(1) signal=None"], "core's own exit in the ring")
ok, text = s.call("cmd_connect", connect_args("{oops"))
check(not ok and "parse error" in text, f"invalid JSON: {text!r}")
eq(s.call("cmd_disconnect"), (True, None), "disconnect with nothing running")
s.close()

# ---------------------------------------------------------------- a gsettings that forgets
egress_urls("/503")
mem = Session(dict(ENV, GSETTINGS_BACKEND="memory"))
eq(mem.call("cmd_connect", connect_args()), (True, None), "connect with a forgetful gsettings")
Site.paths.clear()
t0 = time.time()
ok, probe = mem.call("cmd_test_proxy")
took = time.time() - t0
eq((probe["code"], probe["ok"], probe["reason"], probe["singbox_alive"]), (503, False, "节点返回 HTTP 503，预期 2xx", True),
   "proxy test against a 503")
eq(Site.paths, ["/503"] * 4, "four attempts")
check(6 <= took < 20, f"three pauses of 2 s ({took:.1f} s)")
ok, guard = mem.call("cmd_proxy_guard")
check(guard["last_error"].startswith("gsettings 设置系统代理失败: 读回 org.gnome.system.proxy mode"),
      f"guard reports the unstored mode: {guard}")
ok, lines = mem.call("cmd_get_singbox_logs")
check(any(l.startswith("[系统代理] 设置失败(可能被安全软件拦截): gsettings 设置系统代理失败: ") for l in lines), f"ring: {lines}")
eq(mem.call("cmd_disconnect"), (True, None), "disconnect (memory backend)")
mem.close()

# ---------------------------------------------------------------- crash and recovery
crash = Session()
eq(crash.call("cmd_connect", connect_args()), (True, None), "connect before the crash")
core_pid = json.load(open(MARKER))["pid"]
check(alive(core_pid), "core runs")
os.kill(crash.p.pid, signal.SIGKILL)
crash.p.wait(timeout=10)
check(wait_for(lambda: not alive(core_pid)), "the core did not outlive the killed app")
eq(gs("org.gnome.system.proxy", "mode"), "'manual'", "the crash left the system proxy on")
check(os.path.exists(MARKER), "the crash left the marker")

after = Session()
# The first start of the next run repairs before anything else; the TUN
# refusal then leaves nothing switched on again.
eq(after.call("cmd_connect", connect_args(tun=True)), (False, TUN_TEXT), "first start after the crash")
eq(gs("org.gnome.system.proxy", "mode"), "'none'", "recovery switched the system proxy off")
check(not os.path.exists(MARKER), "recovery removed the marker")
after.close()
warn = f'上次会话没正常断开(Some(SessionMarker {{ mode: "proxy", port: 2080, pid: {core_pid} }})), 清理残留内核 / 系统代理'
check(any(warn in l for l in after.log), f"recovery warning in {after.log}")

# ---------------------------------------------------------------- kill -9 as the proxy switches on
# A gsettings that lets the mode "manual" through and then kills the app that
# ran it: the moment between the proxy going on and anything after it. The
# marker must already be there for the next start to repair the proxy.
wrap_dir = os.path.join(ROOT, "killing-gsettings")
os.makedirs(wrap_dir)
real_gsettings = subprocess.run(["sh", "-c", "command -v gsettings"], capture_output=True, text=True).stdout.strip()
with open(os.path.join(wrap_dir, "gsettings"), "w") as f:
    f.write(f"""#!/bin/sh
{real_gsettings} "$@"; rc=$?
if [ "$1 $2 $3 $4" = "set org.gnome.system.proxy mode manual" ]; then kill -9 $PPID; fi
exit $rc
""")
os.chmod(os.path.join(wrap_dir, "gsettings"), 0o755)
killed = Session(dict(ENV, PATH=wrap_dir + os.pathsep + ENV.get("PATH", "")))
killed.send("cmd_connect", connect_args())
killed.p.wait(timeout=30)
eq(killed.p.returncode, -signal.SIGKILL, "the app died as the proxy switched on")
eq(gs("org.gnome.system.proxy", "mode"), "'manual'", "the kill left the system proxy on")
check(os.path.exists(MARKER), "the kill left the marker (written before the proxy went on)")
if os.path.exists(MARKER):
    check(wait_for(lambda: not alive(json.load(open(MARKER))["pid"])), "the core did not outlive the killed app")
repair = Session()
eq(repair.call("cmd_connect", connect_args(tun=True)), (False, TUN_TEXT), "first start after the kill")
eq(gs("org.gnome.system.proxy", "mode"), "'none'", "the next start switched the proxy off")
check(not os.path.exists(MARKER), "and removed the marker")
repair.close()

line.terminate()
site.shutdown()
if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("ok")
