"""vless over REALITY through the real core binary against our REALITY test server
(tests/peers/reality, Python), which relays authenticated clients and hands everyone
else to the site it stands in for (a loopback nginx with a real certificate)."""
import base64
import os
import ssl
import socket
import sys
import uuid as uuidlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

import peers
from harness import (BLOB_SHA, CA, CERT, KEY, TMP, Core, check, curl, free_port, fetch_sha, main, origin, path,
                     spawn, upload_sha, wait_port, write)

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "reality", "reality_server.py")


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def keypair():
    k = x25519.X25519PrivateKey.generate()
    raw = lambda key, f: key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                           serialization.NoEncryption()) if f else \
        key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64url(raw(k, True)), b64url(raw(k.public_key(), False))


def reality_server(short_id="6ba85179e30d4fc2", env=None):
    """Starts the test server in front of a fresh nginx; returns (port, public key, uuid, log path)."""
    priv, pub = keypair()
    uid = str(uuidlib.uuid4())
    port = free_port()
    logf = path(f"reality-{port}.log")
    site = peers.nginx_tls(b"the real site\n")
    p = spawn([sys.executable, SERVER, str(port), priv, short_id, uid, f"127.0.0.1:{site}", logf],
              env=dict(os.environ, **(env or {})))
    check(wait_port(port, proc=p), "the REALITY server did not start")
    return port, pub, uid, logf


def line(port, pub, uid, short_id, **extra):
    o = {"type": "vless", "tag": "line", "server": "127.0.0.1", "server_port": port, "uuid": uid,
         "tls": {"enabled": True, "server_name": "localhost",
                 "reality": {"enabled": True, "public_key": pub, "short_id": short_id}}}
    o.update(extra)
    return o


def core_for(outbound, name):
    return Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)


def test_carries():
    """A download and an upload go through vless over REALITY, in chrome's hello when the
    line names none and in the one utls names; the server saw our short id sealed in the
    session id."""
    port, pub, uid, logf = reality_server()
    o = origin()
    for name, utls, shape in (("reality-ok", None, "chrome"), ("reality-firefox", "firefox", "firefox")):
        outbound = line(port, pub, uid, "6ba85179e30d4fc2")
        if utls:
            outbound["tls"]["utls"] = {"enabled": True, "fingerprint": utls}
        core = core_for(outbound, name)
        check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", "socks") == BLOB_SHA, f"{name}: download corrupted")
        check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, f"{name}: upload corrupted")
        core.stop()
        check(f"own TLS 1.3 ({shape})" in open(path(name + ".log")).read(), f"{name}: the {shape} hello")
    slog = open(logf).read()
    check("authenticated" in slog and "fallback" not in slog, f"server log: {slog}")
    # version 1.8.0, a reserved zero, then the time, then the short id
    sealed = [l.split()[1] for l in slog.splitlines() if l.startswith("sealed ")]
    check(sealed and all(s.startswith("01080000") and s.endswith("6ba85179e30d4fc2") for s in sealed), f"{sealed}")


def test_refused():
    """A wrong public key, a wrong short id: the server hands us to the real site, the
    core sees its certificate, says REALITY authentication failed and carries nothing.
    A prober talking TLS to the server meets the real site too."""
    port, pub, uid, logf = reality_server()
    _, other_pub = keypair()
    o = origin()
    for name, outbound in (("reality-wrong-key", line(port, other_pub, uid, "6ba85179e30d4fc2")),
                           ("reality-wrong-sid", line(port, pub, uid, "6ba85179e30d4fc3")),
                           ("reality-short-sid", line(port, pub, uid, "6ba8"))):
        before = open(logf).read().count("fallback to")
        core = core_for(outbound, name)
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/blob", timeout=20)
        failed = core.log_lines("REALITY authentication failed")
        core.stop()
        check(rc != 0 and not out, f"{name}: nothing may come through: rc={rc}")
        clog = open(path(name + ".log")).read()
        check(failed, f"{name}: core log: {clog[-2000:]}")
        check(open(logf).read().count("fallback to") > before, f"{name}: the server handed it to the real site")
    # A server that opens the seal but signs its certificate with another key (a man in
    # the middle holding the server's key share would): refused the same way.
    port2, pub2, uid2, _ = reality_server(env={"ZORV_REALITY_FORGE": "1"})
    core = core_for(line(port2, pub2, uid2, "6ba85179e30d4fc2"), "reality-forged")
    rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/blob", timeout=20)
    core.log_lines("REALITY authentication failed")
    core.stop()
    clog = open(path("reality-forged.log")).read()
    check(rc != 0 and not out and "REALITY authentication failed: the server's certificate is not signed" in clog,
          f"forged certificate: rc={rc} {clog[-1500:]}")
    ctx = ssl.create_default_context(cafile=CA)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s, ctx.wrap_socket(s, server_hostname="localhost") as t:
        t.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        got = b""
        while chunk := t.recv(65536):
            got += chunk
    check(b"the real site" in got, f"a probe meets the real site: {got[:200]}")


def test_config():
    """What the line's REALITY block must hold."""
    from harness import run_check
    for bad, why in ((dict(public_key="abc"), "public_key"), (dict(short_id="xyz0"), "short_id"),
                     (dict(short_id="0123456789abcdef01"), "short_id"), (dict(short_id="abc"), "short_id")):
        r = {"enabled": True, "public_key": keypair()[1], "short_id": "01"}
        r.update(bad)
        o = line(1, "", str(uuidlib.uuid4()), "")
        o["tls"]["reality"] = r
        rc, msg = run_check({"outbounds": [o]})
        check(why in msg, f"{bad}: {rc} {msg}")
    o = line(1, keypair()[1], str(uuidlib.uuid4()), "01")
    o["tls"]["max_version"] = "1.2"
    rc, msg = run_check({"outbounds": [o]})
    check("reality needs max_version 1.3" in msg, f"max_version 1.2: {rc} {msg}")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
