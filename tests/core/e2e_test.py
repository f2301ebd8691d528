"""End-to-end tests of the built core: curl through its mixed inbound, real Debian
proxy servers as lines, the controller, check, busy ports, N3 files and the log."""
import hashlib
import json
import os
import socket
import subprocess
import threading
import time

from harness import (BLOB_SHA, CA, CERT, CORE, KEY, Core, check, curl, fail, fetch_sha, free_port, main, origin, path,
                     run_check, serve_tcp, spawn, upload_sha, wait_port, write)
import peers


def through(outbound, name, https=False):
    """Carries a download and an upload through one outbound and checks both digests."""
    o = origin()
    outbound["tag"] = "line"
    core = Core({"outbounds": [outbound, {"type": "direct", "tag": "direct"}],
                 "route": {"final": "line"}}, name=name)
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", "socks") == BLOB_SHA, f"{name}: download corrupted")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, f"{name}: upload corrupted")
    if https:
        s = origin(tls=True)
        check(fetch_sha(core, f"https://localhost:{s}/blob", "connect", ["--cacert", CA]) == BLOB_SHA,
              f"{name}: https download corrupted")
    core.stop()


def test_mixed_inbound():
    o, s = origin(), origin(tls=True)
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]})
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob", "http") == BLOB_SHA, "plain HTTP forwarding")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "http") == BLOB_SHA, "plain HTTP upload")
    check(fetch_sha(core, f"https://localhost:{s}/blob", "connect", ["--cacert", CA]) == BLOB_SHA, "HTTPS via CONNECT")
    check(fetch_sha(core, f"http://localhost:{o}/blob", "socks") == BLOB_SHA, "SOCKS5 with a host name")
    rc, out, _ = curl("--socks5", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami")
    check(rc == 0 and out == b"127.0.0.1", "SOCKS5 with an IPv4 address")
    rc, out, _ = curl("--socks4a", f"127.0.0.1:{core.mixed}", f"http://localhost:{o}/whoami")
    check(rc == 0 and out == b"127.0.0.1", "SOCKS4a")
    # Origin-form requests are not proxy requests.
    rc, out, _ = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{core.mixed}/")
    check(out == b"400", f"origin-form request answered {out!r}")


def test_http_forward_keep_alive():
    """Plain HTTP proxying keeps connections: several requests on one client connection,
    one upstream connection per host, every way a body can be delimited."""
    o = origin()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]})
    proxy = ["-x", f"http://127.0.0.1:{core.mixed}"]
    rc, out, err = curl(*proxy, f"http://127.0.0.1:{o}/whoami", f"http://127.0.0.1:{o}/whoami",
                        f"http://localhost:{o}/whoami", f"http://127.0.0.1:{o}/chunked", f"http://127.0.0.1:{o}/close")
    check(rc == 0, f"curl failed: {err}")
    want = b"127.0.0.1" * 3 + b"alpha-" + b"beta-" * 1000 + b"gamma" + b"until-the-end"
    check(out == want, f"bodies arrive in order and intact: {out[:80]!r}...")
    log = open(path("core.log")).read()
    check(log.count(f"http 127.0.0.1:{o} via") == 2 and log.count(f"http localhost:{o} via") == 1,
          "one upstream connection per host while requests keep coming (a fresh one after the host changes)")
    rc, out, _ = curl(*proxy, "-I", f"http://127.0.0.1:{o}/chunked", f"http://127.0.0.1:{o}/whoami")
    check(rc == 0 and out.count(b"HTTP/1.") >= 2, f"HEAD answers carry no body: {out!r}")
    upload_sha(core, f"http://127.0.0.1:{o}/upload")  # writes the upload file
    rc, out, err = curl(*proxy, "-H", "Transfer-Encoding: chunked", "-T", path("upload.bin"), f"http://127.0.0.1:{o}/upload")
    check(rc == 0 and out.decode() == BLOB_SHA, f"a chunked request body arrives intact: {err}")
    # A protocol upgrade turns the connection into a plain tunnel.
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()

    def ws():
        c, _ = srv.accept()
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += c.recv(4096)
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n")
        c.sendall(b"echo:" + c.recv(100))
        c.close()

    threading.Thread(target=ws, daemon=True).start()
    port = srv.getsockname()[1]
    s = socket.create_connection(("127.0.0.1", core.mixed), timeout=5)
    s.sendall(f"GET http://127.0.0.1:{port}/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              "Connection: Upgrade\r\nUpgrade: test\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    check(head.startswith(b"HTTP/1.1 101"), f"upgrade answered: {head!r}")
    s.sendall(b"ping")
    got = head.split(b"\r\n\r\n", 1)[1]
    while len(got) < 9:
        got += s.recv(100)
    check(got == b"echo:ping", f"bytes flow after the upgrade: {got!r}")
    s.close()


def _hostile_origin():
    """An origin speaking raw HTTP/1.1 on keep-alive connections; the path picks its misbehaviour:
    /flood sends interim answers without end, /trailers ends a chunked body with trailers,
    /overrun sends lines after a chunked body's end, /nobody answers 204 with body bytes after
    the head; /plain answers normally."""
    def conn(c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(4096)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                target = head.split(b" ")[1]
                if target == b"/flood":
                    while True:
                        c.sendall(b"HTTP/1.1 102 Processing\r\n\r\n" * 64)
                elif target == b"/trailers":
                    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                              b"5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n")
                elif target == b"/overrun":
                    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              b"5\r\nhello\r\n0\r\n\r\nX-Late: trailer after the end\r\n\r\n")
                elif target == b"/nobody":
                    c.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\nsmuggle")
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain")
        except OSError:
            pass
        finally:
            c.close()

    return serve_tcp(conn, 16)


def test_http_forward_hostile_origin():
    """Through the HTTP forward path, an origin's odd or endless answers end in a correct relay or a
    clear error, not in a client left waiting for its own time-out."""
    o = _hostile_origin()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]})
    proxy = ["-x", f"http://127.0.0.1:{core.mixed}"]
    # Each curl is bounded at 20 s; running into that bound (exit 28) is the fault.
    rc, out, err = curl(*proxy, "-w", "%{http_code}", "-o", "/dev/null", f"http://127.0.0.1:{o}/flood", timeout=20)
    check(rc == 0 and out == b"502", f"an endless run of interim answers ends in 502: rc={rc} {out!r} {err}")
    rc, out, err = curl(*proxy, f"http://127.0.0.1:{o}/trailers", f"http://127.0.0.1:{o}/plain", timeout=20)
    check(rc == 0 and out == b"helloplain", f"a chunked body with trailers ends, the connection goes on: rc={rc} {out!r} {err}")
    rc, out, err = curl(*proxy, f"http://127.0.0.1:{o}/overrun", f"http://127.0.0.1:{o}/plain", timeout=20)
    check(rc == 0 and out == b"helloplain", f"lines after the last chunk do not become the next answer: rc={rc} {out!r} {err}")
    rc, out, err = curl(*proxy, "-w", "%{http_code}|", f"http://127.0.0.1:{o}/nobody", f"http://127.0.0.1:{o}/plain",
                        timeout=20)
    check(rc == 0 and out == b"204|plain200|", f"a 204 carries no body and the next answer is the origin's: rc={rc} {out!r} {err}")
    check(core.proc.poll() is None, "the core still runs")


def test_shadowsocks():
    for method in ("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"):
        port = peers.ss_server(method)
        through({"type": "shadowsocks", "server": "127.0.0.1", "server_port": port, "method": method,
                 "password": "zorv-test-pw"}, "ss-" + method, https=(method == "aes-256-gcm"))


