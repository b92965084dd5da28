#!/usr/bin/env python3
"""Fails when the include graph between packages has a cycle.

A package is a source directory. Every `#include "a/b/c.h"` in a non-test
source file is an edge from the including file's package to the directory of
the included header. Dependencies must point one way, so the graph of packages
must have no cycle (CMake accepts cycles among static libraries, so the build
alone would not catch one).

Usage: scripts/check_layers.py [repo root]
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP_DIRS = {".git", ".ci", "scripts", "cmake"}


def source_files(root):
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        top = rel.split(os.sep)[0]
        if rel != "." and (top in SKIP_DIRS or top.startswith("build") or top.startswith(".")):
            dirs[:] = []
            continue
        dirs[:] = [x for x in dirs if x != "testdata"]
        for f in files:
            if f.endswith((".h", ".cc")) and not f.endswith("_test.cc") and "_test_" not in f:
                yield os.path.join(rel, f) if rel != "." else f


def resolve(root, including, target, roots):
    """The repository path of an included header, or None for system headers."""
    cands = [os.path.normpath(os.path.join(os.path.dirname(including), target))]
    cands += [os.path.normpath(os.path.join(r, target)) for r in roots]
    for c in cands:
        if os.path.isfile(os.path.join(root, c)):
            return c
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    # Include roots: the repository and each library directory.
    roots = ["."] + [d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")]
    graph = defaultdict(set)
    where = {}
    for f in source_files(root):
        pkg = os.path.dirname(f) or "."
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for m in INCLUDE.finditer(text):
            dep = resolve(root, f, m.group(1), roots)
            if dep is None:
                continue
            dpkg = os.path.dirname(dep) or "."
            if dpkg != pkg:
                graph[pkg].add(dpkg)
                where.setdefault((pkg, dpkg), f)

    # Tarjan's strongly connected components, iteratively.
    index, low, on, stack, sccs, counter = {}, {}, set(), [], [], [0]
    nodes = set(graph) | {d for ds in graph.values() for d in ds}
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]; counter[0] += 1
        stack.append(start); on.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]; counter[0] += 1
                    stack.append(w); on.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop(); on.discard(w); comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    sccs.append(sorted(comp))

    if not sccs:
        print(f"layers: {len(nodes)} packages, no include cycle")
        return 0
    for comp in sccs:
        print("layers: include cycle among: " + ", ".join(comp))
        members = set(comp)
        for a in comp:
            for b in sorted(graph[a] & members):
                print(f"  {a} -> {b}   ({where[(a, b)]})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
