"""The anytls outbound end to end: curl through the built core to our Go anytls server
(tests/peers/anytls, written from the protocol document), which the test builds into the
build tree. The server reports sessions, settings, record sizes and streams as JSON lines.
Where a test counts sessions the core runs on one CPU, so it has one event loop and one
idle pool."""
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BLOB_SHA, build_go, CA, CERT, KEY, TMP, Core, check, curl, fail, fetch_sha, free_port, main, origin,
                     path, spawn, upload_sha, wait_port, write)

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "anytls", "server.go")
DEFAULT_MD5 = "75cff2ad89aadf5e257059ee571ebe11"
_server_bin = []


def server_binary():
    if not _server_bin:
        out = os.path.abspath(os.environ.get("ZORV_PEER_BUILD") or path("peers"))
        binary = build_go(SRC, os.path.join(out, "anytls-server"))
        _server_bin.append(binary)
    return _server_bin[0]


class Server:
    def __init__(self, password="zorv-anytls-pw", padding=None, version=2, refuse_reset=False):
        self.password = password
        self.events_path = path(f"anytls-events-{free_port()}.jsonl")
        port_file = self.events_path + ".port"
        args = [server_binary(), "-password", password, "-cert", CERT, "-key", KEY, "-events", self.events_path,
                "-port-file", port_file, "-version", str(version)]
        if refuse_reset:
            args.append("-refuse-reset")
        if padding is not None:
            args += ["-padding", write(f"scheme-{free_port()}.txt", padding)]
        self.proc = spawn(args)
        end = time.time() + 20
        while not os.path.exists(port_file) or not open(port_file).read():
            check(time.time() < end and self.proc.poll() is None, "the anytls server did not start")
            time.sleep(0.05)
        self.port = int(open(port_file).read())
        check(wait_port(self.port, proc=self.proc), "the anytls server does not listen")

    def events(self, ev=None):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as f:
            out = [json.loads(l) for l in f if l.strip()]
        return [e for e in out if ev is None or e["ev"] == ev]

    def sessions(self):
        return [e["session"] for e in self.events("session")]

    def wait_for(self, what, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if what():
                return True
            time.sleep(0.1)
        return False


def outbound(server, tag="line", password=None, **opts):
    o = {"type": "anytls", "tag": tag, "server": "127.0.0.1", "server_port": server.port,
         "password": password or server.password,
         "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}
    o.update(opts)
    return o


def core_with(outbounds, one_loop=False, name="core"):
    cfg = {"outbounds": outbounds + [{"type": "direct", "tag": "direct"}], "route": {"final": outbounds[0]["tag"]}}
    if not one_loop:
        return Core(cfg, name=name)
    # The core makes one event loop per CPU it may use: pinned, it has one idle pool, so
    # which session takes a stream is the protocol's choice alone.
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(mine)})
    try:
        return Core(cfg, name=name)
    finally:
        os.sched_setaffinity(0, mine)


def log_lines(name="core"):
    with open(path(name + ".log"), errors="replace") as f:
        return f.read().splitlines()


def parallel(n, fn):
    results = [None] * n

    def run(i):
        results[i] = fn(i)
    ts = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results


# Parallel downloads that last long enough (about a second) to be open at the same time.
SLOW = ("--limit-rate", "24M")


def streams_by_session(server):
    out = {}
    for e in server.events("stream"):
        out.setdefault(e["session"], []).append(e["sid"])
    return out


