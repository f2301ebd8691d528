"""Loopback ports for the servers a test starts, that no other test can be handed.

A port read from bind(0) and closed again is free only for that moment: the kernel
hands the same ephemeral ports to every socket on the machine, so another test's
outgoing connection or its own bind(0) could take it before our server binds it
(a test once failed just so). Instead every test process claims a block of ports
outside the kernel's ephemeral range and hands out ports from it. Nothing takes a
port there on its own, and no two running tests hold the same block. The claim is
a bound socket of the abstract unix namespace, named after the block: it belongs to
the network namespace, as the ports do, whatever TMPDIR a test has, and the kernel
lets it go when the process ends however it ends. A port still bound or in
TIME_WAIT from an earlier user is skipped.

The fixed ports of the loopback deployment and the tests (18601, 2080, 9090 …) all
lie below the blocks' floor."""
import os
import socket
import threading

FLOOR = 20000
BLOCK = 64
_lock = threading.Lock()
_held = []  # (claim socket, first port) of the blocks this process holds, for its life
_next = []  # the ports of the current block not handed out yet


def _ephemeral():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def _blocks():
    """The first ports of the blocks outside the ephemeral range, starting at one
    that depends on the process id so that tests starting together try different
    blocks first."""
    lo, hi = _ephemeral()
    starts = [p for p in range(FLOOR, 65536 - BLOCK + 1, BLOCK) if p + BLOCK <= lo or p > hi]
    if not starts:
        raise RuntimeError(f"no loopback ports outside the ephemeral range {lo}-{hi}")
    k = os.getpid() % len(starts)
    return starts[k:] + starts[:k]


def _claim_block():
    for start in _blocks():
        if any(h[1] == start for h in _held):
            continue
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(f"\0zorv-test-ports-{start}")
        except OSError:
            claim.close()
            continue
        _held.append((claim, start))
        _next.extend(range(start, start + BLOCK))
        return
    raise RuntimeError("every block of test ports is held by a running test")


def _bindable(port):
    """Whether a listener (TCP, and UDP for the QUIC servers) could bind `port` now,
    without SO_REUSEADDR, so a port with connections left in TIME_WAIT is skipped too."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_port():
    """A loopback port (TCP and UDP) that is free and stays this process's own."""
    with _lock:
        while True:
            if not _next:
                _claim_block()
            port = _next.pop(0)
            if _bindable(port):
                return port
