#!/usr/bin/env python3
"""The core's mixed inbound against Debian's peer clients on every outbound path, all in
one run on loopback: bulk throughput and connection rate (a new connection per 1 KiB
request, a fixed number of requests) at concurrency 1 and 50, CPU time per GiB and per
connection, memory per idle tunnel with BENCH_IDLE tunnels open, and the resident size
once they have closed again.  Prints the measurements and a table of core / peer ratios.

Environment: ZORV_CORE (the built core), ZORV_LOADGEN (bench/core/loadgen.cpp built),
BENCH_MIB (bytes per bulk run, default 1024), BENCH_CONN (requests per rate run at
concurrency 1; five times as many at 50; default 2000), BENCH_IDLE (default 1000),
BENCH_RUNS (rounds, peer and core alternating, best of; default 2), ZORV_CORE_BEFORE (an
older core build measured in the same rounds, right after the core), BENCH_ONLY (a comma
list of path-name substrings to run), BENCH_PROXY_CPUS / BENCH_LOAD_CPUS (CPU lists such as
"0-3" that the proxies under test, peer and core alike, and everything else - origin,
load generator, line servers - are pinned to; default unpinned), BENCH_SERVER_CPUS (the
line servers apart from origin and load generator; default BENCH_LOAD_CPUS: a line server
that shares its CPU with them limits both clients alike and hides what the client costs).
With pinning asked for, every path runs a second time unpinned, as a desktop runs the core
(the scheduler then places the core's loops, the peer's thread and the line server on any
CPU); BENCH_UNPINNED=0 skips that pass.
BENCH_UP_MIB sets the MiB per upload run of the hysteria2 section after the tables, and twice
what each run through its lossy relay sends (default: the larger of 64 and BENCH_MIB / 4 per
upload, of 32 and BENCH_MIB / 16 through the relay); BENCH_LOSS_ROUNDS (default 1) how many
uploads each line makes through the relay at each loss, the lines taking turns, shown as
min / median / max (with ZORV_CORE_BEFORE the older core's fixed-rate sender among them).

Beside the rates the measurements show each line server's CPU share during the run (a server
near 100 % of a CPU sets both clients' figures alike, so their ratio tends to 1.0).

Both sides get the same requests, the same concurrency and the same warm-up; besides the
best of the rounds the table of per-round ratios shows how far the rounds spread."""
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

CORE = os.environ["ZORV_CORE"]
BEFORE = os.environ.get("ZORV_CORE_BEFORE", "")  # an older build measured in the same rounds
LOADGEN = os.environ["ZORV_LOADGEN"]
MIB = int(os.environ.get("BENCH_MIB", "1024"))
CONN = int(os.environ.get("BENCH_CONN", "2000"))
IDLE = int(os.environ.get("BENCH_IDLE", "1000"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
ONLY = [s for s in os.environ.get("BENCH_ONLY", "").split(",") if s]
UP_MIB = int(os.environ.get("BENCH_UP_MIB", "0"))  # hysteria2 uploads; 0: derived from BENCH_MIB
LOSS_ROUNDS = int(os.environ.get("BENCH_LOSS_ROUNDS", "1"))  # uploads per line and loss through the relay


def cpu_list(text):
    out = set()
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


PINNED = {"proxy": cpu_list(os.environ.get("BENCH_PROXY_CPUS", "")),
          "load": cpu_list(os.environ.get("BENCH_LOAD_CPUS", ""))}
PINNED["server"] = cpu_list(os.environ.get("BENCH_SERVER_CPUS", "")) or PINNED["load"]
UNPINNED = {"proxy": set(), "load": set(), "server": set()}
PINS = dict(PINNED)  # the pass being run
TMP = tempfile.mkdtemp(prefix="zorv-bench-")
procs = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


ALLOWED = os.sched_getaffinity(0)  # the CPUs the bench was started on (taskset keeps it on them)


def pinned(role):
    # An unpinned pass names every CPU the bench was given, not only the ones its own thread
    # happens to sit on: the scheduler places each process on any of them.
    cpus = PINS[role] or ALLOWED
    return lambda: os.sched_setaffinity(0, cpus)


def spawn(args, port=None, role="server"):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pinned(role))
    procs.append(p)
    if port:
        wait_port(port)
    return p


def wfile(name, obj):
    p = os.path.join(TMP, name)
    with open(p, "w") as f:
        f.write(obj if isinstance(obj, str) else json.dumps(obj))
    return p


def cpu_seconds(pids):
    tck = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        total += int(parts[11]) + int(parts[12])  # utime, stime
    return total / tck


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


class Proxy:
    """One client-side proxy under test: how to reach it and which processes are it."""

    def __init__(self, kind, port, pids, lenient=False, lossy=""):
        self.kind, self.port, self.pids = kind, port, pids
        # A path whose line server refuses a few connections at random (v2ray's vmess replay
        # filter has false positives): failures are counted and shown, not fatal, on every side.
        self.lenient = lenient
        # A peer client known to fail some transfers under load (its name): it is measured by
        # what it carried and the loss is shown; the core on the same path is not excused.
        self.lossy = lossy


def loadgen(mode, proxy, oport, n, conc, servers=()):
    """Runs the load generator; returns its answer, the proxy's CPU seconds and the line
    servers' CPU share (of one CPU) over the run."""
    args = [LOADGEN, mode, proxy.kind if proxy else "none", str(proxy.port if proxy else 0), str(oport), str(n),
            str(conc)]
    pids = proxy.pids if proxy else []
    c0 = cpu_seconds(pids) if pids else 0
    s0 = cpu_seconds(servers) if servers else 0
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, preexec_fn=pinned("load"))
    cpu = (cpu_seconds(pids) - c0) if pids else 0
    srv = (cpu_seconds(servers) - s0) if servers else 0
    tolerated = proxy and (proxy.lenient or proxy.lossy) and r.stdout.startswith("{")
    if r.returncode != 0 and not tolerated:
        raise RuntimeError(f"loadgen {mode} via {proxy.port if proxy else '-'}: {r.stdout} {r.stderr}")
    out = json.loads(r.stdout)
    if out.get("errors"):
        what = f"transfers {proxy.lossy} lost" if proxy.lossy else "connections failed"
        print(f"  note: {out['errors']} of {out['count']} {what} via {proxy.port} ({mode}, c{conc})",
              file=sys.stderr, flush=True)
    return out, cpu, srv / out["seconds"] if out["seconds"] > 0 else 0


