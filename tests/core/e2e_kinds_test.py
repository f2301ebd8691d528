"""End-to-end tests of the core's vmess, shadowsocks 2022 and obfs lines: curl through the
built core against v2ray, simple-obfs in front of ss-server, and our shadowsocks 2022 test
server (tests/peers/ss2022, Go), plus servers that answer wrongly."""
import base64
import json
import os
import socket
import struct
import subprocess
import threading
import time
import uuid

from harness import (BLOB_SHA, build_go, CA, CERT, CORE, KEY, Core, check, curl, fail, fetch_sha, free_port, main, origin, path,
                     spawn, upload_sha, wait_port, write)
import peers

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZORV_BUILD", os.path.join(HERE, "..", "..", "build"))


def through(outbound, name, https=False):
    """Carries a download and an upload through one outbound and checks both digests."""
    o = origin()
    outbound["tag"] = "line"
    core = Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", "socks") == BLOB_SHA, f"{name}: download corrupted")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, f"{name}: upload corrupted")
    if https:
        s = origin(tls=True)
        check(fetch_sha(core, f"https://localhost:{s}/blob", "connect", ["--cacert", CA]) == BLOB_SHA,
              f"{name}: https download corrupted")
    core.stop()


def check_stderr(config):
    """Runs `check`; returns its exit code and all of its stderr (a line the core cannot
    carry is named there, whether it ends the run or is only set aside)."""
    p = write("check-%d.json" % free_port(), json.dumps(config))
    r = subprocess.run([CORE, "check", "-c", p], capture_output=True, timeout=30)
    return r.returncode, r.stderr.decode(errors="replace")


# ---- shadowsocks 2022 --------------------------------------------------------------

def ss2022_binary():
    """The Go test server, built into the build tree once."""
    return build_go(os.path.join(HERE, "..", "peers", "ss2022", "main.go"), os.path.join(BUILD, "peers", "ss2022-server"))


def ss2022_server(method, psk, users=(), mode="ok"):
    args = [ss2022_binary(), "-method", method, "-psk", psk, "-mode", mode]
    if users:
        args += ["-users", ",".join(users)]
    p = spawn(args, stdout=subprocess.PIPE, stderr=open(path(f"ss2022-{mode}-{free_port()}.err"), "w"))
    addr = p.stdout.readline().decode().strip()
    check(addr.startswith("127.0.0.1:"), f"ss2022 server did not start: {addr!r}")
    return int(addr.rsplit(":", 1)[1])


def key(n):
    return base64.b64encode(os.urandom(n)).decode()


METHODS = (("2022-blake3-aes-128-gcm", 16), ("2022-blake3-aes-256-gcm", 32), ("2022-blake3-chacha20-poly1305", 32))


def test_ss2022():
    for method, n in METHODS:
        psk = key(n)
        port = ss2022_server(method, psk)
        through({"type": "shadowsocks", "server": "127.0.0.1", "server_port": port, "method": method,
                 "password": psk}, method, https=n == 32)
    # One server, several users told apart by the identity header ("iPSK:uPSK").
    for method, n in METHODS[:2]:
        ipsk, users = key(n), [key(n), key(n)]
        port = ss2022_server(method, ipsk, users)
        for u in users:
            through({"type": "shadowsocks", "server": "127.0.0.1", "server_port": port, "method": method,
                     "password": f"{ipsk}:{u}"}, f"{method}-multi")
        stranger = Core({"outbounds": [{"type": "shadowsocks", "tag": "line", "server": "127.0.0.1", "server_port": port,
                                        "method": method, "password": f"{ipsk}:{key(n)}"}]}, name="ss2022-stranger")
        rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{stranger.mixed}", f"http://127.0.0.1:{origin()}/whoami",
                          timeout=4)
        check(out != b"127.0.0.1", "a user key the server does not know carries nothing")
        stranger.stop()


