"""End-to-end tests of the transports (ws, httpupgrade, http/2, grpc) under vless and
trojan, and of shadowsocks with v2ray-plugin: the built core against real servers
(Debian's v2ray and ss-server with shadowsocks-v2ray-plugin; our Go gun server and
HTTP/1.1 front where Debian has none), and against servers that misbehave."""
import hashlib
import json
import os
import socket
import struct
import subprocess
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

from harness import (BLOB_SHA, build_go, CA, CERT, KEY, Core, check, curl, fetch_sha, free_port, main, origin, path, run_check,
                     spawn, upload_sha, wait_port, write)

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "peers")
BUILD = os.environ.get("ZORV_PEER_BUILD") or path("peer-build")
TLS_CLIENT = {"enabled": True, "server_name": "localhost", "certificate_path": CA}


def _up(proc, port, what):
    check(wait_port(port, proc=proc), f"{what} did not start on port {port}")
    return port


def v2ray(protocol, stream, clients=None):
    """A v2ray inbound of `protocol` with `stream` settings; returns (port, secret)."""
    port = free_port()
    secret = str(uuid.uuid4())
    if protocol == "vless":
        settings = {"clients": [{"id": secret}], "decryption": "none"}
    elif protocol == "trojan":
        settings = {"clients": [{"password": secret}]}
    else:
        settings = {"clients": [{"id": secret, "alterId": 0}]}
    if stream.get("security") == "tls":
        stream["tlsSettings"] = {"certificates": [{"certificateFile": CERT, "keyFile": KEY}]}
    cfg = {"log": {"loglevel": "warning"},
           "inbounds": [{"port": port, "listen": "127.0.0.1", "protocol": protocol, "settings": settings,
                         "streamSettings": stream}],
           "outbounds": [{"protocol": "freedom"}]}
    f = write(f"v2ray-{port}.json", json.dumps(cfg))
    return _up(spawn(["v2ray", "-config", f]), port, "v2ray " + protocol), secret


def outbound(protocol, port, secret, transport, tls):
    o = {"type": protocol, "server": "127.0.0.1", "server_port": port, "transport": transport}
    o["password" if protocol == "trojan" else "uuid"] = secret
    if tls:
        o["tls"] = dict(TLS_CLIENT)
    return o


