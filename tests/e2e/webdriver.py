"""A small W3C WebDriver client over urllib, for Debian's WebKitWebDriver
driving the app's own window. The driver starts the binary named in the
"webkitgtk:browserOptions" capability with exactly the "args" given there
(it adds "--automation" only for its own default browser), points it at its
inspector server through WEBKIT_INSPECTOR_SERVER, and sends every click and
key through WebKit's automation session into the real web view."""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from ports import free_port  # noqa: E402  (race-free loopback ports for the servers we start)

# The W3C key for the web element reference in answers and arguments.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status, self.error, self.message = status, error, message


class Driver:
    """One WebKitWebDriver process on a free loopback port."""

    def __init__(self, env, log_path, binary="WebKitWebDriver"):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([binary, f"--port={self.port}"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self.call("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                if self.proc.poll() is not None:
                    raise RuntimeError(f"WebKitWebDriver ended with {self.proc.returncode}")
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not answer /status")

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                answer = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                v = json.loads(raw).get("value", {})
            except ValueError:
                v = {"error": "unknown error", "message": raw.decode(errors="replace")}
            raise WebDriverError(e.code, v.get("error"), v.get("message")) from None
        return answer.get("value")

    def session(self, app, args=(), accept_insecure_certs=False, browser_name=None, timeout=60):
        caps = {"acceptInsecureCerts": accept_insecure_certs,
                "webkitgtk:browserOptions": {"binary": app, "args": list(args)}}
        if browser_name:
            # Matched against the name the app gives its automation session.
            caps["browserName"] = browser_name
        caps = {"capabilities": {"alwaysMatch": caps}}
        v = self.call("POST", "/session", caps, timeout=timeout)
        return Session(self, v["sessionId"], v.get("capabilities", {}))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def app_pids(self):
        """The processes the driver started (the app), read from /proc."""
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == self.proc.pid:
                    out.append(int(d))
            except (OSError, IndexError, ValueError):
                pass
        return out


class Element:
    def __init__(self, session, ref, selector):
        self.s, self.ref, self.selector = session, ref, selector

    def _path(self, tail):
        return f"/element/{self.ref}/{tail}"

    def click(self, timeout=30):
        self.s.cmd("POST", self._path("click"), {}, timeout=timeout)

    def send_keys(self, text):
        self.s.cmd("POST", self._path("value"), {"text": text})

    def attribute(self, name):
        return self.s.cmd("GET", self._path(f"attribute/{name}"))

    @property
    def enabled(self):
        return self.s.cmd("GET", self._path("enabled"))


class Session:
    def __init__(self, driver, sid, capabilities):
        self.d, self.id, self.capabilities = driver, sid, capabilities

    def cmd(self, method, tail, body=None, timeout=60):
        return self.d.call(method, f"/session/{self.id}{tail}", body, timeout=timeout)

    def find(self, css):
        v = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, v[ELEMENT], css)

    def find_all(self, css):
        v = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, e[ELEMENT], css) for e in v]

    def wait_for(self, css, timeout=30, what=None):
        """The first element matching `css` once it exists."""
        deadline = time.time() + timeout
        while True:
            found = self.find_all(css)
            if found:
                return found[0]
            if time.time() > deadline:
                raise TimeoutError(f"no element {what or css} within {timeout} s")
            time.sleep(0.1)

    def wait_until(self, predicate, timeout=30, what="condition"):
        deadline = time.time() + timeout
        while True:
            try:
                v = predicate()
            except WebDriverError:
                v = None
            if v:
                return v
            if time.time() > deadline:
                raise TimeoutError(f"{what} not reached within {timeout} s")
            time.sleep(0.1)

    @property
    def url(self):
        return self.cmd("GET", "/url")

    def screenshot(self, path):
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def close(self):
        try:
            self.cmd("DELETE", "", timeout=10)
        except (OSError, WebDriverError):
            pass
