"""End-to-end tests of the hysteria2 line: the built core against the Go test server of
tests/peers/hysteria2 (quic-go, an independent QUIC and HTTP/3 stack), curl as client."""
import hashlib
import http.server
import os
import random
import socket
import subprocess
import threading
import time

from harness import (BLOB_SHA, build_go, CA, CERT, KEY, Core, check, curl, fail, fetch_sha, free_port, main, origin, path,
                     serve_tcp, spawn, upload_sha)

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "peers", "hysteria2")
BUILD = os.path.abspath(os.environ.get("ZORV_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
PW = "zorv-hy2-pw"


def server_binary():
    """The Go server, built into the build tree once."""
    return build_go(SRC, os.path.join(BUILD, "tests", "peers", "hy2-server"))


class Hy2Server:
    def __init__(self, ports=None, mode="normal", obfs="", password=PW, ccrx="auto"):
        self.ports = ports or [free_udp_port()]
        self.log = path(f"hy2-{self.ports[0]}-{mode}.out")
        self.args = [server_binary(), "-listen", "127.0.0.1:" + ",".join(map(str, self.ports)), "-cert", CERT,
                     "-key", KEY, "-password", password, "-mode", mode, "-obfs", obfs, "-ccrx", ccrx]
        self.start()

    def start(self):
        self.out = open(self.log, "a")
        self.proc = spawn(self.args, stdout=self.out, stderr=self.out)
        end = time.time() + 20
        while time.time() < end and "listening" not in self.output():
            check(self.proc.poll() is None, f"hysteria2 server exited: {self.output()}")
            time.sleep(0.05)
        check("listening" in self.output(), "hysteria2 server did not start")

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def output(self):
        with open(self.log) as f:
            return f.read()


def free_udp_port():
    while True:
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def line(srv, **kw):
    o = {"type": "hysteria2", "tag": "hy2", "server": "127.0.0.1", "server_port": srv.ports[0], "password": PW,
         "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}
    o.update(kw)
    return o


def core_with(outbound, name):
    return Core({"outbounds": [outbound], "route": {"final": outbound["tag"]}}, name=name)


def log_of(name):
    with open(path(name + ".log")) as f:
        return f.read()


def through_fails(core, url, timeout=20):
    rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", url, timeout=timeout)
    return rc != 0


def test_auth():
    """Accepted: bytes both ways, Hysteria-CC-RX from down_mbps, a delay test through the
    line; refused: the server answers 404 like a web server and the log names the status."""
    srv = Hy2Server()
    o = origin()
    core = core_with(line(srv, down_mbps=80), "auth-ok")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "download through hysteria2")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, "upload through hysteria2")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", how="connect") == BLOB_SHA, "CONNECT through hysteria2")
    out = srv.output()
    check(f"cc-rx={80 * 125000}" in out, f"Hysteria-CC-RX carries down_mbps in bytes per second: {out}")
    check(out.count("auth ok") == 1, f"all requests share one QUIC connection: {out}")
    st, body, _ = core.api_call("GET", f"/proxies/hy2/delay?url=http://127.0.0.1:{o}/generate_204&timeout=5000")
    check(st == 200 and body.get("delay", 0) > 0, f"delay test through hysteria2: {st} {body}")
    core.stop()

    core = core_with(line(srv, password="wrong"), "auth-refused")
    check(through_fails(core, f"http://127.0.0.1:{o}/whoami"), "a wrong password must be refused")
    check("authentication refused by the server (HTTP status 404)" in log_of("auth-refused"),
          "the log names the refusal and its status")
    check("not found: POST /auth" in srv.output(), "the server answered the wrong password as a web server")
    check(core.proc.poll() is None, "the core survives a refusal")


def test_salamander():
    """Obfuscation on both sides carries bytes; on one side only, no connection forms."""
    o = origin()
    srv = Hy2Server(obfs="salamander-key")
    core = core_with(line(srv, obfs={"type": "salamander", "password": "salamander-key"}), "obfs-both")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "download with salamander on both sides")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, "upload with salamander")
    core.stop()
    core = core_with(line(srv, connect_timeout="3s"), "obfs-server-only")
    check(through_fails(core, f"http://127.0.0.1:{o}/whoami"), "a client without obfuscation must not connect")
    plain = Hy2Server()
    core = core_with(line(plain, connect_timeout="3s", obfs={"type": "salamander", "password": "x"}),
                     "obfs-client-only")
    check(through_fails(core, f"http://127.0.0.1:{o}/whoami"), "obfuscation the server lacks must not connect")
    check("timed out" in log_of("obfs-client-only") or "timeout" in log_of("obfs-client-only"),
          "the failure is a handshake time-out")
    check("auth ok" not in plain.output(), "no authentication happened")