def through(o, name, https=False):
    """A download, an upload and (optionally) HTTPS through one outbound; returns the core."""
    ori = origin()
    o["tag"] = "line"
    core = Core({"outbounds": [o, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)
    check(fetch_sha(core, f"http://127.0.0.1:{ori}/blob", "socks") == BLOB_SHA, f"{name}: download corrupted")
    check(upload_sha(core, f"http://127.0.0.1:{ori}/upload", "socks") == BLOB_SHA, f"{name}: upload corrupted")
    if https:
        s = origin(tls=True)
        check(fetch_sha(core, f"https://localhost:{s}/blob", "connect", ["--cacert", CA]) == BLOB_SHA,
              f"{name}: https download corrupted")
    return core


def log_has(name, text, timeout=5.0):
    """The core writes a stream's log line after the stream closed, so the client may see
    the close first: wait a little for the line."""
    end = time.time() + timeout
    while True:
        if text in open(path(name + ".log")).read():
            return True
        if time.time() > end:
            return False
        time.sleep(0.1)


def connections_to(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", "dst", f"127.0.0.1:{port}"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


def test_ws():
    # No TLS, then TLS, for vless, trojan and vmess. (v2ray 4.34 takes no early data: tried by hand in
    # Sec-WebSocket-Protocol in four base64 forms and in the path; see test_ws_early_data.)
    port, uid = v2ray("vless", {"network": "ws", "wsSettings": {"path": "/ws", "headers": {"Host": "cdn.example"}}})
    through(outbound("vless", port, uid, {"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example"}}, False),
            "vless-ws").stop()
    for proto in ("vless", "trojan", "vmess"):
        port, sec = v2ray(proto, {"network": "ws", "security": "tls", "wsSettings": {"path": "/tls"}})
        through(outbound(proto, port, sec, {"type": "ws", "path": "/tls"}, True), f"{proto}-ws-tls", https=True).stop()
    # A wrong path is refused by the server: the connection fails, the core lives on.
    port, uid = v2ray("vless", {"network": "ws", "wsSettings": {"path": "/right"}})
    ori = origin()
    core = Core({"outbounds": [outbound("vless", port, uid, {"type": "ws", "path": "/wrong"}, False) | {"tag": "l"}]},
                name="ws-wrong-path")
    rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{ori}/whoami", timeout=10)
    check(rc != 0 and log_has("ws-wrong-path", "ws: handshake refused"), "a refused upgrade is logged")
    check(core.proc.poll() is None, "the core still runs")


def front(mode, backend, p="/"):
    port = free_port()
    proc = spawn(["python3", os.path.join(PEERS, "http1_front", "front.py"), "--port", str(port), "--backend",
                  str(backend), "--path", p, "--mode", mode, "--host", "edge.example"])
    return _up(proc, port, "http1 front")


def test_httpupgrade_and_plain_http():
    back, uid = v2ray("vless", {"network": "tcp"})
    port = front("upgrade", back, "/up")
    through(outbound("vless", port, uid, {"type": "httpupgrade", "host": "edge.example", "path": "/up"}, False),
            "vless-httpupgrade").stop()
    port = front("plain", back, "/plain")
    through(outbound("vless", port, uid, {"type": "http", "host": ["edge.example"], "path": "/plain"}, False),
            "vless-http-plain").stop()


def test_http2():
    for proto in ("vless", "trojan"):
        port, sec = v2ray(proto, {"network": "http", "security": "tls",
                                  "httpSettings": {"host": ["localhost"], "path": "/h2"}})
        core = through(outbound(proto, port, sec, {"type": "http", "host": ["localhost"], "path": "/h2",
                                                   "idle_timeout": "15s", "ping_timeout": "5s"}, True),
                       f"{proto}-h2", https=True)
        if proto == "vless":
            # Tunnels of one event loop share a connection: 24 transfers at once, few connections.
            ori = origin()
            url = f"http://127.0.0.1:{ori}/blob"
            peak = [0]

            def watch(stop):
                while not stop.is_set():
                    peak[0] = max(peak[0], connections_to(port))
                    time.sleep(0.05)
            stop = threading.Event()
            threading.Thread(target=watch, args=(stop,), daemon=True).start()
            with ThreadPoolExecutor(max_workers=24) as pool:
                digests = list(pool.map(lambda i: fetch_sha(core, url), range(24)))
            stop.set()
            check(all(d == BLOB_SHA for d in digests), "concurrent h2 transfers arrive intact")
            check(0 < peak[0] < 24, f"h2 tunnels share connections ({peak[0]} for 24 tunnels)")
        core.stop()


def gun_server(backend, service, tls=True):
    exe = build_go(os.path.join(PEERS, "gun"), os.path.join(BUILD, "gun-server"))
    port = free_port()
    args = [exe, "-listen", f"127.0.0.1:{port}", "-backend", f"127.0.0.1:{backend}", "-service", service]
    if tls:
        args += ["-cert", CERT, "-key", KEY]
    return _up(spawn(args), port, "gun server")


def test_grpc():
    for proto in ("vless", "trojan"):
        back, sec = v2ray(proto, {"network": "tcp"})
        for tls in (True, False) if proto == "vless" else (True,):  # trojan always has TLS
            port = gun_server(back, "zorv.Tunnel", tls)
            through(outbound(proto, port, sec, {"type": "grpc", "service_name": "zorv.Tunnel", "idle_timeout": "10s"},
                             tls), f"{proto}-grpc-{'tls' if tls else 'h2c'}", https=tls).stop()


def test_grpc_bad_messages():
    """Misbehaving streams end alone: a transfer on the same connection goes on intact."""
    back, uid = v2ray("vless", {"network": "tcp"})
    port = gun_server(back, "svc")
    ori = origin()
    core = Core({"outbounds": [outbound("vless", port, uid, {"type": "grpc", "service_name": "svc"}, True)
                               | {"tag": "line"}]}, name="grpc-bad")
    rss0 = core.rss_kib()
    big = {}
    t = threading.Thread(target=lambda: big.setdefault("sha", fetch_sha(core, f"http://127.0.0.1:{ori}/blob")))
    t.start()
    time.sleep(0.3)
    for mode in ("wronglen", "huge", "reset") * 3:
        rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}",
                          f"http://127.0.0.1:{ori}/zorv-bad={mode}", timeout=10)
        check(rc != 0, f"a {mode} stream must not look like a good answer")
    t.join()
    check(big.get("sha") == BLOB_SHA, "the transfer beside the bad streams arrived intact")
    check(log_has("grpc-bad", "Hunk length disagrees"), "the wrong length is logged")
    check(log_has("grpc-bad", "stream reset by server"), "the reset is logged")
    check(log_has("grpc-bad", "stream ended inside a message"), "the message cut short is logged")
    check(core.proc.poll() is None and core.rss_kib() < rss0 + 64 * 1024, "the core lives, memory bounded")


