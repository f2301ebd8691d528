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

Both sides get the same requests, the same concurrency and the same warm-up; besides the
best of the rounds the table of per-round ratios shows how far the rounds spread."""
import json
import os
import resource
import shutil
import socket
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


def cpu_list(text):
    out = set()
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


PROXY_CPUS = cpu_list(os.environ.get("BENCH_PROXY_CPUS", ""))
LOAD_CPUS = cpu_list(os.environ.get("BENCH_LOAD_CPUS", ""))
SERVER_CPUS = cpu_list(os.environ.get("BENCH_SERVER_CPUS", "")) or LOAD_CPUS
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


def pinned(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def spawn(args, port=None, cpus=None):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=pinned(SERVER_CPUS if cpus is None else cpus))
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

    def __init__(self, kind, port, pids, lossy=""):
        self.kind, self.port, self.pids = kind, port, pids
        self.lossy = lossy  # a peer known to fail some transfers under load: its name


def loadgen(mode, proxy, oport, n, conc):
    args = [LOADGEN, mode, proxy.kind if proxy else "none", str(proxy.port if proxy else 0), str(oport), str(n),
            str(conc)]
    pids = proxy.pids if proxy else []
    c0 = cpu_seconds(pids) if pids else 0
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, preexec_fn=pinned(LOAD_CPUS))
    cpu = (cpu_seconds(pids) - c0) if pids else 0
    if r.returncode != 0 and proxy and proxy.lossy and r.stdout.startswith("{"):
        # A peer that loses some transfers is measured by what it carried; the loss is shown.
        print(f"note: {proxy.lossy} lost transfers ({mode}, c{conc}): {r.stdout.strip()}", file=sys.stderr, flush=True)
    elif r.returncode != 0:
        raise RuntimeError(f"loadgen {mode} via {proxy.port if proxy else '-'}: {r.stdout} {r.stderr}")
    out = json.loads(r.stdout)
    return out, cpu


def bulk(proxy, oport, conc):
    out, cpu = loadgen("bulk", proxy, oport, MIB * 1048576, conc)
    return {"mbs": out["bytes"] / out["seconds"] / 1e6, "cpu_gib": cpu / (out["bytes"] / 2**30)}


def rate(proxy, oport, conc):
    n = CONN if conc == 1 else CONN * 5
    out, cpu = loadgen("rate", proxy, oport, n, conc)
    return {"cps": n / out["seconds"], "cpu_conn_us": cpu / n * 1e6}


def idle(proxy, oport):
    """KiB per open idle tunnel, and the resident size after they closed as a share of before."""
    loadgen("rate", proxy, oport, 20, 1)  # warm: first connections allocate pools
    time.sleep(0.5)
    before = rss_kib(proxy.pids)
    p = subprocess.Popen([LOADGEN, "idle", proxy.kind, str(proxy.port), str(oport), str(IDLE), "1"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=pinned(LOAD_CPUS))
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
    return {"kib_tunnel": (opened - before) / IDLE, "rss_after": after / before if before else 0}


METRICS = [  # key, label, higher is better
    ("bulk1", "mbs", "bulk c1 MB/s", True),
    ("bulk50", "mbs", "bulk c50 MB/s", True),
    ("rate1", "cps", "conn/s c1", True),
    ("rate50", "cps", "conn/s c50", True),
    ("bulk1", "cpu_gib", "cpu s/GiB", False),
    ("rate50", "cpu_conn_us", "cpu us/conn", False),
    ("idle", "kib_tunnel", "KiB/idle tunnel", False),
]


def measure(proxy, oport):
    r = {"bulk1": bulk(proxy, oport, 1), "bulk50": bulk(proxy, oport, 50), "rate1": rate(proxy, oport, 1),
         "rate50": rate(proxy, oport, 50)}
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
    p = spawn([binary, "run", "-c", wfile(f"core-{port}.json", cfg)], port, PROXY_CPUS)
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


def microsocks(cpus=None):
    port = free_port()
    p = spawn(["microsocks", "-i", "127.0.0.1", "-p", str(port)], port, cpus)
    return port, p


def tinyproxy(cpus=None):
    port = free_port()
    cfg = wfile(f"tinyproxy-{port}.conf", f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\n"
                                          f"MaxClients {IDLE + 200}\nLogLevel Critical\n")
    p = spawn(["tinyproxy", "-d", "-c", cfg], port, cpus)
    return port, p


def v2ray_client(outbound):
    port = free_port()
    p = spawn(["v2ray", "-config", wfile(f"v2c-{port}.json", {
        "log": {"loglevel": "none"},
        "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": False}}],
        "outbounds": [outbound]})], port, PROXY_CPUS)
    return Proxy("socks5", port, [p.pid])


def paths(ca, cert, key, oport):
    """(name, peer name, start peer -> Proxy, core outbound, inbound kind), each line server started once."""
    out = []

    def direct_socks():
        port, p = microsocks(PROXY_CPUS)
        return Proxy("socks5", port, [p.pid])
    out.append(("socks5 direct", "microsocks", direct_socks, {"type": "direct"}, "socks5"))

    def direct_http():
        port, p = tinyproxy(PROXY_CPUS)
        return Proxy("http", port, [p.pid])
    out.append(("http CONNECT direct", "tinyproxy", direct_http, {"type": "direct"}, "http"))

    ms, _ = microsocks()
    out.append(("socks line", "v2ray", lambda: v2ray_client(
        {"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": ms}]}}),
        {"type": "socks", "server": "127.0.0.1", "server_port": ms}, "socks5"))

    tp, _ = tinyproxy()
    out.append(("http line", "v2ray", lambda: v2ray_client(
        {"protocol": "http", "settings": {"servers": [{"address": "127.0.0.1", "port": tp}]}}),
        {"type": "http", "server": "127.0.0.1", "server_port": tp}, "socks5"))

    for method in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        ssp = free_port()
        spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ssp), "-k", "bench-pw", "-m", method], ssp)

        def ss_local(ssp=ssp, method=method):
            sl = free_port()
            p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(ssp), "-l", str(sl), "-b", "127.0.0.1",
                       "-k", "bench-pw", "-m", method], sl, PROXY_CPUS)
            return Proxy("socks5", sl, [p.pid])
        out.append((f"shadowsocks {method}", "ss-local", ss_local,
                    {"type": "shadowsocks", "server": "127.0.0.1", "server_port": ssp, "method": method,
                     "password": "bench-pw"}, "socks5"))

    for tls in (False, True):
        vp, uid = free_port(), str(uuid.uuid4())
        stream = {"network": "tcp"}
        if tls:
            stream = {"network": "tcp", "security": "tls",
                      "tlsSettings": {"certificates": [{"certificateFile": cert, "keyFile": key}]}}
        spawn(["v2ray", "-config", wfile(f"v2s-{vp}.json", {"log": {"loglevel": "none"}, "inbounds": [{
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
             "streamSettings": cstream}), ccore, "socks5"))

    tsp = free_port()
    spawn(["trojan", "-c", wfile("ts.json", {"run_type": "server", "local_addr": "127.0.0.1", "local_port": tsp,
           "remote_addr": "127.0.0.1", "remote_port": oport, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"cert": cert, "key": key}})], tsp)

    def trojan_client():
        tl = free_port()
        p = spawn(["trojan", "-c", wfile(f"tc-{tl}.json", {
            "run_type": "client", "local_addr": "127.0.0.1", "local_port": tl, "remote_addr": "127.0.0.1",
            "remote_port": tsp, "password": ["bench-pw"], "log_level": 5,
            "ssl": {"verify": True, "cert": ca, "sni": "localhost"}})], tl, PROXY_CPUS)
        return Proxy("socks5", tl, [p.pid])
    out.append(("trojan tls", "trojan", trojan_client,
                {"type": "trojan", "server": "127.0.0.1", "server_port": tsp, "password": "bench-pw",
                 "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}}, "socks5"))
    out += transport_paths(ca, cert, key, oport)
    return out


def children(pid):
    """The processes a peer client started (ss-local's plugin does the websocket work)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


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
        spawn(["v2ray", "-config", wfile(f"v2s-{sp}.json", {"log": {"loglevel": "none"}, "inbounds": [{
            "port": sp, "listen": "127.0.0.1", "protocol": proto, "settings": users, "streamSettings": stream}],
            "outbounds": [{"protocol": "freedom"}]})], sp, SERVER_CPUS)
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
        out.append((f"{proto} {net}{' tls' if tls else ''}", "v2ray", peer, ccore, "socks5"))

    ssp = free_port()
    spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ssp), "-k", "bench-pw", "-m", "aes-256-gcm", "--plugin",
           "ss-v2ray-plugin", "--plugin-opts", "server;host=localhost;path=/ss"], ssp, SERVER_CPUS)

    def ss_local_plugin():
        sl = free_port()
        p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(ssp), "-l", str(sl), "-b", "127.0.0.1", "-k", "bench-pw",
                   "-m", "aes-256-gcm", "--plugin", "ss-v2ray-plugin", "--plugin-opts", "host=localhost;path=/ss"],
                  sl, PROXY_CPUS)
        return Proxy("socks5", sl, [p.pid] + children(p.pid))
    out.append(("shadowsocks v2ray-plugin ws", "ss-local", ss_local_plugin,
                {"type": "shadowsocks", "server": "127.0.0.1", "server_port": ssp, "method": "aes-256-gcm",
                 "password": "bench-pw", "plugin": "v2ray-plugin", "plugin_opts": "host=localhost;path=/ss"}, "socks5"))
    return out


