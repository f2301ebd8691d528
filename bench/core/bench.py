#!/usr/bin/env python3
"""Throughput, CPU time per gigabyte and added latency of the core's mixed inbound on
the direct, socks, shadowsocks, vless and trojan paths, against Debian's peer clients on
the same path (microsocks, ss-local, v2ray, trojan) and against no proxy at all, all
measured in one run on loopback.  Environment: ZORV_CORE (the built core), BENCH_MIB
(transfer size, default 1024), BENCH_RUNS (best of, default 2)."""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

CORE = os.environ["ZORV_CORE"]
MIB = int(os.environ.get("BENCH_MIB", "1024"))
RUNS = int(os.environ.get("BENCH_RUNS", "2"))
TMP = tempfile.mkdtemp(prefix="zorv-bench-")
procs = []

ORIGIN = r'''
import os, socket, sys, threading
path, size = sys.argv[1], int(sys.argv[2])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(128)
print(srv.getsockname()[1], flush=True)
def serve(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d: return
            buf += d
        small = b" /small " in buf.split(b"\r\n")[0]
        n = 16 if small else size
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
        if small: c.sendall(b"x" * 16); return
        with open(path, "rb") as f:
            off = 0
            while off < n:
                sent = os.sendfile(c.fileno(), f.fileno(), off, n - off)
                if sent == 0: break
                off += sent
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
'''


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


def spawn(args, port=None):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def curl(proxy, url, fmt):
    args = ["curl", "-s", "-o", "/dev/null", "-w", fmt, "--max-time", "300"]
    if proxy:
        args += ["--socks5-hostname", f"127.0.0.1:{proxy}"]
    r = subprocess.run(args + [url], capture_output=True, text=True, timeout=320)
    if r.returncode != 0:
        raise RuntimeError(f"curl failed ({r.returncode}) via {proxy}")
    return r.stdout


def measure(proxy, pids, url, small_url):
    best_rate, best_cpu = 0.0, None
    for _ in range(RUNS):
        c0 = cpu_seconds(pids) if pids else 0
        t0 = time.perf_counter()
        curl(proxy, url, "%{size_download}")
        dt = time.perf_counter() - t0
        cpu = (cpu_seconds(pids) - c0) if pids else 0
        rate = MIB * 1048576 / dt / 1e6
        if rate > best_rate:
            best_rate, best_cpu = rate, cpu / (MIB / 1024)
    lat = [float(curl(proxy, small_url, "%{time_total}")) * 1000 for _ in range(15)]
    return best_rate, best_cpu, statistics.median(lat)


def core(outbound):
    port, api = free_port(), free_port()
    cfg = {"log": {"level": "warn"}, "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                                                   "listen_port": port}],
           "outbounds": [dict(outbound, tag="line")], "route": {"final": "line"},
           "experimental": {"clash_api": {"external_controller": f"127.0.0.1:{api}"}}}
    p = spawn([CORE, "run", "-c", wfile(f"core-{port}.json", cfg)], port)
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


