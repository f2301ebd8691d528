"""Hostile configurations against the built core: lines aimed at the core's own
listeners (a forwarding loop), paths naming devices and FIFOs, rules nested without end."""
import itertools
import json
import os
import signal
import subprocess
import time

from harness import CORE, check, curl, fail, free_port, main, origin, path, spawn, wait_port, write
import peers


def start(name, outbounds, route=None, extra_inbounds=()):
    """Runs the core with known listener ports (the outbounds aim at them)."""
    mixed, api = PORTS[name]
    cfg = {"log": {"level": "info", "output": path(name + ".log")},
           "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": mixed},
                        *extra_inbounds],
           "experimental": {"clash_api": {"external_controller": f"127.0.0.1:{api}"}},
           "outbounds": outbounds, "route": route or {}}
    err = open(path(name + ".err"), "w+")
    p = spawn([CORE, "run", "-c", write(name + ".json", json.dumps(cfg))], stderr=err)
    if not wait_port(mixed, proc=p) or not wait_port(api, proc=p):
        fail(f"{name}: core did not start: {open(err.name).read()[-500:]}")
    return p, mixed


PORTS = {}


def fds(p):
    return len(os.listdir(f"/proc/{p.pid}/fd"))


def test_self_dial():
    """Every way a line can lead back into the core: the request fails with a log line,
    the descriptors stay few, and the core keeps carrying other traffic."""
    o, o2 = origin(), origin()
    second = free_port()  # a second inbound of the same core
    cases = {
        "socks_to_inbound": lambda m, a: [{"type": "socks", "tag": "line", "server": "127.0.0.1", "server_port": m}],
        "http_by_name_to_inbound": lambda m, a: [{"type": "http", "tag": "line", "server": "localhost", "server_port": m}],
        "direct_override": lambda m, a: [{"type": "direct", "tag": "line", "override_address": "127.0.0.1",
                                          "override_port": m}],
        "direct_unspecified": lambda m, a: [{"type": "direct", "tag": "line", "override_address": "0.0.0.0",
                                             "override_port": m}],
        "second_inbound_v4_mapped": lambda m, a: [{"type": "socks", "tag": "line", "server": "::ffff:127.0.0.1",
                                                   "server_port": second}],
        "controller": lambda m, a: [{"type": "http", "tag": "line", "server": "127.0.0.1", "server_port": a}],
        "detour_chain": lambda m, a: [
            {"type": "socks", "tag": "line", "server": "198.51.100.1", "server_port": 1080, "detour": "hop"},
            {"type": "direct", "tag": "hop", "override_address": "127.0.0.1", "override_port": m}],
    }
    for name, outs in cases.items():
        PORTS[name] = (free_port(), free_port())
        mixed, api = PORTS[name]
        extra = [{"type": "mixed", "tag": "second", "listen": "127.0.0.1", "listen_port": second}] \
            if "second" in name else []
        p, _ = start(name, outs(mixed, api) + [{"type": "direct", "tag": "direct"}],
                     {"rules": [{"port": [o2], "outbound": "direct"}], "final": "line"}, extra)
        before = fds(p)
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{mixed}", f"http://127.0.0.1:{o}/whoami", timeout=5)
        check(rc != 0, f"{name}: the request through a loop was answered: {out!r}")
        time.sleep(0.5)
        now = fds(p)
        check(now < before + 20, f"{name}: one request grew the core from {before} to {now} descriptors")
        check(p.poll() is None, f"{name}: the core ended")
        with open(path(name + ".log")) as f:
            log = f.read()
        check("the core's own listening address" in log, f"{name}: no log line names the loop: {log[-600:]}")
        rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{mixed}", f"http://127.0.0.1:{o2}/whoami", timeout=5)
        check(rc == 0 and out == b"127.0.0.1", f"{name}: other traffic after the loop: {rc} {err}")
        p.terminate()
        p.wait(timeout=10)