def bad_beside_good(core, ori, modes):
    """One transfer through the good line while every bad line (routed by its mode's
    domain) is asked at once: the good one carries, no bad one produces an answer."""
    with ThreadPoolExecutor(max_workers=len(modes) + 1) as pool:
        good_f = pool.submit(fetch_sha, core, f"http://127.0.0.1:{ori}/blob")
        bad = list(pool.map(lambda m: curl("--socks5-hostname", f"127.0.0.1:{core.mixed}",
                                           f"http://{m}.test:{ori}/whoami", timeout=8)[0], modes))
        check(good_f.result() == BLOB_SHA, "the good line carried its transfer beside the bad ones")
    check(all(rc != 0 for rc in bad), f"no bad server produced an answer: {bad}")


def _bad_ws_server(mode, seen=None):
    """A WebSocket server that answers the handshake properly, then misbehaves."""
    import base64
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port = srv.getsockname()[1]

    def serve(c):
        with c:
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = c.recv(4096)
                if not d:
                    return
                buf += d
            if seen is not None:
                seen["head"] = buf
            if mode == "stop":
                time.sleep(30)
                return
            key = [l.split(b":", 1)[1].strip() for l in buf.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            if mode == "accept":
                accept = base64.b64encode(b"x" * 20)
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            c.recv(65536)
            frames = {
                "masked": b"\x82\x84abcd" + bytes(x ^ y for x, y in zip(b"\x00\x00\x00\x00", b"abcd")),
                "opcode": b"\x83\x01x",
                "huge": b"\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff",
                "long_ping": b"\x89\x7e\x01\x00" + b"p" * 256,
                "big": b"\x82\x7f" + struct.pack(">Q", 1 << 40) + b"z" * 65536,
                # Mux.Cool inside a binary frame: metadata too short, an unknown status, an End
                # of the client's sub-connection with the error option.
                "mux_meta": b"\x82\x03\x00\x01\x00",
                "mux_status": b"\x82\x06\x00\x04\x00\x01\x09\x00",
                "mux_fail": b"\x82\x06\x00\x04\x00\x01\x03\x02",
            }
            c.sendall(frames.get(mode, b""))
            time.sleep(1)

    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return port


def test_ws_early_data():
    """The first bytes ride in the upgrade request: in the named header, else after the path."""
    import base64
    uid = str(uuid.uuid4())
    for header in ("Sec-WebSocket-Protocol", ""):
        seen = {}
        port = _bad_ws_server("record", seen)
        ws = {"type": "ws", "path": "/e", "max_early_data": 2048, "early_data_header_name": header}
        ori = origin()
        core = Core({"outbounds": [outbound("vless", port, uid, ws, False) | {"tag": "l"}]}, name="ws-ed")
        curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{ori}/whoami", timeout=5)
        core.stop()
        lines = seen.get("head", b"").split(b"\r\n\r\n")[0].decode().split("\r\n")
        if header:
            check(lines[0] == "GET /e HTTP/1.1", f"path kept: {lines[0]!r}")
            ed = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith(header.lower() + ":")][0]
        else:
            ed = lines[0].split(" ")[1][len("/e"):]
        data = base64.urlsafe_b64decode(ed + "=" * (-len(ed) % 4))
        # The client's own first bytes join it when they came before the tunnel stood.
        check(data[:17] == b"\x00" + uuid.UUID(uid).bytes, f"early data carries the vless request ({header or 'path'})")


def test_ws_bad_server():
    good, uid = v2ray("vless", {"network": "ws", "wsSettings": {"path": "/"}})
    outs = [outbound("vless", good, uid, {"type": "ws"}, False) | {"tag": "good"}]
    modes = ("masked", "opcode", "huge", "long_ping", "big", "accept", "stop")
    for m in modes:
        outs.append(outbound("vless", _bad_ws_server(m), uid, {"type": "ws"}, False) | {"tag": m})
    rules = [{"domain": [f"{m}.test"], "outbound": m} for m in modes]
    ori = origin()
    core = Core({"outbounds": outs, "route": {"rules": rules, "final": "good"}}, name="ws-bad")
    rss0 = core.rss_kib()
    bad_beside_good(core, ori, modes)
    for text in ("masked frame from the server", "reserved opcode", "length beyond 63 bits",
                 "fragmented or long control frame", "wrong Sec-WebSocket-Accept"):
        check(log_has("ws-bad", text), f"the log names {text!r}")
    check(core.proc.poll() is None and core.rss_kib() < rss0 + 64 * 1024, "the core lives, memory bounded")


