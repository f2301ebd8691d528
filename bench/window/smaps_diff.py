"""Where two processes' memory differs, mapping by mapping.

  smaps_diff.py A B [--top N]

A and B are smaps files (or directories of them, as ZORV_BENCH_SMAPS keeps
them, with --part, --label-a and --label-b picking which: by default the
app's rounds against the bare window's; the same directory may be both). Mappings are summed by name; anonymous
ones are "[anon]", System V segments "/SYSV (deleted)". Prints PSS, private
(clean + dirty), anonymous and resident KiB of both, sorted by the PSS
difference, with the totals; figures of a set are medians over its files.
"""
import argparse
import collections
import os
import re
import statistics
import sys

FIELDS = ("Pss", "Private", "Anonymous", "Rss")
HEAD = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def load(path):
    """{mapping name: {field: KiB}} of one smaps file."""
    out = collections.defaultdict(lambda: dict.fromkeys(FIELDS, 0))
    cur = None
    with open(path) as f:
        for line in f:
            if HEAD.match(line):
                parts = line.split(None, 5)
                name = parts[5].strip() if len(parts) > 5 else ""
                cur = out["[anon]" if not name else "/SYSV (deleted)" if name.startswith("/SYSV") else name]
                continue
            key, _, rest = line.partition(":")
            if cur is None or not rest.strip().endswith("kB"):
                continue
            v = int(rest.split()[0])
            if key in ("Private_Clean", "Private_Dirty"):
                cur["Private"] += v
            elif key in FIELDS:
                cur[key] += v
    return out


def files(path, part, label):
    if os.path.isfile(path):
        return [path]
    # <n>-<label>-<part>-<pid>.smaps, as bench.py keeps them
    pick = [n for n in sorted(os.listdir(path)) if n.endswith(".smaps")
            and (not label or n.split("-")[1] == label) and (not part or n.split("-")[2] == part)]
    return [os.path.join(path, n) for n in pick]


def summed(paths):
    """Per name and field the median over the files (0 where a file lacks the name)."""
    maps = [load(p) for p in paths]
    names = set().union(*maps) if maps else set()
    return {n: {k: statistics.median(m[n][k] if n in m else 0 for m in maps) for k in FIELDS} for n in names}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--part", help="app, web or network (directories only)")
    ap.add_argument("--label-a", default="app", help="which runs of A: app, B or bare (directories only)")
    ap.add_argument("--label-b", default="bare", help="which runs of B (directories only)")
    ap.add_argument("--top", type=int, default=25)
    a = ap.parse_args()
    fa, fb = files(a.a, a.part, a.label_a), files(a.b, a.part, a.label_b)
    if not fa or not fb:
        sys.exit(f"no smaps: {len(fa)} for A, {len(fb)} for B")
    ma, mb = summed(fa), summed(fb)
    zero = dict.fromkeys(FIELDS, 0)
    rows = sorted(set(ma) | set(mb), key=lambda n: -abs(ma.get(n, zero)["Pss"] - mb.get(n, zero)["Pss"]))
    print(f"A: {len(fa)} file(s), B: {len(fb)} file(s); KiB")
    print(f"{'PSS A-B':>8}" + "".join(f"{k + ' A':>12}{k + ' B':>12}" for k in FIELDS) + "  mapping")
    for n in [None, *rows[:a.top]]:
        x = {k: sum(m[k] for m in ma.values()) for k in FIELDS} if n is None else ma.get(n, zero)
        y = {k: sum(m[k] for m in mb.values()) for k in FIELDS} if n is None else mb.get(n, zero)
        print(f"{x['Pss'] - y['Pss']:>8.0f}" + "".join(f"{x[k]:>12.0f}{y[k]:>12.0f}" for k in FIELDS)
              + "  " + ("(total)" if n is None else n))


if __name__ == "__main__":
    main()
