#!/usr/bin/env python3
"""Module graph check, native and page.

Native: every #include, quoted or angled, of a module's folder (base/ and src/<module>/,
as the build declares them in modules.json) may cross only into a module the including
module declares as an edge; the declared graph has no cycle; every folder of src/ is a
module and every .cpp in a module's folder is in its source list; lkgc/ reaches nothing
of the application but base/, and core/ nothing at all. The repository root is an include
root (for base/), so no C++ file may include through it into another top-level folder.

Page: every relative import of web/src may cross only into a folder its folder declares
(web/folders.txt), the declared folder graph has no cycle, every folder and top-level
script of web/src is declared, and no product file imports the test helpers. Test files
(*.test.ts, *.test.tsx) stand above the page, like tests/, and are not checked.

Edges listed in transitional_edges.txt ("a -> b" native, "page: a -> b" page) point up the
graph and are on their way out: they are left out of the cycle search; one that is no
longer declared, or that no include or import uses any more, is a fault, so the list can
only shrink.

usage: check_modules.py MODULES_JSON REPO_ROOT [TRANSITIONAL]  (exit 1, one line per fault)
       check_modules.py --self-test                 (plants faults in a scratch tree)
"""
import json
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]*)[">]', re.M)
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")
CXX_TREES = ("base", "src", "lkgc", "core", "tools", "tests", "bench")
# Top-level folders that are not header roots: an include naming one reached them
# through the repository root.
NOT_HEADER_ROOTS = {"src", "core", "tools", "tests", "bench", "web", "packaging", "deploy", "scripts"}

IMPORT = re.compile(r"""(?:\bfrom|\bimport)\s*\(?\s*['"](\.{1,2}/[^'"]*|\.{1,2})['"]""")
PAGE_EXT = (".ts", ".tsx", ".js", ".jsx", ".mjs")
PAGE_TEST = re.compile(r"\.test\.[jt]sx?$")


def walk(root, ext):
    for dirpath, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "node_modules")
        for n in sorted(names):
            if n.endswith(ext):
                yield os.path.join(dirpath, n)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def includes(root):
    """(file, included path) for every include under root."""
    for path in walk(root, SOURCE_EXT):
        for m in INCLUDE.finditer(read(path)):
            yield path, m.group(1)


def cycles(graph):
    """Every elementary cycle reached by a depth-first walk, each as a list of nodes."""
    found, state, stack = [], {}, []

    def visit(m):
        state[m] = 1
        stack.append(m)
        for d in graph.get(m, []):
            if d not in graph:
                continue
            if state.get(d) == 1:
                found.append(stack[stack.index(d):] + [d])
            elif d not in state:
                visit(d)
        stack.pop()
        state[m] = 2

    for m in sorted(graph):
        if m not in state:
            visit(m)
    return found


def graph_faults(kind, graph, transitional, used, known):
    """Faults common to both graphs: stale or unused transitional edges, unknown
    targets, cycles. used holds every (a, b) some file actually crosses."""
    faults = []
    label = "" if kind == "module" else "page "
    for a, b in sorted(transitional):
        if b not in graph.get(a, []):
            faults.append(f"transitional {label}edge {a} -> {b} is no longer declared: remove it from the list")
        elif (a, b) not in used:
            faults.append(f"transitional {label}edge {a} -> {b} is used by no file: "
                          f"remove it from the list and the declaration")
    for m in sorted(graph):
        missing = [d for d in graph[m] if d not in known]
        if missing:
            faults.append(f"{kind} {m} declares unknown {kind}(s) {', '.join(missing)}")
    acyclic = {m: [d for d in ds if (m, d) not in transitional] for m, ds in graph.items()}
    for c in cycles(acyclic):
        faults.append(f"{kind} cycle: " + " -> ".join(c))
    return faults


