"""zorvvpn-invoke end to end: single calls, scripts, and bad input."""
import os
import subprocess
import sys
import tempfile

INVOKE = sys.argv[1]
env = dict(os.environ, HOME=tempfile.mkdtemp(), NO_COLOR="1", ZORVVPN_LOG="off")


def run(*args):
    p = subprocess.run([INVOKE, *args], capture_output=True, text=True, timeout=30, env=env)
    return p.returncode, p.stdout.strip().splitlines()


def check(got, want):
    if got != want:
        print("got ", got, "\nwant", want)
        sys.exit(1)


check(run("cmd_platform"), (0, ['ok "linux"']))
check(run("cmd_nope"), (1, ['err "Command cmd_nope not found"']))
check(run("cmd_platform", "[1]"), (1, ['err "malformed arguments: expected a JSON object"']))
code, out = run("cmd_platform", "{oops")
check((code, out[0].startswith('err "malformed arguments: ')), (1, True))

with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
    f.write("cmd_is_connected {}\nsleep 0.1\n# comment\ncmd_tun_helper_ready\ncmd_client_config {}\nbogus {}\n")
check(run("--script", f.name), (1, ["ok false", "ok true", "ok null", 'err "Command bogus not found"']))
# A deeply nested argument is refused before any command runs; copying it would
# otherwise exhaust the task's stack and take the whole process down.
deep = "[" * 300000 + "]" * 300000
with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
    f.write('cmd_client_diagnose {"apiBase":"https://127.0.0.1:1","accessToken":"t","report":%s}\n' % deep)
    f.write("cmd_platform {}\n")
check(run("--script", f.name), (1, ['err "malformed arguments: recursion limit exceeded: more than 128 nested levels"',
                                   'ok "linux"']))
# Plug-in commands are rows of the same table: the ones that need no window
# run here, a window's own is not available, and one never granted is no command.
check(run("plugin:app|name"), (0, ['ok "ZorvVpn"']))
check(run("plugin:window|title"), (1, ['err "Command plugin:window|title is not available on this platform"']))
check(run("plugin:shell|execute"), (1, ['err "Command plugin:shell|execute not found"']))
print("ok")
