"""End-to-end tests of the core's vmess, shadowsocks 2022 and obfs lines: curl through the
built core against v2ray, simple-obfs in front of ss-server, and our shadowsocks 2022 test
server (tests/peers/ss2022, Go), plus servers that answer wrongly."""
import base64
import fcntl
import json
import os
import socket
import struct
import subprocess
import threading
import time
import uuid

from harness import (BLOB_SHA, CA, CERT, KEY, Core, check, curl, fail, fetch_sha, free_port, main, origin, path,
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


def log_lines(core, needle):
    with open(path(core.config_path[:-5].rsplit("/", 1)[1] + ".log"), errors="replace") as f:
        return [l for l in f if needle in l]


# ---- shadowsocks 2022 --------------------------------------------------------------

def ss2022_binary():
    """Builds the Go test server into the build tree once (tests run in parallel)."""
    out_dir = os.path.join(BUILD, "peers")
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "ss2022-server")
    src = os.path.join(HERE, "..", "peers", "ss2022", "main.go")
    with open(os.path.join(out_dir, "ss2022.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(src):
            env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode",
                       GOCACHE=os.path.join(BUILD, "go-cache"), GOFLAGS="-mod=mod")
            env.pop("GOFLAGS")
            r = subprocess.run(["go", "build", "-o", binary + ".tmp", src], env=env, capture_output=True, timeout=240)
            check(r.returncode == 0, f"building the ss2022 test server: {r.stderr.decode(errors='replace')}")
            os.replace(binary + ".tmp", binary)
    return binary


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
            hits = log_lines(core, expect)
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


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