def test_shadowsocks_wrong_password():
    port = peers.ss_server("aes-256-gcm")
    o = origin()
    core = Core({"outbounds": [{"type": "shadowsocks", "tag": "line", "server": "127.0.0.1", "server_port": port,
                                "method": "aes-256-gcm", "password": "not-the-password"}]})
    rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
    check(rc != 0 and out != b"127.0.0.1", "a wrong password must not carry traffic")


def test_trojan():
    fallback = origin()
    port, pw = peers.trojan_server(fallback)
    through({"type": "trojan", "server": "127.0.0.1", "server_port": port, "password": pw,
             "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}, "trojan", https=True)
    # Reached through a shadowsocks line (detour): TLS then runs over an encrypted stream.
    ss = peers.ss_server("chacha20-ietf-poly1305")
    o = origin()
    core = Core({"outbounds": [
        {"type": "trojan", "tag": "line", "server": "127.0.0.1", "server_port": port, "password": pw, "detour": "hop",
         "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}},
        {"type": "shadowsocks", "tag": "hop", "server": "127.0.0.1", "server_port": ss,
         "method": "chacha20-ietf-poly1305", "password": "zorv-test-pw"}], "route": {"final": "line"}}, name="detour")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "trojan over a shadowsocks detour: download")
    check(upload_sha(core, f"http://127.0.0.1:{o}/upload", "socks") == BLOB_SHA, "trojan over a detour: upload")


def test_trojan_untrusted_certificate():
    fallback = origin()
    port, pw = peers.trojan_server(fallback)
    o = origin()
    core = Core({"outbounds": [{"type": "trojan", "tag": "line", "server": "127.0.0.1", "server_port": port,
                                "password": pw, "tls": {"enabled": True, "server_name": "localhost"}}]})
    rc, out, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
    check(rc != 0, "a server certificate from an unknown CA must be refused")
    check("certificate verify failed" in open(path("core.log")).read(), "the log names the certificate failure")


def test_vless():
    port, uid = peers.v2ray_vless()
    through({"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": uid}, "vless-tcp")
    port, uid = peers.v2ray_vless(tls=True)
    through({"type": "vless", "server": "127.0.0.1", "server_port": port, "uuid": uid,
             "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}, "vless-tls", https=True)


def test_socks_and_http():
    through({"type": "socks", "server": "127.0.0.1", "server_port": peers.microsocks()}, "socks")
    through({"type": "http", "server": "127.0.0.1", "server_port": peers.tinyproxy()}, "http")


def test_concurrent_transfers():
    """Many transfers at once spread over the core's threads and all arrive intact."""
    from concurrent.futures import ThreadPoolExecutor
    o = origin()
    port = peers.ss_server("aes-128-gcm")
    core = Core({"outbounds": [{"type": "shadowsocks", "tag": "line", "server": "127.0.0.1", "server_port": port,
                                "method": "aes-128-gcm", "password": "zorv-test-pw"}]})
    url = f"http://127.0.0.1:{o}/blob"
    with ThreadPoolExecutor(max_workers=24) as pool:
        digests = list(pool.map(lambda i: fetch_sha(core, url, ("socks", "http", "connect")[i % 3]), range(24)))
    check(all(d == BLOB_SHA for d in digests), "every concurrent transfer arrives intact")
    st, _, _ = core.api_call("GET", "/proxies")
    check(st == 200, "the controller answers after the load")


def test_selector():
    LINE_B = "香港 01 · 游戏"  # tags are the operator's line names, often not ASCII
    o = origin()
    a, b = peers.microsocks(bind="127.0.0.2"), peers.microsocks(bind="127.0.0.3")
    core = Core({"outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["line-a", LINE_B]},
        {"type": "socks", "tag": "line-a", "server": "127.0.0.1", "server_port": a},
        {"type": "socks", "tag": LINE_B, "server": "127.0.0.1", "server_port": b},
        {"type": "direct", "tag": "direct"}], "route": {"final": "select"}})

    def egress():
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami")
        check(rc == 0, f"request failed: {err}")
        return out.decode()

    check(egress() == "127.0.0.2", "the first member carries traffic at start")
    st, _, _ = core.api_call("PUT", "/proxies/select", {"name": LINE_B})
    check(200 <= st < 300, f"select answered {st}")
    check(egress() == "127.0.0.3", "after the switch traffic leaves through the second line")
    from urllib.parse import quote
    st, info, _ = core.api_call("GET", "/proxies/" + quote(LINE_B))
    check(st == 200 and info["name"] == LINE_B, f"a line looked up by its encoded tag: {st}")
    st, body, _ = core.api_call("GET", "/proxies")
    check(st == 200 and body["proxies"]["select"]["now"] == LINE_B, f"GET /proxies shows the choice: {body}")
    check(body["proxies"]["select"]["all"] == ["line-a", LINE_B], "members listed in order")
    st, _, _ = core.api_call("PUT", "/proxies/select", {"name": "no-such-line"})
    check(st == 400, f"selecting an unknown member answered {st}")
    st, _, _ = core.api_call("PUT", "/proxies/nothing", {"name": "line-a"})
    check(st == 404, f"selecting in an unknown group answered {st}")


def test_urltest_and_delay():
    o = origin()
    live = peers.ss_server("aes-128-gcm")
    dead = free_port()
    url = f"http://127.0.0.1:{o}/generate_204"
    core = Core({"outbounds": [
        {"type": "urltest", "tag": "auto", "outbounds": ["dead", "live"], "url": url, "interval": "1m"},
        {"type": "socks", "tag": "dead", "server": "127.0.0.1", "server_port": dead},
        {"type": "shadowsocks", "tag": "live", "server": "127.0.0.1", "server_port": live,
         "method": "aes-128-gcm", "password": "zorv-test-pw"},
        {"type": "direct", "tag": "direct"}], "route": {"final": "auto"}})
    end = time.time() + 10
    now = ""
    while time.time() < end:
        _, body, _ = core.api_call("GET", "/proxies")
        now = body["proxies"]["auto"]["now"]
        if now == "live" and body["proxies"]["live"]["history"]:
            break
        time.sleep(0.2)
    check(now == "live", f"urltest picks the live member, got {now!r}")
    check(fetch_sha(core, f"http://127.0.0.1:{o}/blob") == BLOB_SHA, "traffic through the picked member")
    st, body, _ = core.api_call("GET", "/group/auto/delay?url=" + url.replace(":", "%3A").replace("/", "%2F") + "&timeout=3000")
    check(st == 200 and set(body) == {"live"} and body["live"] > 0, f"group delay answers the live member only: {body}")
    _, px, _ = core.api_call("GET", "/proxies")
    check(px["proxies"]["live"]["history"][-1]["delay"] > 0, "history holds the measured delay")
    check(px["proxies"]["dead"]["history"][-1]["delay"] == 0, "a failed test is recorded as delay 0")
    st, body, _ = core.api_call("GET", "/proxies/live/delay?url=" + url + "&timeout=3000")
    check(st == 200 and body["delay"] > 0, f"single delay test: {st} {body}")
    st, body, _ = core.api_call("GET", "/group/nothing/delay?url=" + url)
    check(st == 404, "unknown group")


def test_controller_modes_traffic_cors():
    o = origin()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
                 "route": {"rules": [{"clash_mode": "global", "outbound": "block"}], "final": "direct"}})
    url = f"http://127.0.0.1:{o}/whoami"
    rc, out, _ = curl("-x", f"http://127.0.0.1:{core.mixed}", url)
    check(rc == 0 and out == b"127.0.0.1", "Rule mode goes direct")
    st, _, _ = core.api_call("PATCH", "/configs", {"mode": "Global"})
    check(st == 204, f"PATCH /configs answered {st}")
    _, cfg, _ = core.api_call("GET", "/configs")
    check(cfg["mode"] == "Global", f"mode reads back: {cfg}")
    rc, out, _ = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://127.0.0.1:{core.mixed}", url)
    check(out == b"403", f"the global-mode rule applies: {out!r}")
    core.api_call("PATCH", "/configs", {"mode": "Rule"})
    # Traffic: one JSON line per second while a download runs.
    p = subprocess.Popen(["curl", "-sN", "--max-time", "4", f"http://127.0.0.1:{core.api}/traffic"], stdout=subprocess.PIPE)
    time.sleep(0.5)
    fetch_sha(core, f"http://127.0.0.1:{o}/blob", "http")
    lines = [json.loads(l) for l in p.communicate(timeout=10)[0].decode().splitlines() if l.strip()]
    check(len(lines) >= 2 and all(set(l) == {"up", "down"} for l in lines), f"traffic lines: {lines}")
    check(sum(l["down"] for l in lines) >= 24 * 1024 * 1024, f"the download shows in the counters: {lines}")
    # CORS: the app's own page origin only.
    st, _, h = core.api_call("OPTIONS", "/proxies/select", headers={"Origin": "zorv://localhost",
                             "Access-Control-Request-Method": "PUT", "Access-Control-Request-Headers": "content-type"})
    check(st == 204 and h.get("Access-Control-Allow-Origin") == "zorv://localhost", f"preflight for the app: {st} {h}")
    check("PUT" in h.get("Access-Control-Allow-Methods", ""), "preflight allows PUT")
    st, _, h = core.api_call("GET", "/proxies", headers={"Origin": "zorv://localhost"})
    check(st == 200 and h.get("Access-Control-Allow-Origin") == "zorv://localhost", "simple request for the app")
    for foreign in ("https://evil.example", "http://127.0.0.1:8000", "null", "chrome-extension://abcdef", "file://"):
        st, _, h = core.api_call("PUT", "/proxies/x", {"name": "direct"}, headers={"Origin": foreign})
        check(st == 403 and "Access-Control-Allow-Origin" not in h, f"origin {foreign} is refused: {st}")
    st, _, _ = core.api_call("GET", "/proxies", headers={"Host": "evil.example:80"})
    check(st == 403, "a foreign Host (DNS rebinding) is refused")


def _raw_api(core, request):
    """One request written as given (the harness's client always adds a Host)."""
    with socket.create_connection(("127.0.0.1", core.api), timeout=10) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return answer


def test_controller_access():
    """With a secret configured every request needs it; only the app's page gets CORS
    answers (a subscription's "*" opens nothing) and only loopback names pass as Host."""
    secret = "k-" + os.urandom(16).hex()
    core = Core({"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["direct", "block"]},
                               {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
                 "experimental": {"clash_api": {"secret": secret, "access_control_allow_origin": ["*"]}}})
    app, evil = "zorv://localhost", "https://evil.example"
    bearer = {"Authorization": "Bearer " + secret}
    preflight = {"Access-Control-Request-Method": "PUT", "Access-Control-Request-Headers": "authorization, content-type"}
    select = ("PUT", "/proxies/select", {"name": "block"})
    get = ("GET", "/proxies", None)
    cases = [
        # what, request, headers, status, the origin that CORS answers name (None: no CORS headers)
        ("no secret", get, {}, 401, None),
        ("a wrong secret", get, {"Authorization": "Bearer " + secret[:-1] + "x"}, 401, None),
        ("the secret with a tail", get, {"Authorization": "Bearer " + secret + "x"}, 401, None),
        ("another scheme", get, {"Authorization": "Basic " + secret}, 401, None),
        ("a wrong token", ("GET", "/proxies?token=" + secret[:-1], None), {}, 401, None),
        ("a select without the secret", select, {}, 401, None),
        ("the right secret", get, bearer, 200, None),
        ("the right token", ("GET", "/version?token=" + secret, None), {}, 200, None),
        ("the app's page without the secret sees the refusal", get, {"Origin": app}, 401, app),
        ("the app's page", get, {"Origin": app, **bearer}, 200, app),
        ("the app's preflight (never carries credentials)", ("OPTIONS", "/proxies/select", None),
         {"Origin": app, **preflight}, 204, app),
        ("a foreign preflight under a subscription's *", ("OPTIONS", "/proxies/select", None),
         {"Origin": evil, **preflight}, 403, None),
        ("a foreign page holding the secret", select, {"Origin": evil, **bearer}, 403, None),
        ("a sandboxed frame", select, {"Origin": "null", **bearer}, 403, None),
        ("another application's scheme", select, {"Origin": "tauri://localhost", **bearer}, 403, None),
        ("an image or frame of another page (no Origin)", get, {"Sec-Fetch-Site": "cross-site", **bearer}, 403, None),
        ("a page of the same site (no Origin)", get, {"Sec-Fetch-Site": "same-site", **bearer}, 403, None),
        ("the user's own navigation", get, {"Sec-Fetch-Site": "none", **bearer}, 200, None),
        ("a rebinding name", get, {"Host": f"evil.example:{core.api}", **bearer}, 403, None),
        ("a public address", get, {"Host": "192.0.2.1", **bearer}, 403, None),
        ("localhost", get, {"Host": f"localhost:{core.api}", **bearer}, 200, None),
        ("127.0.0.0/8", get, {"Host": f"127.1.2.3:{core.api}", **bearer}, 200, None),
        ("[::1]", get, {"Host": f"[::1]:{core.api}", **bearer}, 200, None),
    ]
    for what, (method, route, body), headers, want, cors in cases:
        st, _, h = core.api_call(method, route, body, headers=headers)
        check(st == want, f"{what}: answered {st}, want {want}")
        check(h.get("Access-Control-Allow-Origin") == cors, f"{what}: CORS answer {h.get('Access-Control-Allow-Origin')!r}")
        if st == 401:
            check(h.get("WWW-Authenticate") == "Bearer", f"{what}: the refusal names the scheme: {h}")
    _, px, _ = core.api_call("GET", "/proxies", headers=bearer)
    check(px["proxies"]["select"]["now"] == "direct", "no refused request changed the selection")
    st, _, h = core.api_call("OPTIONS", "/proxies/select", headers={"Origin": app, **preflight})
    check("authorization" in h.get("Access-Control-Allow-Headers", "").lower(), f"the page may send the secret: {h}")
    answer = _raw_api(core, f"GET /version HTTP/1.0\r\nAuthorization: Bearer {secret}\r\n\r\n".encode())
    check(answer.startswith(b"HTTP/1.1 403"), f"a request without Host is refused: {answer[:40]!r}")
    # The traffic stream takes the token in its query.
    rc, out, _ = curl("-N", f"http://127.0.0.1:{core.api}/traffic?token={secret}", timeout=2)
    lines = [json.loads(l) for l in out.decode().splitlines() if l.strip()]
    check(lines and set(lines[0]) == {"up", "down"}, f"the stream with the token: {out!r}")
    rc, out, _ = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{core.api}/traffic", timeout=5)
    check(out == b"401", f"the stream without the token: {out!r}")
    core.stop()
    logged = open(path("core.log")).read() + core.stderr()
    check("sing-box started" in logged and secret not in logged, "the secret is never written to the log")
    check('"*" is not honoured' in core.stderr(), "the ignored wildcard is reported")


HOSTILE_PAGE = """<!doctype html><body><script>
const api = API, me = location.origin, who = location.hostname;
const target = (p) => encodeURIComponent(me + '/' + who + '-' + p);
const img = (src) => new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; i.src = src; });
(async () => {
  const seen = [];
  await img(me + '/' + who + '-control');
  await img(api + '/proxies/direct/delay?url=' + target('img'));
  try { await fetch(api + '/group/select/delay?url=' + target('fetch'), {mode: 'no-cors'}); } catch (e) {}
  try {
    const r = await fetch(api + '/proxies/select', {method: 'PUT', headers: {'Content-Type': 'application/json'},
                                                    body: '{"name":"block"}'});
    seen.push('put answered ' + r.status);
  } catch (e) { seen.push('put refused'); }
  const f = document.createElement('iframe');
  f.src = api + '/proxies/direct/delay?url=' + target('frame');
  await new Promise((done) => { f.onload = done; setTimeout(done, 3000); document.body.appendChild(f); });
  if (who === 'localhost') {
    const same = document.createElement('iframe');
    same.src = 'http://127.0.0.1:' + location.port + '/hostile.html';
    document.body.appendChild(same);
  }
  await img(me + '/' + who + '-done?' + encodeURIComponent(seen.join(',')));
})();
</script></body>"""


def test_controller_hostile_page():
    """A page in a real browser, from another site (localhost) and from the same site
    (127.0.0.1, another port), cannot make the core (no secret configured) run a delay
    test or switch a line: images, no-cors fetches and frames carry no Origin but are
    marked cross-/same-site, and the preflight of a PUT names a foreign origin."""
    import http.server
    from urllib.parse import unquote
    hits = []

    class Page(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            hits.append(self.path)
            body = page.encode() if self.path == "/hostile.html" else b"x"
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if self.path == "/hostile.html" else "image/gif")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "GET":
                self.wfile.write(body)

        do_HEAD = do_GET  # what a delay test would send

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    core = Core({"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["direct", "block"]},
                               {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}]})
    page = HOSTILE_PAGE.replace("API", json.dumps(f"http://127.0.0.1:{core.api}"))
    browser = spawn(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={path('chromium')}", f"http://localhost:{srv.server_address[1]}/hostile.html"])
    end = time.time() + 60
    while time.time() < end and not all(any(h.startswith(f"/{w}-done") for h in hits) for w in ("localhost", "127.0.0.1")):
        time.sleep(0.1)
    browser.kill()
    for who in ("localhost", "127.0.0.1"):
        done = [unquote(h) for h in hits if h.startswith(f"/{who}-done")]
        check(f"/{who}-control" in hits and done, f"the page from {who} ran: {hits}")
        check(done[0].endswith("put refused"), f"the preflighted PUT from {who} is refused: {done}")
        for attempt in ("img", "fetch", "frame"):
            check(not any(h.startswith(f"/{who}-{attempt}") for h in hits), f"the {attempt} from {who} ran a test: {hits}")
    _, px, _ = core.api_call("GET", "/proxies")
    check(px["proxies"]["select"]["now"] == "direct", "the line is unchanged")
    srv.shutdown()


def test_controller_delay_urls():
    """A delay URL comes from whoever reaches the controller: only absolute http/https
    URLs without control characters are used, nothing of a refused one reaches the
    wire, and an accepted one is sent as rebuilt from its parsed parts."""
    from urllib.parse import quote
    seen = []
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve():
        while True:
            c, _ = srv.accept()
            c.settimeout(5)
            got = b""
            try:
                while b"\r\n\r\n" not in got and (chunk := c.recv(4096)):
                    got += chunk
            except OSError:
                pass
            # Recorded before answering: the delay call may return as soon as the answer is out.
            seen.append(got)
            try:
                c.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    hp = f"127.0.0.1:{srv.getsockname()[1]}"
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"},
                               {"type": "selector", "tag": "select", "outbounds": ["direct"]}]})
    enc = lambda u: quote(u, safe="")
    refused = [
        f"http://{hp}/x%0d%0aSET%20k%20v%0d%0a",      # CR LF once decoded by the query
        enc(f"http://{hp}/x%0d%0aSET k v%0d%0a"),      # still percent-encoded inside the URL
        f"http://{hp}/x%00y", f"http://{hp}/x%09y", enc(f"http://{hp}/x%7f"),
        enc(f"gopher://{hp}/_SET k v"), enc(f"ftp://{hp}/"), "file:///etc/passwd",
        enc(f"//{hp}/x"), enc(f"http://user@{hp}/"), "",
    ]
    for route in ("/proxies/direct/delay", "/group/select/delay"):
        for url in refused:
            st, body, _ = core.api_call("GET", f"{route}?url={url}&timeout=2000")
            check(st == 400 and "invalid test URL" in (body or {}).get("message", ""),
                  f"{route} with url={url!r}: {st} {body}")
    time.sleep(0.3)
    check(seen == [], f"nothing of a refused URL reaches the port: {seen!r}")
    st, body, _ = core.api_call("GET", "/proxies/direct/delay?url=" + enc(f"HTTP://{hp}/a b/ü?q=1#frag") + "&timeout=3000")
    check(st == 200 and body["delay"] > 0, f"an accepted URL is tested: {st} {body}")
    check(len(seen) == 1 and seen[0].startswith(f"HEAD /a%20b/%C3%BC?q=1 HTTP/1.1\r\nHost: {hp}\r\n".encode()),
          f"the probe sends the rebuilt URL: {seen!r}")
    core.stop()