def test_ss2022_hostile_servers():
    """A server that answers wrongly ends that connection with one log line; the core goes
    on carrying the next connection over a good line."""
    o = origin()
    method, n = METHODS[1]
    psk = key(n)
    good = ss2022_server(method, psk)
    cases = [("bad-type", "response header of type 0"), ("bad-time", "s off our clock"),
             ("bad-salt", "names another request's salt"), ("bad-tag", "bad payload tag"),
             ("short", "stream ended inside a chunk"), ("stall", None), ("replay", "response salt replayed")]
    outs = [{"type": "shadowsocks", "tag": "good", "server": "127.0.0.1", "server_port": good, "method": method,
             "password": psk}]
    for mode, _ in cases:
        outs.append({"type": "shadowsocks", "tag": mode, "server": "127.0.0.1",
                     "server_port": ss2022_server(method, psk, mode=mode), "method": method, "password": psk})
    # Each line has an origin of its own, routed by port.
    origins = {mode: origin() for mode, _ in cases}
    rules = [{"port": [origins[mode]], "outbound": mode} for mode, _ in cases]
    core = Core({"outbounds": outs, "route": {"rules": rules, "final": "good"}}, name="ss2022-hostile")
    for mode, expect in cases:
        tries = 2 if mode == "replay" else 1  # the second answer repeats the first one's salt
        for i in range(tries):
            rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}",
                                f"http://127.0.0.1:{origins[mode]}/whoami", timeout=3)
            if mode == "replay" and i == 0:
                check(rc == 0 and out == b"127.0.0.1", f"replay: the first answer is good: {rc} {err}")
            else:
                check(out != b"127.0.0.1", f"{mode}: a wrong answer carried the payload")
        check(core.proc.poll() is None, f"{mode}: the core still runs")
        if expect:
            hits = core.log_lines(expect)
            check(len(hits) == 1, f"{mode}: one log line saying {expect!r}, got {hits}")
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
        check(rc == 0 and out == b"127.0.0.1", f"after {mode}: the good line still carries: {rc} {err}")
    core.stop()


def _b3_derive(context, material, n):
    r = subprocess.run(["b3sum", "--no-names", "--derive-key", context, "--length", str(n)], input=material,
                       capture_output=True, timeout=10, check=True)
    return bytes.fromhex(r.stdout.decode().strip())


