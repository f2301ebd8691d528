"""Two processes of the app with one data directory (the same user logged in
twice) write secrets at the same time: every name either of them set is there
afterwards, each with its value. Each write re-reads the store under the
store's lock, so neither overwrites the other's names with its own copy."""
import json
import os
import subprocess
import sys
import tempfile

INVOKE = sys.argv[1]
home = tempfile.mkdtemp(prefix="zorv-secrets-two-")
env = dict(os.environ, HOME=home, NO_COLOR="1", ZORVVPN_LOG="warn")
N = 200

runs = []
for who in ("a", "b"):
    script = os.path.join(home, f"script-{who}")
    with open(script, "w") as f:
        for i in range(N):
            f.write("cmd_secret_set " + json.dumps({"name": f"{who}-{i}", "value": f"v-{who}-{i}"}) + "\n")
    runs.append(subprocess.Popen([INVOKE, "--script", script], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True))
outs = [r.communicate(timeout=240)[0] for r in runs]
failures = []
for r, out in zip(runs, outs):
    if r.returncode != 0 or out.count("ok null") != N:
        failures.append(f"a writer failed: {r.returncode}, {out.count('ok null')} answers")

check = os.path.join(home, "script-check")
with open(check, "w") as f:
    for who in ("a", "b"):
        for i in range(N):
            f.write("cmd_secret_get " + json.dumps({"name": f"{who}-{i}"}) + "\n")
out = subprocess.run([INVOKE, "--script", check], env=env, capture_output=True, text=True, timeout=120).stdout
got = [json.loads(line[3:]) for line in out.splitlines() if line.startswith("ok ")]
want = [f"v-{who}-{i}" for who in ("a", "b") for i in range(N)]
kept = sum(1 for g, w in zip(got, want) if g == w)
if kept != 2 * N:
    failures.append(f"{kept} of {2 * N} names survived")
if failures:
    print("FAIL:", "; ".join(failures))
    sys.exit(1)
print("ok")
