"""Tables and numpy: the edges view, tables built from arrays, and the
arguments refused."""

import gc
import weakref

import numpy as np
import pytest

import tree_condense as tc


@pytest.fixture
def small(examples):
    return tc.condense_files(examples / "small-first.tree", examples / "small-second.tree", 5)


def test_edge_dtype_is_the_library_edge():
    dtype = tc.EDGE_DTYPE
    assert dtype.itemsize == 16
    assert dtype.names == ("from", "to", "cost", "removed", "marked")
    assert [dtype.fields[name][1] for name in dtype.names] == [0, 4, 8, 12, 13]
    assert [dtype.fields[name][0] for name in dtype.names] == [np.dtype(np.int32)] * 3 + [np.dtype(bool)] * 2


def test_edges_is_a_view_of_the_table(small):
    edges = small.edges
    assert edges.dtype == tc.EDGE_DTYPE and edges.shape == (4,)
    assert edges.base is small
    assert np.shares_memory(edges, small.edges)
    assert edges["removed"].tolist() == [False, True, True, False]
    assert edges["marked"].tolist() == [False, True, True, False]
    assert edges[["from", "to", "cost"]][~edges["removed"]].tolist() == [(0, 3, 9), (3, 4, 5)]


def test_edges_keeps_the_tree_alive(examples):
    tree = tc.read_tree(examples / "small-expected.tree", 3)
    edges = tree.edges
    alive = weakref.ref(tree)
    del tree
    gc.collect()
    assert alive() is not None
    assert edges["cost"][0] == 9
    del edges
    gc.collect()
    assert alive() is None


def test_edges_is_read_only(small):
    edges = small.edges
    with pytest.raises(ValueError, match="read-only"):
        edges["cost"][0] = 1
    with pytest.raises(ValueError):
        edges.setflags(write=True)


def test_a_view_shows_condense_changing_the_table(examples):
    first = tc.read_tree(examples / "small-first.tree", 5)
    view = first.edges
    tc.condense(first, tc.read_tree(examples / "small-second.tree", 5))
    assert view["removed"].tolist() == [False, True, True, False]


def test_live_edges_is_a_copy_of_the_written_rows(small):
    live = small.live_edges()
    assert live.dtype == tc.EDGE_DTYPE
    assert not np.shares_memory(live, small.edges)
    assert live.tolist() == [(0, 3, 9, False, False), (3, 4, 5, False, False)]
    live["cost"] = 0
    assert small.live_edges()["cost"].tolist() == [9, 5]


def test_pandas_frame_of_live_edges(small):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(small.live_edges())
    assert list(frame.columns) == ["from", "to", "cost", "removed", "marked"]
    assert frame["cost"].sum() == 14


def test_from_arrays_copies_and_fills_zero_slots():
    from_, to, cost = (np.array(column, dtype=np.int32) for column in ([1, 2], [2, 3], [5, 6]))
    tree = tc.Tree.from_arrays(7, 1, from_, to, cost, nodes=5)
    from_[0] = 99
    assert (tree.cost, tree.root, tree.n_records, len(tree)) == (7, 1, 2, 4)
    assert tree.edges.tolist() == [(1, 2, 5, False, False), (2, 3, 6, False, False)] + [(0, 0, 0, False, False)] * 2
    assert len(tc.Tree.from_arrays(7, 1, [1, 2], [2, 3], [5, 6])) == 2


def test_from_arrays_takes_strided_columns_and_tables_by_the_column_names(small):
    columns = [small.edges[name] for name in ("from", "to", "cost")]
    assert not columns[0].flags.c_contiguous
    expected = tc.Tree.from_arrays(small.cost, small.root, *map(np.ascontiguousarray, columns))
    reversed_ = tc.Tree.from_arrays(small.cost, small.root, *(column[::-1] for column in columns))
    assert reversed_.edges[["from", "to", "cost"]].tolist() == expected.edges[["from", "to", "cost"]].tolist()[::-1]
    tables = {
        "strided": tc.Tree.from_arrays(small.cost, small.root, *columns),
        "edges": tc.Tree.from_arrays(small.cost, small.root, small.edges),
        "dict": tc.Tree.from_arrays(small.cost, small.root, {name: column.tolist() for name, column in zip(("from", "to", "cost"), columns)}),
        "keywords": tc.Tree.from_arrays(cost=small.cost, root=small.root, from_=columns[0], to=columns[1], edge_cost=columns[2]),
    }
    for name, tree in tables.items():
        assert tree.edges[["from", "to", "cost"]].tolist() == expected.edges[["from", "to", "cost"]].tolist(), name
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(small.live_edges())
    live = tc.Tree.from_arrays(small.cost, small.root, frame, nodes=5)
    assert live.edges[["from", "to", "cost"]].tolist()[: len(frame)] == small.live_edges()[["from", "to", "cost"]].tolist()


@pytest.mark.parametrize(
    "dtype", ["int8", "uint16", "int64", "uint64", ">i4", "<i8"], ids=lambda dtype: str(dtype)
)
def test_from_arrays_converts_other_integers(dtype):
    columns = [np.array(column, dtype=dtype) for column in ([1, 2], [2, 3], [5, 127])]
    tree = tc.Tree.from_arrays(0, 1, *columns)
    assert tree.edges[["from", "to", "cost"]].tolist() == [(1, 2, 5), (2, 3, 127)]