def test_parallel_sessions():
    """Streams in parallel each take a session; once they end the sessions are idle and
    the next streams reuse them, the newest first; bytes arrive whole both ways."""
    srv = Server()
    op = origin()
    core = core_with([outbound(srv)], one_loop=True)
    url = f"http://127.0.0.1:{op}/blob"
    for rnd in range(2):
        shas = parallel(5, lambda i: fetch_sha(core, f"{url}/together/5", extra=SLOW))
        check(shas == [BLOB_SHA] * 5, f"round {rnd}: parallel downloads came out wrong")
        check(len(srv.sessions()) == 5, f"round {rnd}: {len(srv.sessions())} sessions for 5 parallel streams "
                                        f"(idle ones not reused?): {streams_by_session(srv)}")
    per = streams_by_session(srv)
    check(sorted(len(v) for v in per.values()) == [2] * 5, f"each session carries two streams: {per}")
    check(all(v == [1, 2] for v in per.values()), f"stream ids rise from 1 within a session: {per}")
    # One after another: always the newest idle session, which is the one just used.
    before = {k: len(v) for k, v in streams_by_session(srv).items()}
    for _ in range(4):
        check(fetch_sha(core, url) == BLOB_SHA, "a download one after another came out wrong")
    check(upload_sha(core, f"http://127.0.0.1:{op}/upload", "socks") == BLOB_SHA, "the upload came out wrong")
    after = {k: len(v) for k, v in streams_by_session(srv).items()}
    grown = {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)}
    check(len(srv.sessions()) == 5 and len(grown) == 1 and list(grown.values()) == [5],
          f"five streams one after another on one session: {grown}")
    # A v2 server answers each stream with SYNACK; a target it cannot reach ends that
    # stream with its error, not the session.
    rc, _, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{free_port()}/")
    check(rc != 0, "a stream to a closed port came through")
    check(fetch_sha(core, url) == BLOB_SHA and len(srv.sessions()) == 5, "a refused stream cost its session")
    check("could not open the stream" in "\n".join(log_lines()), "the server's SYNACK error is not in the log")


def test_idle_reuse_and_close():
    """idle_session_check_interval / idle_session_timeout / min_idle_session: idle
    sessions older than the time-out are closed at a check, except the newest
    min_idle_session; a stream after that reuses what stayed."""
    op = origin()
    url = f"http://127.0.0.1:{op}/blob"
    for min_idle in (1, 0):
        srv = Server()
        name = f"core-min{min_idle}"
        core = core_with([outbound(srv, idle_session_check_interval="1s", idle_session_timeout="2s",
                                   min_idle_session=min_idle)], one_loop=True, name=name)
        check(parallel(3, lambda i: fetch_sha(core, f"{url}/together/3", extra=SLOW)) == [BLOB_SHA] * 3,
              "parallel downloads came out wrong")
        check(len(srv.sessions()) == 3, f"3 parallel streams, {len(srv.sessions())} sessions")
        check(srv.wait_for(lambda: len(srv.events("session_end")) >= 3 - min_idle, timeout=10),
              f"min_idle_session {min_idle}: idle sessions were not closed: {srv.events('session_end')}")
        time.sleep(2.5)  # more checks: what stays, stays
        ended = {e["session"] for e in srv.events("session_end")}
        check(len(ended) == 3 - min_idle, f"min_idle_session {min_idle}: {len(ended)} of 3 closed")
        if min_idle:
            # The one kept is the newest, and it takes the next stream.
            kept = (set(srv.sessions()) - ended).pop()
            check(fetch_sha(core, url) == BLOB_SHA, "download after the sweep came out wrong")
            check(len(srv.sessions()) == 3 and streams_by_session(srv)[kept] == [1, 2],
                  f"the kept session was not reused: {streams_by_session(srv)}")
        else:
            check(fetch_sha(core, url) == BLOB_SHA and len(srv.sessions()) == 4, "no new session after all closed")
        closed = [l for l in log_lines(name) if "idle too long" in l]
        check(len(closed) == 3 - min_idle, f"the core's log names {len(closed)} idle sessions closed")
        check(not any(" WARN " in l for l in log_lines(name)), "closing idle sessions logged a warning")
        core.stop()


