"""Condense one rooted, weighted tree against another, from Python and numpy.

The condensation of tree-condense: every edge of the first tree that the
second tree also has, in the same direction and touching neither tree's
root, is contracted. The edge entering its tail is extended over it to its
head, adding the two costs, and the other edges leaving the tail then leave
the head. The results are exactly the tool's: the same table, and the same
text byte for byte.

    import tree_condense
    tree = tree_condense.condense_files("first.tree", "second.tree", 5)
    print(tree_condense.format_tree(tree), end="")

A Tree is a tree file's header (cost, root) and its edge table; tree.edges
is the table as a numpy structured array without a copy, and
tree.live_edges() the rows that are written, ready for
pandas.DataFrame(tree.live_edges()). len(tree) counts the live edges,
iter(tree) gives them as (from, to, cost), == compares contents, and
Trees pickle (protocol 5 hands the table out of band).

Functions:
    condense_files(first, second, nodes): the tool's run over two files
        (paths or file objects); condense_texts the same over contents.
    condense_files_to(first, second, nodes, out, ...): the same, written to
        a file, through scratch files when the tables do not fit in memory.
    condense(first, second): both passes on two Trees in memory, changing
        first in place.
    read_tree(path, nodes), read_tree_text(text, nodes), write_tree(tree,
        file), format_tree(tree): tree files in and out.
    check_tree(tree), check_tree_file(path, nodes): tree-check's report.
    Tree.from_arrays(...), Tree.from_edges(...): tables built from arrays.

Errors: OSError (FileNotFoundError, ...) with errno and filename for a file
that cannot be opened, read or written; TreeFileError, a ValueError with
path, line and field, for a malformed file; OverflowError for a cost sum
outside 32 bits; MemoryError, with needed_bytes and available_bytes where
the library measured them, when memory is short. The library prints
nothing.

The GIL is released while files are read and written and while the passes
run, so threads can condense different pairs at once.
"""

import platform as _platform
import sys as _sys

try:
    from . import _core
except ImportError as _error:
    # A compiled module loads only under the interpreter it was built for: a
    # python3 earlier on PATH (a pyenv or a venv of another Python) that finds
    # this package gets a bare "initialization failed" or "No module named".
    from ._build import PYTHON_EXECUTABLE as _built_executable
    from ._build import PYTHON_VERSION as _built_version

    if _platform.python_version() != _built_version:
        raise ImportError(
            f"tree_condense was built for Python {_built_version} ({_built_executable}), "
            f"not for this Python {_platform.python_version()} ({_sys.executable}): "
            f"run it with {_built_executable}, or install it for this interpreter with "
            f"'{_sys.executable} -m pip install --no-build-isolation .' in its sources "
            f"({_error})",
            name=__name__,
        ) from _error
    raise

from ._core import (
    EDGE_DTYPE,
    Tree,
    TreeFault,
    TreeFileError,
    TreeReport,
    __version__,
    check_tree,
    check_tree_file,
    condense,
    condense_files,
    condense_files_to,
    condense_texts,
    format_tree,
    read_tree,
    read_tree_text,
    write_tree,
)

__all__ = [
    "EDGE_DTYPE",
    "Tree",
    "TreeFault",
    "TreeFileError",
    "TreeReport",
    "__version__",
    "check_tree",
    "check_tree_file",
    "condense",
    "condense_files",
    "condense_files_to",
    "condense_texts",
    "format_tree",
    "read_tree",
    "read_tree_text",
    "write_tree",
]



def _parent_array(self, nodes=None):
    """parent_array(nodes: int | None = None) -> numpy.ndarray

    The tree as a parent array over the nodes 0 .. nodes - 1: parent[v] is the
    tail of the first live edge (in slot order) that enters v, and -1 where
    no live edge enters v (the root, or a node the table does not name).
    nodes defaults to one more than the largest node value, the root
    included. An int32 array, a copy.

    Raises:
        ValueError: a node value, the root's included, is negative or not
            below nodes, so that -1 would be ambiguous or the array too short.
    """
    import numpy as np

    live = self.live_edges()
    tails = live["from"]
    heads = live["to"]
    values = np.concatenate([tails, heads, np.array([self.root], dtype=np.int32)])
    lowest, highest = int(values.min()), int(values.max())
    if nodes is None:
        nodes = highest + 1
    if lowest < 0 or highest >= nodes:
        raise ValueError(
            f"parent_array needs every node value in 0 .. {nodes - 1}, "
            f"but the tree holds values from {lowest} to {highest}"
        )
    parent = np.full(nodes, -1, dtype=np.int32)
    entered, first = np.unique(heads, return_index=True)
    parent[entered] = tails[first]
    return parent


def _to_networkx(self, multigraph=False):
    """to_networkx(multigraph: bool = False) -> networkx.DiGraph

    The live edges as a networkx.DiGraph (networkx.MultiDiGraph with
    multigraph=True), each edge with its attributes cost and slot (its row
    in Tree.edges), the graph's attributes cost and root, and the root a node
    even where no edge names it. networkx is an optional dependency
    (pip install networkx, Debian: python3-networkx).

    Raises:
        ImportError: networkx is not installed.
        ValueError: two live edges join the same pair of nodes in the same
            direction and multigraph is False: a DiGraph would keep one.
    """
    try:
        import networkx
    except ImportError as error:
        raise ImportError(
            "Tree.to_networkx needs networkx: pip install networkx (Debian: python3-networkx)"
        ) from error
    import numpy as np

    slots = np.flatnonzero(~self.edges["removed"])
    live = self.edges[slots]
    graph = (networkx.MultiDiGraph if multigraph else networkx.DiGraph)(cost=self.cost, root=self.root)
    graph.add_node(self.root)
    rows = zip(live["from"].tolist(), live["to"].tolist(), live["cost"].tolist(), slots.tolist())
    graph.add_edges_from((tail, head, {"cost": cost, "slot": slot}) for tail, head, cost, slot in rows)
    if not multigraph and graph.number_of_edges() != len(slots):
        raise ValueError("two live edges join the same nodes in the same direction; pass multigraph=True")
    return graph


Tree.parent_array = _parent_array
Tree.to_networkx = _to_networkx


def _tree_from_table(cost, root, n_records, table):
    """Unpickles a Tree (Tree.__reduce_ex__ names it)."""
    return _core._tree_from_table(cost, root, n_records, table)


# Shown as tree_condense.X in help(), reprs and tracebacks rather than as
# the compiled module's.
for _name in __all__:
    _object = globals()[_name]
    if hasattr(_object, "__module__") and getattr(_object, "__module__", None) == "tree_condense._core":
        _object.__module__ = __name__
del _name, _object, _platform, _sys
