"""Trees and reports as Python objects: pickle, len, iteration, ==; and the
sources read_tree and condense_files take besides paths (file objects), and
read_tree_text and condense_texts (contents)."""

import io
import pathlib
import pickle

import numpy as np
import pytest

import tree_condense as tc
from trees import random_pair, write_text


@pytest.fixture
def pair(examples):
    first, second = examples / "small-first.tree", examples / "small-second.tree"
    return first, second, tc.condense_files(first, second, 5)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trips_trees_and_reports(pair, protocol):
    first, _, condensed = pair
    for tree in (condensed, tc.read_tree(first, 5), tc.Tree.from_arrays(0, 0, [], [], [])):
        again = pickle.loads(pickle.dumps(tree, protocol=protocol))
        assert again == tree and again is not tree
        assert again.edges.tolist() == tree.edges.tolist() or tree.edges["removed"].any()
        assert tc.format_tree(again) == tc.format_tree(tree)
        assert (again.n_records, again.n_slots) == (tree.n_records, tree.n_slots)
    broken = tc.Tree.from_arrays(0, 1, [1, 2], [2, 2], [1, 1])
    for report in (tc.check_tree(condensed), tc.check_tree(broken), tc.check_tree_file(first, 5)):
        again = pickle.loads(pickle.dumps(report, protocol=protocol))
        assert again == report and str(again) == str(report) and again.fault == report.fault


