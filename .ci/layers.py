#!/usr/bin/env python3
"""The product's layers, drawn from its own includes.

Each top folder of the product is a module, and the modules stand in layers:
a module may include its own files and those of the layers below it, never
one above it nor a peer of its own layer. Inside a module the files form a
graph of their own (a header and its sources counted as one node: x.h,
x.cc, x_posix.cc and x_win.cc are x), which must have no circles either.
Exits 1, listing each fault, when an include goes upward or sideways or a
circle exists; 0 otherwise.
"""
import os
import re
import sys

# Lowest first; the modules of one layer are peers.
LAYERS = [
    ["platform"],
    ["checksum"],
    ["format"],
    ["codec"],
    ["payload"],
    ["update"],
    ["driver", "tools"],
]
# Circles inside a module that its current restructuring removes; each is
# printed but does not fail, and only as long as it stays exactly this
# circle (one that grows, or a new one, fails). Strike an entry when its
# circle is gone.
KNOWN_CIRCLES = []
# Parts of one unit that share an inside header and count as that unit:
# the virtual file is its extent list, its file methods and its checksums.
PARTS = {
    "update/virtual_extents": "update/virtual_file",
    "update/virtual_checksums": "update/virtual_file",
}
LEVEL = {module: level for level, modules in enumerate(LAYERS) for module in modules}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
HOST_SUFFIX = re.compile(r"_(posix|win)$")


def node_of(root, path):
    """The node of a file: its module and its stem, a host's source counted
    with the header it implements."""
    module, name = path.split("/", 1)
    stem = os.path.splitext(name)[0]
    base = HOST_SUFFIX.sub("", stem)
    if base != stem and os.path.exists(os.path.join(root, module, base + ".h")):
        stem = base
    node = module + "/" + stem
    return PARTS.get(node, node)


def read_graph(root):
    edges = {}  # node -> {node: the file and include that draws the arrow}
    for module in LEVEL:
        folder = os.path.join(root, module)
        if not os.path.isdir(folder):
            continue
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".h", ".cc")) or name.endswith("_test.cc"):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                source = node_of(root, path)
                edges.setdefault(source, {})
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for included in INCLUDE.findall(f.read()):
                        if included.split("/", 1)[0] not in LEVEL or "/" not in included:
                            continue
                        target = node_of(root, included)
                        if target != source:
                            edges[source].setdefault(target, path + " includes " + included)
    return edges


def layer_faults(edges):
    faults = []
    for source, targets in sorted(edges.items()):
        for target, why in sorted(targets.items()):
            a, b = source.split("/")[0], target.split("/")[0]
            if a == b:
                continue
            if LEVEL[b] > LEVEL[a]:
                faults.append("upward: %s (%s above %s)" % (why, b, a))
            elif LEVEL[b] == LEVEL[a]:
                faults.append("sideways: %s (%s and %s are peers)" % (why, a, b))
    return faults


def circles(edges):
    """Every strongly connected part of more than one node (Tarjan)."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                parts.append(sorted(part))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return parts


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    edges = read_graph(root)
    faults = layer_faults(edges)
    known = 0
    for part in circles(edges):
        members = set(part)
        arrows = [edges[a][b] for a in part for b in sorted(edges.get(a, {})) if b in members]
        line = "circle: %s (%s)" % (" <-> ".join(part), "; ".join(arrows))
        if members in KNOWN_CIRCLES:
            print("known " + line)
            known += 1
        else:
            faults.append(line)
    for fault in faults:
        print(fault)
    if faults:
        print("layers: %d fault(s); the layers, lowest first: %s" %
              (len(faults), " < ".join("/".join(m) for m in LAYERS)))
        return 1
    print("layers: no include goes upward, no circles but %d known (%d nodes)" % (known, len(edges)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