def bulk(proxy, oport, conc, servers=()):
    out, cpu, srv = loadgen("bulk", proxy, oport, MIB * 1048576, conc, servers)
    return {"mbs": out["bytes"] / out["seconds"] / 1e6, "cpu_gib": cpu / (out["bytes"] / 2**30), "srv": srv}


def rate(proxy, oport, conc, servers=()):
    n = CONN if conc == 1 else CONN * 5
    out, cpu, srv = loadgen("rate", proxy, oport, n, conc, servers)
    return {"cps": n / out["seconds"], "cpu_conn_us": cpu / n * 1e6, "srv": srv}


def idle(proxy, oport):
    """KiB per open idle tunnel, and the resident size after they closed as a share of before."""
    loadgen("rate", proxy, oport, 20, 1)  # warm: first connections allocate pools
    time.sleep(0.5)
    before = rss_kib(proxy.pids)
    p = subprocess.Popen([LOADGEN, "idle", proxy.kind, str(proxy.port), str(oport), str(IDLE), "1"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=pinned("load"))
    line = p.stdout.readline().split()
    if not line or line[0] != "open" or line[2] != "0":
        p.kill()
        raise RuntimeError(f"idle tunnels via {proxy.port}: {line}")
    time.sleep(1.0)
    opened = rss_kib(proxy.pids)
    p.stdin.write("\n")
    p.stdin.flush()
    p.stdout.readline()
    p.wait()
    time.sleep(2.0)
    after = rss_kib(proxy.pids)
    return {"kib_tunnel": (opened - before) / IDLE, "rss_after": after / before if before else 0, "rss_kib": after}


METRICS = [  # key, label, higher is better
    ("bulk1", "mbs", "bulk c1 MB/s", True),
    ("bulk50", "mbs", "bulk c50 MB/s", True),
    ("rate1", "cps", "conn/s c1", True),
    ("rate50", "cps", "conn/s c50", True),
    ("bulk1", "cpu_gib", "cpu s/GiB", False),
    ("rate50", "cpu_conn_us", "cpu us/conn", False),
    ("idle", "kib_tunnel", "KiB/idle tunnel", False),
]


def measure(proxy, oport, servers=()):
    r = {"bulk1": bulk(proxy, oport, 1, servers), "bulk50": bulk(proxy, oport, 50, servers),
         "rate1": rate(proxy, oport, 1, servers), "rate50": rate(proxy, oport, 50, servers)}
    return r


def better(a, b):
    """Keeps the best value of each metric over rounds (CPU with its run)."""
    if a is None:
        return b
    out = dict(a)
    for k in ("bulk1", "bulk50"):
        if b[k]["mbs"] > a[k]["mbs"]:
            out[k] = b[k]
    for k in ("rate1", "rate50"):
        if b[k]["cps"] > a[k]["cps"]:
            out[k] = b[k]
    return out


def core(outbound, binary=CORE):
    port, api = free_port(), free_port()
    cfg = {"log": {"level": "warn"}, "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                                                   "listen_port": port}],
           "outbounds": [dict(outbound, tag="line")], "route": {"final": "line"},
           "experimental": {"clash_api": {"external_controller": f"127.0.0.1:{api}"}}}
    p = spawn([binary, "run", "-c", wfile(f"core-{port}.json", cfg)], port, "proxy")
    return port, [p.pid]


def make_cert():
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=TMP)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
        "-subj", "/CN=bench CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    wfile("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "srv.pem", "-days", "1", "-extfile", "ext.cnf")
    return [os.path.join(TMP, n) for n in ("ca.pem", "srv.pem", "srv.key")]


def microsocks(role="server"):
    port = free_port()
    p = spawn(["microsocks", "-i", "127.0.0.1", "-p", str(port)], port, role)
    return port, p


def tinyproxy(role="server"):
    port = free_port()
    cfg = wfile(f"tinyproxy-{port}.conf", f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\n"
                                          f"MaxClients {IDLE + 200}\nLogLevel Critical\n")
    p = spawn(["tinyproxy", "-d", "-c", cfg], port, role)
    return port, p


def v2ray_client(outbound):
    port = free_port()
    p = spawn(["v2ray", "-config", wfile(f"v2c-{port}.json", {
        "log": {"loglevel": "none"},
        "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": False}}],
        "outbounds": [outbound]})], port, "proxy")
    return Proxy("socks5", port, [p.pid])


