"""The installed tree: a staged `cmake --install --strip` (DESTDIR and a
prefix, as `make install` runs it) holds the app and its core stripped, its
resource directory, the desktop entry, the icons at every hicolor size and a
scalable one, the copyright file and the changelog; the .deb packed from the
same rules carries its name, version, maintainer with an address, description
and Debian dependencies, lintian finds no error in it, it installs with dpkg,
and the installed app comes up (window shown, its core found under
/usr/lib/zorvvpn) and leaves on SIGTERM; removing the package takes every file
away again."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

APP_ID = "com.zorvshield.desktop"
PACKAGE = "zorvvpn-desktop"
HICOLOR_SIZES = [16, 24, 32, 48, 64, 128, 256]
failures = []


def expect(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 90), **kw)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def tree(root):
    found = set()
    for d, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(d, name), root))
    return found


def expected_files(build, prefix):
    """What the rules install below `prefix`, from the build tree's own parts."""
    rulesets = sorted(n for n in os.listdir(f"{build}/rulesets") if n.endswith(".srs"))
    icons = sorted(n for n in os.listdir(f"{build}/icons") if n.endswith(".png"))
    files = {f"{prefix}/bin/zorvvpn", f"{prefix}/lib/zorvvpn/zorvvpn-webview.so", f"{prefix}/lib/zorvvpn/binaries/sing-box",
             f"{prefix}/share/applications/{APP_ID}.desktop",
             f"{prefix}/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
             f"{prefix}/share/doc/{PACKAGE}/copyright", f"{prefix}/share/doc/{PACKAGE}/changelog.gz"}
    files |= {f"{prefix}/lib/zorvvpn/rulesets/{n}" for n in rulesets}
    files |= {f"{prefix}/share/icons/hicolor/{n[:-4]}/apps/{APP_ID}.png" for n in icons}
    return files, rulesets, icons


def check_tree(root, prefix, files, icons, what):
    """Layout, executables, icon sizes and the desktop entry of one tree."""
    got = {"/" + p for p in tree(root)}
    expect(got == files, f"{what}: exactly the app, its web-view module, core, rule sets, desktop entry and icons "
                         f"(missing {sorted(files - got)}, extra {sorted(got - files)})")
    for exe in (f"{prefix}/bin/zorvvpn", f"{prefix}/lib/zorvvpn/binaries/sing-box"):
        expect(os.access(root + exe, os.X_OK), f"{what}: {exe} is executable")
    for exe in (f"{prefix}/bin/zorvvpn", f"{prefix}/lib/zorvvpn/zorvvpn-webview.so",
                f"{prefix}/lib/zorvvpn/binaries/sing-box"):
        kind = run("file", "-b", root + exe).stdout
        expect(", stripped" in kind, f"{what}: {exe} is stripped ({kind.strip()[-60:]})")
    expect(sorted(int(n.split("x")[0]) for n in icons) == HICOLOR_SIZES,
           f"{what}: icons at every hicolor size {HICOLOR_SIZES}: {sorted(icons)}")
    for n in icons:
        side = int(n.split("x")[0])
        path = f"{root}{prefix}/share/icons/hicolor/{n[:-4]}/apps/{APP_ID}.png"
        expect(os.path.exists(path) and png_size(path) == (side, side), f"{what}: icon {n[:-4]} is a {side}x{side} PNG")
    desktop = f"{root}{prefix}/share/applications/{APP_ID}.desktop"
    if os.path.exists(desktop):
        v = run("desktop-file-validate", desktop)
        expect(v.returncode == 0 and not v.stdout.strip(), f"{what}: desktop entry validates ({v.stdout.strip()})")
        text = open(desktop).read()
        for line in ("Name=ZorvVpn", "Exec=zorvvpn", f"Icon={APP_ID}", "Type=Application"):
            expect(line in text.splitlines(), f"{what}: desktop entry has {line}")


def start_installed(app):
    """Inside xvfb-run + dbus-run-session: the installed app with a private
    home shows its window, reports the core it found, and ends on SIGTERM."""
    tmp = tempfile.mkdtemp(prefix="zorv-installed-")
    env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=f"{tmp}/data", XDG_CACHE_HOME=f"{tmp}/cache",
               XDG_CONFIG_HOME=f"{tmp}/config", NO_COLOR="1", GSETTINGS_BACKEND="keyfile")
    out = open(f"{tmp}/app.log", "w+")
    p = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=tmp)
    window = None
    deadline = time.time() + 60
    while time.time() < deadline and p.poll() is None and not window:
        w = run("xdotool", "search", "--onlyvisible", "--name", "^ZorvVpn$", env=env, timeout=10)
        window = w.stdout.split()[0] if w.returncode == 0 and w.stdout.split() else None
        time.sleep(0.3)
    expect(window is not None, "installed app: its window is shown")
    # The window is on screen before the app has set itself up (the core is
    # looked up once the page has loaded): give that its time before ending it.
    while time.time() < deadline and p.poll() is None:
        out.seek(0)
        if "core: " in out.read():
            break
        time.sleep(0.2)
    p.send_signal(15)
    try:
        rc = p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = "hung"
    expect(rc == 0, f"installed app: leaves with status 0 on SIGTERM (got {rc})")
    out.seek(0)
    log = out.read()
    expect("core: /usr/lib/zorvvpn/binaries/sing-box" in log, "installed app: finds its core under /usr/lib/zorvvpn")
    expect("core not runnable" not in log and "resource_dir" not in log, "installed app: no missing resources")
    if failures:
        print(log[-4000:])
    shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