def test_port_hopping():
    ports = [free_udp_port() for _ in range(3)]
    srv = Hy2Server(ports=ports)
    o = origin()
    core = core_with(line(srv, server_ports=[f"{p}:{p}" for p in ports], hop_interval="300ms"), "hop")
    end = time.time() + 4
    while time.time() < end:
        check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "download while hopping")
    seen = [p for p in ports if f"port {p}: first packet" in srv.output()]
    check(len(seen) >= 2, f"packets reached several server ports: {srv.output()}")
    check(srv.output().count("auth ok") == 1, "hopping kept the one connection")


def test_server_disappears():
    """Killed mid-transfer: the stream ends with an error at once; the next request, once
    the server is back, builds a new connection."""
    srv = Hy2Server()
    o = origin()
    core = core_with(line(srv), "vanish")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/whoami") is not None, "first request")
    result = {}

    def slow():
        t0 = time.time()
        result["rc"], out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", "--limit-rate", "2M",
                                    f"http://127.0.0.1:{o}/blob", timeout=60)
        result["len"], result["secs"] = len(out), time.time() - t0
    t = threading.Thread(target=slow)
    t.start()
    time.sleep(1.5)
    srv.kill()
    t.join(timeout=40)
    check(result.get("rc", 0) != 0 and result["len"] < 24 * 1024 * 1024, f"the transfer must end broken: {result}")
    # Promptly means before the connection's 30 s idle time-out would end it: a loaded machine
    # took 16.5 s once, so the bound leaves room below that time-out rather than near the usual few seconds.
    check(result["secs"] < 25, f"the broken transfer ended before the idle time-out: {result}")
    srv.start()
    ok = False
    for _ in range(20):
        rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
        if rc == 0 and out == b"127.0.0.1":
            ok = True
            break
        time.sleep(0.5)
    check(ok, "a request after the server returned goes through a new connection")
    check(srv.output().count("auth ok") == 2, "a second connection was authenticated")
    check(core.proc.poll() is None, "the core survives")


def test_parallel_streams():
    """200 transfers at once share one QUIC connection."""
    import harness

    class Backlog(harness._Server):
        request_queue_size = 512  # 200 connections at once: the default of 5 drops SYNs
    srv = Hy2Server()
    web = Backlog(("127.0.0.1", 0), harness._Origin)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    o = web.server_address[1]
    core = core_with(line(srv), "parallel")
    bad = []

    def one(i):
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami",
                            timeout=60)
        if rc != 0 or out != b"127.0.0.1":
            bad.append((i, rc, err))
    threads = [threading.Thread(target=one, args=(i,)) for i in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not bad, f"every parallel transfer completed: {bad[:5]}")
    check(srv.output().count("auth ok") == 1, "all streams on one connection")