def paths(ca, cert, key, oport):
    """(name, peer name, start peer -> Proxy, core outbound, inbound kind, line server pids), each line
    server started once."""
    out = []

    def direct_socks():
        port, p = microsocks("proxy")
        return Proxy("socks5", port, [p.pid])
    out.append(("socks5 direct", "microsocks", direct_socks, {"type": "direct"}, "socks5", []))

    def direct_http():
        port, p = tinyproxy("proxy")
        return Proxy("http", port, [p.pid])
    out.append(("http CONNECT direct", "tinyproxy", direct_http, {"type": "direct"}, "http", []))

    ms, msp = microsocks()
    out.append(("socks line", "v2ray", lambda: v2ray_client(
        {"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": ms}]}}),
        {"type": "socks", "server": "127.0.0.1", "server_port": ms}, "socks5", [msp.pid]))

    tp, tpp = tinyproxy()
    out.append(("http line", "v2ray", lambda: v2ray_client(
        {"protocol": "http", "settings": {"servers": [{"address": "127.0.0.1", "port": tp}]}}),
        {"type": "http", "server": "127.0.0.1", "server_port": tp}, "socks5", [tpp.pid]))

    for method in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        ssp = free_port()
        srv = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ssp), "-k", "bench-pw", "-m", method], ssp)

        def ss_local(ssp=ssp, method=method):
            sl = free_port()
            p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(ssp), "-l", str(sl), "-b", "127.0.0.1",
                       "-k", "bench-pw", "-m", method], sl, "proxy")
            return Proxy("socks5", sl, [p.pid])
        out.append((f"shadowsocks {method}", "ss-local", ss_local,
                    {"type": "shadowsocks", "server": "127.0.0.1", "server_port": ssp, "method": method,
                     "password": "bench-pw"}, "socks5", [srv.pid]))

    for tls in (False, True):
        vp, uid = free_port(), str(uuid.uuid4())
        stream = {"network": "tcp"}
        if tls:
            stream = {"network": "tcp", "security": "tls",
                      "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}}
        srv = spawn(["v2ray", "-config", wfile(f"v2s-{vp}.json", {"log": {"loglevel": "none"}, "inbounds": [{
            "port": vp, "listen": "127.0.0.1", "protocol": "vless",
            "settings": {"clients": [{"id": uid}], "decryption": "none"}, "streamSettings": stream}],
            "outbounds": [{"protocol": "freedom"}]})], vp)
        cstream = {"network": "tcp"}
        ccore = {"type": "vless", "server": "127.0.0.1", "server_port": vp, "uuid": uid}
        if tls:
            cstream = {"network": "tcp", "security": "tls", "tlsSettings": {
                "serverName": "localhost", "certificates": [{"usage": "verify", "certificateFile": ca}]}}
            ccore["tls"] = {"enabled": True, "server_name": "localhost", "certificate_path": ca}
        out.append((f"vless {'tls' if tls else 'tcp'}", "v2ray", lambda vp=vp, uid=uid, cstream=cstream: v2ray_client(
            {"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": vp,
                                                          "users": [{"id": uid, "encryption": "none"}]}]},
             "streamSettings": cstream}), ccore, "socks5", [srv.pid]))

    tsp = free_port()
    srv = spawn(["trojan", "-c", wfile("ts.json", {"run_type": "server", "local_addr": "127.0.0.1", "local_port": tsp,
           "remote_addr": "127.0.0.1", "remote_port": oport, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"cert": cert, "key": key}})], tsp)

    def trojan_client():
        tl = free_port()
        p = spawn(["trojan", "-c", wfile(f"tc-{tl}.json", {
            "run_type": "client", "local_addr": "127.0.0.1", "local_port": tl, "remote_addr": "127.0.0.1",
            "remote_port": tsp, "password": ["bench-pw"], "log_level": 5,
            "ssl": {"verify": True, "cert": ca, "sni": "localhost"}})], tl, "proxy")
        return Proxy("socks5", tl, [p.pid])
    out.append(("trojan tls", "trojan", trojan_client,
                {"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
                 "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}, "socks5", [srv.pid]))
    out += transport_paths(ca, cert, key, oport)
    out += kinds_paths(ca, cert, key, tsp, [srv.pid])
    out += anytls_paths(ca, cert, key, tsp, [srv.pid])
    out += own_tls_paths(ca, cert, key, oport)
    out += vision_paths(ca, cert, key, tsp, [srv.pid])
    out += hy2_paths(ca, cert, key, tsp, [srv.pid])
    return out


def children(pid):
    """The processes a client or server started: ss-local and ss-server run their plugin as a
    child, and its CPU and memory count for that side."""
    time.sleep(0.3)  # the plugin is started right after the parent listens
    kids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return kids


def transport_paths(ca, cert, key, oport):
    """vless and trojan over ws and HTTP/2 against v2ray as the client; shadowsocks with
    v2ray-plugin against ss-local with the same plugin."""
    out = []
    vtls = {"serverName": "localhost", "certificates": [{"usage": "verify", "certificateFile": ca}]}
    ctls = {"enabled": True, "server_name": "localhost", "certificate_path": ca}
    cases = [("vless", "ws", False), ("vless", "ws", True), ("trojan", "ws", True), ("vless", "h2", True),
             ("trojan", "h2", True)]
    for proto, net, tls in cases:
        sp, secret = free_port(), str(uuid.uuid4())
        stream = {"network": "ws", "wsSettings": {"path": "/b"}} if net == "ws" else \
            {"network": "http", "httpSettings": {"host": ["localhost"], "path": "/b"}}
        if tls:
            stream.update({"security": "tls",
                           "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}})
        users = {"clients": [{"id": secret}], "decryption": "none"} if proto == "vless" else \
            {"clients": [{"password": secret}]}
        srv = spawn(["v2ray", "-config", wfile(f"v2s-{sp}.json", {"log": {"loglevel": "none"}, "inbounds": [{
            "port": sp, "listen": "127.0.0.1", "protocol": proto, "settings": users, "streamSettings": stream}],
            "outbounds": [{"protocol": "freedom"}]})], sp)
        cstream = dict(stream)
        cstream.pop("tlsSettings", None)
        if tls:
            cstream["tlsSettings"] = vtls
        if proto == "vless":
            settings = {"vnext": [{"address": "127.0.0.1", "port": sp, "users": [{"id": secret, "encryption": "none"}]}]}
        else:
            settings = {"servers": [{"address": "127.0.0.1", "port": sp, "password": secret}]}
        transport = {"type": "ws", "path": "/b"} if net == "ws" else {"type": "http", "host": ["localhost"], "path": "/b"}
        ccore = {"type": proto, "server": "127.0.0.1", "server_port": sp, "transport": transport}
        ccore["uuid" if proto == "vless" else "password"] = secret
        if tls:
            ccore["tls"] = ctls

        def peer(o={"protocol": proto, "settings": settings, "streamSettings": cstream}):
            p = v2ray_client(o)
            p.lossy = "v2ray"  # its websocket client drops some of 50 parallel bulk transfers
            return p
        out.append((f"{proto} {net}{' tls' if tls else ''}", "v2ray", peer, ccore, "socks5", [srv.pid]))

    ssp = free_port()
    srv = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ssp), "-k", "bench-pw", "-m", "aes-256-gcm", "--plugin",
                 "ss-v2ray-plugin", "--plugin-opts", "server;host=localhost;path=/ss"], ssp)

    def ss_local_plugin():
        sl = free_port()
        p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(ssp), "-l", str(sl), "-b", "127.0.0.1", "-k", "bench-pw",
                   "-m", "aes-256-gcm", "--plugin", "ss-v2ray-plugin", "--plugin-opts", "host=localhost;path=/ss"],
                  sl, "proxy")
        return Proxy("socks5", sl, [p.pid] + children(p.pid))
    out.append(("shadowsocks v2ray-plugin ws", "ss-local", ss_local_plugin,
                {"type": "shadowsocks", "server": "127.0.0.1", "server_port": ssp, "method": "aes-256-gcm",
                 "password": "bench-pw", "plugin": "v2ray-plugin", "plugin_opts": "host=localhost;path=/ss"}, "socks5",
                [srv.pid] + children(srv.pid)))
    return out


