"""Lines the core cannot carry are set aside, not fatal: check, run and the controller
on a table of configurations (an unknown kind among good lines, only unknown kinds, a
group whose every member is set aside, a final naming a set-aside line)."""
import json
import subprocess

from harness import CORE, Core, check, curl, main, origin, path, write
import peers

TUIC = {"type": "tuic", "tag": "jp-2", "server": "203.0.113.9", "server_port": 443}
WG = {"type": "wireguard", "tag": "wg-1", "server": "203.0.113.10", "server_port": 51820}
BAD_PORT = {"type": "trojan", "tag": "bad-port", "server": "203.0.113.11", "server_port": 70000, "password": "p"}
NO_PASSWORD = {"type": "shadowsocks", "tag": "no-pw", "server": "203.0.113.12", "server_port": 8388,
               "method": "aes-128-gcm"}
DIRECT = {"type": "direct", "tag": "direct"}


def aside_line(tag, typ, reason):
    return f'outbound "{tag}" (type "{typ}") set aside: {reason}'


REASONS = {
    "jp-2": aside_line("jp-2", "tuic", 'unsupported outbound type "tuic"'),
    "wg-1": aside_line("wg-1", "wireguard", 'unsupported outbound type "wireguard"'),
    "bad-port": aside_line("bad-port", "trojan", "trojan: server_port must be a port number"),
    "no-pw": aside_line("no-pw", "shadowsocks", "shadowsocks: missing password"),
    "dead": aside_line("dead", "selector", "every member is set aside"),
    "chained": aside_line("chained", "socks", 'detour "jp-2" is set aside'),
}


def good(port):
    return {"type": "socks", "tag": "good", "server": "127.0.0.1", "server_port": port}


# name -> (outbounds, route, lines set aside, check's exit code, words of check's last line)
def cases(port, good_dest):
    return {
        "unknown_among_good": (
            [{"type": "selector", "tag": "select", "outbounds": ["jp-2", "good", "bad-port", "no-pw"]},
             {"type": "urltest", "tag": "auto", "outbounds": ["jp-2", "good"], "url": "http://127.0.0.1:1/"},
             TUIC, good(port), BAD_PORT, NO_PASSWORD,
             {"type": "socks", "tag": "chained", "server": "127.0.0.1", "server_port": port, "detour": "jp-2"}, DIRECT],
            {"final": "select", "rules": [{"domain": ["to-jp.test"], "outbound": "jp-2"},
                                          {"domain": ["chained.test"], "outbound": "chained"}]},
            ["jp-2", "bad-port", "no-pw", "chained"], 0, []),
        "only_unknown": (
            [TUIC, WG, NO_PASSWORD, DIRECT], {"final": "jp-2"},
            ["jp-2", "wg-1", "no-pw"], 1, ["no outbound can be carried", '"jp-2"', '"wg-1"', '"no-pw"']),
        "group_all_aside": (
            [{"type": "selector", "tag": "select", "outbounds": ["dead", "good"]},
             {"type": "selector", "tag": "dead", "outbounds": ["jp-2", "bad-port"], "default": "bad-port"},
             TUIC, BAD_PORT, good(port), DIRECT],
            {"final": "dead"}, ["jp-2", "bad-port", "dead"], 0, []),
        "final_aside": (
            [TUIC, good(port), DIRECT], {"final": "jp-2", "rules": [{"port": [good_dest], "outbound": "good"}]},
            ["jp-2"], 0, []),
    }


def warnings(stderr):
    return [l.split(" WARN ", 1)[1] for l in stderr.splitlines() if " WARN outbound " in l and "set aside" in l]