def check_native(modules, repo, transitional=()):
    faults = []
    graph = {m: info["deps"] for m, info in modules.items()}
    known = set(graph) | {"lkgc"}
    used = set()
    src = os.path.join(repo, "src")
    if os.path.isdir(src):
        declared_dirs = {info["dir"] for info in modules.values()}
        for entry in sorted(os.listdir(src)):
            if os.path.isdir(os.path.join(src, entry)) and f"src/{entry}" not in declared_dirs:
                faults.append(f"src/{entry} is not a declared module")
    for m in sorted(modules):
        folder = os.path.join(repo, modules[m]["dir"])
        listed = set(modules[m]["sources"])
        for path in walk(folder, (".cpp", ".cc")):
            rel = os.path.relpath(path, repo)
            if rel not in listed:
                faults.append(f"{rel} is in no source list: name it in SOURCES of module {m}")
        for rel in sorted(listed):
            if not os.path.isfile(os.path.join(repo, rel)):
                faults.append(f"module {m} lists {rel}, which does not exist")
        allowed = set(graph[m]) | {m}
        for path, inc in includes(folder):
            target = inc.split("/", 1)[0] if "/" in inc else None
            if target in known and target != m:
                used.add((m, target))
            if target in known and target not in allowed:
                faults.append(f"{os.path.relpath(path, repo)}: includes {target}/ but module {m} "
                              f"does not declare it (edges: {', '.join(graph[m]) or 'none'})")
    faults += graph_faults("module", graph, transitional, used, known)
    # lkgc is below the application and may lean only on base/; the core stands apart.
    for tree, allowed in (("lkgc", {"lkgc", "base"}), ("core", set())):
        for path, inc in includes(os.path.join(repo, tree)):
            target = inc.split("/", 1)[0] if "/" in inc else None
            if target in known and target not in allowed:
                faults.append(f"{os.path.relpath(path, repo)}: {tree}/ may not include {target}/")
    for tree in CXX_TREES:
        for path, inc in includes(os.path.join(repo, tree)):
            first = inc.split("/", 1)[0] if "/" in inc else None
            if first in NOT_HEADER_ROOTS or inc.startswith(("lkgc/src/", "lkgc/include/")):
                faults.append(f"{os.path.relpath(path, repo)}: includes {inc} through the repository root")
    return faults


def read_page_graph(path):
    """'name: dep dep ...' lines; # starts a comment."""
    graph = {}
    for line in read(path).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, _, deps = line.partition(":")
            graph[name.strip()] = deps.split()
    return graph


def page_unit(page, rel):
    """The folder (or top-level file, by its stem) of web/src that rel lies in."""
    first = rel.split(os.sep, 1)[0]
    if os.sep in rel or os.path.isdir(os.path.join(page, first)):
        return first
    return os.path.splitext(first)[0]


def check_page(repo, graph, transitional=()):
    faults = []
    page = os.path.join(repo, "web", "src")
    if not os.path.isdir(page):
        return faults
    units = set()
    for entry in sorted(os.listdir(page)):
        full = os.path.join(page, entry)
        if os.path.isdir(full) or (entry.endswith(PAGE_EXT) and not PAGE_TEST.search(entry)
                                   and not entry.endswith(".d.ts")):
            units.add(page_unit(page, entry))
    for u in sorted(units - set(graph)):
        faults.append(f"web/src/{u} is not declared in web/folders.txt")
    used = set()
    for path in walk(page, PAGE_EXT):
        rel = os.path.relpath(path, page)
        if PAGE_TEST.search(rel):
            continue
        unit = page_unit(page, rel)
        for m in IMPORT.finditer(read(path)):
            target_path = os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))
            target_rel = os.path.relpath(target_path, page)
            where = f"web/src/{rel}"
            if target_rel.startswith(".."):
                # test/ is the unit tests' support, which may read the build's own
                # scripts (the contract's reader) as the tests do.
                if unit != "test":
                    faults.append(f"{where}: imports {m.group(1)}, outside web/src")
                continue
            target = page_unit(page, target_rel)
            if target == unit:
                continue
            used.add((unit, target))
            if target == "test":
                faults.append(f"{where}: product code imports the test helpers ({m.group(1)})")
            elif target not in graph.get(unit, []):
                faults.append(f"{where}: imports {target} but {unit} does not declare it "
                              f"(edges: {', '.join(graph.get(unit, [])) or 'none'})")
    faults += graph_faults("folder", graph, transitional, used, set(graph))
    return faults


