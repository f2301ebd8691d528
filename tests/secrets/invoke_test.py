"""The secret commands through zorvvpn-invoke: two runs share one HOME, as two
starts of the app do; every log line is on, and none may carry a secret."""
import os
import stat
import subprocess
import sys
import tempfile

INVOKE = sys.argv[1]
HOME = tempfile.mkdtemp()
DATA = os.path.join(HOME, ".zorvshield")
env = dict(os.environ, HOME=HOME, NO_COLOR="1", ZORVVPN_LOG="trace")
TOKEN = "rt-S3CRET-token"


def script(*lines):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
    p = subprocess.run([INVOKE, "--script", f.name], capture_output=True, text=True, encoding="utf-8", timeout=30, env=env)
    answers = p.stdout.splitlines()
    # Standard output holds the answers and nothing else; log lines go to
    # standard error.
    for line in answers:
        if not line.startswith(("ok ", "err ")):
            fail("not an answer on standard output: " + line)
    logs = p.stderr.splitlines()
    for line in logs:
        if TOKEN in line:
            fail("a secret reached the log: " + line)
    return p.returncode, answers, logs


def fail(msg):
    print(msg)
    sys.exit(1)


def check(got, want):
    if got != want:
        fail("got  %r\nwant %r" % (got, want))


code, answers, _ = script(
    'cmd_secret_get {"name":"refresh_token"}',
    'cmd_secret_set {"name":"refresh_token","value":"%s"}' % TOKEN,
    'cmd_secret_get {"name":"refresh_token"}',
    'cmd_secret_delete {"name":"nope"}',
    'cmd_secret_set {"name":"refresh_token"}',
)
check(answers, ["ok null", "ok null", 'ok "%s"' % TOKEN, "ok null",
                'err "invalid args `value` for command `cmd_secret_set`: '
                'command cmd_secret_set missing required key value"'])
check(code, 1)
check(stat.S_IMODE(os.stat(os.path.join(DATA, "secrets.bin")).st_mode), 0o600)
with open(os.path.join(DATA, "secrets.bin"), "rb") as f:
    blob = f.read()
check((blob[:5], TOKEN.encode() in blob), (b"ZLKG\x01", False))

# A second start reads the file again.
code, answers, _ = script('cmd_secret_get {"name":"refresh_token"}')
check((code, answers), (0, ['ok "%s"' % TOKEN]))

# A new local key: the old store is dropped with a warning.
with open(os.path.join(DATA, "lkgc.key"), "wb") as f:
    f.write(os.urandom(32))
code, answers, logs = script('cmd_secret_get {"name":"refresh_token"}', 'cmd_secret_set {"name":"refresh_token","value":""}')
check((code, answers), (0, ["ok null", "ok null"]))
warned = [line for line in logs if "WARN zorvvpn_lib::secrets: secrets.bin 解不开(decrypt failed (wrong key or tampered)), 丢弃" in line]
check(len(warned), 1)
check(os.path.exists(os.path.join(DATA, "secrets.bin")), False)
print("ok")