def kinds_paths(ca, cert, key, trojan_port, trojan_pids=()):
    """vmess against v2ray as the client; shadowsocks with the obfs plugin against ss-local
    with obfs-local; shadowsocks 2022 (no Debian client) against the core's own trojan
    over TLS as the reference path (trojan_pids: that path's line server)."""
    out = []
    vp, uid = free_port(), str(uuid.uuid4())
    srv = spawn(["v2ray", "-config", wfile(f"v2s-vmess-{vp}.json", {"log": {"loglevel": "none"}, "inbounds": [{
        "port": vp, "listen": "127.0.0.1", "protocol": "vmess",
        "settings": {"clients": [{"id": uid, "alterId": 0}]}, "streamSettings": {"network": "tcp"}}],
        "outbounds": [{"protocol": "freedom"}]})], vp)
    out.append(("vmess tcp aes-128-gcm", "v2ray", lambda: lenient(v2ray_client(
        {"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": vp, "users": [
            {"id": uid, "alterId": 0, "security": "aes-128-gcm"}]}]}, "streamSettings": {"network": "tcp"}})),
        {"type": "vmess", "server": "127.0.0.1", "server_port": vp, "uuid": uid, "security": "aes-128-gcm"}, "socks5",
        [srv.pid]))

    for mode in ("http", "tls"):
        op = free_port()
        srv = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(op), "-k", "bench-pw", "-m", "aes-256-gcm",
                     "--plugin", "obfs-server", "--plugin-opts", f"obfs={mode}"], op)

        def ss_obfs_local(op=op, mode=mode):
            sl = free_port()
            p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(op), "-l", str(sl), "-b", "127.0.0.1", "-k", "bench-pw",
                       "-m", "aes-256-gcm", "--plugin", "obfs-local",
                       "--plugin-opts", f"obfs={mode};obfs-host=www.example.com"], sl, "proxy")
            return Proxy("socks5", sl, [p.pid] + children(p.pid))
        out.append((f"shadowsocks obfs {mode}", "ss-local", ss_obfs_local,
                    {"type": "shadowsocks", "server": "127.0.0.1", "server_port": op, "method": "aes-256-gcm",
                     "password": "bench-pw", "plugin": "obfs-local",
                     "plugin_opts": f"obfs={mode};obfs-host=www.example.com"}, "socks5",
                    [srv.pid] + children(srv.pid)))

    # The Go test server of the tests, built here in GOPATH mode from Debian's packages.
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "ss2022", "main.go")
    binary = os.path.join(TMP, "ss2022-server")
    if not os.path.exists(binary):  # each pass starts its servers afresh; one build serves them all
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(TMP, "go-cache"))
        subprocess.run(["go", "build", "-o", binary, src], env=env, check=True, capture_output=True, timeout=300)
    psk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    sp = free_port()
    srv = spawn([binary, "-listen", f"127.0.0.1:{sp}", "-method", "2022-blake3-aes-256-gcm", "-psk", psk], sp)

    def trojan_reference():
        port, pids = core({"type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench-pw",
                           "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}})
        return Proxy("socks5", port, pids)
    # Each side's share is that of the server it talks to: the other one idles meanwhile.
    out.append(("shadowsocks 2022-blake3-aes-256-gcm", "core trojan", trojan_reference,
                {"type": "shadowsocks", "server": "127.0.0.1", "server_port": sp, "method": "2022-blake3-aes-256-gcm",
                 "password": psk}, "socks5", [srv.pid, *trojan_pids]))
    return out


def lenient(proxy):
    proxy.lenient = True
    return proxy


def anytls_paths(ca, cert, key, trojan_port, trojan_pids=()):
    """anytls to our Go server (tests/peers/anytls; Debian has none), against the core's
    own trojan-over-TLS path: no peer client speaks anytls here."""
    build = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(CORE))), "peers")
    os.makedirs(build, exist_ok=True)
    binary = os.path.join(build, "anytls-server")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "anytls", "server.go")
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(build, "go-cache"))
    subprocess.run(["go", "build", "-o", binary, src], env=env, check=True, timeout=600)
    ap = free_port()
    srv = spawn([binary, "-listen", f"127.0.0.1:{ap}", "-password", "bench-pw", "-cert", cert, "-key", key], ap)

    def core_trojan():
        port, pids = core({"type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench-pw",
                           "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}})
        return Proxy("socks5", port, pids)
    return [("anytls tls", "core trojan", core_trojan,
             {"type": "anytls", "server": "127.0.0.1", "server_port": ap, "password": "bench-pw",
              "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}, "socks5",
             [srv.pid, *trojan_pids])]


def own_tls_paths(ca, cert, key, oport):
    """Our own TLS 1.3 client (a utls trojan line) against the core's OpenSSL client on the
    same trojan server: once with the server's session cache and tickets (connections
    resume), once without (every connection a full handshake)."""
    out = []
    for resumed in (True, False):
        tsp = free_port()
        srv = spawn(["trojan", "-c", wfile(f"ts-own-{tsp}.json", {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": tsp, "remote_addr": "127.0.0.1",
            "remote_port": oport, "password": ["bench-pw"], "log_level": 5,
            "ssl": {"cert": cert, "key": key, "reuse_session": resumed, "session_ticket": resumed}})], tsp)
        line = {"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
                "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}
        own = dict(line, tls=dict(line["tls"], utls={"enabled": True, "fingerprint": "chrome"}))
        out.append((f"trojan utls chrome ({'resumed' if resumed else 'full'})", "core ossl",
                    lambda line=line: Proxy("socks5", *core(line)), own, "socks5", [srv.pid]))
    return out


REALITY_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "reality",
                              "reality_server.py")


VISION_GO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "vision")


def vision_go_binary():
    """The Go vless + vision server of tests/peers/vision, built here once."""
    binary = os.path.join(TMP, "vision-server")
    if not os.path.exists(binary):
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(TMP, "go-cache"))
        subprocess.run(["go", "build", "-o", binary, "."], cwd=VISION_GO, env=env, check=True, capture_output=True,
                       timeout=600)
    return binary


def vision_paths(ca, cert, key, trojan_port, trojan_pids=()):
    """vless + vision over REALITY (our Python test server, tests/peers/reality: the only REALITY
    server here, a Python thread per connection whose CPU share says when it is the limit) and
    over plain TLS (the Go server of tests/peers/vision, with session tickets as the trojan
    server has), against the core's own OpenSSL trojan path. The load generator's bytes are
    not TLS, so these rows carry the padded first packets and then stay inside the outer TLS;
    vision_https below measures the direct copy."""
    import base64
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import x25519
    k = x25519.X25519PrivateKey.generate()
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    priv = b64(k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()))
    pub = b64(k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    trojan = {"type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench-pw",
              "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}
    out = []
    for kind in ("reality", "tls"):
        port, uid = free_port(), str(uuid.uuid4())
        if kind == "tls":
            args = [vision_go_binary(), "-listen", f"127.0.0.1:{port}", "-cert", cert, "-key", key, "-uuid", uid]
        else:
            args = [sys.executable, REALITY_SERVER, str(port), priv, "0123abcd", uid, f"127.0.0.1:{trojan_port}"]
        srv = spawn(args, port)
        tls = {"enabled": True, "server_name": "localhost"}
        tls.update({"reality": {"enabled": True, "public_key": pub, "short_id": "0123abcd"}} if kind == "reality"
                   else {"certificate_path": ca})
        line = {"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": uid, "flow": "xtls-rprx-vision",
                "tls": tls}
        name = "vless reality vision (py)" if kind == "reality" else "vless tls vision (go)"
        out.append((name, "core trojan", lambda: Proxy("socks5", *core(trojan)), line, "socks5",
                    [srv.pid, *trojan_pids]))
    return out


def https_get(proxy_port, oport, ca, total, conc, pids):
    """`conc` curl downloads of https://127.0.0.1:oport/bytes/N through the proxy, `total` bytes
    between them: MB/s and the proxy's CPU s/GiB."""
    per = total // conc
    cmd = ["curl", "-s", "--http1.1", "--cacert", ca, "-o", "/dev/null", "-w", "%{size_download}",
           "--socks5-hostname", f"127.0.0.1:{proxy_port}", f"https://127.0.0.1:{oport}/bytes/{per}"]
    c0, t0 = cpu_seconds(pids), time.time()
    ps = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, preexec_fn=pinned("load")) for _ in range(conc)]
    got = sum(int(p.communicate()[0] or 0) for p in ps)
    dt = time.time() - t0
    if got != per * conc:
        raise RuntimeError(f"https downloads via {proxy_port}: {got} of {per * conc} bytes")
    return {"mbs": got / dt / 1e6, "cpu_gib": (cpu_seconds(pids) - c0) / (got / 2**30)}


