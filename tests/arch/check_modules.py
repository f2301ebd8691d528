#!/usr/bin/env python3
"""Module graph check: every quoted #include of src/ may cross only into a module the
including module declares as an edge (src/<module>/CMakeLists.txt, collected by the
build into modules.json), the declared graph has no cycle, lkgc/ reaches nothing of the
application but base/, and core/ nothing at all.

Edges listed in transitional_edges.txt point up the graph and are on their way out:
they are left out of the cycle search, and one that is no longer declared is a fault,
so the list can only shrink.

usage: check_modules.py MODULES_JSON REPO_ROOT [TRANSITIONAL]  (exit 1, one line per fault)
       check_modules.py --self-test                 (plants faults in a scratch tree)
"""
import json
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")


def includes(root):
    """(file, first path component) for every quoted include under root."""
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            if not n.endswith(SOURCE_EXT):
                continue
            path = os.path.join(dirpath, n)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                yield path, m.group(1)


def cycles(graph):
    """Every elementary cycle reached by a depth-first walk, each as a list of modules."""
    found, state, stack = [], {}, []

    def walk(m):
        state[m] = 1
        stack.append(m)
        for d in graph.get(m, []):
            if d not in graph:
                continue
            if state.get(d) == 1:
                found.append(stack[stack.index(d):] + [d])
            elif d not in state:
                walk(d)
        stack.pop()
        state[m] = 2

    for m in sorted(graph):
        if m not in state:
            walk(m)
    return found


def check(graph, repo, transitional=()):
    faults = []
    for a, b in transitional:
        if b not in graph.get(a, []):
            faults.append(f"transitional edge {a} -> {b} is no longer declared: remove it from the list")
    acyclic = {m: [d for d in ds if (m, d) not in transitional] for m, ds in graph.items()}
    src = os.path.join(repo, "src")
    modules = set(graph) | {"lkgc"}
    for m in sorted(graph):
        missing = [d for d in graph[m] if d not in modules]
        if missing:
            faults.append(f"module {m} declares unknown module(s) {', '.join(missing)}")
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in graph:
            faults.append(f"src/{entry} is not a declared module")
    for c in cycles(acyclic):
        faults.append("module cycle: " + " -> ".join(c))
    for m in sorted(graph):
        allowed = set(graph[m]) | {m}
        for path, target in includes(os.path.join(src, m)):
            if target in modules and target not in allowed:
                faults.append(f"{os.path.relpath(path, repo)}: includes {target}/ but module {m} "
                              f"does not declare it (edges: {', '.join(graph[m]) or 'none'})")
    # lkgc is below the application and may lean only on base/; the core stands apart.
    for tree, allowed in (("lkgc", {"lkgc", "base"}), ("core", set())):
        root = os.path.join(repo, tree)
        if not os.path.isdir(root):
            continue
        for path, target in includes(root):
            if target in modules and target not in allowed:
                faults.append(f"{os.path.relpath(path, repo)}: {tree}/ may not include {target}/")
    return faults


def self_test():
    def tree(files):
        d = tempfile.mkdtemp(prefix="zorv-arch-")
        for rel, text in files.items():
            p = os.path.join(d, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        return d

    clean = {"src/base/a.h": "#pragma once\n", "src/api/b.cpp": '#include "base/a.h"\n#include <vector>\n',
             "lkgc/src/x.cpp": '#include "base/a.h"\n#include "lkgc/y.h"\n'}
    graph = {"base": [], "api": ["base"]}
    cases = [
        ("clean tree", clean, graph, []),
        ("undeclared include", {**clean, "src/base/c.cpp": '#include "api/b.h"\n'}, graph,
         ["src/base/c.cpp: includes api/ but module base does not declare it"]),
        ("cycle", clean, {"base": ["api"], "api": ["base"]}, ["module cycle: api -> base -> api"]),
        ("undeclared folder", {**clean, "src/extra/e.cpp": ""}, graph, ["src/extra is not a declared module"]),
        ("lkgc reaching up", {**clean, "lkgc/src/z.cpp": '#include "api/b.h"\n'}, graph,
         ["lkgc/src/z.cpp: lkgc/ may not include api/"]),
        ("core reaching in", {**clean, "core/src/m.cpp": '#include "base/a.h"\n'}, graph,
         ["core/src/m.cpp: core/ may not include base/"]),
        ("transitional edge breaks the cycle", clean, {"base": ["api"], "api": ["base"]}, [],
         [("base", "api")]),
        ("stale transitional edge", clean, graph, ["transitional edge base -> api is no longer declared"],
         [("base", "api")]),
        ("unknown edge", clean, {"base": [], "api": ["base", "nope"]}, ["module api declares unknown module(s) nope"]),
    ]
    bad = 0
    for name, files, g, expect, *trans in cases:
        got = check(g, tree(files), set(trans[0]) if trans else set())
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
        graph = json.load(f)
    transitional = set()
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    a, b = (x.strip() for x in line.split("->"))
                    transitional.add((a, b))
    faults = check(graph, sys.argv[2], transitional)
    for f in faults:
        print(f)
    print(f"{len(graph)} modules, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