def srs(rules):
    return b"ZRS\x01" + json.dumps({"version": 3, "rules": rules}).encode()


def test_routing_rules_and_rule_sets():
    o = origin()
    rs = path("ads.srs")
    with open(rs, "wb") as f:
        f.write(srs([{"domain_suffix": ["blocked.test"]}, {"domain_keyword": ["tracker"]}]))
    core = Core({"outbounds": [{"type": "selector", "tag": "select", "outbounds": ["direct"]},
                               {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
                 "route": {"rule_set": [{"format": "binary", "path": rs, "tag": "ads", "type": "local"}],
                           "rules": [{"action": "sniff"}, {"action": "hijack-dns", "protocol": "dns"},
                                     {"ip_is_private": True, "outbound": "direct"},
                                     {"action": "reject", "ip_version": 6, "method": "default", "no_drop": True},
                                     {"rule_set": ["ads"], "outbound": "block"},
                                     {"type": "logical", "mode": "and", "rules": [{"domain": ["localhost"]},
                                      {"port": [o]}], "outbound": "select"}],
                           "final": "block"}})
    ok = lambda host: curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://{host}:{o}/whoami", timeout=10)
    rc, out, _ = ok("localhost")
    check(rc == 0 and out == b"127.0.0.1", "the logical rule routes localhost to the selector")
    check(ok("ads.blocked.test")[0] != 0, "the rule set blocks a listed suffix")
    check(ok("my-tracker.example")[0] != 0, "the rule set blocks a keyword")
    rc, out, _ = ok("127.0.0.1")
    check(rc == 0, "a private address goes direct")
    rc, _, _ = curl("--socks5", f"127.0.0.1:{core.mixed}", "http://[::1]:9/", timeout=5)
    check(rc != 0, "IPv6 targets are rejected")
    # DNS over TCP through the proxy is answered by the core itself.
    s = socket.create_connection(("127.0.0.1", core.mixed), timeout=5)
    s.sendall(b"\x05\x01\x00")
    check(s.recv(2) == b"\x05\x00", "socks greeting")
    s.sendall(b"\x05\x01\x00\x01\x08\x08\x08\x08\x00\x35")
    check(s.recv(10)[:2] == b"\x05\x00", "socks connect to a DNS server")
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x09localhost\x00\x00\x01\x00\x01"
    s.sendall(len(q).to_bytes(2, "big") + q)
    a = s.recv(4096)
    s.close()
    check(len(a) > 14 and a[2:4] == b"\x12\x34" and a[4] & 0x80, f"hijacked DNS answer: {a!r}")
    check(b"\x7f\x00\x00\x01" in a, "localhost resolves to 127.0.0.1")


def test_server_speaks_first():
    """A protocol where the server talks first still works behind the sniff rule."""
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()

    def serve():
        c, _ = srv.accept()
        c.sendall(b"220 banner\r\n")
        data = c.recv(100)
        c.sendall(b"echo:" + data)
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}],
                 "route": {"rules": [{"action": "sniff"}], "final": "direct"}})
    s = socket.create_connection(("127.0.0.1", core.mixed), timeout=5)
    s.sendall(b"\x05\x01\x00")
    check(s.recv(2) == b"\x05\x00", "socks greeting")
    port = srv.getsockname()[1]
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
    check(s.recv(10)[:2] == b"\x05\x00", "socks connect")
    t0 = time.time()
    banner = s.recv(100)
    check(banner == b"220 banner\r\n", f"the banner arrives: {banner!r}")
    check(time.time() - t0 < 2, "within the sniff time-out")
    s.sendall(b"ping")
    check(s.recv(100) == b"echo:ping", "and the client can answer")
    s.close()