def test_config_paths():
    """Paths a configuration names are read only when they are regular files: a device or a
    FIFO is refused at once with its reason (a line that names one is set aside)."""
    fifo = path("fifo")
    os.mkfifo(fifo)
    good = {"type": "socks", "tag": "good", "server": "127.0.0.1", "server_port": 1080}
    for (special, why), kind in itertools.product(
            (("/dev/zero", "not a regular file"), (fifo, "not a regular file"),
             (path("absent.pem"), "no such file or directory")),
            ("trojan", "hysteria2")):  # the TLS of TCP lines, and the QUIC line's own
        tls_line = {"type": kind, "tag": "t-1", "server": "127.0.0.1", "server_port": 443, "password": "p",
                    "tls": {"enabled": True, "server_name": "x.test", "certificate_path": special}}
        for label, cfg, rc_want in (
                ("certificate_path", {"outbounds": [tls_line, good]}, 0),
                ("certificate_path, the only line", {"outbounds": [tls_line, {"type": "direct", "tag": "direct"}]}, 1),
                ("rule-set path", {"outbounds": [good], "route": {"rule_set": [
                    {"tag": "rs", "type": "local", "format": "source", "path": special}]}}, 1)):
            label = f"{kind} {label}"
            p = write("paths.json", json.dumps(cfg))
            t0 = time.time()
            r = subprocess.run([CORE, "check", "-c", p], capture_output=True, timeout=20)
            took = time.time() - t0
            err = r.stderr.decode(errors="replace")
            check(r.returncode == rc_want, f"{label} {special}: check exited {r.returncode}: {err[-300:]}")
            check(took < 5, f"{label} {special}: check took {took:.1f} s")
            check(special in err and why in err, f"{label} {special}: reason missing: {err[-300:]}")
            if label.endswith("certificate_path"):
                check(f'outbound "t-1" (type "{kind}") set aside: ' in err, f"the line is set aside: {err[-300:]}")
    # The configuration file itself.
    for special in ("/dev/zero", fifo):
        r = subprocess.run([CORE, "check", "-c", special], capture_output=True, timeout=20)
        check(r.returncode == 1 and b"not a regular file" in r.stderr, f"config {special}: {r.returncode} {r.stderr[-200:]!r}")
    # run with such a line: starts at once and serves the good line's neighbours.
    PORTS["paths_run"] = (free_port(), free_port())
    o = origin()
    tls_line = {"type": "trojan", "tag": "t-1", "server": "127.0.0.1", "server_port": 443, "password": "p",
                "tls": {"enabled": True, "certificate_path": fifo}}
    socks = peers.microsocks()
    p, mixed = start("paths_run", [{"type": "selector", "tag": "select", "outbounds": ["t-1", "good"]}, tls_line,
                                   {"type": "socks", "tag": "good", "server": "127.0.0.1", "server_port": socks}],
                     {"final": "select"})
    rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{mixed}", f"http://127.0.0.1:{o}/whoami", timeout=10)
    check(rc == 0 and out == b"127.0.0.1", f"traffic through the remaining member: {rc} {err}")
    p.terminate()
    p.wait(timeout=10)


def _deep(levels):
    return '{"type": "logical", "mode": "and", "rules": [' * levels + '{"domain": ["a.test"]}' + ']}' * levels


def test_deep_rules():
    """Logical rules nest at most 128 deep; a 100,000-deep one is refused with a reason by
    check and by run, never a crash."""
    outs = '"outbounds": [{"type": "socks", "tag": "s", "server": "127.0.0.1", "server_port": 1080}]'
    cases = []
    for levels, rc_want, words in ((128, 0, []), (129, 1, ["logical rules nested deeper than 128 levels"]),
                                   (100000, 1, ["nested deeper than 512 levels"])):
        rule = _deep(levels)[:-1] + ', "outbound": "s"}'
        cases.append((f"route rule {levels}", '{' + outs + ', "route": {"rules": [' + rule + ']}}', rc_want, words))
        cases.append((f"inline rule set {levels}", '{' + outs + ', "route": {"rule_set": [{"tag": "i", "type": "inline", '
                      '"rules": [' + _deep(levels) + ']}]}}', rc_want, words))
    src = write("deep-set.json", '{"version": 1, "rules": [' + _deep(100000) + ']}')
    cases.append(("rule-set file 100000", '{' + outs + ', "route": {"rule_set": [{"tag": "f", "type": "local", '
                  '"format": "source", "path": ' + json.dumps(src) + '}]}}', 1, ['"f"', "nested deeper than 512 levels"]))
    for label, text, rc_want, words in cases:
        p = write("deep.json", text)
        for cmd in ("check", "run"):
            if cmd == "run" and rc_want == 0:
                continue
            r = subprocess.run([CORE, cmd, "-c", p], capture_output=True, timeout=30)
            check(r.returncode == rc_want, f"{label}: {cmd} ended with {r.returncode}"
                  f"{' (' + signal.Signals(-r.returncode).name + ')' if r.returncode < 0 else ''}: {r.stderr[-300:]!r}")
            last = r.stderr.decode(errors="replace").strip().splitlines()[-1] if r.stderr.strip() else ""
            for w in words:
                check(w in last, f"{label}: {cmd}'s reason {last[:200]!r}... does not say {w!r}")


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
