"""vless with the "xtls-rprx-vision" flow through the real core binary, over REALITY and over
plain TLS, against the vision side of our test server (tests/peers/reality, Python). https
inside goes direct both ways once its handshake is behind; plain http inside stays in the
outer TLS after the padded first packets."""
import hashlib
import os
import ssl
import sys
import threading
import uuid as uuidlib

from e2e_reality_test import SERVER, keypair, reality_server
from harness import (BLOB_SHA, CA, CERT, KEY, BLOB, Core, build_go, check, curl, free_port, main, origin, path, run_check,
                     spawn, wait_port)

SID = "6ba85179e30d4fc2"
FLOW = "xtls-rprx-vision"


def tls_server(env=None):
    """The test server in plain TLS mode with the test certificate; returns (port, uuid, log)."""
    uid = str(uuidlib.uuid4())
    port = free_port()
    logf = path(f"vision-tls-{port}.log")
    p = spawn([sys.executable, SERVER, "--tls", CERT, KEY, str(port), "-", "-", uid, "-", logf],
              env=dict(os.environ, **(env or {})))
    check(wait_port(port, proc=p), "the vision TLS server did not start")
    return port, uid, logf


GO_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "vision")


def go_server():
    """The Go server of the flow (tests/peers/vision: crypto/tls outside, the flow its own) with the
    test certificate; returns (port, uuid, log)."""
    binary = build_go(GO_SERVER, os.path.join(os.environ.get("ZORV_PEER_BUILD", path("peers")), "vision-server"))
    uid = str(uuidlib.uuid4())
    port = free_port()
    logf = path(f"vision-go-{port}.log")
    p = spawn([binary, "-listen", f"127.0.0.1:{port}", "-cert", CERT, "-key", KEY, "-uuid", uid, "-log", logf])
    check(wait_port(port, proc=p), "the Go vision server did not start")
    return port, uid, logf


def origin_tls12():
    """The origin over TLS 1.2 only: inner TLS the flow must leave inside the outer TLS."""
    from harness import _Origin, _Server
    srv = _Server(("127.0.0.1", 0), _Origin)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def reality_line(port, pub, uid):
    return {"type": "vless", "tag": "line", "server": "127.0.0.1", "server_port": port, "uuid": uid, "flow": FLOW,
            "tls": {"enabled": True, "server_name": "localhost",
                    "reality": {"enabled": True, "public_key": pub, "short_id": SID}}}


def tls_line(port, uid):
    return {"type": "vless", "tag": "line", "server": "127.0.0.1", "server_port": port, "uuid": uid, "flow": FLOW,
            "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}


def core_for(outbound, name):
    return Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)


def transfer(core, url, upload):
    """sha256 of what came back: the body downloaded, or the digest the origin computed of the upload."""
    proxy = ["--socks5-hostname", f"127.0.0.1:{core.mixed}", "--cacert", CA]
    if upload:
        p = path("vision-upload.bin")
        if not os.path.exists(p):
            with open(p, "wb") as f:
                f.write(BLOB)
        rc, out, err = curl(*proxy, "-T", p, url)
        check(rc == 0, f"upload {url}: rc={rc} {err}")
        return out.decode().strip()
    rc, out, err = curl(*proxy, url)
    check(rc == 0, f"download {url}: rc={rc} {err}")
    return hashlib.sha256(out).hexdigest()