def package_state():
    """dpkg's two-letter state of the package ("ii" installed, "rc" removed with its configuration kept),
    empty when dpkg does not know it."""
    r = run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE)
    return r.stdout.strip() if r.returncode == 0 else ""


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--start-installed":
        return start_installed(sys.argv[2])
    build, version = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or not shutil.which("dpkg") or not shutil.which("cpack"):
        print("skipped: needs root, dpkg and cpack")
        return 77
    # Only a package really installed is the machine's own: one removed with its configuration kept
    # ("rc", as this test's own removal leaves it) is installed over and removed again as it was.
    before = package_state()
    if before not in ("", "rc"):
        print(f"skipped: {PACKAGE} is installed on this machine already; the test does not replace it")
        return 77
    tmp = tempfile.mkdtemp(prefix="zorv-package-")
    pfiles = set()
    try:
        # 1. A staged install under DESTDIR with its own prefix.
        prefix = "/opt/zorvvpn-test"
        r = run("cmake", "--install", build, "--prefix", prefix, "--strip", env=dict(os.environ, DESTDIR=f"{tmp}/stage"))
        expect(r.returncode == 0, f"cmake --install --strip with DESTDIR and --prefix ({r.stderr.strip()[-300:]})")
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{tmp}/stage") for f in fs)
        print(f"     installed tree: {size / 1e6:.1f} MB")
        files, rulesets, icons = expected_files(build, prefix)
        expect(len(rulesets) > 0 and len(icons) >= 2, f"build tree has rule sets {rulesets} and icons {icons}")
        check_tree(f"{tmp}/stage", prefix, files, icons, "staged install")

        # 2. The package.
        r = run("cpack", "-G", "DEB", "--config", f"{build}/CPackConfig.cmake", "-B", f"{tmp}/cpack", timeout=100)
        debs = [f for f in os.listdir(f"{tmp}/cpack")] if os.path.isdir(f"{tmp}/cpack") else []
        debs = [f"{tmp}/cpack/{f}" for f in debs if f.endswith(".deb")]
        expect(r.returncode == 0 and len(debs) == 1, f"cpack made one .deb ({r.stdout.strip()[-300:]} {r.stderr.strip()[-300:]})")
        if not debs:
            return 1
        deb = debs[0]
        expect(os.path.basename(deb) == f"{PACKAGE}_{version}_amd64.deb", f"package file name {os.path.basename(deb)}")
        fields = {}
        for f in ("Package", "Version", "Architecture", "Depends", "Recommends", "Section", "Maintainer", "Description"):
            fields[f] = run("dpkg-deb", "-f", deb, f).stdout.strip()
        expect(fields["Package"] == PACKAGE and fields["Version"] == version, f"name and version {fields['Package']} {fields['Version']}")
        expect(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", fields["Maintainer"]) is not None,
               f"a maintainer with an e-mail address: {fields['Maintainer']!r}")
        expect(fields["Description"].startswith("ZorvVpn "), f"the description names the app as its window does: {fields['Description'][:60]!r}")
        # lintian's errors (its warnings are advice); the tags of this check are printed either way.
        lint = run("lintian", "--no-tag-display-limit", deb, timeout=110)
        tags = [l for l in lint.stdout.splitlines() if l[:2] in ("E:", "W:")]
        print("     lintian: " + ("; ".join(tags) if tags else "clean"))
        errors = [l for l in tags if l.startswith("E:")]
        expect(errors == [], f"lintian reports no error ({errors})")
        depends = {d.strip().split(" ")[0] for d in fields["Depends"].split(",")}
        for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23", "libbrotli1", "libssl3",
                    "libsoup-3.0-0", "libstdc++6", "libc6"):
            expect(lib in depends, f"depends on {lib}")
        expect("libayatana-appindicator3-1" in fields["Recommends"], "recommends the tray library")
        unpacked = f"{tmp}/unpacked"
        r = run("dpkg-deb", "-x", deb, unpacked)
        expect(r.returncode == 0, "dpkg-deb -x")
        pfiles = {f.replace(prefix, "/usr", 1) for f in files}
        check_tree(unpacked, "/usr", pfiles, icons, "package")

        # 3. Installed, started once, removed.
        r = run("dpkg", "-i", deb, timeout=100)
        expect(r.returncode == 0, f"dpkg -i ({r.stderr.strip()[-400:]})")
        if r.returncode == 0:
            s = run("xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
                    sys.executable, os.path.abspath(__file__), "--start-installed", "/usr/bin/zorvvpn", timeout=100)
            print(s.stdout, end="")
            expect(s.returncode == 0, f"the installed app comes up and leaves ({s.stderr.strip()[-300:]})")
    finally:
        if package_state() not in ("", "rc"):
            # Purged when the test brought it here, so a second run finds the machine as the first did.
            r = run("dpkg", "-r" if before == "rc" else "--purge", PACKAGE, timeout=100)
            expect(r.returncode == 0, "dpkg -r")
            expect(not any(os.path.exists(f) for f in pfiles), "removing the package takes its files away")
        shutil.rmtree(tmp, ignore_errors=True)
    print("FAILED: " + "; ".join(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