REWRITTEN = {
    "dns": {"servers": [{"tag": "local", "type": "local"}], "strategy": "ipv4_only"},
    "experimental": {"cache_file": {"enabled": False},
                     "clash_api": {"default_mode": "Rule", "external_controller": "127.0.0.1:9090"}},
    "inbounds": [{"listen": "127.0.0.1", "listen_port": 2080, "tag": "mixed-in", "type": "mixed"}],
    "log": {"level": "info", "output": "/tmp/zorvshield-sing-box.log", "timestamp": True},
    "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["auto", "hk-1"], "default": "auto"},
        {"type": "urltest", "tag": "auto", "outbounds": ["hk-1"], "url": "https://www.gstatic.com/generate_204",
         "interval": "3m", "tolerance": 50},
        {"type": "vless", "tag": "hk-1", "server": "203.0.113.7", "server_port": 443,
         "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "packet_encoding": "xudp",
         "tls": {"enabled": True, "server_name": "hk.example", "utls": {"enabled": True, "fingerprint": "chrome"}}},
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}, {"type": "dns", "tag": "dns-out"}],
    "route": {"default_domain_resolver": {"server": "local"}, "final": "select", "auto_detect_interface": True,
              "rules": [{"action": "sniff"}, {"action": "hijack-dns", "protocol": "dns"},
                        {"ip_is_private": True, "outbound": "direct"},
                        {"action": "reject", "ip_version": 6, "method": "default", "no_drop": True},
                        {"clash_mode": "Direct", "outbound": "direct"}, {"clash_mode": "Global", "outbound": "select"},
                        {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["cn"]}, {"ip_cidr": ["10.0.0.0/8"]}],
                         "outbound": "direct"}]},
    "_zorvvpn": {"notice": "", "node_meta": {}}}