def fmt(v):
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}" if abs(v) >= 1 else f"{v:.3f}"


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8 * IDLE + 1024)), hard))
    o = subprocess.Popen([LOADGEN, "origin"], stdout=subprocess.PIPE, text=True, preexec_fn=pinned(LOAD_CPUS))
    procs.append(o)
    oport = int(o.stdout.readline())
    ca, cert, key = make_cert()

    base = None
    for _ in range(RUNS):
        base = better(base, measure(None, oport))

    results = []
    for name, peer_name, start_peer, outbound, kind in paths(ca, cert, key, oport):
        if ONLY and not any(s in name for s in ONLY):
            continue
        t0 = time.time()
        peer = start_peer()
        cport, cpids = core(outbound)
        sides = {"peer": peer, "core": Proxy(kind, cport, cpids)}
        if BEFORE:
            bport, bpids = core(outbound, BEFORE)
            sides["before"] = Proxy(kind, bport, bpids)
        row = {"name": name, "peer_name": peer_name, "rounds": []}
        # Memory first, on fresh processes, so earlier bulk buffers do not hide in it.
        idles = {k: idle(p, oport) for k, p in sides.items()}
        for p in sides.values():  # the same warm-up for all: pools, caches, TLS sessions
            loadgen("rate", p, oport, 200, 50)
            loadgen("bulk", p, oport, 16 * 1048576, 1)
        for _ in range(RUNS):
            r = {k: measure(p, oport) for k, p in sides.items()}
            row["rounds"].append(r)
            for k in sides:
                row[k] = better(row.get(k), r[k])
        for k in sides:
            row[k]["idle"] = idles[k]
        results.append(row)
        print(f"done: {name} in {time.time() - t0:.0f} s", file=sys.stderr, flush=True)

    pins = (f"; proxies on CPUs {os.environ['BENCH_PROXY_CPUS']}" if PROXY_CPUS else "") + \
        (f", the rest on {os.environ['BENCH_LOAD_CPUS']}" if LOAD_CPUS else "") + \
        (f", line servers on {os.environ['BENCH_SERVER_CPUS']}" if os.environ.get("BENCH_SERVER_CPUS") else "")
    print(f"\nbulk {MIB} MiB per run (split over 50 at c50); rate {CONN} requests at c1, {CONN * 5} at c50; "
          f"{IDLE} idle tunnels; best of {RUNS} rounds{pins}\n")
    print(f"no proxy: bulk c1 {fmt(base['bulk1']['mbs'])} MB/s, c50 {fmt(base['bulk50']['mbs'])} MB/s; "
          f"conn/s c1 {fmt(base['rate1']['cps'])}, c50 {fmt(base['rate50']['cps'])}\n")

    hdr = f"{'path':<36}{'peer':<12}" + "".join(f"{lbl:>22}" for _, _, lbl, _ in METRICS) + f"{'RSS after/idle':>22}"
    print("measurements (peer / core" + (" / core before)" if BEFORE else ")"))
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}{r['peer_name']:<12}"
        sides = ("peer", "core", "before") if BEFORE else ("peer", "core")
        for sec, key, _, _ in METRICS:
            line += f"{' / '.join(fmt(r[k][sec][key]) for k in sides):>22}"
        ra = " / ".join(f"{r[k]['idle']['rss_after']:.2f}" for k in sides)
        print(line + f"{ra:>22}")

    for side in ("core", "before") if BEFORE else ("core",):
        print_ratios(results, side)


def print_ratios(results, side):
    what = "core" if side == "core" else "core before"
    print(f"\nratios {what} / peer (throughput and rate: higher is better; cpu and memory: lower is better)")
    hdr = f"{'path':<36}" + "".join(f"{lbl:>17}" for _, _, lbl, _ in METRICS) + f"{'RSS after/idle':>17}"
    print(hdr)
    print("-" * len(hdr))
    for r in results:
        line = f"{r['name']:<36}"
        for sec, key, _, _ in METRICS:
            p, c = r["peer"][sec][key], r[side][sec][key]
            line += f"{(c / p if p > 0 else float('inf')):>17.2f}"
        print(line + f"{r[side]['idle']['rss_after']:>17.2f}")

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