def vision_https(ca, cert, key):
    """The direct copy: https downloads (inner TLS 1.3, curl against the Go origin) through a
    vless + vision line to the Go server, against the same downloads through the plain TLS
    paths, vless without flow to the same server and trojan (the core's OpenSSL client both),
    where the inner TLS rides inside the outer one."""
    binary = vision_go_binary()
    oport, vport, uid = free_port(), free_port(), str(uuid.uuid4())
    spawn([binary, "-https-origin", "-listen", f"127.0.0.1:{oport}", "-cert", cert, "-key", key], oport)
    spawn([binary, "-listen", f"127.0.0.1:{vport}", "-cert", cert, "-key", key, "-uuid", uid], vport)
    tsp = free_port()
    spawn(["trojan", "-c", wfile("ts-https.json", {"run_type": "server", "local_addr": "127.0.0.1", "local_port": tsp,
           "remote_addr": "127.0.0.1", "remote_port": oport, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"cert": cert, "key": key}})], tsp)
    tls = {"enabled": True, "server_name": "localhost", "certificate_path": ca}
    vless = {"type": "vless", "server": "127.0.0.1", "server_port": vport, "uuid": uid, "tls": tls}
    lines = {"vision": core(dict(vless, flow="xtls-rprx-vision")), "vless tls": core(vless),
             "trojan tls": core({"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
                                 "tls": tls})}
    total = MIB << 20
    print(f"\nvless vision direct copy: https downloads ({MIB} MiB per run, curl, inner TLS 1.3) through each line; "
          f"best of {RUNS} rounds, ratios vision / line within each round")
    print(f"{'':<6}{'line':<12}{'MB/s':>10}{'cpu s/GiB':>12}{'vision/line MB/s':>20}{'cpu':>14}")
    for conc in (1, 50):
        for p in lines.values():
            https_get(p[0], oport, ca, 16 << 20, 1, p[1])  # warm: TLS sessions, pools
        rounds = [{k: https_get(p[0], oport, ca, total, conc, p[1]) for k, p in lines.items()} for _ in range(RUNS)]
        for k in lines:
            best = max((r[k] for r in rounds), key=lambda x: x["mbs"])
            spread = ""
            if k != "vision":
                mb = [r["vision"]["mbs"] / r[k]["mbs"] for r in rounds]
                cp = [r["vision"]["cpu_gib"] / r[k]["cpu_gib"] for r in rounds if r[k]["cpu_gib"] > 0]
                spread = f"{min(mb):.2f}-{max(mb):.2f}".rjust(20) + (f"{min(cp):.2f}-{max(cp):.2f}" if cp else "-").rjust(14)
            print(f"{'c' + str(conc):<6}{k:<12}{fmt(best['mbs']):>10}{fmt(best['cpu_gib']):>12}{spread}")