def carry(outbound, logf, name):
    """Downloads and uploads over https with TLS 1.3 (direct copy must engage both ways), over
    https with TLS 1.2 and over plain http (padding ends, the bytes stay inside the outer
    TLS), digests checked."""
    https, tls12, http = origin(tls=True), origin_tls12(), origin()
    core = core_for(outbound, name)
    for scheme, port in (("https", https), ("https", tls12), ("http", http)):
        for upload in (False, True):
            got = transfer(core, f"{scheme}://127.0.0.1:{port}/{'upload' if upload else 'blob'}", upload)
            check(got == BLOB_SHA, f"{name}: {scheme} {'upload' if upload else 'download'} corrupted")
    core.stop()
    slog = open(logf).read().splitlines()
    events = lambda port: [l.split(" ", 2)[2] for l in slog if l.startswith(f"vision {port} ")]
    tls_events, http_events = events(https), events(tls12) + events(http)
    # both sessions (download, upload) of the https origin went direct in both directions
    check(sum(e.startswith("uplink direct") for e in tls_events) == 2 and tls_events.count("downlink direct") == 2,
          f"{name}: https should go direct both ways: {tls_events}")
    check(not any("direct" in e for e in http_events) and any("padding ended" in e for e in http_events),
          f"{name}: TLS 1.2 and plain http must stay inside the outer TLS: {http_events}")
    check(any("padding ended" in e for e in events(tls12)), f"{name}: TLS 1.2 inside: {events(tls12)}")
    clog = open(path(name + ".log")).read()
    check("vless vision: downlink goes direct" in clog and "vless vision: uplink goes direct" in clog, f"{name}: core log")


def test_reality():
    """vision over REALITY (chrome's hello)."""
    port, pub, uid, logf = reality_server(SID)
    carry(reality_line(port, pub, uid), logf, "vision-reality")
    slog = open(logf).read()
    check("authenticated" in slog and "fallback" not in slog, f"server log: {slog[-1500:]}")
    check(f"addons 0a10{FLOW.encode().hex()}" in slog, "the request names the flow in its add-ons")


def test_tls():
    """vision over plain TLS (our own TLS 1.3 client, the certificate checked against the test CA)."""
    port, uid, logf = tls_server()
    carry(tls_line(port, uid), logf, "vision-tls")


def test_go_tls():
    """vision over plain TLS against the Go server, a second implementation of the flow's server
    side on another stack: the same transfers, the same switch points."""
    port, uid, logf = go_server()
    carry(tls_line(port, uid), logf, "vision-go-tls")


def test_hostile():
    """A server whose first block is for another user, carries an unknown command, or
    ends inside a block: the connection ends with one log line, nothing is delivered."""
    o = origin()
    for mode, why in (("wrong-uuid", "does not carry our user id"), ("bad-command", "unknown padding command 9"),
                      ("cut", "closed inside a padded block")):
        for kind in ("reality", "tls"):
            env = {"ZORV_VISION_HOSTILE": mode}
            if kind == "reality":
                port, pub, uid, logf = reality_server(SID, env=env)
                line = reality_line(port, pub, uid)
            else:
                port, uid, logf = tls_server(env=env)
                line = tls_line(port, uid)
            name = f"vision-hostile-{mode}-{kind}"
            core = core_for(line, name)
            rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/blob", timeout=20)
            lines = core.log_lines("vless vision:")
            core.stop()
            check(rc != 0 and len(out) < 100, f"{name}: rc={rc} got {len(out)} bytes")
            check(len(lines) == 1 and why in lines[0], f"{name}: one line saying why: {lines}")


def test_config():
    """Where the flow cannot run, the line is set aside with the reason."""
    base = tls_line(1, str(uuidlib.uuid4()))
    cases = (({"tls": {"enabled": False}}, "needs tls"),
             ({"transport": {"type": "ws", "path": "/"}}, "needs a plain TCP transport"),
             ({"tls": dict(base["tls"], max_version="1.2")}, "needs TLS 1.3"),
             ({"flow": "xtls-rprx-direct"}, 'flow "xtls-rprx-direct" is not supported'))
    for change, why in cases:
        o = dict(base, **change)
        rc, msg = run_check({"outbounds": [o]})
        check(rc == 1 and why in msg, f"{change}: {rc} {msg}")
    rc, msg = run_check({"outbounds": [base]})
    check(rc == 0, f"a good vision line: {rc} {msg}")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