def test_check():
    import copy
    quiet = copy.deepcopy(REWRITTEN)
    quiet["log"]["output"] = path("check.log")
    rc, last = run_check(quiet)
    check(rc == 0, f"the rewritten configuration passes: {last}")
    check(not os.path.exists(path("check.log")), "check leaves the running core's log file alone")
    ok = copy.deepcopy(REWRITTEN)
    ok["route"]["rule_set"] = [{"tag": "geo", "type": "remote", "format": "binary", "url": "https://example.invalid/geo.srs"}]
    ok["route"]["rules"].append({"rule_set": ["geo"], "outbound": "direct"})
    rc, last = run_check(ok)
    check(rc == 0, f"a server configuration with remote rule sets passes: {last}")
    chain = copy.deepcopy(REWRITTEN)
    chain["outbounds"][2]["detour"] = "hop"
    chain["outbounds"].append({"type": "socks", "tag": "hop", "server": "203.0.113.8", "server_port": 1080,
                               "detour": "direct"})
    rc, last = run_check(chain)
    check(rc == 0, f"a detour chain without a loop passes: {last}")

    def broken(mutate):
        c = copy.deepcopy(REWRITTEN)
        mutate(c)
        return c

    # A line the core cannot carry is set aside with one warning; the others still run.
    set_aside = [
        (broken(lambda c: c["outbounds"].append({"type": "tuic", "tag": "jp-2", "server": "x", "server_port": 1})),
         'outbound "jp-2" (type "tuic") set aside: unsupported outbound type "tuic"'),
        (broken(lambda c: c["outbounds"].append({"type": "shadowsocks", "tag": "ss-9", "server": "x", "server_port": 1,
                                                 "method": "rc4-md5", "password": "p"})), "rc4-md5"),
    ]
    for cfg, words in set_aside:
        p = write("aside-%d.json" % free_port(), json.dumps(cfg))
        r = subprocess.run([CORE, "check", "-c", p], capture_output=True, timeout=30)
        warned = [l for l in r.stderr.decode().splitlines() if "set aside" in l]
        check(r.returncode == 0 and len(warned) == 1 and words in warned[0], f"set aside ({words}): {r.returncode} {warned}")
    # Options on a good line: carried or set aside, the configuration passes either way.
    for cfg in (broken(lambda c: c["outbounds"][2].update(flow="xtls-rprx-vision")),
                broken(lambda c: c["outbounds"][2]["tls"].update(reality={"enabled": True, "public_key": "k"})),
                broken(lambda c: c["outbounds"][2].update(transport={"type": "ws", "path": "/"}))):
        cfg["outbounds"].append({"type": "socks", "tag": "spare", "server": "203.0.113.8", "server_port": 1080})
        rc, last = run_check(cfg)
        check(rc == 0, f"one line's option costs the configuration: {last}")
    cases = [
        (broken(lambda c: c["route"].update(final="nowhere")), ["nowhere"]),
        (broken(lambda c: c["route"]["rules"].append({"outbound": "missing-line"})), ["missing-line"]),
        (broken(lambda c: c["route"].update(rule_set=[{"tag": "geoip-cn", "type": "local", "format": "binary",
                                                       "path": path("absent.srs")}])), ["geoip-cn"]),
        (broken(lambda c: c["outbounds"][0].update(outbounds=["auto", "ghost"])), ["ghost"]),
        (broken(lambda c: c["outbounds"].__setitem__(2, {"type": "tuic", "tag": "hk-1"})),
         ["no outbound can be carried", "hk-1"]),
        (broken(lambda c: c["inbounds"].append({"type": "tun", "tag": "tun-in"})), ["tun", "tun-in"]),
        ('{"outbounds": [', ["decode config"]),
        # Detours and group members that lead back to where they started.
        (broken(lambda c: c["outbounds"][2].update(detour="hk-1")), ["detour cycle", "hk-1 -> hk-1"]),
        (broken(lambda c: (c["outbounds"][2].update(detour="hop"), c["outbounds"].append(
            {"type": "socks", "tag": "hop", "server": "203.0.113.8", "server_port": 1080, "detour": "hk-1"}))),
         ["detour cycle", "hk-1 -> hop -> hk-1"]),
        (broken(lambda c: c["outbounds"][2].update(detour="select")), ["detour cycle", "select -> auto -> hk-1 -> select"]),
    ]
    # Hostile texts: a number beyond a double, logical rules nested 20,000 deep
    # (built as text: too deep for json.dumps), a rule-set path that never ends.
    text = json.dumps(REWRITTEN)
    deep = ('{"type": "logical", "mode": "and", "rules": [' * 20000 + '{"domain": ["a.test"]}' + ']}' * 20000)
    cases += [
        (text[:-1] + ', "padding": 1e400}', ["decode config", "number overflow"]),
        (json.dumps(broken(lambda c: c["route"]["rules"].append({"port": ["@big@"], "outbound": "direct"})))
         .replace('"@big@"', '-1e400'), ["decode config", "number overflow"]),
        (json.dumps(broken(lambda c: c["route"]["rules"].insert(0, "@deep@"))).replace('"@deep@"', deep[:-1] + ', "outbound": "direct"}', 1),
         ["nested deeper than 512 levels"]),
        (broken(lambda c: c["route"].update(rule_set=[{"tag": "zero", "type": "local", "format": "binary",
                                                       "path": "/dev/zero"}])), ["zero", "/dev/zero", "not a regular file"]),
    ]
    for cfg, words in cases:
        rc, last = run_check(cfg)
        check(rc != 0, f"check accepted a broken configuration ({words})")
        for w in words:
            check(w in last, f"reason {last!r} does not name {w!r}")
    looped = broken(lambda c: c["outbounds"][2].update(detour="hk-1"))
    looped["log"]["output"] = path("looped.log")
    r = subprocess.run([CORE, "run", "-c", write("looped.json", json.dumps(looped))], capture_output=True, timeout=10)
    check(r.returncode == 1 and b"outbound detour cycle: hk-1 -> hk-1" in r.stderr, f"run refuses a loop: {r.stderr[-200:]!r}")
    overflow = write("overflow.json", text[:-1] + ', "padding": 1e400}')
    r = subprocess.run([CORE, "run", "-c", overflow], capture_output=True, timeout=10)
    check(r.returncode == 1 and b"decode config" in r.stderr, f"run refuses 1e400 with a reason: {r.returncode} {r.stderr[-200:]!r}")
    # The configuration corpus of hostile cases: each ends with a verdict, never a signal or a hang.
    seeds = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz", "seeds", "config")
    for name in sorted(os.listdir(seeds)):
        r = subprocess.run([CORE, "check", "-c", os.path.join(seeds, name)], capture_output=True, timeout=10)
        check(r.returncode in (0, 1), f"corpus case {name} ended with {r.returncode}: {r.stderr[-200:]!r}")
        check(r.returncode == 0 or b"FATAL" in r.stderr.upper(), f"corpus case {name} failed without a reason")
    r = subprocess.run([CORE, "check", "-c", path("no-such-file.json")], capture_output=True, timeout=10)
    check(r.returncode != 0 and b"no such file" in r.stderr, "a missing file is a reason")
    r = subprocess.run([CORE, "version"], capture_output=True, timeout=10)
    check(r.returncode == 0 and r.stdout.startswith(b"sing-box version "), "version")