def read_transitional(path):
    native, page = set(), set()
    for line in read(path).splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        into = native
        if line.startswith("page:"):
            into, line = page, line[len("page:"):]
        a, b = (x.strip() for x in line.split("->"))
        into.add((a, b))
    return native, page


def self_test():
    def tree(files):
        d = tempfile.mkdtemp(prefix="zorv-arch-")
        for rel, text in files.items():
            p = os.path.join(d, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        return d

    def mods(deps, sources=None):
        sources = sources or {"base": ["base/a.cpp"], "api": ["src/api/b.cpp"]}
        return {m: {"dir": "base" if m == "base" else f"src/{m}", "deps": d, "sources": sources.get(m, [])}
                for m, d in deps.items()}

    clean = {"base/a.h": "#pragma once\n", "base/a.cpp": '#include "base/a.h"\n',
             "src/api/b.cpp": '#include "base/a.h"\n#include <vector>\n#include <nlohmann/json.hpp>\n',
             "lkgc/src/x.cpp": '#include "base/a.h"\n#include "lkgc/y.h"\n',
             "tests/api/t.cpp": '#include "api/b.h"\n',
             "web/src/bridge.ts": "export const b = 1;\n",
             "web/src/lib/x.ts": "import { b } from '../bridge';\n",
             "web/src/ui/y.tsx": "import { x } from '../lib/x';\nimport React from 'react';\n",
             "web/src/ui/y.test.tsx": "import { z } from '../home/z';\nimport { f } from '../test/fake';\n",
             "web/src/test/fake.ts": "import { b } from '../bridge';\n",
             "web/src/main.tsx": "import './styles.css';\nimport { y } from './ui/y';\n",
             "web/src/styles.css": ""}
    graph = {"base": [], "api": ["base"]}
    page = {"bridge": [], "lib": ["bridge"], "ui": ["lib"], "test": ["bridge"], "main": ["ui", "styles"],
            "styles": []}
    # (name, files, modules, page graph, expected faults, native transitional, page transitional)
    cases = [
        ("clean tree", clean, mods(graph), page, [], set(), set()),
        ("undeclared include", {**clean, "base/c.h": '#include "api/b.h"\n'}, mods(graph), page,
         ["base/c.h: includes api/ but module base does not declare it"], set(), set()),
        ("undeclared angled include", {**clean, "base/c.h": "#include <api/b.h>\n"}, mods(graph), page,
         ["base/c.h: includes api/ but module base does not declare it"], set(), set()),
        ("cycle", clean, mods({"base": ["api"], "api": ["base"]}), page,
         ["module cycle: api -> base -> api"], set(), set()),
        ("undeclared folder", {**clean, "src/extra/e.h": ""}, mods(graph), page,
         ["src/extra is not a declared module"], set(), set()),
        ("source in no list", {**clean, "src/api/new.cpp": ""}, mods(graph), page,
         ["src/api/new.cpp is in no source list"], set(), set()),
        ("listed source missing", clean, mods(graph, {"base": ["base/a.cpp", "base/gone.cpp"],
                                                      "api": ["src/api/b.cpp"]}), page,
         ["module base lists base/gone.cpp, which does not exist"], set(), set()),
        ("lkgc reaching up", {**clean, "lkgc/src/z.cpp": '#include "api/b.h"\n'}, mods(graph), page,
         ["lkgc/src/z.cpp: lkgc/ may not include api/"], set(), set()),
        ("core reaching in", {**clean, "core/src/m.cpp": '#include "base/a.h"\n'}, mods(graph), page,
         ["core/src/m.cpp: core/ may not include base/"], set(), set()),
        ("include through the root", {**clean, "tests/api/u.cpp": '#include "src/api/b.h"\n'},
         mods(graph), page, ["tests/api/u.cpp: includes src/api/b.h through the repository root"], set(), set()),
        ("lkgc internals through the root", {**clean, "src/api/c.cpp": '#include "lkgc/src/json_strict.h"\n'},
         mods({"base": [], "api": ["base", "lkgc"]},
              {"base": ["base/a.cpp"], "api": ["src/api/b.cpp", "src/api/c.cpp"]}), page,
         ["src/api/c.cpp: includes lkgc/src/json_strict.h through the repository root"], set(), set()),
        ("transitional edge breaks the cycle",
         {**clean, "base/c.h": '#include "api/b.h"\n'}, mods({"base": ["api"], "api": ["base"]}), page,
         [], {("base", "api")}, set()),
        ("stale transitional edge", clean, mods(graph), page,
         ["transitional edge base -> api is no longer declared"], {("base", "api")}, set()),
        ("unused transitional edge", clean, mods({"base": ["api"], "api": ["base"]}), page,
         ["transitional edge base -> api is used by no file"], {("base", "api")}, set()),
        ("unknown edge", clean, mods({"base": [], "api": ["base", "nope"]}), page,
         ["module api declares unknown module(s) nope"], set(), set()),
        ("page: undeclared import", {**clean, "web/src/lib/z.ts": "import { y } from '../ui/y';\n"},
         mods(graph), page, ["web/src/lib/z.ts: imports ui but lib does not declare it"], set(), set()),
        ("page: dynamic import and re-export",
         {**clean, "web/src/bridge.ts": "export { x } from './lib/x';\nconst u = await import('./ui/y');\n"},
         mods(graph), page, ["web/src/bridge.ts: imports lib but bridge does not declare it",
                             "web/src/bridge.ts: imports ui but bridge does not declare it"], set(), set()),
        ("page: product imports test helpers", {**clean, "web/src/ui/w.ts": "import { f } from '../test/fake';\n"},
         mods(graph), {**page, "ui": ["lib", "test"]}, ["web/src/ui/w.ts: product code imports the test helpers"],
         set(), set()),
        ("page: undeclared folder", {**clean, "web/src/extra/e.ts": ""}, mods(graph), page,
         ["web/src/extra is not declared in web/folders.txt"], set(), set()),
        ("page: cycle", {**clean, "web/src/bridge.ts": "import { x } from './lib/x';\n"}, mods(graph),
         {**page, "bridge": ["lib"]}, ["folder cycle: bridge -> lib -> bridge"], set(), set()),
        ("page: transitional edge breaks the cycle", {**clean, "web/src/bridge.ts": "import { x } from './lib/x';\n"},
         mods(graph), {**page, "bridge": ["lib"]}, [], set(), {("bridge", "lib")}),
        ("page: unused transitional edge", clean, mods(graph), {**page, "bridge": ["lib"]},
         ["transitional page edge bridge -> lib is used by no file"], set(), {("bridge", "lib")}),
        ("page: import outside web/src", {**clean, "web/src/lib/p.ts": "import p from '../../package.json';\n"},
         mods(graph), page, ["web/src/lib/p.ts: imports ../../package.json, outside web/src"], set(), set()),
        ("page: test support may read the page's scripts",
         {**clean, "web/src/test/c.ts": "import { c } from '../../scripts/c.mjs';\n"}, mods(graph), page, [], set(),
         set()),
    ]
    bad = 0
    for name, files, modules, pg, expect, trans, page_trans in cases:
        root = tree(files)
        got = check_native(modules, root, trans) + check_page(root, pg, page_trans)
        ok = len(got) == len(expect) and all(any(e in f for f in got) for e in expect)
        if not ok:
            bad += 1
            print(f"self-test {name}: expected {expect}, got {got}")
    print(f"self-test: {len(cases) - bad}/{len(cases)} cases")
    return 1 if bad else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    with open(sys.argv[1]) as f:
        modules = json.load(f)
    repo = sys.argv[2]
    native, page = read_transitional(sys.argv[3]) if len(sys.argv) > 3 else (set(), set())
    page_graph = read_page_graph(os.path.join(repo, "web", "folders.txt"))
    faults = check_native(modules, repo, native) + check_page(repo, page_graph, page)
    for f in faults:
        print(f)
    print(f"{len(modules)} modules, {len(page_graph)} page folders, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