def _ss2022_request(port, psk, target_port, ts_offset=0, raw=None):
    """A request built here from the document (cryptography's AES-GCM, b3sum for BLAKE3),
    independent of the core. Returns (request bytes, what the server answered)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    if raw is None:
        salt = os.urandom(len(psk))
        aead = AESGCM(_b3_derive("shadowsocks 2022 session subkey", psk + salt, len(psk)))
        nonce = [0]

        def seal(p):
            c = aead.encrypt(nonce[0].to_bytes(12, "little"), p, None)
            nonce[0] += 1
            return c
        body = b"GET /whoami HTTP/1.0\r\n\r\n"
        var = b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">HH", target_port, 0) + body
        fixed = b"\x00" + struct.pack(">QH", int(time.time()) + ts_offset, len(var))
        raw = salt + seal(fixed) + seal(var)
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(raw)
    got = b""
    try:
        s.settimeout(2)
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except socket.timeout:
        pass
    s.close()
    return raw, got


def test_ss2022_server_checks():
    """The test server itself, met by a client written from the document here: it answers a
    good request, and refuses (no answer) one 31 s or more off its clock and a replayed one."""
    o = origin()
    psk = os.urandom(16)
    port = ss2022_server("2022-blake3-aes-128-gcm", base64.b64encode(psk).decode())
    raw, got = _ss2022_request(port, psk, o)
    check(len(got) > 16 + 1 + 8 + 16 + 2 + 16, f"a good request is answered: {got!r}")
    _, again = _ss2022_request(port, psk, o, raw=raw)
    check(again == b"", f"a replayed request gets no answer: {again!r}")
    for off in (-40, 40):
        _, late = _ss2022_request(port, psk, o, ts_offset=off)
        check(late == b"", f"a request {off} s off gets no answer")
    _, fine = _ss2022_request(port, psk, o, ts_offset=-20)
    check(len(fine) > 0, "a request 20 s off is still inside the window")


# ---- vmess -------------------------------------------------------------------------

def test_vmess():
    port, uid = peers.v2ray_vmess()
    for sec, padding in (("auto", False), ("aes-128-gcm", True), ("chacha20-poly1305", False),
                         ("chacha20-poly1305", True), ("none", False), ("none", True), ("zero", False)):
        through({"type": "vmess", "server": "127.0.0.1", "server_port": port, "uuid": uid, "security": sec,
                 "alter_id": 0, "global_padding": padding}, f"vmess-{sec}-{padding}")
    tport, tuid = peers.v2ray_vmess(tls=True)
    through({"type": "vmess", "server": "127.0.0.1", "server_port": tport, "uuid": tuid, "security": "auto",
             "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}, "vmess-tls", https=True)


def _mangling_relay(server_port, mode):
    """A relay in front of a real server that spoils what the server sends back:
    ("flip", n) flips a bit of byte n, ("cut", n) ends after n bytes, ("stall",) sends
    nothing, ("junk",) sends random bytes and ends."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)

    def down(srv, cli):
        seen = 0
        try:
            while True:
                b = srv.recv(65536)
                if not b:
                    break
                if mode[0] == "stall":
                    continue
                if mode[0] == "flip" and seen <= mode[1] < seen + len(b):
                    i = mode[1] - seen
                    b = b[:i] + bytes([b[i] ^ 0x10]) + b[i + 1:]
                if mode[0] == "cut" and seen + len(b) >= mode[1]:
                    cli.sendall(b[:mode[1] - seen])
                    break
                if mode[0] == "junk":
                    cli.sendall(os.urandom(64))
                    break
                seen += len(b)
                cli.sendall(b)
        except OSError:
            pass
        if mode[0] == "stall":
            return
        try:
            cli.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def up(cli, srv):
        try:
            while True:
                b = cli.recv(65536)
                if not b:
                    break
                srv.sendall(b)
            srv.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def accept():
        while True:
            c, _ = ls.accept()
            s = socket.create_connection(("127.0.0.1", server_port))
            threading.Thread(target=up, args=(c, s), daemon=True).start()
            threading.Thread(target=down, args=(s, c), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return ls.getsockname()[1]


def test_vmess_hostile_answers():
    """Real answers from v2ray, spoiled on the way back: the connection ends with one log
    line, the core keeps carrying the next one."""
    port, uid = peers.v2ray_vmess()
    o = origin()
    # The answer header is 18 + 4 + 16 bytes; the first chunk's length follows it.
    cases = [(("flip", 0), "bad answer length tag"), (("flip", 20), "bad answer header tag"),
             (("flip", 45), "bad chunk tag"), (("cut", 3000), "stream ended inside a chunk"),
             (("junk",), "bad answer length tag"), (("stall",), None)]
    line = {"type": "vmess", "server": "127.0.0.1", "uuid": uid, "security": "aes-128-gcm"}
    outs = [dict(line, tag="good", server_port=port)]
    origins = {}
    for i, (mode, _) in enumerate(cases):
        outs.append(dict(line, tag=f"m{i}", server_port=_mangling_relay(port, mode)))
        origins[i] = origin()
    rules = [{"port": [origins[i]], "outbound": f"m{i}"} for i in range(len(cases))]
    core = Core({"outbounds": outs, "route": {"rules": rules, "final": "good"}}, name="vmess-hostile")
    for i, (mode, expect) in enumerate(cases):
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{origins[i]}/blob",
                            "-o", "/dev/null", "-w", "%{size_download}", timeout=4)
        check(rc != 0, f"{mode}: a spoiled answer must not complete the download: {out!r}")
        check(core.proc.poll() is None, f"{mode}: the core still runs")
        if expect:
            hits = core.log_lines(expect)
            check(len(hits) == 1, f"{mode}: one log line saying {expect!r}, got {hits}")
            os.truncate(path("vmess-hostile.log"), 0)
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
        check(rc == 0 and out == b"127.0.0.1", f"after {mode}: the good line still carries: {rc} {err}")
    core.stop()


