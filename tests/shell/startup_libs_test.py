"""What the dynamic loader must do before the window can come. The app's
executable, with everything it loads at start, holds no WebKit library and
none of those only WebKit needs, so none of them is mapped and relocated
before main; the web-view module the window opens at run time names WebKit
itself and shows nothing but the entry point the shell looks up.

usage: startup_libs_test.py APP MODULE ENTRY"""
import os
import re
import subprocess
import sys

APP, MODULE, ENTRY = sys.argv[1:4]
# WebKit, its JavaScript engine and its network library; GStreamer and the
# rest come only with them.
WEB_LIBS = re.compile(r"lib(webkit2gtk|javascriptcoregtk|soup-3\.0|gst[a-z]*-1\.0)")
failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


# Every object the loader maps for the executable, its own needs and theirs.
closure = subprocess.run([APP], env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"), capture_output=True,
                         text=True, timeout=30).stdout
loaded = [l.split()[0] for l in closure.splitlines() if l.strip()]
expect(any(l.startswith("libgtk-3") for l in loaded), f"the app loads GTK at start ({len(loaded)} objects)")
web = sorted(l for l in loaded if WEB_LIBS.search(l))
expect(not web, f"the app loads no web library before main: {web}")

mod_needed = needed(MODULE)
expect(any(n.startswith("libwebkit2gtk-4.1") for n in mod_needed), f"the module names WebKit: {mod_needed}")
syms = subprocess.run(["readelf", "--dyn-syms", "-W", MODULE], capture_output=True, text=True, check=True).stdout
# Num: Value Size Type Bind Vis Ndx Name; defined, global, default visibility
exported = sorted({f[7] for f in (l.split() for l in syms.splitlines()) if len(f) >= 8 and f[6] != "UND"
                   and f[4] in ("GLOBAL", "WEAK") and f[5] == "DEFAULT"})
expect(exported == [ENTRY], f"the module shows only its entry point {ENTRY}: {exported[:12]}")

print("FAILED: " + "; ".join(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