def test_wrong_password():
    """The document: a server that fails the authentication closes the connection. The
    connection fails with one warning naming the likely cause; the password is in no log
    line; the outbound's other sessions and the other lines are untouched. A server that
    closes with the client's next packet unread sends a reset, which the client's write or
    read meets instead of the end: the same refusal, told the same way."""
    op = origin()
    upload = write("upload.bin", "x" * (4 << 20))
    for how in ("close", "reset"):
        srv = Server(refuse_reset=how == "reset")
        core = core_with([outbound(srv, tag="bad", password="not-the-password"), outbound(srv, tag="good")],
                         name=f"core-{how}")
        # An upload keeps the client writing when the server refuses it.
        rc, _, _ = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", "--data-binary", "@" + upload,
                        f"http://127.0.0.1:{op}/blob", timeout=15)
        check(rc != 0, f"{how}: a wrong password carried a download")
        check(srv.wait_for(lambda: srv.events("auth_failed")), f"{how}: the server saw no failed authentication")
        check(srv.sessions() == [], f"{how}: the server opened a session for a wrong password")
        lines = log_lines(f"core-{how}")
        warn = [l for l in lines if "anytls[bad]" in l and "ended" in l]
        check(len(warn) == 1 and "wrong password?" in warn[0] and " WARN " in warn[0],
              f"{how}: one warning for the refused session: {warn}")
        check(not any("not-the-password" in l or "zorv-anytls-pw" in l for l in lines + core.stderr().splitlines()),
              f"{how}: a password reached the log")
        check(core.proc.poll() is None, f"{how}: the core died")
        core.stop()
    core2 = core_with([outbound(srv, tag="good")], name="core2")
    check(fetch_sha(core2, f"http://127.0.0.1:{op}/blob") == BLOB_SHA, "the right password does not work")


CUSTOM = "stop=5\n0=100-100\n1=1500-1500\n2=700-700,c,900-900\n3=1100-1100\n4=1300-1300"


def test_padding_update():
    """The first session uses the document's default scheme and reports its md5; the server
    answers with its own scheme, and the next new session reports that one's md5 and cuts
    its first packets by it (the server sees each TLS record's plaintext size)."""
    srv = Server(padding=CUSTOM)
    op = origin()
    core = core_with([outbound(srv)], one_loop=True)
    url = f"http://127.0.0.1:{op}/blob"
    check(fetch_sha(core, url) == BLOB_SHA, "the first download came out wrong")
    s1 = srv.sessions()[0]
    st = [e for e in srv.events("settings") if e["session"] == s1]
    check(st and st[0]["md5"] == DEFAULT_MD5 and st[0]["v"] == "2" and st[0]["client"].startswith("zorvvpn-core/"),
          f"first session's settings: {st}")
    check([e for e in srv.events("padding_sent") if e["session"] == s1], "the server sent no scheme")
    rec = {e["n"]: e["size"] for e in srv.events("record") if e["session"] == s1}
    check(rec.get(0) == 32 + 2 + 30, f"packet 0 of the default scheme is 64 bytes: {rec}")
    check(100 <= rec.get(1, 0) <= 400, f"packet 1 of the default scheme is 100-400 bytes: {rec}")
    check(400 <= rec.get(2, 0) <= 500, f"packet 2 of the default scheme starts with 400-500 bytes: {rec}")
    # Two at once: one takes the idle session, the other opens one with the new scheme.
    check(parallel(2, lambda i: fetch_sha(core, f"{url}/together/2", extra=SLOW)) == [BLOB_SHA] * 2,
          "parallel downloads came out wrong")
    check(len(srv.sessions()) == 2, f"expected one new session: {srv.sessions()}")
    s2 = srv.sessions()[1]
    st2 = [e for e in srv.events("settings") if e["session"] == s2]
    custom_md5 = hashlib.md5(CUSTOM.encode()).hexdigest()
    check(st2 and st2[0]["md5"] == custom_md5 and st2[0]["match"], f"second session's settings: {st2}")
    check(not [e for e in srv.events("padding_sent") if e["session"] == s2], "the server had to send it again")
    check(srv.wait_for(lambda: len([e for e in srv.events("record") if e["session"] == s2]) >= 3),
          "too few records of the second session")
    rec2 = {e["n"]: e["size"] for e in srv.events("record") if e["session"] == s2}
    # 0: the hash, length and 100 bytes of padding0; 1: settings, SYN and address padded
    # to 1500; 2: the HTTP request padded to 700, and the check mark ends the packet.
    check(rec2.get(0) == 134 and rec2.get(1) == 1500 and rec2.get(2) == 700,
          f"the server's scheme does not cut the second session: {rec2}")
    check(srv.wait_for(lambda: len([e for e in srv.events("record") if e["session"] == s2]) >= 4), "no FIN packet")
    rec2 = {e["n"]: e["size"] for e in srv.events("record") if e["session"] == s2}
    check(rec2.get(3) == 1100, f"packet 3 (the stream's FIN) is padded to 1100: {rec2}")