def test_vmess_config():
    """What the factory refuses, with its reason (the loader sets such a line aside)."""
    base = {"type": "vmess", "tag": "v", "server": "127.0.0.1", "server_port": 1, "uuid": str(uuid.uuid4())}
    for extra, reason in (({"alter_id": 64}, "legacy alter_id 64 is not supported"),
                          ({"security": "aes-128-cfb"}, 'vmess security "aes-128-cfb" is not supported'),
                          ({"uuid": "not-a-uuid"}, "vmess: uuid is not a UUID")):
        rc, err = check_stderr({"outbounds": [dict(base, **extra)]})
        check(reason in err, f"{extra}: expected {reason!r} in {err!r}")
    rc, last = check_stderr({"outbounds": [dict(base, alter_id=0, security="zero", global_padding=True)]})
    check(rc == 0, f"a good vmess line passes check: {last}")


# ---- shadowsocks with the obfs-local plugin -------------------------------------------

def ss_obfs_server(mode, method="aes-256-gcm", password="zorv-obfs-pw"):
    """ss-server behind Debian's obfs-server (simple-obfs)."""
    port = free_port()
    p = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method,
               "--plugin", "obfs-server", "--plugin-opts", f"obfs={mode}"])
    check(wait_port(port, proc=p), "ss-server with obfs-server did not start")
    return port


def test_obfs():
    for mode in ("http", "tls"):
        port = ss_obfs_server(mode)
        through({"type": "shadowsocks", "server": "127.0.0.1", "server_port": port, "method": "aes-256-gcm",
                 "password": "zorv-obfs-pw", "plugin": "obfs-local",
                 "plugin_opts": f"obfs={mode};obfs-host=www.example.com"}, f"obfs-{mode}", https=mode == "tls")


def test_obfs_hostile_answers():
    """A server that answers with something else than the disguise: one log line, the
    connection ends, the core carries on."""
    o = origin()
    good = ss_obfs_server("tls")
    line = {"type": "shadowsocks", "server": "127.0.0.1", "method": "aes-256-gcm", "password": "zorv-obfs-pw",
            "plugin": "obfs-local"}
    http_port = ss_obfs_server("http")
    cases = [  # (server port, obfs mode, expected log text)
        (origin(), "http", 'obfs http: server answered "HTTP/1.1 404'),  # a web server, no upgrade
        (_mangling_relay(good, ("junk",)), "tls", "obfs tls: the answer is not a ServerHello"),
        (_mangling_relay(good, ("flip", 3)), "tls", "obfs tls: ServerHello of"),
        (_mangling_relay(good, ("flip", 96)), "tls", "obfs tls: no ChangeCipherSpec"),
        (_mangling_relay(good, ("flip", 102)), "tls", "obfs tls: record of type 6"),
        (_mangling_relay(good, ("cut", 110)), "tls", "obfs: stream ended inside the answer"),
        (_mangling_relay(http_port, ("stall",)), "http", None),
    ]
    outs = [dict(line, tag="good", server_port=good, plugin_opts="obfs=tls")]
    origins = []
    for i, (port, mode, _) in enumerate(cases):
        outs.append(dict(line, tag=f"m{i}", server_port=port, plugin_opts=f"obfs={mode}"))
        origins.append(origin())
    rules = [{"port": [origins[i]], "outbound": f"m{i}"} for i in range(len(cases))]
    core = Core({"outbounds": outs, "route": {"rules": rules, "final": "good"}}, name="obfs-hostile")
    for i, (_, mode, expect) in enumerate(cases):
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{origins[i]}/whoami",
                            timeout=4)
        check(out != b"127.0.0.1", f"case {i}: a wrong answer carried the payload")
        check(core.proc.poll() is None, f"case {i}: the core still runs")
        if expect:
            hits = core.log_lines(expect)
            check(len(hits) == 1, f"case {i}: one log line saying {expect!r}, got {hits}")
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
        check(rc == 0 and out == b"127.0.0.1", f"after case {i}: the good line still carries: {rc} {err}")
    core.stop()
    for opts, reason in (("obfs=ws", 'obfs-local: obfs "ws" is not http or tls'),
                         ("obfs=http;mux=4", 'obfs-local option "mux" is not supported'),
                         ("obfs=http;obfs-host=a\r\nX: y", "obfs-host is not a host name")):
        rc, err = check_stderr({"outbounds": [dict(line, tag="o", server_port=1, plugin_opts=opts)]})
        check(reason in err, f"{opts}: expected {reason!r} in {err!r}")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
