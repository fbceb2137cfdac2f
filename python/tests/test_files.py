"""Tree files in and out: round trips through write_tree and read_tree, the
targets write_tree takes, and tree-check's report."""

import errno
import io
import os
import subprocess

import numpy as np
import pytest

import trees
import tree_condense as tc


@pytest.fixture
def small(examples):
    return tc.condense_files(examples / "small-first.tree", examples / "small-second.tree", 5)


@pytest.mark.parametrize("kind", ["str", "pathlib", "bytes"])
def test_write_tree_to_a_path(small, tmp_path, kind):
    path = tmp_path / "out.tree"
    path.write_text("something longer than the tree, which is cut away\n" * 10)
    target = {"str": str(path), "pathlib": path, "bytes": os.fsencode(path)}[kind]
    tc.write_tree(small, target)
    assert path.read_text() == tc.format_tree(small) == "14\n0\n0 3 9\n3 4 5\n0 0 0\n"


@pytest.mark.parametrize(
    "make, read",
    [
        (io.BytesIO, lambda f: f.getvalue().decode()),
        (io.StringIO, lambda f: f.getvalue()),
    ],
    ids=["BytesIO", "StringIO"],
)
def test_write_tree_to_a_file_object(small, make, read):
    target = make()
    tc.write_tree(small, target)
    assert read(target) == tc.format_tree(small)


def test_write_tree_to_open_files(small, tmp_path):
    path = tmp_path / "out.tree"
    with open(path, "w") as text:
        text.write("# text before\n")
        tc.write_tree(small, text)
    with open(path, "ab") as binary:
        tc.write_tree(small, binary)
    assert path.read_text() == "# text before\n" + 2 * tc.format_tree(small)


def test_write_tree_to_a_writer_of_text_only(small):
    class Lines:
        def __init__(self):
            self.parts = []

        def write(self, text):
            if not isinstance(text, str):
                raise TypeError("write() argument must be str")
            self.parts.append(text)

    target = Lines()
    tc.write_tree(small, target)
    assert "".join(target.parts) == tc.format_tree(small)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_tree_fails_on_a_full_device(small):
    with pytest.raises(OSError) as raised:
        tc.write_tree(small, "/dev/full")
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, "/dev/full")


def test_write_tree_to_a_directory(small, tmp_path):
    with pytest.raises(IsADirectoryError):
        tc.write_tree(small, tmp_path)


def test_round_trip_of_a_condensed_tree(small, tmp_path):
    path = tmp_path / "out.tree"
    tc.write_tree(small, path)
    # Read with its own smallest node count: the live rows, in order.
    again = tc.read_tree(path, 3)
    assert (again.cost, again.root) == (small.cost, small.root)
    assert again.edges.tolist() == small.live_edges().tolist()
    # With the original count, the slots it no longer lists are zero edges.
    padded = tc.read_tree(path, 5)
    assert padded.edges.tolist() == small.live_edges().tolist() + [(0, 0, 0, False, False)] * 2


def test_round_trip_of_random_tables(tmp_path):
    rng = np.random.default_rng(11)
    for n_rows in (0, 1, 10, 1000):
        columns = [rng.integers(-(2**31), 2**31, n_rows, dtype=np.int64).astype(np.int32) for _ in range(3)]
        columns[0][columns[0] == 0] = 1  # a record 0 0 would be the terminator
        cost, root = (int(value) for value in rng.integers(-(2**31), 2**31, 2))
        tree = tc.Tree.from_arrays(cost, root, *columns, nodes=n_rows + 3)
        path = tmp_path / f"t{n_rows}.tree"
        tc.write_tree(tree, path)
        again = tc.read_tree(path, n_rows + 3)
        assert (again.cost, again.root, again.n_records) == (cost, root, n_rows)
        assert again.edges.tolist() == tree.edges.tolist()
        assert tc.format_tree(again) == path.read_text()


# The reports of tree-check on the examples (tests/check/run_check_tests.sh):
# file, nodes, and the lines after "records" that it prints.
CHECKS = [
    ("small-first", 5, "records: 4\ndistinct node values: 5\nroot: 0\nsmallest NODES: 5\ntree: yes\n"),
    ("small-expected", 5, "records: 2\ndistinct node values: 3\nroot: 0\nsmallest NODES: 3\n"
     "tree: no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters the root 0\n"),
    ("medium-expected", 30, "records: 14\ndistinct node values: 16\nroot: -19\nsmallest NODES: 15\n"
     "tree: no: slot 15 (an unfilled zero edge): the edge 0 -> 0 leaves node 0, which lies on a "
     "cycle the root does not reach\n"),
]


@pytest.mark.parametrize("name, nodes, report", CHECKS, ids=[f"{c[0]}-{c[1]}" for c in CHECKS])
def test_check_tree_reports_as_tree_check(examples, name, nodes, report):
    path = examples / f"{name}.tree"
    assert str(tc.check_tree_file(path, nodes)) == report
    assert str(tc.check_tree(tc.read_tree(path, nodes))) == report