BAD = [  # mode, what the core's one log line says
    ("unknown-cmd", "unknown command 42"),
    ("truncated", "ended inside a frame"),
    ("wrong-length", "unknown command 255"),
    ("huge-length", "with 65535 bytes of data"),
    ("bad-padding", "padding scheme that makes no sense"),
    ("never-opened", "which was never opened"),
    ("alert", "the server's alert: \"test alert: go away\\u001b[2J\""),
]


def test_bad_server_input():
    """What a broken or hostile server sends ends its session with one warning; no crash;
    a slow download on another session comes through whole; memory stays bounded while
    the server floods padding and while the slow download's reader lags."""
    srv = Server()
    op = origin()
    core = core_with([outbound(srv)])
    proxy = ["--socks5-hostname", f"127.0.0.1:{core.mixed}"]
    url = f"http://127.0.0.1:{op}/blob"
    check(fetch_sha(core, url) == BLOB_SHA, "warm-up download came out wrong")
    rss0 = core.rss_kib()
    slow = {}

    def slow_download():
        rc, out, err = curl(*proxy, "--limit-rate", "3M", url, timeout=60)
        slow["sha"] = hashlib.sha256(out).hexdigest() if rc == 0 else f"rc={rc} {err}"
    t = threading.Thread(target=slow_download)
    t.start()
    peak = [0]

    def sample():
        while t.is_alive():
            peak[0] = max(peak[0], core.rss_kib())
            time.sleep(0.2)
    threading.Thread(target=sample, daemon=True).start()
    time.sleep(0.5)
    for mode, _ in BAD:
        # The stream ends at once (what came before the fault may have reached curl).
        t0 = time.time()
        rc, out, err = curl(*proxy, "--http0.9", f"http://{mode}.bad.test/", timeout=15)
        check(rc != 28 and time.time() - t0 < 10 and len(out) < 1000, f"{mode}: rc={rc} {out[:80]!r} {err}")
    # Two the session survives: a stream refused by SYNACK, and heartbeat requests.
    rc, _, _ = curl(*proxy, "--http0.9", "http://refuse.bad.test/", timeout=15)
    check(rc != 0, "a refused stream came through")
    rc, out, _ = curl(*proxy, "--http0.9", "http://heartbeat.bad.test/", timeout=15)
    check(rc == 0 and out == b"heartbeat-sent", f"heartbeat stream: rc={rc} {out[:80]!r}")
    check(srv.wait_for(lambda: srv.events("heart_response")), "no answer to the server's heartbeat")
    # 64 MiB of padding frames before a short answer.
    rc, out, _ = curl(*proxy, "--http0.9", "http://flood.bad.test/", timeout=60)
    check(rc == 0 and out == b"flood-done", f"flood stream: rc={rc} {out[:80]!r}")
    rss_flood = core.rss_kib()
    t.join()
    check(slow.get("sha") == BLOB_SHA, f"the slow download on another session broke: {slow}")
    check(core.proc.poll() is None, "the core died")
    lines = log_lines()
    warns = [l for l in lines if " WARN " in l and "anytls[line]" in l]
    for mode, text in BAD:
        hit = [l for l in warns if text in l]
        check(len(hit) == 1, f"{mode}: {len(hit)} warnings saying {text!r}: {warns}")
    check(len(warns) == len(BAD), f"one warning per bad session, no more: {warns}")
    check(not any("\x1b" in l for l in lines + core.stderr().splitlines()), "the server's control bytes reached the log")
    grew = max(peak[0], rss_flood) - rss0
    check(grew < 24 * 1024, f"memory grew by {grew} KiB with a lagging reader and a padding flood")
    # The scheme stayed the document's: a new session still reports its md5.
    check(parallel(3, lambda i: fetch_sha(core, url, extra=SLOW)) == [BLOB_SHA] * 3, "downloads after the bad input broke")
    check(all(e["md5"] == DEFAULT_MD5 for e in srv.events("settings")), "a bad scheme update was taken")


if __name__ == "__main__":
    main({"parallel_sessions": test_parallel_sessions, "idle_reuse_and_close": test_idle_reuse_and_close,
          "wrong_password": test_wrong_password, "padding_update": test_padding_update,
          "bad_server_input": test_bad_server_input})
