#!/usr/bin/env python3
"""Checks the layers of the source tree; the build runs it and stops on any finding.

Three rules:
  1. Only files under <src>/platform include the desktop toolkit and system libraries (GTK, GDK,
     GLib, GIO, WebKit, libsoup, PulseAudio, libsecret, X11, the indicator, keybinder). Everything
     else reaches them through the platform's interfaces.
  2. A folder includes only its own layer or lower ones. The layers, lowest first: core < platform
     (platform/*) < framework (config, events, app, cmd, bridge) < modules (every other folder) <
     root; the files directly in <src> (the entry point) sit above root.
  3. The include graph between folders has no cycle. A node is a top-level folder of <src>; the
     subfolders of platform/ and audio/ are nodes of their own (platform/shell, audio/vad, ...);
     files directly in <src> form the node "<src>".

Usage: check_layers.py --src DIR [--stamp FILE] [--graph]
  --stamp FILE  touched when the tree passes (the build's record that it ran)
  --graph       prints the folder graph (folder -> folders it includes) and checks nothing else
Exit status: 0 when the tree passes, 1 on findings (each printed as file:line: error: ...).
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp")
# Subfolders of these are nodes of their own.
SPLIT_FOLDERS = ("platform", "audio")
PLATFORM = "platform"
# First path component (without ".h") of a header that belongs to the platform layer only.
TOOLKIT_HEADER = re.compile(
    r"^(gtk|gdk|gdkx|gdk-pixbuf|glib|glib-object|glib-unix|gio|gobject|gmodule|webkit|webkit2|"
    r"webkitgtk-[\w.]+|jsc|libsoup|libsoup-[\w.]+|pulse|libsecret|X11|libayatana-appindicator|"
    r"libappindicator|app-indicator|keybinder)(\.h)?$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TOP_NODE = "<src>"
# The layers, lowest first; a top-level folder not named here is a module.
LAYERS = ("core", "platform", "framework", "modules", "root", "entry point")
LAYER_OF_FOLDER = {
    "core": "core",
    "platform": "platform",
    "config": "framework",
    "events": "framework",
    "app": "framework",
    "cmd": "framework",
    "bridge": "framework",
    "root": "root",
}
LAYER_ORDER = " < ".join(LAYERS[:5])


def layer_of(node):
    """The layer of a graph node ("platform/shell" -> "platform", "kb" -> "modules")."""
    if node == TOP_NODE:
        return LAYERS[-1]
    return LAYER_OF_FOLDER.get(node.split("/")[0], "modules")


def node_of(rel_path):
    """The graph node of a path relative to the source root ("a/b/c.hpp" -> "a" or "a/b")."""
    parts = rel_path.split("/")
    if len(parts) == 1:
        return TOP_NODE
    if parts[0] in SPLIT_FOLDERS and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def is_toolkit_header(include):
    return TOOLKIT_HEADER.match(include.split("/")[0]) is not None


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def includes_of(path):
    """(line number, delimiter, included path) for each #include of the file."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1), m.group(2)))
    return out


def scan(src):
    """Toolkit findings and the folder graph: edges[a][b] = first (file, line) where a includes b."""
    top_folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    findings = []
    edges = {}
    nodes = set()
    for rel, path in source_files(src):
        here = node_of(rel)
        nodes.add(here)
        in_platform = rel.startswith(PLATFORM + "/")
        for number, delim, inc in includes_of(path):
            if not in_platform and is_toolkit_header(inc):
                findings.append(f"{path}:{number}: error: #include <{inc}> outside {PLATFORM}/: toolkit and "
                                f"system headers belong to the platform layer; use its interfaces "
                                f"(platform/*/*.hpp) instead")
                continue
            if delim != '"':
                continue
            first = inc.split("/")[0]
            if "/" not in inc or first not in top_folders:
                continue  # a header of the same folder, or a generated one
            there = node_of(inc)
            nodes.add(there)
            mine, theirs = layer_of(here), layer_of(there)
            if LAYERS.index(theirs) > LAYERS.index(mine):
                findings.append(f"{path}:{number}: error: #include \"{inc}\" reaches up from {here} ({mine}) to "
                                f"{there} ({theirs}): a folder includes only its own layer or lower ones "
                                f"({LAYER_ORDER})")
            if there != here:
                edges.setdefault(here, {}).setdefault(there, (path, number))
    return findings, edges, nodes


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iteratively; components with more than one node, each sorted."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, {})))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    result.append(sorted(comp))
    return sorted(result)


def cycle_in(component, edges):
    """One cycle through the component's first node (breadth-first, so a shortest one)."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges.get(v, {})):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return [start, start]


def cycle_findings(nodes, edges):
    out = []
    for comp in strongly_connected(nodes, edges):
        cycle = cycle_in(comp, edges)
        lines = [f"error: the folders {', '.join(comp)} include each other: cycle " + " -> ".join(cycle)]
        for a, b in zip(cycle, cycle[1:]):
            path, number = edges[a][b]
            lines.append(f"  {path}:{number}: {a} -> {b}")
        out.append("\n".join(lines))
    return out


def print_graph(nodes, edges):
    for n in sorted(nodes):
        print(f"{n} -> {', '.join(sorted(edges.get(n, {}))) or '(nothing)'}")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("--graph", action="store_true")
    a = ap.parse_args(argv)
    if not os.path.isdir(a.src):
        print(f"error: {a.src} is not a folder", file=sys.stderr)
        return 2
    findings, edges, nodes = scan(a.src)
    if a.graph:
        print_graph(nodes, edges)
        return 0
    findings += cycle_findings(nodes, edges)
    if findings:
        for f in findings:
            print(f, file=sys.stderr)
        print(f"layer check of {a.src} failed: {len(findings)} finding(s)", file=sys.stderr)
        return 1
    if a.stamp:
        os.makedirs(os.path.dirname(os.path.abspath(a.stamp)), exist_ok=True)
        with open(a.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