def test_check_tree_file_names_the_line(tmp_path):
    path = tmp_path / "twice.tree"
    path.write_text("0\n0\n0 1 1\n\n0 2 1\n2 1 1\n0 0 0\n")
    report = tc.check_tree_file(path, 4)
    assert not report.is_tree
    assert (report.fault, report.slot, report.line, report.from_, report.to) == (tc.TreeFault.ENTERED_TWICE, 2, 6, 2, 1)
    assert (report.first_entry_slot, report.first_entry_line) == (0, 3)
    assert str(report).endswith("tree: no: line 6: the edge 2 -> 1 enters node 1 a second time (first entered on line 3)\n")
    # In memory there are no lines: the slot is named instead.
    assert str(tc.check_tree(tc.read_tree(path, 4))).endswith("tree: no: slot 3: the edge 2 -> 1 enters node 1 a second time (first entered in slot 1)\n")


def test_check_tree_of_a_condensed_tree_leaves_removed_slots_out(small, examples):
    report = tc.check_tree(small)
    assert report.is_tree and report.fault == tc.TreeFault.NONE
    assert (report.n_records, report.n_slots, report.n_distinct_values, report.smallest_nodes) == (2, 2, 3, 3)
    assert str(report) == str(tc.check_tree_file(examples / "small-expected.tree", 3))


def test_check_tree_file_is_tree_check(check_tool, examples, tmp_path):
    cycle = tmp_path / "cycle.tree"
    cycle.write_text("0\n0\n0 1 1\n2 3 1\n3 2 1\n0 0 0\n")
    for path, nodes in [(examples / "medium-first.tree", 30), (examples / "medium-expected.tree", 30), (cycle, 4), (cycle, 9)]:
        printed = subprocess.run([check_tool, str(path), str(nodes)], capture_output=True).stdout
        assert str(tc.check_tree_file(path, nodes)).encode() == printed


@pytest.mark.parametrize("memory_bytes", [0, 4096])
def test_condense_files_to_writes_what_condense_files_gives(tmp_path, memory_bytes):
    # 4096 bytes cannot hold the tables, so that run goes through scratch
    # files, in a directory of the test's own that nothing may be left in.
    rng = np.random.default_rng(23)
    first, second, root = trees.random_pair(rng, 3000)
    a = trees.write_text(tmp_path / "a.tree", 7, root, zip(*first))
    b = trees.write_text(tmp_path / "b.tree", 8, root, zip(*second))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    out = tmp_path / "out.tree"
    tc.condense_files_to(a, b, 3000, out, memory_bytes=memory_bytes, scratch_dir=scratch)
    assert out.read_text() == tc.format_tree(tc.condense_files(a, b, 3000))
    assert list(scratch.iterdir()) == []


def test_condense_files_to_failures(examples, tmp_path):
    small = examples / "small-first.tree", examples / "small-second.tree"
    with pytest.raises(FileNotFoundError):
        tc.condense_files_to(*small, 5, tmp_path / "missing" / "out.tree")
    # A budget of one byte sends even the smallest run through scratch files.
    with pytest.raises(FileNotFoundError) as missing:
        tc.condense_files_to(*small, 5, tmp_path / "out.tree", memory_bytes=1,
                             scratch_dir=tmp_path / "missing")
    assert missing.value.filename == str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        tc.condense_files_to(tmp_path / "none.tree", small[1], 5, tmp_path / "out.tree")


@pytest.mark.parametrize("which", ["first", "second"])
@pytest.mark.parametrize("name", ["same path", "another path", "a hard link", "a symlink"])
def test_condense_files_to_refuses_an_input_as_its_output(examples, tmp_path, which, name):
    # However the output names an input, the input keeps its bytes and the
    # error is the tool's own.
    inputs = {"first": tmp_path / "a.tree", "second": tmp_path / "b.tree"}
    inputs["first"].write_bytes((examples / "small-first.tree").read_bytes())
    inputs["second"].write_bytes((examples / "small-second.tree").read_bytes())
    before = {key: path.read_bytes() for key, path in inputs.items()}
    target = inputs[which]
    out = {"same path": target,
           "another path": tmp_path / "." / target.name,
           "a hard link": tmp_path / "link.tree",
           "a symlink": tmp_path / "symlink.tree"}[name]
    if name == "a hard link":
        os.link(target, out)
    elif name == "a symlink":
        out.symlink_to(target)
    with pytest.raises(OSError) as refused:
        tc.condense_files_to(inputs["first"], inputs["second"], 5, out)
    assert refused.value.args == (f"{target}: input file is output file",)
    assert str(refused.value) == f"[Errno None] input file is output file: '{target}'"
    assert {key: path.read_bytes() for key, path in inputs.items()} == before
