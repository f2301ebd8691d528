"""Lines whose server is a name this machine resolves to itself: with --refuse-local-servers
(as the app's default deployment runs the core) the lookup's loopback answer is refused with
its reason and the local service never sees a packet; without it the core carries them as
ever. Every line aims at a counting relay in front of a real server on loopback."""
import ipaddress
import socket
import threading

from harness import CA, Core, check, curl, fail, main, origin, path
from e2e_hy2_test import PW, Hy2Server
import peers

FLAG = "--refuse-local-servers"
REASON = "resolves to a loopback address"


def loopback_name():
    """A name, not a literal, that the system resolves to loopback addresses only: the host's
    own name where the hosts file says so (the app's literal check cannot see it), else
    localhost."""
    for name in (socket.gethostname(), "localhost"):
        try:
            addrs = {ai[4][0] for ai in socket.getaddrinfo(name, None)}
        except OSError:
            continue
        if addrs and all(ipaddress.ip_address(a.split("%")[0]).is_loopback for a in addrs):
            return name
    fail("no name resolves to loopback on this machine")


class Relay:
    """Forwards a loopback port to `port` (TCP streams, or UDP datagrams), counting the
    connections or datagrams that reached it."""

    def __init__(self, port, udp=False):
        self.target = ("127.0.0.1", port)
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        if not udp:
            self.sock.listen(64)
        threading.Thread(target=self._udp if udp else self._tcp, daemon=True).start()

    def _tcp(self):
        while True:
            c, _ = self.sock.accept()
            self.count += 1
            u = socket.create_connection(self.target)
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _udp(self):
        ups = {}
        while True:
            data, peer = self.sock.recvfrom(65536)
            self.count += 1
            if peer not in ups:
                up = ups[peer] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                up.connect(self.target)
                threading.Thread(target=self._back, args=(up, peer), daemon=True).start()
            ups[peer].send(data)

    def _back(self, up, peer):
        while True:
            self.sock.sendto(up.recv(65536), peer)


def run_cases(cases):
    """Each case without the flag (the line carries the request to the origin) and with it
    (refused with its reason, the relay never reached, the user's own request to a local
    address still goes direct)."""
    o, own = origin(), origin()
    for label, make, words in cases:
        for flags in ((), (FLAG,)):
            relay, outbounds = make()
            name = f"{label}{'-refusing' if flags else ''}"
            core = Core({"outbounds": outbounds + [{"type": "direct", "tag": "direct"}],
                         "route": {"rules": [{"port": [own], "outbound": "direct"}], "final": "line"}},
                        name=name, flags=flags)
            rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}", f"http://127.0.0.1:{o}/whoami",
                                timeout=15)
            with open(path(name + ".log")) as f:
                log = f.read()
            if not flags:
                check(rc == 0 and out == b"127.0.0.1", f"{name}: the line did not carry the request: {rc} {err}")
                check(relay.count > 0, f"{name}: the request did not go through the line's server")
            else:
                check(rc != 0, f"{name}: a line to this machine carried the request: {out!r}")
                check(relay.count == 0, f"{name}: the local service was reached {relay.count} times")
                for w in words:
                    check(w in log, f"{name}: the log does not say {w!r}: {log[-800:]}")
                rc, out, err = curl("--socks5-hostname", f"127.0.0.1:{core.mixed}",
                                    f"http://127.0.0.1:{own}/whoami", timeout=10)
                check(rc == 0 and out == b"127.0.0.1", f"{name}: the user's own local request failed: {rc} {err}")
            check(core.proc.poll() is None, f"{name}: the core ended")
            core.stop()


def test_tcp():
    host = loopback_name()
    socks = peers.microsocks()
    web = origin()  # what a direct line's override_address leads to

    def socks_line(server, **kw):
        def make():
            r = Relay(socks)
            return r, [{"type": "socks", "tag": "line", "server": server, "server_port": r.port, **kw}]
        return make

    def direct_override():
        r = Relay(web)
        return r, [{"type": "direct", "tag": "line", "override_address": host, "override_port": r.port}]

    def via_direct():
        # The line's server is looked up here when its detour is a plain direct line.
        r = Relay(socks)
        return r, [{"type": "socks", "tag": "line", "server": host, "server_port": r.port, "detour": "hop"},
                   {"type": "direct", "tag": "hop"}]

    run_cases([
        ("socks-by-name", socks_line(host), [f'server "{host}" {REASON} (127.']),
        ("socks-literal", socks_line("127.0.0.1"), ["server 127.0.0.1 is a loopback address"]),
        ("direct-override-by-name", direct_override, [f'server "{host}" {REASON}']),
        ("detour-through-direct", via_direct, [f'server "{host}" {REASON}']),
    ])


def test_hysteria2():
    host = loopback_name()
    srv = Hy2Server()

    def make():
        r = Relay(srv.ports[0], udp=True)
        return r, [{"type": "hysteria2", "tag": "line", "server": host, "server_port": r.port, "password": PW,
                    "tls": {"enabled": True, "server_name": "localhost", "certificate_path": CA}}]

    run_cases([("hysteria2-by-name", make, [f'server "{host}" {REASON}'])])


if __name__ == "__main__":
    main({k[5:]: v for k, v in globals().items() if k.startswith("test_")})