# ---- hysteria2: against the core's own trojan-over-TLS path, and under loss ------------------

HY2_SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers", "hysteria2")


def hy2_server_binary():
    """The Go test server of tests/peers/hysteria2 (ZORV_HY2_SERVER, else built here once)."""
    if os.environ.get("ZORV_HY2_SERVER"):
        return os.environ["ZORV_HY2_SERVER"]
    binary = os.path.join(TMP, "hy2-server")
    if not os.path.exists(binary):
        env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOCACHE=os.path.join(TMP, "go-cache"))
        subprocess.run(["go", "build", "-o", binary, "."], cwd=HY2_SRC, env=env, check=True, capture_output=True,
                       timeout=600)
    return binary


def hy2_server(cert, key, extra=()):
    """Starts a hysteria2 server; returns its UDP port and its process."""
    port = free_udp_port()
    # Hysteria-CC-RX 0: the server sets no limit, so a client's up_mbps is its send rate.
    p = spawn([hy2_server_binary(), "-listen", f"127.0.0.1:{port}", "-cert", cert, "-key", key,
               "-password", "bench-pw", "-ccrx", "0", *extra])
    time.sleep(0.5)
    return port, p


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hy2_outbound(ca, port, **kw):
    return dict({"type": "hysteria2", "server": "127.0.0.1", "server_port": port, "password": "bench-pw",
                 "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}, **kw)


def hy2_paths(ca, cert, key, tsp, trojan_pids=()):
    """The core's hysteria2 line, its "peer" the core's own trojan line over TLS to the same origin."""
    port, srv = hy2_server(cert, key)
    trojan = {"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
              "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}

    def core_trojan():
        cport, cpids = core(trojan)
        return Proxy("socks5", cport, cpids)
    return [("hysteria2 (peer: core trojan tls)", "core", core_trojan, hy2_outbound(ca, port), "socks5",
             [srv.pid, *trojan_pids])]


class UdpRelay:
    """Between the core and the hysteria2 server, dropping a share of the datagrams each way
    (the kernel here has no netem)."""

    def __init__(self, server_port, loss):
        import random
        import threading
        self.loss, self.rng = loss, random.Random(7)
        self.a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.a.bind(("127.0.0.1", 0))
        self.port = self.a.getsockname()[1]
        self.b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.b.connect(("127.0.0.1", server_port))
        for so in (self.a, self.b):
            so.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            so.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.client = None
        self.stop = False
        self.t = [threading.Thread(target=self.up, daemon=True), threading.Thread(target=self.down, daemon=True)]
        for t in self.t:
            t.start()

    # A connected UDP socket reports an ICMP refusal once, on its next call (the server has
    # gone, as at the bench's end): the relay carries on instead of dying with a traceback.
    def up(self):
        while not self.stop:
            try:
                d, addr = self.a.recvfrom(65536)
                self.client = addr
                if self.rng.random() >= self.loss:
                    self.b.send(d)
            except ConnectionRefusedError:
                pass

    def down(self):
        while not self.stop:
            try:
                d = self.b.recv(65536)
                if self.client and self.rng.random() >= self.loss:
                    self.a.sendto(d, self.client)
            except ConnectionRefusedError:
                pass


def sink():
    """A TCP origin that reads and drops everything (upload target)."""
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(128)

    def serve(c):
        buf = bytearray(1 << 20)
        while c.recv_into(buf):
            pass
        c.close()

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def upload(proxy_port, sport, total, conc, pids):
    """`conc` SOCKS5 tunnels to the sink sending `total` bytes between them; MB/s and core CPU s/GiB."""
    import threading
    chunk = bytes(1 << 20)
    per = total // conc

    def one():
        c = socket.create_connection(("127.0.0.1", proxy_port))
        c.sendall(b"\x05\x01\x00")
        c.recv(2)
        c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + sport.to_bytes(2, "big"))
        c.recv(10)
        left = per
        while left > 0:
            n = min(left, len(chunk))
            c.sendall(chunk[:n])
            left -= n
        c.shutdown(socket.SHUT_WR)
        c.recv(1)
        c.close()
    failed = []

    def guarded():
        try:
            one()
        except OSError as e:
            failed.append(e)
    c0, t0 = cpu_seconds(pids), time.time()
    ts = [threading.Thread(target=guarded) for _ in range(conc)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    dt = time.time() - t0
    if failed:  # a run that lost tunnels measures nothing
        print(f"upload via {proxy_port}: {len(failed)} of {conc} tunnels failed: {failed[0]}", file=sys.stderr)
        return {"mbs": 0.0, "cpu_gib": 0.0}
    return {"mbs": per * conc / dt / 1e6, "cpu_gib": (cpu_seconds(pids) - c0) / (per * conc / 2**30)}


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def hy2_extra(ca, cert, key):
    """Uploads against the trojan path, and hysteria2 through the lossy relay: the library's
    congestion control and the fixed-rate sender (up_mbps) side by side."""
    sport = sink()
    upmib = UP_MIB or max(64, MIB // 4)
    tsp = free_port()
    spawn(["trojan", "-c", wfile("ts-up.json", {"run_type": "server", "local_addr": "127.0.0.1", "local_port": tsp,
           "remote_addr": "127.0.0.1", "remote_port": sport, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"cert": cert, "key": key}})])
    wait_port(tsp, timeout=30)  # a busy machine has been seen to take longer than the usual 10 s
    hport, _ = hy2_server(cert, key)
    tro = core({"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
                "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}})
    # With an older core (ZORV_CORE_BEFORE) its hysteria2 line runs in the same rounds, right
    # after this core's, against the same trojan reference.
    sides = [("hy2", core(hy2_outbound(ca, hport)))]
    if BEFORE:
        sides.append(("before", core(hy2_outbound(ca, hport), BEFORE)))
    print(f"\nhysteria2 upload ({upmib} MiB per run) against the core's trojan tls path, best of {RUNS} rounds"
          + (" (\"before\": the older core's hysteria2 line in the same rounds)" if BEFORE else ""))
    print(f"{'':<14}{'trojan MB/s':>14}{'hy2 MB/s':>12}{'ratio':>8}{'trojan s/GiB':>14}{'hy2 s/GiB':>12}{'ratio':>8}"
          f"{'cpu ratio per round':>28}")
    for conc in (1, 50):
        rounds = []
        for _ in range(RUNS):
            r = {"trojan": upload(tro[0], sport, upmib << 20, conc, tro[1])}
            for k, c in sides:
                r[k] = upload(c[0], sport, upmib << 20, conc, c[1])
            rounds.append(r)
        t = max((r["trojan"] for r in rounds), key=lambda r: r["mbs"])
        for k, _ in sides:
            h = max((r[k] for r in rounds), key=lambda r: r["mbs"])
            per = " ".join(ratio(r[k]["cpu_gib"], r["trojan"]["cpu_gib"]) for r in rounds)
            label = f"c{conc}" + ("" if k == "hy2" else f" {k}")
            print(f"{label:<14}{fmt(t['mbs']):>14}{fmt(h['mbs']):>12}{ratio(h['mbs'], t['mbs']):>8}"
                  f"{fmt(t['cpu_gib']):>14}{fmt(h['cpu_gib']):>12}{ratio(h['cpu_gib'], t['cpu_gib']):>8}{per:>28}")

    # Loss: the same server behind the relay; the rate set is half the loss-free rate through it.
    lossmib = max(1, UP_MIB // 2) if UP_MIB else max(32, MIB // 16)
    base_relay = UdpRelay(hport, 0.0)
    free = core(hy2_outbound(ca, base_relay.port))
    # Each line's connection is made before the timed run: a handshake datagram lost costs
    # a retransmission timeout (a second at first), which is not what the rate is about.
    warm = lambda c: upload(c[0], sport, 1 << 20, 1, c[1])
    warm(free)
    free_rate = upload(free[0], sport, lossmib << 20, 1, free[1])["mbs"]
    up_mbps = max(8, int(free_rate * 8 * 0.5))
    print(f"\nhysteria2 upload c1 ({lossmib} MiB) through a relay dropping datagrams both ways; loss-free through it "
          f"{fmt(free_rate)} MB/s, up_mbps {up_mbps} ({fmt(up_mbps / 8)} MB/s)")
    if LOSS_ROUNDS > 1:
        print(f"{LOSS_ROUNDS} uploads per line and loss, the lines taking turns: median (min-max)")
    w = 24 if LOSS_ROUNDS > 1 else 18  # room for the spread
    print(f"{'loss':<8}{'default CC MB/s':>{w}}{'up_mbps MB/s':>{w}}{'up_mbps / its rate':>{w}}"
          + (f"{'before / its rate':>{w}}" if BEFORE else ""))
    spread = lambda v: f"{fmt(statistics.median(v))}" + (f" ({fmt(min(v))}-{fmt(max(v))})" if len(v) > 1 else "")
    for loss in (0.0, 0.01, 0.05):
        # Each line through a relay of its own, so that none carries another's packets.
        lines = {"cc": core(hy2_outbound(ca, UdpRelay(hport, loss).port, connect_timeout="20s")),
                 "fixed": core(hy2_outbound(ca, UdpRelay(hport, loss).port, up_mbps=up_mbps, connect_timeout="20s"))}
        if BEFORE:
            lines["before"] = core(hy2_outbound(ca, UdpRelay(hport, loss).port, up_mbps=up_mbps,
                                                connect_timeout="20s"), BEFORE)
        for c in lines.values():
            warm(c)
        got = {k: [] for k in lines}
        order = list(lines)
        for r in range(LOSS_ROUNDS):
            for k in order[r % len(order):] + order[:r % len(order)]:
                got[k].append(upload(lines[k][0], sport, lossmib << 20, 1, lines[k][1])["mbs"])
        share = {k: [v / (up_mbps / 8) for v in got[k]] for k in ("fixed", "before") if k in got}
        print(f"{str(int(loss * 100)) + ' %':<8}{spread(got['cc']):>{w}}{spread(got['fixed']):>{w}}"
              f"{spread(share['fixed']):>{w}}" + (f"{spread(share['before']):>{w}}" if BEFORE else ""))


def fmt(v):
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}" if abs(v) >= 1 else f"{v:.3f}"


def run_pass(label):
    """Every path once with the CPU placement of PINS: origin, line servers and proxies are
    started afresh for the pass; returns the no-proxy base and the rows."""
    global procs
    o = subprocess.Popen([LOADGEN, "origin"], stdout=subprocess.PIPE, text=True, preexec_fn=pinned("load"))
    procs.append(o)
    oport = int(o.stdout.readline())
    ca, cert, key = make_cert()

    base = None
    for _ in range(RUNS):
        base = better(base, measure(None, oport))

    results = []
    for name, peer_name, start_peer, outbound, kind, servers in paths(ca, cert, key, oport):
        if ONLY and not any(s in name for s in ONLY):
            continue
        t0 = time.time()
        peer = start_peer()
        cport, cpids = core(outbound)
        sides = {"peer": peer, "core": Proxy(kind, cport, cpids, peer.lenient)}
        if BEFORE:
            bport, bpids = core(outbound, BEFORE)
            sides["before"] = Proxy(kind, bport, bpids, peer.lenient)
        row = {"name": name, "peer_name": peer_name, "rounds": []}
        # Memory first, on fresh processes, so earlier bulk buffers do not hide in it.
        idles = {k: idle(p, oport) for k, p in sides.items()}
        for p in sides.values():  # the same warm-up for all: pools, caches, TLS sessions
            loadgen("rate", p, oport, 200, 50)
            loadgen("bulk", p, oport, 16 * 1048576, 1)
        for _ in range(RUNS):
            r = {k: measure(p, oport, servers) for k, p in sides.items()}
            row["rounds"].append(r)
            for k in sides:
                row[k] = better(row.get(k), r[k])
        for k in sides:
            row[k]["idle"] = idles[k]
        results.append(row)
        print(f"done ({label}): {name} in {time.time() - t0:.0f} s", file=sys.stderr, flush=True)
    for p in procs:
        p.kill()
        p.wait()
    procs = []
    return base, results


def report(label, base, results):
    print(f"\n===== {label} =====")
    print(f"bulk {MIB} MiB per run (split over 50 at c50); rate {CONN} requests at c1, {CONN * 5} at c50; "
          f"{IDLE} idle tunnels; best of {RUNS} rounds\n")
    print(f"no proxy: bulk c1 {fmt(base['bulk1']['mbs'])} MB/s, c50 {fmt(base['bulk50']['mbs'])} MB/s; "
          f"conn/s c1 {fmt(base['rate1']['cps'])}, c50 {fmt(base['rate50']['cps'])}\n")

    sides = ("peer", "core", "before") if BEFORE else ("peer", "core")
    hdr = f"{'path':<36}{'peer':<12}" + "".join(f"{lbl:>22}" for _, _, lbl, _ in METRICS) + \
        f"{'own RSS after/before':>22}"
    print("measurements (peer / core" + (" / core before)" if BEFORE else ")"))
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}{r['peer_name']:<12}"
        for sec, key, _, _ in METRICS:
            line += f"{' / '.join(fmt(r[k][sec][key]) for k in sides):>22}"
        ra = " / ".join(f"{r[k]['idle']['rss_after']:.2f}" for k in sides)
        print(line + f"{ra:>22}")
    # The line server's CPU share (100 % = one CPU) in the run each rate above comes from.
    print("\nline server CPU % during each run (peer / core" + (" / core before)" if BEFORE else ")"))
    runs = [("bulk1", "bulk c1"), ("bulk50", "bulk c50"), ("rate1", "conn/s c1"), ("rate50", "conn/s c50")]
    hdr = f"{'path':<36}" + "".join(f"{lbl:>22}" for _, lbl in runs)
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}"
        for sec, _ in runs:
            shares = " / ".join(f"{100 * r[k][sec]['srv']:.0f}" for k in sides)
            line += f"{shares:>22}"
        print(line)

    for side in ("core", "before") if BEFORE else ("core",):
        print_ratios(results, side)
    if BEFORE:
        print_medians(results, sides)


def print_medians(results, sides):
    """Each side's median over the rounds with its lowest-highest, and the median of core /
    core before within each round: the best of the rounds alone hides how far they spread."""
    print(f"\nmedian (lowest-highest) over the rounds, peer / core / core before; last: median of core / core "
          f"before within each round")
    for r in results:
        print(r["name"])
        for sec, key, lbl, _ in METRICS:
            if sec == "idle":  # measured once, before the rounds
                continue
            vals = {k: [rd[k][sec][key] for rd in r["rounds"]] for k in sides}
            cells = "   ".join(f"{fmt(statistics.median(v))} ({fmt(min(v))}-{fmt(max(v))})" for v in vals.values())
            per = [rd["core"][sec][key] / rd["before"][sec][key] for rd in r["rounds"] if rd["before"][sec][key] > 0]
            within = f"{statistics.median(per):.2f}" if per else "-"
            print(f"  {lbl:<16}{cells}   {within}")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8 * IDLE + 1024)), hard))
    global PINS
    passes = []
    if any(PINNED.values()):
        where = f"proxies on CPUs {os.environ.get('BENCH_PROXY_CPUS', 'any')}, the rest on " \
                f"{os.environ.get('BENCH_LOAD_CPUS', 'any')}" + \
                (f", line servers on {os.environ['BENCH_SERVER_CPUS']}" if os.environ.get("BENCH_SERVER_CPUS") else "")
        passes.append((f"pinned: {where}", PINNED))
        if os.environ.get("BENCH_UNPINNED", "1") != "0":
            passes.append(("unpinned", UNPINNED))
    else:
        passes.append(("unpinned", UNPINNED))
    done = []
    for label, pins in passes:
        PINS = pins
        done.append((label, *run_pass(label)))
    for label, base, results in done:
        report(label, base, results)
    if not ONLY or any(x in "vision https" for x in ONLY):
        PINS = passes[0][1]
        ca, cert, key = make_cert()
        vision_https(ca, cert, key)
    if not ONLY or any(x in "hysteria2" for x in ONLY):
        # Once, after the tables, with the first pass's CPU placement and servers of its own.
        PINS = passes[0][1]
        ca, cert, key = make_cert()
        hy2_extra(ca, cert, key)