def test_busy_port():
    for what in ("mixed", "api"):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        cfg = {"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                             "listen_port": port if what == "mixed" else free_port()}],
               "experimental": {"clash_api": {"external_controller": f"127.0.0.1:{port if what == 'api' else free_port()}"}},
               "outbounds": [{"type": "direct", "tag": "direct"}]}
        p = write(f"busy-{what}.json", json.dumps(cfg))
        r = subprocess.run([CORE, "run", "-c", p], capture_output=True, timeout=10)
        last = r.stderr.decode().strip().splitlines()[-1]
        check(r.returncode != 0, "a busy port ends the core")
        check("address already in use" in last and str(port) in last, f"busy {what} port line: {last!r}")
        busy.close()


def test_log_file():
    log = path("owned.log")
    Core({"outbounds": [{"type": "direct", "tag": "direct"}],
          "log": {"level": "info", "output": log, "timestamp": True}}, name="logcore").stop()
    check(os.stat(log).st_mode & 0o777 == 0o600, "log file is created 0600")
    check("sing-box started" in open(log).read(), "the log file gets the start line")
    victim = write("victim.txt", "untouched\n")
    link = path("link.log")
    os.symlink(victim, link)
    c = Core({"outbounds": [{"type": "direct", "tag": "direct"}],
              "log": {"level": "info", "output": link, "timestamp": True}}, name="linkcore")
    c.stop()
    check(open(victim).read() == "untouched\n", "a symbolic link at the log path is never followed")
    check("open log file" in c.stderr(), "the refusal is reported on standard error")
    fifo = path("fifo.log")
    os.mkfifo(fifo, 0o600)
    c = Core({"outbounds": [{"type": "direct", "tag": "direct"}],
              "log": {"level": "info", "output": fifo, "timestamp": True}}, name="fifocore")
    c.stop()
    check("open log file" in c.stderr(), "a FIFO at the log path is refused, not waited on")


def test_n3():
    o = origin()
    live = peers.microsocks()
    url = f"http://127.0.0.1:{o}/generate_204"
    state = path("n3-acc.json")
    now = int(time.time())
    old_start = (now - 8 * 3600) // 21600 * 21600
    if old_start + 21600 > now:
        old_start -= 21600
    with open(state, "w") as f:
        json.dump({"version": 1, "windows": [{"tag": "live", "link": url, "config_revision": "r-old",
                   "window_start": old_start, "n_success": 3, "n_timeout": 1, "delays": [10, 20, 30],
                   "uptime_sec": 600}]}, f)
    cfg = lambda: {"outbounds": [{"type": "urltest", "tag": "auto", "outbounds": ["live"], "url": url, "interval": "1m"},
                                 {"type": "socks", "tag": "live", "server": "127.0.0.1", "server_port": live}],
                   "route": {"final": "auto"}}
    name = "n3core"
    write(name + ".json.n3", json.dumps({"revision": "0123456789abcdef0123456789abcdef", "state": state},
                                        separators=(",", ":")))
    core = Core(cfg(), name=name)
    st, snap, _ = core.api_call("GET", "/zorv/n3/v1/windows")
    check(st == 200, f"windows answered {st}")
    check(snap["enabled"] is True and snap["revision"] == "0123456789abcdef0123456789abcdef", f"snapshot head: {snap}")
    w = snap["windows"]
    check(len(w) == 1, f"one finished window: {w}")
    w = w[0]
    for k, v in {"tag": "live", "link": url, "probe_version": "client-urltest/2", "window_seconds": 21600,
                 "window_start": old_start, "config_revision": "r-old", "n_success": 3, "n_timeout": 1,
                 "delay_p50_ms": 20, "delay_p90_ms": 30}.items():
        check(w.get(k) == v, f"window {k}: {w.get(k)!r} != {v!r}")
    time.sleep(1.5)  # the first urltest run records an outcome in the current window
    st, _, _ = core.api_call("POST", "/zorv/n3/v1/close")
    check(200 <= st < 300, "close answered")
    check(os.stat(state).st_mode & 0o777 == 0o600, "state file is 0600")
    saved = json.load(open(state))
    cur = [x for x in saved["windows"] if x["config_revision"] == "0123456789abcdef0123456789abcdef"]
    check(cur and cur[0]["tag"] == "live" and cur[0]["n_success"] >= 1, f"the live probe was observed: {saved}")
    core.stop()
    # Without the metadata file there are no observations at all.
    plain = Core(cfg(), name="n3off")
    st, _, _ = plain.api_call("GET", "/zorv/n3/v1/windows")
    check(st == 404, f"no N3 metadata answers 404, got {st}")


def test_dies_with_parent():
    cfg = {"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": free_port()}],
           "outbounds": [{"type": "direct", "tag": "direct"}]}
    port = cfg["inbounds"][0]["listen_port"]
    p = write("orphan.json", json.dumps(cfg))
    parent = spawn(["bash", "-c", f'"{CORE}" run -c "{p}" & echo $! ; wait'], stdout=subprocess.PIPE)
    child = int(parent.stdout.readline())
    check(wait_port(port), "core under a parent starts")
    parent.kill()
    parent.wait()
    end = time.time() + 5
    def gone_or_zombie():
        # The child can be reaped at any moment, even between the open and the read.
        try:
            with open(f"/proc/{child}/stat") as f:
                return f.read().rsplit(") ", 1)[1][0] == "Z"
        except OSError:
            return True

    while time.time() < end and not gone_or_zombie():
        time.sleep(0.1)
    gone = gone_or_zombie()
    if not gone:
        os.kill(child, 9)
    check(gone, "the core ends when its parent dies")
    with socket.socket() as s:
        check(s.connect_ex(("127.0.0.1", port)) != 0, "and its port is closed")


