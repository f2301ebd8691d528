"""Shared fixture for the core's end-to-end tests: temp dir, free ports, child
processes (the built core and real proxy servers from Debian), an origin HTTP server
on loopback, and curl as the client. Everything is torn down at exit."""
import atexit
import fcntl
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ports import free_port  # noqa: E402  (the tests' own, race-free loopback ports)

CORE = os.environ.get("ZORV_CORE", "")
TMP = tempfile.mkdtemp(prefix="zorv-core-test-")
_procs = []


def _cleanup():
    for p in _procs:
        if p.poll() is None:
            p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    if not os.environ.get("ZORV_KEEP_TMP"):
        shutil.rmtree(TMP, ignore_errors=True)


atexit.register(_cleanup)


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_port(port, timeout=30.0, proc=None):
    """Whether something listens on `port` before `timeout` (or `proc` ends). Returns as
    soon as it does: the bound is for a server that starts slowly on a loaded machine
    (a Python peer once did not answer within 10 s under a load of 45)."""
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def spawn(args, **kw):
    p = subprocess.Popen(args, stdout=kw.pop("stdout", subprocess.DEVNULL),
                         stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
    _procs.append(p)
    return p



def build_go(src, binary):
    """Builds a Go test server (a package folder or one file) from Debian's packaged modules
    into `binary`, once for all the tests that run in parallel: under a lock, again only when
    the source is newer, and renamed into place whole so no test starts a half-written file."""
    out_dir = os.path.dirname(binary)
    os.makedirs(out_dir, exist_ok=True)
    with open(binary + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        files = [os.path.join(src, f) for f in os.listdir(src) if f.endswith(".go")] if os.path.isdir(src) else [src]
        newest = max(os.path.getmtime(f) for f in files)
        if not os.path.exists(binary) or os.path.getmtime(binary) < newest:
            env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode",
                       GOCACHE=os.path.join(out_dir, "go-cache"))
            env.pop("GOFLAGS", None)
            target = ["."] if os.path.isdir(src) else [src]
            r = subprocess.run(["go", "build", "-o", binary + ".tmp"] + target, cwd=src if os.path.isdir(src) else None,
                               env=env, capture_output=True, text=True, timeout=240)
            check(r.returncode == 0, f"building {os.path.basename(binary)} failed: {r.stderr}")
            os.replace(binary + ".tmp", binary)
    return binary

def path(name):
    return os.path.join(TMP, name)


def write(name, text, mode=0o644):
    p = path(name)
    with open(p, "w") as f:
        f.write(text)
    os.chmod(p, mode)
    return p


# ---- the origin server -------------------------------------------------------------

BLOB = os.urandom(24 * 1024 * 1024)
BLOB_SHA = hashlib.sha256(BLOB).hexdigest()


# "/blob/together/N": the blob, once N such requests are all waiting, so downloads meant to run
# in parallel do so however late a loaded machine starts some of them.
_together = {}
_together_lock = threading.Lock()


def _wait_together(n):
    with _together_lock:
        barrier = _together.setdefault(n, threading.Barrier(n, timeout=30))
    barrier.wait()


class _Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _send(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path == "/blob":
            self._send(200, BLOB, "application/octet-stream")
        elif self.path.startswith("/blob/together/") and self.path.rsplit("/", 1)[1].isdigit():
            _wait_together(int(self.path.rsplit("/", 1)[1]))
            self._send(200, BLOB, "application/octet-stream")
        elif self.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/whoami":
            self._send(200, self.client_address[0].encode())
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                for part in (b"alpha-", b"beta-" * 1000, b"gamma"):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/close":
            # No length: the end of the connection ends the body.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until-the-end")
            self.close_connection = True
        else:
            self._send(404)

    def do_PUT(self):
        h = hashlib.sha256()
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                h.update(self.rfile.read(size))
                self.rfile.readline()
            self._send(200, h.hexdigest().encode())
            return
        n = int(self.headers.get("Content-Length", "0"))
        while n > 0:
            chunk = self.rfile.read(min(n, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            n -= len(chunk)
        self._send(200, h.hexdigest().encode())

    do_POST = do_PUT


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def origin(tls=False):
    """Starts an origin server; returns its port."""
    srv = _Server(("127.0.0.1", 0), _Origin)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]



def serve_tcp(handle, backlog=64):
    """A raw TCP server on 127.0.0.1 for origins the HTTP one cannot play: each accepted
    connection goes to handle(conn) on a thread of its own. Returns the port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(backlog)

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=handle, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]

# ---- a test CA and a server certificate for 127.0.0.1 / localhost ------------------

CA = path("ca.pem")
CERT = path("server.pem")
KEY = path("server.key")


def _make_certs():
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=TMP, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Zorv Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


_make_certs()


# ---- the core ----------------------------------------------------------------------

class Core:
    def __init__(self, config, name="core", nofile=None, flags=()):
        self.mixed = free_port()
        self.api = free_port()
        config.setdefault("inbounds", [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                                        "listen_port": self.mixed}])
        exp = config.setdefault("experimental", {})
        exp.setdefault("clash_api", {})["external_controller"] = f"127.0.0.1:{self.api}"
        config.setdefault("log", {"level": "debug", "output": path(name + ".log"), "timestamp": True})
        self.log_path = config["log"].get("output")
        self.config_path = write(name + ".json", json.dumps(config, ensure_ascii=False, indent=2))
        self.err = open(path(name + ".err"), "w+")
        limit = None
        if nofile is not None:
            import resource
            soft, hard = nofile if isinstance(nofile, tuple) else (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.proc = spawn([CORE, "run", "-c", self.config_path, *flags], stderr=self.err, preexec_fn=limit)
        if not wait_port(self.mixed, proc=self.proc) or not wait_port(self.api, proc=self.proc):
            fail(f"core did not start (exit {self.proc.poll()}): {self.stderr()}")

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def log_lines(self, needle, wait=10.0):
        """The log lines holding `needle`. The core logs a failed connection after the client
        has already seen it fail, so on a loaded machine the line can come a little later than
        curl's exit: wait for the first one, then give a repeat a moment to show."""
        def read():
            with open(self.log_path, errors="replace") as f:
                return [l for l in f if needle in l]
        deadline = time.monotonic() + wait
        hits = read()
        while not hits and time.monotonic() < deadline:
            time.sleep(0.05)
            hits = read()
        if hits:
            time.sleep(0.2)
            hits = read()
        return hits

    def stderr(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def api_call(self, method, route, body=None, headers=None, timeout=15):
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", self.api, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        h = {"Content-Type": "application/json"} if data else {}
        h.update(headers or {})
        c.request(method, route, body=data, headers=h)
        r = c.getresponse()
        raw = r.read()
        c.close()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw
        return r.status, parsed, dict(r.getheaders())


def curl(*args, timeout=60):
    """Runs curl; returns (exit code, stdout bytes)."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 10)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def fetch_sha(core, url, how="socks", extra=()):
    """Downloads through the core's mixed inbound; returns sha256 of the body."""
    proxy = ["--socks5-hostname", f"127.0.0.1:{core.mixed}"] if how == "socks" else \
        ["-x", f"http://127.0.0.1:{core.mixed}"] + (["-p"] if how == "connect" else [])
    rc, out, err = curl(*proxy, *extra, url)
    check(rc == 0, f"curl {how} {url} failed: rc={rc} {err}")
    return hashlib.sha256(out).hexdigest()


_upload_lock = threading.Lock()


def upload_sha(core, url, how="http"):
    """Uploads the blob through the core; the origin answers the sha256 it received."""
    p = path("upload.bin")
    # Tests upload from several threads at once: the first writes the file whole under the lock and
    # renames it into place, so no thread uploads a half-written one.
    with _upload_lock:
        if not os.path.exists(p):
            with open(p + ".part", "wb") as f:
                f.write(BLOB)
            os.rename(p + ".part", p)
    proxy = ["--socks5-hostname", f"127.0.0.1:{core.mixed}"] if how == "socks" else ["-x", f"http://127.0.0.1:{core.mixed}"]
    rc, out, err = curl(*proxy, "-T", p, url)
    check(rc == 0, f"upload via {how} failed: rc={rc} {err}")
    return out.decode().strip()


def run_check(config):
    p = write("check-%d.json" % free_port(), json.dumps(config) if not isinstance(config, str) else config)
    r = subprocess.run([CORE, "check", "-c", p], capture_output=True, timeout=30)
    lines = r.stderr.decode(errors="replace").strip().splitlines()
    return r.returncode, lines[-1] if lines else ""


def main(tests):
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    if name not in tests:
        fail(f"unknown test {name!r}; have {sorted(tests)}")
    signal.alarm(240)
    tests[name]()
    print("ok", name)