def run_case(name):
    o, o2 = origin(), origin()
    socks = peers.microsocks()
    outbounds, route, aside, rc_want, words = cases(socks, o2)[name]
    cfg = {"outbounds": outbounds, "route": route}
    cfg_path = write(f"{name}.json", json.dumps(cfg))

    for cmd in ("check", "run"):
        if cmd == "run" and rc_want == 0:
            continue  # run is exercised below with a real core
        r = subprocess.run([CORE, cmd, "-c", cfg_path], capture_output=True, timeout=20)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == rc_want, f"{name}: {cmd} exited {r.returncode}, want {rc_want}: {err[-400:]}")
        got = warnings(err)
        check(sorted(got) == sorted(REASONS[t] for t in aside), f"{name}: {cmd} warned {got}")
        last = err.strip().splitlines()[-1]
        for w in words:
            check(w in last, f"{name}: {cmd}'s last line {last!r} does not name {w!r}")
    if rc_want != 0:
        return

    core = Core(cfg, name=name)
    got = warnings(core.stderr())
    check(sorted(got) == sorted(REASONS[t] for t in aside), f"{name}: run warned {got}")
    via = ["--socks5-hostname", f"127.0.0.1:{core.mixed}"]
    st, px, _ = core.api_call("GET", "/proxies")
    check(st == 200, f"{name}: GET /proxies answered {st}")
    for t in aside:
        check(t not in px["proxies"], f"{name}: {t} is listed by GET /proxies")
        check(t not in px["proxies"]["GLOBAL"]["all"], f"{name}: {t} is listed under GLOBAL")
        for g in px["proxies"].values():
            check(t not in g.get("all", []) or g["name"] == "GLOBAL", f"{name}: {t} is still a member of {g['name']}")
        st, body, _ = core.api_call("GET", f"/proxies/{t}/delay?url=http://127.0.0.1:{o}/generate_204&timeout=2000")
        check(st == 503 and REASONS[t] in body["message"], f"{name}: delay of {t}: {st} {body}")
        if "select" in px["proxies"]:
            st, body, _ = core.api_call("PUT", "/proxies/select", {"name": t})
            check(st == 400 and REASONS[t] in body["message"], f"{name}: selecting {t}: {st} {body}")

    def fetch(host="127.0.0.1", port=o):
        rc, out, err = curl(*via, f"http://{host}:{port}/whoami", timeout=10)
        return rc, out

    if name == "unknown_among_good":
        check(px["proxies"]["select"]["all"] == ["good"] and px["proxies"]["select"]["now"] == "good",
              f"the selector keeps only the good line: {px['proxies']['select']}")
        check(px["proxies"]["auto"]["all"] == ["good"], f"the urltest keeps only the good line: {px['proxies']['auto']}")
        check(fetch() == (0, b"127.0.0.1"), "the good line carries traffic")
        for host in ("to-jp.test", "chained.test"):
            rc, _ = fetch(host)
            check(rc != 0, f"a rule naming a set-aside line ({host}) was carried")
    elif name == "group_all_aside":
        check(px["proxies"]["select"]["all"] == ["good"], f"the empty group leaves the selector: {px['proxies']['select']}")
        st, body, _ = core.api_call("GET", f"/group/dead/delay?url=http://127.0.0.1:{o}/generate_204")
        check(st == 503 and REASONS["dead"] in body["message"], f"group delay of the empty group: {st} {body}")
        rc, _ = fetch()
        check(rc != 0, "a final naming the empty group was carried")
        # The selector still switches to what it can carry.
        st, _, _ = core.api_call("PUT", "/proxies/select", {"name": "good"})
        check(st == 204, f"selecting the good line answered {st}")
    elif name == "final_aside":
        rc, _ = fetch()
        check(rc != 0, "a final naming a set-aside line was carried")
        check(fetch(port=o2) == (0, b"127.0.0.1"), "a rule naming the good line still carries")
    # Each refused connection says why, in the log the app reads.
    with open(path(name + ".log")) as f:
        log = f.read()
    check("is set aside: " in log and "failed" in log, f"{name}: no log line for the refused connection: {log[-800:]}")
    check(core.proc.poll() is None, f"{name}: the core ended")
    core.stop()


if __name__ == "__main__":
    main({n: (lambda n=n: run_case(n)) for n in ("unknown_among_good", "only_unknown", "group_all_aside",
                                                            "final_aside")})