def _echo_server():
    def serve(c):
        with c:
            try:
                while True:
                    d = c.recv(65536)
                    if not d:
                        return
                    c.sendall(d)
            except OSError:
                pass

    return serve_tcp(serve, 1024)


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        d = s.recv(n - len(data))
        if not d:
            break
        data += d
    return data


def test_crowd_and_hostile_clients():
    """Many tunnels at once under a small descriptor limit, next to clients that stall,
    stop half-way or flood a header: every tunnel works, the core stays small, and once
    all are gone it holds exactly the descriptors it started with."""
    echo = _echo_server()
    o = origin()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]}, name="crowd", nofile=256)
    dial = lambda: socket.create_connection(("127.0.0.1", core.mixed), timeout=10)
    # The core's event loops set up their descriptors on first use: warm all of them.
    for _ in range(8):
        with dial() as s:
            s.sendall(f"CONNECT 127.0.0.1:{echo} HTTP/1.1\r\n\r\n".encode())
            s.recv(100)
    time.sleep(1)
    base = core.fds()
    hostile = []
    stalls = [b"", b"\x05", b"\x05\x02\x00", b"\x05\x01\x00\x05\x01\x00\x03\x20abc", b"\x04\x01\x00\x50\x7f\x00",
              b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ", b"CONNECT 127.0.0.1:1"]
    for i in range(70):
        s = dial()
        s.sendall(stalls[i % len(stalls)])
        hostile.append(s)
    floods = []
    for _ in range(4):
        s = dial()
        try:
            s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + b"a" * (8 << 20))
        except OSError:
            pass  # the core may hang up before the flood is through
        floods.append(s)
    for s in floods:
        try:
            rest = s.recv(4096)
        except OSError:
            rest = b""
        check(rest == b"" or rest.startswith(b"HTTP/1.1 4"), f"an oversized header is refused: {rest[:60]!r}")
    tunnels = []
    for i in range(150):
        s = dial()
        if i % 2:
            s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + echo.to_bytes(2, "big"))
            answer = _recv_exact(s, 12)
            check(answer[:2] == b"\x05\x00" and answer[2:4] == b"\x05\x00", f"socks tunnel {i}: {answer!r}")
        else:
            s.sendall(f"CONNECT 127.0.0.1:{echo} HTTP/1.1\r\nHost: 127.0.0.1:{echo}\r\n\r\n".encode())
            answer = _recv_exact(s, len(b"HTTP/1.1 200 Connection established\r\n\r\n"))
            check(answer.startswith(b"HTTP/1.1 200"), f"connect tunnel {i}: {answer!r}")
        tunnels.append(s)
    for i, s in enumerate(tunnels):
        msg = b"tunnel-%d" % i
        s.sendall(msg)
        check(_recv_exact(s, len(msg)) == msg, f"tunnel {i} carries bytes while {len(tunnels)} are open")
    rc, out, err = curl("-x", f"http://127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=20)
    check(rc == 0 and out == b"127.0.0.1", f"a normal request still goes through: {rc} {err}")
    check(core.rss_kib() < 150 * 1024, f"the core stays small: {core.rss_kib()} KiB")
    for s in hostile + floods + tunnels:
        s.close()
    end = time.time() + 20
    while time.time() < end and core.fds() != base:
        time.sleep(0.2)
    check(core.fds() == base, f"descriptors after all clients left: {core.fds()}, at start {base}")
    check(core.proc.poll() is None, "the core is still running")
    core.stop()


def _wakeups_per_thread(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                out[tid] = int(next(l for l in f if l.startswith("voluntary_ctxt_switches:")).split()[1])
        except (OSError, StopIteration):
            pass
    return out


def _ends_of_tunnels():
    """A raw origin whose connections act on the client's first line: "reset\n" is answered
    with b"bye" and a reset; "hold\n" is held, sending nothing, until the tunnel's end
    reaches it, which it reports as ("hold", seconds waited); "half\n" waits for the end of
    the client's bytes, then sends b"late" and closes."""
    import queue
    seen = queue.Queue()

    def serve(c):
        with c:
            try:
                cmd = b""
                while not cmd.endswith(b"\n"):
                    d = c.recv(64)
                    if not d:
                        return
                    cmd += d
                if cmd == b"reset\n":
                    c.sendall(b"bye")
                    time.sleep(0.2)
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                elif cmd == b"hold\n":
                    t0 = time.time()
                    try:
                        while c.recv(4096):
                            pass
                    except OSError:
                        pass
                    seen.put(("hold", time.time() - t0))
                elif cmd == b"half\n":
                    rest = c.recv(4096)
                    time.sleep(0.5)
                    c.sendall(b"late" if rest == b"" else b"more bytes: " + rest)
            except OSError:
                pass

    return serve_tcp(serve), seen


def _end_seen(s, timeout):
    """Reads until the tunnel's end; returns (bytes, seconds until then) or (bytes, None)."""
    s.settimeout(timeout)
    t0, data = time.time(), b""
    try:
        while True:
            d = s.recv(4096)
            if not d:
                return data, time.time() - t0
            data += d
    except (ConnectionResetError, BrokenPipeError):
        return data, time.time() - t0
    except socket.timeout:
        return data, None


def test_relay_ends():
    """A tunnel ends as soon as either side ends it with a reset, and lives on when one side
    only finished sending: on a plain line and on an encrypted one, with the core back to the
    descriptors it started with afterwards."""
    port, seen = _ends_of_tunnels()
    # (name, outbound, whether the line passes on ends as they are: Debian's ss-server ends
    # both ways at the first end of stream and answers a reset with a plain end, which
    # leaves the tunnel half-closed, as it should)
    lines = [("direct", {"type": "direct", "tag": "line"}, True),
             ("shadowsocks", {"type": "shadowsocks", "tag": "line", "server": "127.0.0.1",
                              "server_port": peers.ss_server("aes-256-gcm"), "method": "aes-256-gcm",
                              "password": "zorv-test-pw"}, False)]
    for name, line, faithful in lines:
        core = Core({"outbounds": [line], "route": {"final": "line"}}, name=f"ends-{name}")

        def tunnel():
            s = socket.create_connection(("127.0.0.1", core.mixed), timeout=10)
            s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
            check(_recv_exact(s, 12)[:4] == b"\x05\x00\x05\x00", f"{name}: socks tunnel")
            return s

        for _ in range(3):  # the core's event loops set up their descriptors on first use
            with tunnel() as s:
                s.sendall(b"reset\n")
                _end_seen(s, 5)
        time.sleep(0.5)
        base = core.fds()
        kept = []  # clients that saw their tunnel end and stay open: the core must let go of them
        for rnd in range(3):
            # The origin resets: the client, sending nothing, sees the end at once.
            s = tunnel()
            kept.append(s)
            s.sendall(b"reset\n")
            data, took = _end_seen(s, 10)
            check(data == b"bye" and took is not None and took < 5,
                  f"{name} round {rnd}: the origin's reset ends the tunnel for the client ({data!r}, {took})")
            # The client resets: the origin, sending nothing, sees the end at once.
            s = tunnel()
            s.sendall(b"hold\n")
            time.sleep(0.3)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            s.close()
            try:
                what, took = seen.get(timeout=10)
            except Exception:
                what, took = None, None
            check(what == "hold" and took < 5, f"{name} round {rnd}: the client's reset ends the tunnel for the origin")
            # The client only stops sending: the origin's answer after that still arrives.
            if not faithful:
                continue
            with tunnel() as s:
                s.sendall(b"half\n")
                s.shutdown(socket.SHUT_WR)
                data, took = _end_seen(s, 10)
                check(data == b"late" and took is not None,
                      f"{name} round {rnd}: a half-closed tunnel carries the other way ({data!r}, {took})")
        if not faithful:
            for s in kept:
                s.close()
        end = time.time() + 10
        while time.time() < end and core.fds() != base:
            time.sleep(0.2)
        check(core.fds() == base, f"{name}: descriptors after the tunnels ended, their clients still open: "
                                  f"{core.fds()}, before {base}")
        for s in kept:
            s.close()
        check(core.proc.poll() is None, f"{name}: the core is still running")
        core.stop()


def test_consecutive_connections_one_loop():
    """A client on one CPU opening connections one after another is served by one of the
    core's event loops, not by whichever the address hash picks: each wake-up of a loop
    that was asleep elsewhere costs a migration and cold caches. Clients on other CPUs
    are still spread over the other loops."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        print("  skipped: one CPU, one event loop")
        return
    echo = _echo_server()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]}, name="oneloop")
    try:
        def tunnels(n):
            for i in range(n):
                with socket.create_connection(("127.0.0.1", core.mixed), timeout=10) as s:
                    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + echo.to_bytes(2, "big"))
                    check(_recv_exact(s, 12)[:4] == b"\x05\x00\x05\x00", f"socks tunnel {i}")
                    s.sendall(b"ping")
                    check(_recv_exact(s, 4) == b"ping", f"tunnel {i} carries bytes")

        busiest = {}
        for cpu in allowed[:2]:
            os.sched_setaffinity(0, {cpu})  # this thread, and the echo server's threads it starts
            tunnels(5)  # the loop's first connection sets up its descriptors
            before = _wakeups_per_thread(core.proc.pid)
            tunnels(60)
            after = _wakeups_per_thread(core.proc.pid)
            delta = {t: after[t] - before.get(t, 0) for t in after}
            total = sum(delta.values())
            tid, most = max(delta.items(), key=lambda kv: kv[1])
            check(total >= 60 and most >= 0.9 * total,
                  f"60 connections from CPU {cpu}: one loop serves them ({sorted(delta.values())} wake-ups per thread)")
            busiest[cpu] = tid
        check(len(set(busiest.values())) == 2,
              f"connections from two CPUs go to two loops ({busiest})")
    finally:
        os.sched_setaffinity(0, set(allowed))
        core.stop()


def test_out_of_descriptors():
    """With every descriptor taken by idle clients the core waits calmly instead of
    spinning, and answers the controller as soon as descriptors are free again."""
    limit = 48
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}]}, name="nofds", nofile=(limit, limit))
    held = []
    end = time.time() + 20
    while core.fds() < limit and time.time() < end:
        held.append(socket.create_connection(("127.0.0.1", core.mixed), timeout=10))
        time.sleep(0.02)
    check(core.fds() == limit, f"idle clients take every descriptor: {core.fds()}")
    held += [socket.create_connection(("127.0.0.1", core.mixed), timeout=10) for _ in range(5)]
    ctl = socket.create_connection(("127.0.0.1", core.api), timeout=20)
    ctl.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    before = core.cpu_seconds()
    time.sleep(2)
    used = core.cpu_seconds() - before
    check(used < 0.6, f"the core burns {used:.2f} s of CPU in 2 s while out of descriptors")
    for s in held:
        s.close()
    answer = ctl.recv(4096)
    check(answer.startswith(b"HTTP/1.1 200"), f"the waiting controller request is answered: {answer[:40]!r}")
    check(core.proc.poll() is None, "the core is still running")
    core.stop()


def _client_hello(name):
    sni = name.encode()
    ext = b"\x00\x00" + (len(sni) + 5).to_bytes(2, "big") + (len(sni) + 3).to_bytes(2, "big") + b"\x00" + \
        len(sni).to_bytes(2, "big") + sni
    body = b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00" + len(ext).to_bytes(2, "big") + ext
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(hs).to_bytes(2, "big") + hs


def test_long_names():
    """Names far longer than DNS allows, in a CONNECT line, a forwarded URL, an HTTP Host
    or a TLS server name, meet regular-expression rules without bringing the core down."""
    o = origin()
    echo = _echo_server()
    core = Core({"outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
                 "route": {"rules": [{"action": "sniff"},
                                     {"domain_regex": ["^(.+\\.)?ads\\.example\\.com$", "(a|b)*c$"], "outbound": "block"}],
                           "final": "direct"}}, name="longnames")
    long = "a" * 60000 + ".com"
    sniffed = "a" * 15000 + ".com"
    socks_to_echo = b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + echo.to_bytes(2, "big")
    cases = [
        ("CONNECT line", f"CONNECT {long}:443 HTTP/1.1\r\n\r\n".encode(), 0, b"HTTP/1.1 400"),
        ("forwarded URL", f"GET http://{long}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode(), 0, b"HTTP/1.1 400"),
        ("HTTP Host", socks_to_echo + f"GET / HTTP/1.1\r\nHost: {sniffed}\r\n\r\n".encode(), 12, b"GET / HTTP/1.1"),
        ("TLS server name", socks_to_echo + _client_hello(sniffed), 12, b"\x16\x03\x01"),
    ]
    for what, data, skip, expect in cases:
        with socket.create_connection(("127.0.0.1", core.mixed), timeout=10) as s:
            s.sendall(data)
            answer = _recv_exact(s, skip + len(expect))[skip:]
        check(answer == expect, f"{what}: answered {answer[:40]!r}")
        check(core.proc.poll() is None, f"the core survives an overlong name in the {what}")
    rc, out, _ = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://127.0.0.1:{core.mixed}", "http://ads.example.com/")
    check(out == b"403", f"a real name still meets its rule: {out!r}")
    rc, out, err = curl("-x", f"http://127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami")
    check(rc == 0 and out == b"127.0.0.1", f"ordinary traffic after the long names: {err}")
    core.stop()


def _tls_connect_proxy(max_version):
    """An HTTPS proxy (CONNECT over TLS) that notes for every client whether it resumed
    an earlier TLS session."""
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.maximum_version = max_version
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    resumed = []

    def pipe(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def serve(raw):
        try:
            c = ctx.wrap_socket(raw, server_side=True)
            resumed.append(c.session_reused)
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(4096)
                if not d:
                    return
                head += d
            host, port = head.split(b" ")[1].decode().rsplit(":", 1)
            up = socket.create_connection((host, int(port)), timeout=10)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=pipe, args=(up, c), daemon=True).start()
            pipe(c, up)
        except (OSError, ValueError):
            pass

    def accept():
        while True:
            raw, _ = srv.accept()
            threading.Thread(target=serve, args=(raw,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1], resumed


def test_tls_sessions_resumed():
    """After the first connection to a TLS server, later ones resume its session (TLS 1.3
    tickets, TLS 1.2 session ids) instead of a full handshake, and still carry the bytes."""
    import ssl
    o = origin()
    for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
        port, resumed = _tls_connect_proxy(version)
        core = Core({"outbounds": [{"type": "http", "tag": "line", "server": "127.0.0.1", "server_port": port,
                                    "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}]},
                    name=f"resume-{version.name}")
        for i in range(4):
            rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami", timeout=20)
            check(rc == 0 and out == b"127.0.0.1", f"{version.name} request {i}: {rc} {err}")
        check(resumed[:1] == [False], f"{version.name}: the first connection makes a full handshake: {resumed}")
        check(resumed[1:] == [True] * 3, f"{version.name}: later connections resume the session: {resumed}")
        core.stop()


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