def main():
    blob = os.path.join(TMP, "blob")
    with open(blob, "wb") as f:
        f.truncate(MIB * 1048576)
    o = subprocess.Popen([sys.executable, "-c", ORIGIN, blob, str(MIB * 1048576)], stdout=subprocess.PIPE, text=True)
    procs.append(o)
    oport = int(o.stdout.readline())
    url, small = f"http://127.0.0.1:{oport}/blob", f"http://127.0.0.1:{oport}/small"
    ca, cert, key = make_cert()
    rows = []

    none = measure(None, [], url, small)
    rows.append(("no proxy", None, none))

    # Plain SOCKS relay straight to the origin.
    ms = free_port()
    mp = spawn(["microsocks", "-i", "127.0.0.1", "-p", str(ms)], ms)
    cport, cp = core({"type": "direct"})
    rows.append(("direct (relay)", measure(ms, [mp.pid], url, small), measure(cport, cp, url, small)))

    # Through a SOCKS server as the line (the core's socks outbound; peer: none chains, so
    # the reference is the same relay reached directly).
    ms2 = free_port()
    spawn(["microsocks", "-i", "127.0.0.1", "-p", str(ms2)], ms2)
    cport, cp = core({"type": "socks", "server": "127.0.0.1", "server_port": ms2})
    rows.append(("socks line", None, measure(cport, cp, url, small)))

    for method in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        ssp, sl = free_port(), free_port()
        spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ssp), "-k", "bench-pw", "-m", method], ssp)
        lp = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(ssp), "-l", str(sl), "-b", "127.0.0.1",
                    "-k", "bench-pw", "-m", method], sl)
        cport, cp = core({"type": "shadowsocks", "server": "127.0.0.1", "server_port": ssp, "method": method,
                          "password": "bench-pw"})
        rows.append((f"shadowsocks {method}", measure(sl, [lp.pid], url, small), measure(cport, cp, url, small)))

    vp, vl, uid = free_port(), free_port(), str(uuid.uuid4())
    spawn(["v2ray", "-config", wfile("v2s.json", {"log": {"loglevel": "none"}, "inbounds": [{
        "port": vp, "listen": "127.0.0.1", "protocol": "vless",
        "settings": {"clients": [{"id": uid}], "decryption": "none"}, "streamSettings": {"network": "tcp"}}],
        "outbounds": [{"protocol": "freedom"}]})], vp)
    vc = spawn(["v2ray", "-config", wfile("v2c.json", {"log": {"loglevel": "none"}, "inbounds": [{
        "port": vl, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": False}}],
        "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": vp,
                      "users": [{"id": uid, "encryption": "none"}]}]}}]})], vl)
    cport, cp = core({"type": "vless", "server": "127.0.0.1", "server_port": vp, "uuid": uid})
    rows.append(("vless tcp", measure(vl, [vc.pid], url, small), measure(cport, cp, url, small)))

    tp, tl = free_port(), free_port()
    spawn(["trojan", "-c", wfile("ts.json", {"run_type": "server", "local_addr": "127.0.0.1", "local_port": tp,
           "remote_addr": "127.0.0.1", "remote_port": oport, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"cert": cert, "key": key}})], tp)
    tc = spawn(["trojan", "-c", wfile("tc.json", {"run_type": "client", "local_addr": "127.0.0.1", "local_port": tl,
           "remote_addr": "127.0.0.1", "remote_port": tp, "password": ["bench-pw"], "log_level": 5,
           "ssl": {"verify": True, "cert": ca, "sni": "localhost"}})], tl)
    cport, cp = core({"type": "trojan", "server": "127.0.0.1", "server_port": tp, "password": "bench-pw",
                      "tls": {"enabled": True, "server_name": "localhost", "certificate_path": ca}})
    rows.append(("trojan tls", measure(tl, [tc.pid], url, small), measure(cport, cp, url, small)))

    print(f"\n{MIB} MiB per transfer, best of {RUNS}; latency = median of 15 small requests\n")
    hdr = f"{'path':<30}{'peer MB/s':>10}{'core MB/s':>10}{'core/peer':>10}{'core/none':>10}" \
          f"{'peer cpu s/GiB':>15}{'core cpu s/GiB':>15}{'+lat peer ms':>13}{'+lat core ms':>13}"
    print(hdr)
    print("-" * len(hdr))
    base_rate, _, base_lat = none
    for name, peer, mine in rows:
        if peer is None and name == "no proxy":
            print(f"{name:<30}{'':>10}{base_rate:>10.0f}{'':>10}{1.0:>10.2f}{'':>15}{'':>15}{'':>13}{base_lat:>13.2f}")
            continue
        r, c, l = mine
        pr = f"{peer[0]:>10.0f}" if peer else f"{'-':>10}"
        ratio = f"{r / peer[0]:>10.2f}" if peer else f"{'-':>10}"
        pc = f"{peer[1]:>15.2f}" if peer else f"{'-':>15}"
        pl = f"{peer[2] - base_lat:>13.2f}" if peer else f"{'-':>13}"
        print(f"{name:<30}{pr}{r:>10.0f}{ratio}{r / base_rate:>10.2f}{pc}{c:>15.2f}{pl}{l - base_lat:>13.2f}")


try:
    main()
finally:
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(TMP, ignore_errors=True)
