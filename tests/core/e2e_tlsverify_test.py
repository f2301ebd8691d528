"""Certificate chains the core's TLS clients (OpenSSL's, and our own TLS 1.3 client of utls
lines) accepted a moment ago, through the real core binary: connections after the first to
a server that gives no session tickets take the earlier verdict on the same chain, and that
never lets through a server that only replays the chain without its private key, a chain
for another name, or one the client never accepted."""
import os
import sys
import time
import uuid as uuidlib

from e2e_reality_test import SERVER
from harness import CA, CERT, KEY, Core, check, curl, free_port, main, origin, path, spawn, wait_port
from peers import v2ray_vless

KNOWN = "certificate chain as accepted a moment ago"
CLIENTS = (("openssl", {}), ("utls", {"utls": {"enabled": True, "fingerprint": "chrome"}}))


def line(port, uid, **tls):
    t = {"enabled": True, "server_name": "localhost", "certificate_path": CA}
    t.update(tls)
    return {"type": "vless", "tag": "line", "server": "127.0.0.1", "server_port": port, "uuid": uid, "tls": t}


def core_for(outbound, name):
    return Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}], "route": {"final": "line"}}, name=name)


def get(core, o):
    rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=20)
    return rc, out


def count(core, needle):
    with open(core.log_path, errors="replace") as f:
        return sum(needle in l for l in f)


def python_tls_server(port, uid, env=None):
    """The TLS 1.3 test server of tests/peers/reality in plain TLS mode with the test
    certificate (no session tickets)."""
    p = spawn([sys.executable, SERVER, "--tls", CERT, KEY, str(port), "-", "-", uid, "-", path(f"tlsv-{port}.log")],
              env=dict(os.environ, **(env or {})))
    check(wait_port(port, proc=p), "the TLS test server did not start")
    return p


def test_repeat():
    """Debian's v2ray as the server: every connection is a full handshake (no tickets), the
    first checks the chain, the ones after it take that verdict and carry as before."""
    (port, uid), o = v2ray_vless(tls=True), origin()
    for client, tls in CLIENTS:
        core = core_for(line(port, uid, **tls), f"tlsv-repeat-{client}")
        for i in range(4):
            rc, out = get(core, o)
            check(rc == 0 and out, f"{client}: request {i} through the line: rc={rc}")
        full, known = count(core, "full handshake"), count(core, KNOWN)
        core.stop()
        check(full == 4, f"{client}: v2ray gives no tickets, so four full handshakes: {full}")
        check(known == 3, f"{client}: the three after the first take the earlier verdict: {known}")


def test_refusals():
    """After a chain was accepted on a line: a server that sends that very chain but signs
    the handshake with another key is refused (the chain check is skipped, the signature
    check is not); a line naming another server name still fails the name check; a line
    without the CA still fails on the issuer; and the good server is carried again."""
    for client, tls in CLIENTS:
        refusals(client, tls)


def refusals(client, tls):
    uid, o, port = str(uuidlib.uuid4()), origin(), free_port()
    good = python_tls_server(port, uid)
    core = core_for(line(port, uid, **tls), f"tlsv-forged-{client}")
    rc, out = get(core, o)
    check(rc == 0 and out, f"{client}: the good server: rc={rc}")
    good.terminate()
    good.wait(timeout=10)

    forged = python_tls_server(port, uid, {"ZORV_TLS_FORGE": "1"})
    before = count(core, KNOWN)
    rc, out = get(core, o)
    failed = core.log_lines("tls handshake") or core.log_lines("bad certificate verify signature")
    check(rc != 0 and not out, f"{client}: the server without the certificate's key carries nothing: rc={rc}")
    check(failed, f"{client}: the core logs the failed handshake")
    check(count(core, KNOWN) > before, f"{client}: the chain was one accepted before, so only the signature refused it")
    forged.terminate()
    forged.wait(timeout=10)

    good = python_tls_server(port, uid)
    rc, out = get(core, o)
    check(rc == 0 and out, f"{client}: the good server again: rc={rc}")
    core.stop()

    # Other lines on the same server have caches of their own, and their own checks.
    for name, extra, why in (("other-name", {"server_name": "other.example"}, "hostname mismatch"),
                             ("no-ca", {"certificate_path": ""}, "unable to get local issuer certificate")):
        c = core_for(line(port, uid, **tls, **extra), f"tlsv-{name}-{client}")
        for i in range(2):
            rc, out = get(c, o)
            check(rc != 0 and not out, f"{client} {name} {i}: nothing may come through: rc={rc}")
        lines = c.log_lines(why)
        c.stop()
        check(len(lines) >= 2, f"{client} {name}: each connection fails the check itself: {lines}")
        check(count(c, KNOWN) == 0, f"{client} {name}: no refused chain is remembered")
    good.terminate()
    good.wait(timeout=10)


def test_stores():
    """The system's trust anchors are loaded once and shared; a line's own certificate goes
    to that line's store alone. In one core, a line trusting the test CA is carried, while
    a line to the same server without it still fails on the issuer, before and after."""
    (port, uid), o, o2 = v2ray_vless(tls=True), origin(), origin()
    for client, tls in CLIENTS:
        bare = dict(line(port, uid, certificate_path="", **tls), tag="bare")
        core = Core({"outbounds": [bare, line(port, uid, **tls), {"type": "direct", "tag": "direct"}],
                     "route": {"rules": [{"port": [o2], "outbound": "bare"}], "final": "line"}},
                    name=f"tlsv-stores-{client}")
        for i, (dest, carried) in enumerate(((o2, False), (o, True), (o2, False), (o, True))):
            rc, out = get(core, dest)
            check((rc == 0 and bool(out)) == carried, f"{client} step {i}: {'carried' if carried else 'refused'}: rc={rc}")
        refused = core.log_lines("unable to get local issuer certificate")
        core.stop()
        check(len(refused) >= 2, f"{client}: the line without the CA fails the chain check each time: {refused}")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
