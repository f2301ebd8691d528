"""What the app's own web processes are started with. Nothing of the page is
composited, so they get no GL look from GDK (no GLX driver mapped), the
DMA-BUF renderer is off and the render node is named rather than looked up
through EGL (the app's own process maps no EGL driver); their JIT is off. A
value set from outside is passed on as it is, and forced compositing keeps
WebKit's and GDK's own GL choices.

usage: web_process_env_test.py APP"""
import os
import subprocess
import sys
import threading
import time

import e2elib

APP = sys.argv[1]
OURS = ("GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE", "JSC_useJIT")

# (what, environment from outside, expected in the web process: name -> value or None for unset,
#  GLX driver mapped in the web process, EGL driver mapped in the app's own process; None: not judged)
CASES = [
    ("a plain start", {},
     {"GDK_GL": "disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/null",
      "JSC_useJIT": "false"}, False, False),
    ("compositing forced", {"WEBKIT_FORCE_COMPOSITING_MODE": "1"},
     {"GDK_GL": None, "WEBKIT_DISABLE_DMABUF_RENDERER": None, "WEBKIT_WEB_RENDER_DEVICE_FILE": None,
      "JSC_useJIT": "false"}, None, None),
    ("values set from outside",
     {"GDK_GL": "gles", "JSC_useJIT": "true", "WEBKIT_DISABLE_DMABUF_RENDERER": "0",
      "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/dri/renderD129"},
     {"GDK_GL": "gles", "WEBKIT_DISABLE_DMABUF_RENDERER": "0", "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/dri/renderD129",
      "JSC_useJIT": "true"}, None, None),
]


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                out.append(int(d))
    return out


def web_process(app_pid):
    for pid in children(app_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            pass
    return None


for what, outside, expected, glx, ui_egl in CASES:
    run = e2elib.Run("zorv-e2e-webenv-")
    expect = run.expect
    try:
        env = {k: v for k, v in run.env.items() if k not in OURS and k != "WEBKIT_FORCE_COMPOSITING_MODE"}
        app = run.spawn([APP], env=dict(env, **outside), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        threading.Thread(target=lambda: [lines.append(l) for l in app.stdout], daemon=True).start()
        # the page runs once it has called the app
        running = lambda: any("command " in l and " answered " in l for l in lines)
        deadline = time.time() + 60
        while time.time() < deadline and not running():
            time.sleep(0.1)
        if not expect(running(), f"{what}: the page runs"):
            print("".join(lines[-20:]))
            continue
        pid = web_process(app.pid)
        if not expect(pid is not None, f"{what}: the app's web process runs"):
            continue
        with open(f"/proc/{pid}/environ", "rb") as f:
            got = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
        for name, value in expected.items():
            expect(got.get(name) == value, f"{what}: {name} in the web process is {value!r} (is {got.get(name)!r})")
        if glx is not None:
            with open(f"/proc/{pid}/maps") as f:
                mapped = "libGLX_mesa" in f.read()
            expect(mapped == glx, f"{what}: the web process has{'' if glx else ' not'} mapped a GLX driver")
        if ui_egl is not None:
            with open(f"/proc/{app.pid}/maps") as f:
                mapped = "libEGL_mesa" in f.read()
            expect(mapped == ui_egl, f"{what}: the app's own process has{'' if ui_egl else ' not'} mapped an EGL driver")
    finally:
        run.close()
    if run.failures:
        break

sys.exit(1 if run.failures else 0)
