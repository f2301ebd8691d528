"""The core beside the application: one that is not there is "missing"; one
that is there without its run bit fails at the launch and says why. The
runner is copied into a directory of its own so that its resource directory
(the executable's) holds exactly the core each case needs."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

INVOKE = sys.argv[1]
CORE = sys.argv[2]
ROOT = tempfile.mkdtemp(prefix="zorv-sidecar-")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


CONFIG = {"outbounds": [{"type": "direct", "tag": "direct"}]}
ARGS = json.dumps({"args": {"config_json": json.dumps(CONFIG)}})


def connect(case, core_mode):
    """Runs cmd_connect with binaries/sing-box as told: None for no file."""
    bin_dir = os.path.join(ROOT, case, "bin")
    os.makedirs(os.path.join(bin_dir, "binaries"))
    runner = os.path.join(bin_dir, "zorvvpn-invoke")
    shutil.copy2(INVOKE, runner)
    core = os.path.join(bin_dir, "binaries", "sing-box")
    if core_mode is not None:
        shutil.copyfile(CORE, core)
        os.chmod(core, core_mode)
    home = os.path.join(ROOT, case, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(ROOT, case, "data"),
               XDG_CONFIG_HOME=os.path.join(ROOT, case, "config"), XDG_CACHE_HOME=os.path.join(ROOT, case, "cache"),
               GSETTINGS_BACKEND="keyfile", NO_COLOR="1", ZORVVPN_LOG="info")
    p = subprocess.run([runner, "cmd_connect", ARGS], capture_output=True, text=True, timeout=60, env=env)
    out = p.stdout.strip()
    if out.startswith("err "):
        out = "err " + json.loads(out[4:])
    return out, p.stderr, core


try:
    out, _, core = connect("missing", None)
    check(out == "err 找不到 sing-box sidecar，请确认 " + core + " 存在", f"missing core: {out!r}")

    out, log, _ = connect("no-run-bit", 0o644)
    check(out == "err 启动 sing-box 失败", f"core without its run bit: {out!r}")
    check("启动 sing-box 失败: Permission denied" in log, "the log names the reason")
finally:
    shutil.rmtree(ROOT, ignore_errors=True)
sys.exit(1 if failures else 0)