def test_parallel_uploads():
    """Uploads at once on one connection share its limit on bytes waiting to go out, in
    turn: every one arrives whole, none is starved."""
    srv = Hy2Server()
    o = origin()
    core = core_with(line(srv), "parallel-up")
    # One alone first: it also writes the file the others upload.
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, "a single upload")
    got = [None] * 16

    def one(i):
        try:
            got[i] = upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks")
        except BaseException as e:  # check() leaves through SystemExit
            got[i] = repr(e)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(got))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [(i, g) for i, g in enumerate(got) if g != BLOB_SHA]
    check(not bad, f"every parallel upload arrived whole: {bad[:3]}")
    check(srv.output().count("auth ok") == 1, "all uploads on one connection")
    check(core.proc.poll() is None, "the core survives")


def _sha_on_end_origin():
    """A TCP origin that reads until the client's end of sending, then answers the sha256 of
    what it got and closes."""
    def serve(c):
        h = hashlib.sha256()
        with c:
            while True:
                d = c.recv(1 << 16)
                if not d:
                    break
                h.update(d)
            c.sendall(h.hexdigest().encode())
    return serve_tcp(serve)


def test_half_close():
    """A client's bytes reach the server whole however they come (nothing at all, one byte,
    a trickle of odd pieces with pauses, a bulk upload), and its end of sending ends the
    stream: the origin sees the end and answers through the same tunnel."""
    srv = Hy2Server()
    oport = _sha_on_end_origin()
    core = core_with(line(srv), "half-close")
    rng = random.Random(28)
    trickle = [rng.randbytes(rng.randint(1, 20000)) for _ in range(300)]
    cases = [("nothing", [], 0), ("one byte", [b"x"], 0), ("trickle", trickle, 0.002),
             ("bulk", [rng.randbytes(1 << 20) for _ in range(24)], 0)]
    got = {}

    def one(name, pieces, pause):
        try:
            c = socket.create_connection(("127.0.0.1", core.mixed), timeout=60)
            with c:
                c.sendall(b"\x05\x01\x00")
                c.recv(2)
                c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + oport.to_bytes(2, "big"))
                head = b""
                while len(head) < 10:
                    d = c.recv(10 - len(head))
                    if not d:
                        break
                    head += d
                for p in pieces:
                    c.sendall(p)
                    if pause:
                        time.sleep(rng.random() * pause)
                c.shutdown(socket.SHUT_WR)
                answer = b""
                while True:
                    d = c.recv(4096)
                    if not d:
                        break
                    answer += d
            got[name] = (head[:2], answer.decode(errors="replace"))
        except OSError as e:
            got[name] = (b"", repr(e))
    # Twice over, all at once: the tunnels land on different event loops of the core.
    threads = [threading.Thread(target=one, args=(f"{n} {k}", ps, pz)) for k in range(2) for n, ps, pz in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        for name, pieces, _ in cases:
            want = hashlib.sha256(b"".join(pieces)).hexdigest()
            head, answer = got.get(f"{name} {k}", (b"", "no answer"))
            check(head == b"\x05\x00", f"{name}: the tunnel opened ({head!r})")
            check(answer == want, f"{name}: the origin got every byte and the end ({answer[:80]!r})")
    check(core.proc.poll() is None, "the core survives")


class _Zeros(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        n = 1 << 30
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        chunk = bytes(1 << 20)
        for _ in range(n >> 20):
            self.wfile.write(chunk)


def test_big_download():
    srv = Hy2Server()
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Zeros)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    core = core_with(line(srv), "big")
    want = hashlib.sha256(bytes(1 << 30)).hexdigest()
    t0 = time.time()
    got = fetch_sha(core, f"http://127.0.0.1:{web.server_address[1]}/big", extra=("--max-time", "200"))
    secs = time.time() - t0
    check(got == want, "1 GiB arrived whole")
    print(f"1 GiB in {secs:.1f} s ({1024 / secs:.0f} MiB/s)")


def core_udp_ports(core):
    inodes = set()
    for fd in os.listdir(f"/proc/{core.proc.pid}/fd"):
        try:
            target = os.readlink(f"/proc/{core.proc.pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/net/udp") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            if cols[9] in inodes:
                ports.append(int(cols[1].split(":")[1], 16))
    return ports


def test_bad_input():
    """Hostile or broken servers: each failure is one log line, the core lives on and its
    memory stays bounded."""
    o = origin()
    cases = [("badheader", "ended the stream before its response"),
             ("hugemsg", "message is too long"),
             ("errmsg", "target refused by the test server")]
    for mode, words in cases:
        srv = Hy2Server(mode=mode)
        core = core_with(line(srv), "bad-" + mode)
        rss0 = core.rss_kib()
        for _ in range(3):
            check(through_fails(core, f"http://127.0.0.1:{o}/whoami"), f"{mode}: the request must fail")
        text = log_of("bad-" + mode)
        check(words in text, f"{mode}: the log says why ({words!r})")
        check(text.count(words) == 3, f"{mode}: one line per failed request")
        check(core.proc.poll() is None, f"{mode}: the core survives")
        check(core.rss_kib() - rss0 < 64 * 1024, f"{mode}: memory stays bounded")
        # The connection itself is unharmed: the same line still authenticates once.
        check(srv.output().count("auth ok") == 1, f"{mode}: one connection served all requests")
        core.stop()

    # Random datagrams from the server's own address among the real ones, and from
    # elsewhere at the client's port: dropped, the transfer completes.
    srv = Hy2Server(mode="garbage")
    core = core_with(line(srv), "garbage")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/whoami") is not None, "first request over garbage")
    ports = core_udp_ports(core)
    check(ports, "the core's UDP socket is found")
    stop = threading.Event()

    def spray():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not stop.is_set():
                for p in ports:
                    s.sendto(os.urandom(random.randint(1, 1400)), ("127.0.0.1", p))
                time.sleep(0.001)
    t = threading.Thread(target=spray)
    t.start()
    try:
        check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "download among garbage datagrams")
    finally:
        stop.set()
        t.join()
    check(core.proc.poll() is None, "garbage: the core survives")

    # A server that never answers the handshake.
    srv = Hy2Server(mode="silent")
    core = core_with(line(srv, connect_timeout="2s"), "silent")
    t0 = time.time()
    check(through_fails(core, f"http://127.0.0.1:{o}/whoami"), "a silent server must fail the request")
    check(time.time() - t0 < 10, "the handshake gives up after its time-out")
    text = log_of("silent")
    check("timed out" in text or "timeout" in text, "the log names the time-out")
    check(core.proc.poll() is None, "silent: the core survives")


