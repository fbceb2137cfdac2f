#!/usr/bin/env python3
"""The condensation as plain Python would do it, for bench/python_bench.py.

What a data engineer writes without the library: a dict from head to slot
for the first file, a set of (from, to) pairs for the second, a list of the
edges leaving each node, and a loop that contracts in slot order, moving the
tail's list of leaving edges to the head each time. On trees it gives the
tool's output; it knows none of the first-match rules for tables that are
not trees, reads no node count (no zero edges), checks nothing, and goes
quadratic where a hub's list moves at every contraction (a broom).

Usage: plain_python.py FIRST SECOND NODES > OUT
"""

import sys
from collections import defaultdict


def read_tree(path):
    with open(path) as lines:
        cost = int(lines.readline())
        root = int(lines.readline())
        edges = []
        for line in lines:
            tail, head, edge_cost = line.split()
            if tail == "0" and head == "0":
                break
            edges.append([int(tail), int(head), int(edge_cost)])
    return cost, root, edges


def main():
    cost, root, edges = read_tree(sys.argv[1])
    _, second_root, second_edges = read_tree(sys.argv[2])
    shared = {(tail, head) for tail, head, _ in second_edges}
    roots = (root, second_root)
    marked = [
        (tail, head) in shared and tail not in roots and head not in roots
        for tail, head, _ in edges
    ]
    entering = {head: slot for slot, (_, head, _) in enumerate(edges)}
    leaving = defaultdict(list)
    for slot, (tail, _, _) in enumerate(edges):
        leaving[tail].append(slot)

    removed = [False] * len(edges)
    for slot, edge in enumerate(edges):
        if not marked[slot]:
            continue
        tail, head, edge_cost = edge
        removed[slot] = True
        parent = entering.pop(tail, None)
        if parent is not None:
            edges[parent][1] = head
            edges[parent][2] += edge_cost
            entering[head] = parent
        children = leaving.pop(tail)
        children.remove(slot)
        for child in children:
            edges[child][0] = head
        leaving[head].extend(children)

    out = [f"{cost}\n{root}\n"]
    out.extend(f"{tail} {head} {c}\n" for (tail, head, c), gone in zip(edges, removed) if not gone)
    out.append("0 0 0\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