def ss_plugin_server(tls, extra=""):
    port = free_port()
    opts = "server;host=localhost;path=/ss" + extra
    if tls:
        opts = f"server;tls;host=localhost;path=/ss;cert={CERT};key={KEY}" + extra
    p = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "zorv-test-pw", "-m", "aes-256-gcm",
               "--plugin", "ss-v2ray-plugin", "--plugin-opts", opts])  # Debian names the binary so
    return _up(p, port, "ss-server with v2ray-plugin")


def ss_plugin_line(port, opts):
    return {"type": "shadowsocks", "tag": "line", "server": "127.0.0.1", "server_port": port, "method": "aes-256-gcm",
            "password": "zorv-test-pw", "plugin": "v2ray-plugin", "plugin_opts": opts}


def test_shadowsocks_v2ray_plugin():
    for tls in (False, True):
        port = ss_plugin_server(tls)
        opts = "mode=websocket;host=localhost;path=/ss" + (";tls" if tls else "")
        o = ss_plugin_line(port, opts)
        if tls:
            # The plugin's TLS trusts the system roots; the test CA comes the dialect's way.
            o["plugin_opts"] += ";certRaw=" + "".join(l for l in open(CA).read().splitlines() if "-----" not in l)
        through(o, f"ss-v2ray-plugin-{'tls' if tls else 'ws'}", https=tls).stop()


class Relay:
    """TCP in front of a server: counts the connections it was given and can cut them all,
    as a server that closes its idle websockets does."""

    def __init__(self, backend):
        self.backend, self.accepted, self.socks = backend, 0, []
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            c, _ = self.srv.accept()
            self.accepted += 1
            b = socket.create_connection(("127.0.0.1", self.backend))
            self.socks += [c, b]
            for x, y in ((c, b), (b, c)):
                threading.Thread(target=self._pipe, args=(x, y), daemon=True).start()

    @staticmethod
    def _pipe(x, y):
        try:
            while d := x.recv(65536):
                y.sendall(d)
            y.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def cut(self):
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.socks = []