def test_pickle_5_hands_the_table_out_of_band_without_a_copy(pair):
    tree = pair[2]
    buffers = []
    data = pickle.dumps(tree, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200
    raw = buffers[0].raw()
    assert raw.nbytes == 16 * tree.n_slots
    assert np.frombuffer(raw, dtype=np.uint8).ctypes.data == tree.edges.ctypes.data
    assert pickle.loads(data, buffers=buffers) == tree
    with pytest.raises(pickle.UnpicklingError):
        pickle.loads(data)  # the buffer is needed
    with pytest.raises(ValueError):
        tc._tree_from_table(0, 0, 1, b"x" * 15)


def test_len_and_iteration_give_the_live_edges(pair):
    first, _, condensed = pair
    read = tc.read_tree(first, 5)
    assert (len(read), list(read)) == (4, [(0, 1, 2), (1, 2, 3), (2, 3, 4), (2, 4, 5)])
    assert (len(condensed), list(condensed)) == (2, [(0, 3, 9), (3, 4, 5)])
    assert all(type(value) is int for edge in condensed for value in edge)
    assert list(tc.Tree.from_arrays(0, 0, [], [], [])) == []


def test_iteration_spans_chunks(tmp_path):
    # More live edges than one chunk the iterator copies under the lock.
    rng = np.random.default_rng(5)
    (first, second, root) = random_pair(rng, 20000)
    a = tc.Tree.from_arrays(0, root, *first)
    b = tc.Tree.from_arrays(0, root, *second)
    tc.condense(a, b)
    live = a.live_edges()
    assert list(a) == list(zip(live["from"].tolist(), live["to"].tolist(), live["cost"].tolist()))
    assert len(a) == len(live) < a.n_slots


def _changed(tree, slot, field, value):
    edges = tree.edges.copy()
    edges[slot][field] = value
    return tc.Tree.from_edges(tree.cost, tree.root, edges)


def test_equality_compares_contents(pair):
    first, _, condensed = pair
    read = tc.read_tree(first, 5)
    assert read == tc.read_tree(first, 5) and read == read.copy() and read != condensed
    assert condensed == tc.condense_texts(first.read_text(), pair[1].read_bytes(), 5)
    removed = int(np.flatnonzero(condensed.edges["removed"])[0])
    live = int(np.flatnonzero(~condensed.edges["removed"])[0])
    built = tc.Tree.from_edges(condensed.cost, condensed.root, condensed.edges.copy())
    assert _changed(built, removed, "cost", 12345).edges[removed]["cost"] == 12345
    # Unequal when any of these differ.
    different = {
        "cost": tc.Tree.from_edges(condensed.cost + 1, condensed.root, condensed.edges.copy()),
        "root": tc.Tree.from_edges(condensed.cost, condensed.root + 1, condensed.edges.copy()),
        "slots": tc.Tree.from_edges(condensed.cost, condensed.root, condensed.edges.copy(), nodes=6),
        "removed flag": _changed(built, removed, "removed", False),
        "live edge": _changed(built, live, "to", 99),
        "live cost": _changed(built, live, "cost", 99),
        "mark": _changed(built, live, "marked", True),
    }
    built_equal = tc.Tree.from_edges(condensed.cost, condensed.root, condensed.edges.copy())
    assert built_equal.n_records == 4 and built_equal == built
    # A zero slot filled by a record or left unfilled: only n_records differs.
    filled = tc.Tree.from_arrays(1, 0, [0, 1, 0], [1, 2, 0], [5, 6, 0])
    unfilled = tc.Tree.from_arrays(1, 0, [0, 1], [1, 2], [5, 6], nodes=4)
    assert filled.edges.tolist() == unfilled.edges.tolist() and filled != unfilled
    for name, tree in different.items():
        assert tree != built, name
    # The values of removed slots are unspecified: they do not count.
    assert _changed(built, removed, "cost", 12345) == built
    assert _changed(built, removed, "from", -7) == built
    assert (read == "a tree") is False and read != 1
    with pytest.raises(TypeError):
        hash(read)


def test_sources_besides_paths(tmp_path, pair):
    first, second, condensed = pair
    text = first.read_text()
    read = tc.read_tree(first, 5)
    sources = {
        "PathLike": lambda: tc.read_tree(first, 5),
        "str path": lambda: tc.read_tree(str(first), 5),
        "bytes path": lambda: tc.read_tree(bytes(first), 5),
        "binary file": lambda: tc.read_tree(first.open("rb"), 5),
        "text file": lambda: tc.read_tree(first.open("r"), 5),
        "BytesIO": lambda: tc.read_tree(io.BytesIO(text.encode()), 5),
        "text str": lambda: tc.read_tree_text(text, 5),
        "text bytes": lambda: tc.read_tree_text(text.encode(), 5),
        "text bytearray": lambda: tc.read_tree_text(bytearray(text.encode()), 5),
        "text memoryview": lambda: tc.read_tree_text(memoryview(text.encode()), 5),
        "text numpy bytes": lambda: tc.read_tree_text(np.frombuffer(text.encode(), dtype=np.uint8), 5),
    }
    for name, read_it in sources.items():
        assert read_it() == read, name
    runs = {
        "file objects": lambda: tc.condense_files(first.open("rb"), io.BytesIO(second.read_bytes()), 5),
        "a path and a file object": lambda: tc.condense_files(first, second.open("rb"), 5),
        "texts": lambda: tc.condense_texts(text, second.read_bytes(), 5),
    }
    for name, run in runs.items():
        assert run() == condensed, name


def test_file_objects_and_texts_on_random_pairs(tmp_path):
    rng = np.random.default_rng(11)
    for n_nodes in (2, 50, 3000):
        (first, second, root) = random_pair(rng, n_nodes)
        paths = [write_text(tmp_path / f"{k}.tree", 7, root, zip(*columns)) for k, columns in ((1, first), (2, second))]
        expected = tc.condense_files(*paths, n_nodes)
        assert tc.condense_texts(*(path.read_bytes() for path in paths), n_nodes) == expected
        assert tc.condense_files(*(io.BytesIO(path.read_bytes()) for path in paths), n_nodes) == expected


def test_errors_from_file_objects_and_texts_name_them(tmp_path, examples):
    bad = tmp_path / "bad.tree"
    bad.write_text("14\n0\n1 x 3\n")
    cases = {
        "a named file": (lambda: tc.read_tree(bad.open("rb"), 5), str(bad)),
        "a BytesIO": (lambda: tc.read_tree(io.BytesIO(bad.read_bytes()), 5), "<path>"),
        "a text": (lambda: tc.read_tree_text(bad.read_text(), 5), "text"),
        "a second text": (lambda: tc.condense_texts((examples / "small-first.tree").read_text(), bad.read_text(), 5), "second"),
        "a second file object": (lambda: tc.condense_files(examples / "small-first.tree", io.BytesIO(bad.read_bytes()), 5), "<second>"),
    }
    for name, (call, path) in cases.items():
        with pytest.raises(tc.TreeFileError) as caught:
            call()
        assert (caught.value.path, caught.value.line) == (path, 3), name
    with pytest.raises(FileNotFoundError) as caught:
        tc.condense_files(io.BytesIO(bad.read_bytes()), tmp_path / "missing.tree", 5)
    assert caught.value.filename == str(tmp_path / "missing.tree")
    for call in (lambda: tc.read_tree(object(), 5), lambda: tc.read_tree_text(5, 5),
                 lambda: tc.condense_texts(pathlib.Path("a"), "", 5), lambda: tc.condense_files(io.StringIO(""), 5, 5)):
        with pytest.raises(TypeError):
            call()


def test_parent_array(pair):
    first, _, condensed = pair
    assert tc.read_tree(first, 5).parent_array().tolist() == [-1, 0, 1, 2, 2]
    assert condensed.parent_array().tolist() == [-1, -1, -1, 0, 3]
    assert condensed.parent_array(nodes=7).tolist() == [-1, -1, -1, 0, 3, -1, -1]
    # The first live edge in slot order entering a node is its parent.
    twice = tc.Tree.from_arrays(0, 0, [0, 1, 2], [1, 2, 1], [1, 1, 1])
    assert twice.parent_array().tolist() == [-1, 0, 1]
    for tree, nodes in ((tc.Tree.from_arrays(0, 0, [0], [-1], [1]), None),
                        (tc.Tree.from_arrays(0, 9, [0], [1], [1]), 5),
                        (condensed, 4)):
        with pytest.raises(ValueError):
            tree.parent_array(nodes)


def test_to_networkx(pair):
    networkx = pytest.importorskip("networkx")
    first, _, condensed = pair
    graph = condensed.to_networkx()
    assert isinstance(graph, networkx.DiGraph) and not graph.is_multigraph()
    assert sorted(graph.edges(data=True)) == [(0, 3, {"cost": 9, "slot": 0}), (3, 4, {"cost": 5, "slot": 3})]
    assert graph.graph == {"cost": 14, "root": 0} and networkx.is_arborescence(graph)
    assert networkx.is_arborescence(tc.read_tree(first, 5).to_networkx())
    lone = tc.Tree.from_arrays(3, 7, [], [], [])
    assert list(lone.to_networkx().nodes) == [7]
    doubled = tc.Tree.from_arrays(0, 0, [0, 0], [1, 1], [1, 2])
    with pytest.raises(ValueError):
        doubled.to_networkx()
    assert sorted(c for _, _, c in doubled.to_networkx(multigraph=True).edges(data="cost")) == [1, 2]
