"""Helpers of the tests: the programs' output, random tree pairs, tree files."""

import subprocess

import numpy as np


def run_tool(tool, *args):
    return subprocess.run([tool, *map(str, args)], capture_output=True, check=True).stdout


def random_tree(rng, n_nodes, labels):
    """A random tree over the values labels[0..n_nodes) rooted at labels[0],
    its edges in a random slot order, as (from, to, cost) arrays."""
    child = np.arange(1, n_nodes)
    parent = (rng.random(n_nodes - 1) * child).astype(np.int64)
    order = rng.permutation(n_nodes - 1)
    cost = rng.integers(1, 100, n_nodes - 1)
    return labels[parent[order]], labels[child[order]], cost[order]


def random_pair(rng, n_nodes):
    """A random first tree and a second tree over the same values sharing
    about half its edges: the random pair of the benchmark, smaller."""
    labels = rng.permutation(n_nodes).astype(np.int32)
    first = random_tree(rng, n_nodes, labels)
    other = random_tree(rng, n_nodes, labels)
    share = rng.random(n_nodes - 1) < 0.5
    second = tuple(np.where(share, a, b) for a, b in zip(first, other))
    return first, second, int(labels[0])


def write_text(path, cost, root, rows):
    lines = [str(cost), str(root)] + [f"{f} {t} {c}" for f, t, c in rows] + ["0 0 0"]
    path.write_text("\n".join(lines) + "\n")
    return path