def print_ratios(results, side):
    what = "core" if side == "core" else "core before"
    print(f"\nratios {what} / peer (throughput and rate: higher is better; cpu and memory: lower is better; "
          f"RSS after: {what}'s resident size once the idle tunnels closed / the peer's)")
    hdr = f"{'path':<36}" + "".join(f"{lbl:>17}" for _, _, lbl, _ in METRICS) + f"{'RSS after':>17}"
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}"
        for sec, key, _, _ in METRICS:
            p, c = r["peer"][sec][key], r[side][sec][key]
            line += f"{(c / p if p > 0 else float('inf')):>17.2f}"
        p, c = r["peer"]["idle"]["rss_kib"], r[side]["idle"]["rss_kib"]
        print(line + f"{(c / p if p > 0 else float('inf')):>17.2f}")

    print(f"\nspread: {what} / peer within each round, lowest-highest over the rounds")
    hdr = f"{'path':<36}" + "".join(f"{lbl:>17}" for _, _, lbl, _ in METRICS[:6])
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}"
        for sec, key, _, _ in METRICS[:6]:
            v = [rd[side][sec][key] / rd["peer"][sec][key] for rd in r["rounds"] if rd["peer"][sec][key] > 0]
            line += f"{(f'{min(v):.2f}-{max(v):.2f}' if v else '-'):>17}"
        print(line)


try:
    main()
finally:
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(TMP, ignore_errors=True)
