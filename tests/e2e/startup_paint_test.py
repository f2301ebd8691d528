"""The real window from the moment it is mapped: every frame until the login
screen is drawn is the page's dark background, never a light empty window.
The window's pixels are read from the X server every few milliseconds by the
start-up bench's probe, from outside the app.

usage: startup_paint_test.py APP PAINT_PROBE"""
import subprocess
import sys

import e2elib

APP, PROBE = sys.argv[1:3]
run = e2elib.Run("zorv-e2e-paint-")
expect = run.expect
try:
    r = subprocess.run([PROBE, "ZorvVpn", "020617", APP], env=run.env, capture_output=True, text=True, timeout=80)
    got = dict(l.split(" ", 1) for l in r.stdout.splitlines() if " " in l)
    print("     " + " · ".join(f"{k} {v}" for k, v in got.items()))
    expect("mapped" in got and "drawn" in got, f"the window was mapped and the login screen drawn: {r.stdout!r}")
    expect(got.get("light") == "0", f"no light frame before the screen was drawn ({got.get('light')} seen)")
finally:
    code = run.close()

sys.exit(code)