def test_from_arrays_takes_empty_arrays():
    tree = tc.Tree.from_arrays(3, 0, [], [], [], nodes=3)
    assert (len(tree), tree.n_records) == (2, 0)
    assert len(tc.Tree.from_arrays(3, 0, [], [], [])) == 0


def test_from_edges_round_trip(small):
    again = tc.Tree.from_edges(small.cost, small.root, small.edges.copy())
    assert again.edges.tolist() == small.edges.tolist()
    assert tc.format_tree(again) == tc.format_tree(small)
    compact = tc.Tree.from_edges(small.cost, small.root, small.live_edges(), nodes=5)
    assert compact.edges.tolist() == small.live_edges().tolist() + [(0, 0, 0, False, False)] * 2


def test_from_edges_reads_any_nonzero_flag_byte_as_true():
    raw = np.zeros(1, dtype=tc.EDGE_DTYPE)
    raw.view(np.uint8)[12] = 7
    assert tc.Tree.from_edges(0, 0, raw).edges["removed"].tolist() == [True]


def test_copy_is_independent(examples):
    first = tc.read_tree(examples / "small-first.tree", 5)
    kept = first.copy()
    tc.condense(first, tc.read_tree(examples / "small-second.tree", 5))
    assert not kept.edges["removed"].any()
    assert kept.edges.tolist() == tc.read_tree(examples / "small-first.tree", 5).edges.tolist()


I32 = np.array([1, 2], dtype=np.int32)
BAD_FROM_ARRAYS = {
    "float array": (TypeError, dict(from_=np.array([1.0, 2.0]))),
    "bool array": (TypeError, dict(from_=np.array([True, False]))),
    "strings": (TypeError, dict(from_=["a", "b"])),
    "None": (TypeError, dict(from_=None)),
    "a table without a cost column": (ValueError, dict(from_={"from": I32, "to": I32}, to=None, edge_cost=None)),
    "a str as the table": (TypeError, dict(from_="from", to=None, edge_cost=None)),
    "to without edge_cost": (TypeError, dict(edge_cost=None)),
    "two-dimensional": (ValueError, dict(from_=np.ones((2, 1), dtype=np.int32))),
    "lengths differ": (ValueError, dict(to=np.array([1, 2, 3], dtype=np.int32))),
    "value past 32 bits": (ValueError, dict(edge_cost=np.array([1, 2**31]))),
    "cost past 32 bits": (ValueError, dict(cost=2**31)),
    "cost not an integer": (TypeError, dict(cost=1.5)),
    "root not an integer": (TypeError, dict(root="0")),
    "negative nodes": (ValueError, dict(nodes=-1)),
    "nodes past 32 bits": (ValueError, dict(nodes=2**31)),
    "more edges than slots": (ValueError, dict(nodes=2)),
}


@pytest.mark.parametrize("case", BAD_FROM_ARRAYS, ids=list(BAD_FROM_ARRAYS))
def test_from_arrays_refuses(case):
    error, change = BAD_FROM_ARRAYS[case]
    arguments = dict(cost=0, root=0, from_=I32, to=I32, edge_cost=I32, nodes=None) | change
    with pytest.raises(error):
        tc.Tree.from_arrays(**arguments)


@pytest.mark.parametrize(
    "edges, error",
    [
        (np.zeros(2, dtype=np.int32), TypeError),
        (np.zeros(2, dtype=[("from", "i4"), ("to", "i4"), ("cost", "i4")]), TypeError),
        (np.zeros(4, dtype=tc.EDGE_DTYPE)[::2], ValueError),
        (np.zeros((2, 2), dtype=tc.EDGE_DTYPE), ValueError),
        ("edges", TypeError),
    ],
    ids=["int32", "other fields", "not contiguous", "two-dimensional", "a string"],
)
def test_from_edges_refuses(edges, error):
    with pytest.raises(error):
        tc.Tree.from_edges(0, 0, edges)


BAD_CALLS = {
    "condense_files: a path that is an int": (TypeError, lambda e: tc.condense_files(1, e / "small-second.tree", 5)),
    "condense_files: a null byte in a path": (ValueError, lambda e: tc.condense_files("a\0b", e / "small-second.tree", 5)),
    "condense_files: nodes a str": (TypeError, lambda e: tc.condense_files(e / "small-first.tree", e / "small-second.tree", "5")),
    "condense_files: negative nodes": (ValueError, lambda e: tc.condense_files(e / "small-first.tree", e / "small-second.tree", -1)),
    "read_tree: nodes a float": (TypeError, lambda e: tc.read_tree(e / "small-first.tree", 5.0)),
    "read_tree: nodes past 32 bits": (ValueError, lambda e: tc.read_tree(e / "small-first.tree", 2**40)),
    "condense: not a Tree": (TypeError, lambda e: tc.condense("first", tc.read_tree(e / "small-first.tree", 5))),
    "write_tree: neither a path nor a file": (TypeError, lambda e: tc.write_tree(tc.read_tree(e / "small-first.tree", 5), 42)),
    "format_tree: an array": (TypeError, lambda e: tc.format_tree(np.zeros(2, dtype=tc.EDGE_DTYPE))),
    "Tree(): no constructor": (TypeError, lambda e: tc.Tree()),
}


@pytest.mark.parametrize("case", BAD_CALLS, ids=list(BAD_CALLS))
def test_bad_arguments(case, examples):
    error, call = BAD_CALLS[case]
    with pytest.raises(error):
        call(examples)