def test_shadowsocks_v2ray_plugin_mux():
    """Connections are sub-connections of shared websockets against Debian's plugin server:
    one after another they reuse one websocket, side by side they share few, a websocket the
    server closed is not reused, mux=0 gives each its own, and a reader that falls behind
    holds the websocket's reading instead of the core's memory."""
    ori = origin()
    whoami = f"http://127.0.0.1:{ori}/whoami"
    relay = Relay(ss_plugin_server(False))
    core = Core({"outbounds": [ss_plugin_line(relay.port, "host=localhost;path=/ss")]}, name="ss-plugin-mux")
    for i in range(20):
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", whoami, timeout=10)
        check(rc == 0 and out == b"127.0.0.1", f"tunnel {i}: rc={rc} {out!r} {err}")
    # Each of the core's (at most four) event loops keeps websockets of its own.
    check(relay.accepted <= 5, f"20 tunnels one after another reuse websockets ({relay.accepted} opened)")
    before = relay.accepted
    relay.cut()
    time.sleep(0.5)
    check(fetch_sha(core, f"http://127.0.0.1:{ori}/blob") == BLOB_SHA, "a tunnel after the server closed its websocket")
    check(relay.accepted == before + 1, "a websocket the server closed is not reused")
    core.stop()

    # Four sub-connections per websocket, twelve transfers at once both ways.
    relay = Relay(ss_plugin_server(False))
    core = Core({"outbounds": [ss_plugin_line(relay.port, "host=localhost;path=/ss;mux=4")]}, name="ss-plugin-mux4")
    # One upload first: it writes the file the parallel ones send.
    check(upload_sha(core, f"http://127.0.0.1:{ori}/upload", "socks") == BLOB_SHA, "an upload arrives intact")
    with ThreadPoolExecutor(max_workers=12) as pool:
        downs = [pool.submit(fetch_sha, core, f"http://127.0.0.1:{ori}/blob") for _ in range(8)]
        ups = [pool.submit(upload_sha, core, f"http://127.0.0.1:{ori}/upload", "socks") for _ in range(4)]
        check(all(f.result() == BLOB_SHA for f in downs + ups), "parallel sub-connections arrive intact")
    check(0 < relay.accepted < 12, f"12 tunnels share websockets ({relay.accepted} opened)")

    # A reader that does not read: the core holds a bounded backlog, then reads on.
    rss0 = core.rss_kib()
    s = socket.create_connection(("127.0.0.1", core.mixed))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", ori))
    s.recv(10)
    s.sendall(b"GET /blob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    time.sleep(2)
    grown = core.rss_kib() - rss0
    check(grown < 12 * 1024, f"a reader that falls behind costs the core a bounded backlog ({grown} KiB)")
    got = b""
    while d := s.recv(1 << 20):
        got += d
    s.close()
    check(hashlib.sha256(got.split(b"\r\n\r\n", 1)[1]).hexdigest() == BLOB_SHA, "and reads on to the end intact")
    core.stop()

    # mux=0 on both sides: a websocket per connection, no Mux.Cool.
    relay = Relay(ss_plugin_server(False, ";mux=0"))
    core = Core({"outbounds": [ss_plugin_line(relay.port, "host=localhost;path=/ss;mux=0")]}, name="ss-plugin-mux0")
    for i in range(3):
        check(fetch_sha(core, f"http://127.0.0.1:{ori}/blob") == BLOB_SHA, f"mux=0 transfer {i}")
    check(relay.accepted == 3, f"mux=0: a websocket per connection ({relay.accepted})")
    core.stop()


def test_shadowsocks_v2ray_plugin_bad_server():
    """A plugin server whose Mux.Cool frames are malformed or that fails the sub-connection:
    the tunnel ends with one log line, a good line beside it carries on."""
    good = ss_plugin_server(False)
    modes = ("mux_meta", "mux_status", "mux_fail")
    outs = [ss_plugin_line(good, "host=localhost;path=/ss") | {"tag": "good"}]
    outs += [ss_plugin_line(_bad_ws_server(m), "host=localhost;path=/ss") | {"tag": m} for m in modes]
    rules = [{"domain": [f"{m}.test"], "outbound": m} for m in modes]
    ori = origin()
    core = Core({"outbounds": outs, "route": {"rules": rules, "final": "good"}}, name="ss-plugin-bad")
    rss0 = core.rss_kib()
    bad_beside_good(core, ori, modes)
    for text in ("bad frame from the server: bad metadata length", "bad frame from the server: unknown session status",
                 "the server could not carry the connection"):
        check(log_has("ss-plugin-bad", text), f"the log names {text!r}")
    log = open(path("ss-plugin-bad.log")).read()
    check(log.count("WARN v2ray-plugin: connection to the server ended: bad frame from the server: bad metadata length")
          == 1, "one warning for the malformed frame")
    check(core.proc.poll() is None and core.rss_kib() < rss0 + 64 * 1024, "the core lives, memory bounded")


def test_transport_config():
    base = {"type": "vless", "tag": "v", "server": "127.0.0.1", "server_port": 1, "uuid": str(uuid.uuid4())}
    cases = [
        ({"type": "quic"}, 'transport "quic" is not supported'),
        ({"type": "carrier-pigeon"}, 'transport "carrier-pigeon" is not supported'),
        ({"type": "ws", "headers": {"X": "a\r\nInjected: 1"}}, "bad value of header"),
        ({"type": "ws", "path": "/a b"}, "path must not hold blanks"),
        ({"type": "ws", "max_early_data": -1}, "max_early_data"),
        ({"type": "grpc", "service_name": "a?b"}, "bad service_name"),
    ]
    for transport, reason in cases:
        rc, last = run_check({"outbounds": [base | {"transport": transport}, {"type": "direct", "tag": "d"}]})
        check(reason in last, f"{transport}: want {reason!r} in {last!r} (rc {rc})")
    for opts, reason in (("mode=quic", 'mode "quic" is not supported'), ("host=a\rb", "bad host"),
                         ("mux=two", "mux must be a number"), ("mux=1025", "mux must be a number")):
        ss = {"type": "shadowsocks", "tag": "s", "server": "127.0.0.1", "server_port": 1, "method": "aes-128-gcm",
              "password": "p", "plugin": "v2ray-plugin", "plugin_opts": opts}
        rc, last = run_check({"outbounds": [ss, {"type": "direct", "tag": "d"}]})
        check(reason in last, f"plugin_opts {opts}: want {reason!r} in {last!r}")


if __name__ == "__main__":
    main({n[5:]: f for n, f in globals().items() if n.startswith("test_")})
