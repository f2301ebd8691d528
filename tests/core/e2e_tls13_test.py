"""Our own TLS 1.3 client (the one `utls` lines use) against TLS servers of other stacks on
loopback: OpenSSL's s_server, GnuTLS's gnutls-serv, nginx, the trojan server (OpenSSL) and
v2ray (Go's crypto/tls). Each case also runs OpenSSL's client path where it applies, and
the two must come to the same outcome. tls_client (tests/core/tls_client.cpp) is the
core's TLS client alone; the line tests use the real core binary."""
import datetime
import os
import shutil
import socket
import subprocess
import sys
import threading

# gnutls-serv (and s_server without an address) listens on every interface: the test runs
# in a network namespace of its own, where the only interface is loopback.
if os.geteuid() == 0 and shutil.which("unshare") and not os.environ.get("ZORV_TLS13_NETNS"):
    os.environ["ZORV_TLS13_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])

import peers  # noqa: E402
from harness import (BLOB_SHA, CA, CERT, KEY, TMP, Core, check, fetch_sha, free_port, main, origin, path, spawn,
                     upload_sha, wait_port, write)  # noqa: E402

CLIENT = os.environ.get("ZORV_TLS_CLIENT", "")
SHAPES = ("chrome", "firefox", "edge", "safari", "ios", "android", "random", "randomized")


def tls(fp=None, **kw):
    t = {"enabled": True, "server_name": "localhost", "certificate_path": CA}
    t.update(kw)
    if fp:
        t["utls"] = {"enabled": True, "fingerprint": fp}
    return t


def client(port, tls_obj, count=1, request=None):
    """Runs tls_client; returns its lines ("ok ..." or "error: ...")."""
    import json
    args = [CLIENT, str(port), json.dumps(tls_obj), str(count)] + ([request] if request else [])
    r = subprocess.run(args, capture_output=True, timeout=120)
    check(r.returncode in (0, 1), f"tls_client ended with {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode().splitlines()


def field(line, name):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv).get(name)


def s_server(*extra):
    port = free_port()
    p = spawn(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", CERT, "-key", KEY, "-www", "-quiet", *extra])
    check(wait_port(port, proc=p), "openssl s_server did not start")
    return port


def gnutls_serv(priority=None, cert=CERT, key=KEY):
    port = free_port()
    args = ["gnutls-serv", "-p", str(port), "--x509certfile", cert, "--x509keyfile", key, "--http"]
    if priority:
        args += ["--priority", priority]
    p = spawn(args)
    check(wait_port(port, proc=p), "gnutls-serv did not start")
    return port


def test_servers():
    """Every shape completes a full handshake and then resumes with each server, and
    carries the answer to the end; OpenSSL's client path does the same against them."""
    servers = {"openssl": s_server(), "gnutls": gnutls_serv(), "nginx": peers.nginx_tls(b"x" * 300000)}
    for name, port in servers.items():
        base = client(port, tls())
        check(len(base) == 1 and base[0].startswith("ok"), f"{name}: the OpenSSL path: {base}")
        for fp in SHAPES:
            lines = client(port, tls(fp), count=2)
            check(len(lines) == 2 and all(l.startswith("ok") for l in lines), f"{name} {fp}: {lines}")
            check(int(field(lines[0], "bytes")) > 200, f"{name} {fp}: the answer came through: {lines}")
            check(field(lines[0], "resumed") == "0" and field(lines[1], "resumed") == "1",
                  f"{name} {fp}: the second connection resumes the first one's session: {lines}")
    # nginx answers ALPN: the browser's list is offered, http/1.1 comes back, and the
    # 300 kB page arrives whole through records the server sends at full size.
    lines = client(servers["nginx"], tls("chrome"), request="GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    check(field(lines[0], "alpn") == "http/1.1", f"nginx: ALPN: {lines}")
    check(int(field(lines[0], "bytes")) > 300000, f"nginx: the whole page: {lines}")


def test_resumption_and_retry():
    """A server preferring a group we sent no key share for asks again (HelloRetryRequest);
    the retry, the cipher it names and a later resumption all work."""
    cases = {
        "openssl P-256": s_server("-groups", "P-256"),
        "openssl P-384 AES-256": s_server("-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"),
        "openssl ChaCha20": s_server("-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"),
        "gnutls P-256": gnutls_serv("NORMAL:-GROUP-ALL:+GROUP-SECP256R1"),
    }
    for name, port in cases.items():
        check(client(port, tls())[0].startswith("ok"), f"{name}: the OpenSSL path")
        lines = client(port, tls("chrome"), count=2)
        check(all(l.startswith("ok") for l in lines), f"{name}: {lines}")
        if "P-" in name:
            check(field(lines[0], "retried") == "1", f"{name}: the server asked again: {lines}")
            check(field(lines[0], "group") == ("24" if "384" in name else "23"), f"{name}: the group it asked for: {lines}")
        check(field(lines[1], "resumed") == "1", f"{name}: resumed after the retry: {lines}")
    # Firefox sends a P-256 share besides X25519: no retry needed.
    lines = client(cases["openssl P-256"], tls("firefox"))
    check(field(lines[0], "retried") == "0" and field(lines[0], "group") == "23", f"firefox against P-256: {lines}")


def _expired_cert():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    ca_key = serialization.load_pem_private_key(open(path("ca.key"), "rb").read(), None)
    ca = x509.load_pem_x509_certificate(open(CA, "rb").read())
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=10)).not_valid_after(now - datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    c = write("expired.pem", cert.public_bytes(serialization.Encoding.PEM).decode())
    k = write("expired.key", key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()).decode())
    return c, k


def _scripted_server(answer):
    """A listener that reads each client hello and sends answer(session_id) back, then closes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve():
        while True:
            c, _ = srv.accept()
            c.settimeout(5)
            buf = b""
            try:
                while len(buf) < 5 or len(buf) < 5 + int.from_bytes(buf[3:5], "big"):
                    d = c.recv(65536)
                    if not d:
                        break
                    buf += d
                sid = buf[5 + 4 + 2 + 32 + 1:5 + 4 + 2 + 32 + 1 + buf[5 + 4 + 2 + 32]]
                c.sendall(answer(sid))
            except OSError:
                pass
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def _server_hello(sid, exts=b"", random=None, legacy=b"\x03\x03", hs_len=None, rec_len=None):
    body = legacy + (random or os.urandom(32)) + bytes([len(sid)]) + sid + b"\x13\x01\x00"
    if exts is not None:
        body += len(exts).to_bytes(2, "big") + exts
    hs = b"\x02" + (hs_len if hs_len is not None else len(body)).to_bytes(3, "big") + body
    return b"\x16\x03\x03" + (rec_len if rec_len is not None else len(hs)).to_bytes(2, "big") + hs


def _ext(t, data):
    return t.to_bytes(2, "big") + len(data).to_bytes(2, "big") + data


V13 = _ext(0x2b, b"\x03\x04")
SHARE = _ext(0x33, b"\x00\x1d\x00\x20" + os.urandom(32))


def test_refusals():
    """Bad certificates end the handshake with the same verdict on both client paths;
    a server that stops, answers TLS 1.2 or sends malformed or unasked-for bytes ends it
    with one clear error (and no crash)."""
    good = s_server()
    ec, ek = _expired_cert()
    port = free_port()
    p = spawn(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", ec, "-key", ek, "-www", "-quiet"])
    check(wait_port(port, proc=p), "s_server with the expired certificate did not start")
    expired = port
    cases = [
        ("unknown CA", good, {"certificate_path": ""}, "certificate verify failed: unable to get local issuer certificate"),
        ("wrong name", good, {"server_name": "other.example"}, "certificate verify failed: hostname mismatch"),
        ("expired", expired, {}, "certificate verify failed: certificate has expired"),
    ]
    for name, port, over, want in cases:
        for fp in (None, "chrome", "firefox"):
            t = tls(fp, **over)
            if not t.get("certificate_path"):
                t.pop("certificate_path")
            lines = client(port, t)
            check(lines == [f"error: tls handshake: {want}"], f"{name} ({fp or 'openssl'}): {lines}")
            # insecure skips the certificate checks on both paths, as it always did
            lines = client(port, dict(t, insecure=True))
            check(lines[0].startswith("ok"), f"{name} ({fp or 'openssl'}) with insecure: {lines}")

    stops = _scripted_server(lambda sid: _server_hello(sid, V13 + SHARE)[:30])
    for fp in (None, "chrome"):
        lines = client(stops, tls(fp))
        check(lines == ["error: tls handshake: connection closed by server"], f"stops mid-handshake ({fp}): {lines}")

    # A TLS 1.2 server: OpenSSL's path speaks it, a utls line refuses it with the reason.
    old = s_server("-tls1_2")
    check(client(old, tls())[0].startswith("ok"), "TLS 1.2 server: the OpenSSL path")
    lines = client(old, tls("chrome"))
    check(lines == ["error: tls handshake: server answered TLS 1.2 or older; a utls line speaks TLS 1.3 only"],
          f"TLS 1.2 server on a utls line: {lines}")

    hostile = [
        ("unknown extension", lambda sid: _server_hello(sid, V13 + SHARE + _ext(0x1234, b"")),
         "server hello carries extension 4660 we did not offer"),
        ("downgrade", lambda sid: _server_hello(sid, None, random=os.urandom(24) + b"DOWNGRD\x01"),
         "downgrade attempt: a TLS 1.3 server answered an older version"),
        ("record too long", lambda sid: _server_hello(sid, V13 + SHARE, rec_len=0xffff), "record too long (65535 bytes)"),
        ("message too long", lambda sid: _server_hello(sid, V13 + SHARE, hs_len=0xffffff),
         "handshake message too long (16777215 bytes)"),
        ("message length short", lambda sid: _server_hello(sid, V13 + SHARE, hs_len=40), "server hello cut short"),
        ("extensions length long", lambda sid: _server_hello(sid, V13 + SHARE)[:-len(V13 + SHARE) - 2] +
         b"\x01\x00" + V13 + SHARE, "server hello: bad extensions length"),
        ("bad key share", lambda sid: _server_hello(sid, V13 + _ext(0x33, b"\x00\x1d\x00\x05" + b"12345")),
         "bad X25519 key share from the server"),
        ("wrong session id", lambda sid: _server_hello(b"x" * 32, V13 + SHARE), "server hello does not echo our session id"),
        ("alert", lambda sid: b"\x15\x03\x03\x00\x02\x02\x28", "server sent alert handshake_failure"),
        ("not TLS", lambda sid: b"HTTP/1.1 400 Bad Request\r\n\r\n", "not a TLS record (content type 72)"),
    ]
    for name, answer, want in hostile:
        port = _scripted_server(answer)
        lines = client(port, tls("chrome"))
        check(lines == [f"error: tls handshake: {want}"], f"{name}: {lines}")


def test_key_update():
    """s_server updates its keys and asks us to update ours ("K" on its console, which it
    answers with "SSL_do_handshake -> 1"): what it sends afterwards arrives, and what we
    send back under our new keys reaches it."""
    import time
    port = free_port()
    srv = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", CERT, "-key", KEY],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    check(wait_port(port, proc=srv), "s_server did not start")
    seen = []
    threading.Thread(target=lambda: seen.extend(iter(srv.stdout.readline, b"")), daemon=True).start()
    import json
    cl = subprocess.Popen([CLIENT, str(port), json.dumps(tls("chrome")), "1", "echo:hello\n"], stdout=subprocess.PIPE)

    def wait_for(line):
        end = time.time() + 10
        while time.time() < end and line not in seen:
            time.sleep(0.05)
        return line in seen

    try:
        check(wait_for(b"hello\n"), f"the first bytes arrived: {seen}")
        for i in range(3):
            for cmd in (b"K\n", f"after-update-{i}\n".encode()):
                srv.stdin.write(cmd)
                srv.stdin.flush()
                time.sleep(0.2)
            check(wait_for(f"after-update-{i}\n".encode()), f"bytes after key update {i} came back: {seen}")
        check(seen.count(b"SSL_do_handshake -> 1\n") == 3 and b"K\n" not in seen, f"the server updated its keys: {seen}")
        srv.stdin.write(b"Q\n")
        srv.stdin.flush()
        out = cl.communicate(timeout=20)[0].decode()
        check(out.startswith("ok"), f"the connection ended cleanly: {out}")
    finally:
        srv.kill()
        cl.kill()


def test_reality_hooks():
    """The hooks REALITY builds on (tls13.hpp): our X25519 share from a given key, the
    session id written into the built hello (the server echoes it, also after a retry),
    and a certificate the hook accepts with no root that would trust it."""
    env = dict(os.environ, ZORV_TLS_HOOKS="1")
    import json
    for port in (s_server(), s_server("-groups", "P-256")):
        t = tls("chrome")
        t.pop("certificate_path")
        r = subprocess.run([CLIENT, str(port), json.dumps(t)], capture_output=True, timeout=60, env=env)
        out = r.stdout.decode().strip()
        check(out.startswith("ok ") and " sid=share-ok:" in out, f"hooks: {out}")
        r = subprocess.run([CLIENT, str(port), json.dumps(t)], capture_output=True, timeout=60)
        check("unable to get local issuer certificate" in r.stdout.decode(), "without the hook the chain is checked")


def through(outbound, name):
    o = origin()
    outbound["tag"] = "line"
    core = Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", "socks") == BLOB_SHA, f"{name}: download corrupted")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, f"{name}: upload corrupted")
    core.stop()
    log = open(path(name + ".log")).read()
    check("own TLS 1.3" in log, f"{name}: the line used our own TLS client")


def test_trojan_and_vless_lines():
    """A trojan line (the trojan server: OpenSSL) and a vless line (v2ray: Go's TLS) with
    utls carry a download and an upload through the core."""
    port, pw = peers.trojan_server(origin())
    through({"type": "trojan", "server": "127.0.0.1", "server_port": port, "password": pw, "tls": tls("chrome")},
            "trojan-utls")
    port, uid = peers.v2ray_vless(tls=True)
    through({"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": uid, "tls": tls("firefox")},
            "vless-utls")
    port, uid = peers.v2ray_vless(tls=True)
    through({"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": uid, "tls": tls("safari")},
            "vless-utls-safari")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