def test_options():
    """Options the core does not carry are refused by name; up_mbps drives the fixed-rate
    sender and the line still carries bytes both ways."""
    from harness import run_check
    base = {"type": "hysteria2", "tag": "h", "server": "127.0.0.1", "server_port": 443, "password": "p",
            "tls": {"enabled": True}}
    bad = [({"obfs": {"type": "other", "password": "x"}}, 'obfs type "other" is not supported'),
           ({"network": "udp"}, 'network "udp" is not supported'),
           ({"tls": {"enabled": True, "max_version": "1.2"}}, "TLS 1.3 only"),
           ({"tls": {"enabled": False}}, "needs tls enabled"),
           ({"server_ports": ["3000:2000"]}, "bad range"),
           ({"detour": "x"}, "detour is not supported")]
    for extra, words in bad:
        rc, last = run_check({"outbounds": [dict(base, **extra)]})
        check(rc == 1 and words in last and "hysteria2" in last, f"{extra}: refused with the reason: {last}")
    rc, last = run_check({"outbounds": [dict(base, server_ports=["2000:2010"], hop_interval="10s", up_mbps=50,
                                             down_mbps=100)]})
    check(rc == 0, f"a full line is accepted: {last}")

    srv = Hy2Server(ccrx="0")
    o = origin()
    core = core_with(line(srv, up_mbps=400), "up-mbps")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, "upload with up_mbps")
    check("send rate 400 Mbps" in log_of("up-mbps"), "the fixed-rate sender is on")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
