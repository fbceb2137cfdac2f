"""The condensation: the worked example, the first-match rules against the
transcribed scans, a short fuzz, and the tool's own output."""

import itertools
import random
import time

import numpy as np
import pytest

import literal
import trees
import tree_condense as tc

SMALL_EXPECTED = "14\n0\n0 3 9\n3 4 5\n0 0 0\n"


def tree_of(rows, root, nodes=None, cost=0):
    columns = [np.array(column, dtype=np.int32) for column in zip(*rows)] or [[], [], []]
    return tc.Tree.from_arrays(cost, root, *columns, nodes=nodes)


def rows_of(tree):
    return [list(row) for row in tree.edges.tolist()]


def assert_same_as_literal(tree, expected, case=None):
    """Every flag, and every value of every live slot, as the scans leave them."""
    got = rows_of(tree)
    assert [row[3:] for row in got] == [row[3:] for row in expected], case
    assert [row for row in got if not row[3]] == [row for row in expected if not row[3]], case


def run_both(first_rows, root1, second_rows, root2, n_slots1=None, n_slots2=None):
    """condense on the tables, and the scans on the same tables."""
    nodes1 = None if n_slots1 is None else n_slots1 + 1
    nodes2 = None if n_slots2 is None else n_slots2 + 1
    first = tree_of(first_rows, root1, nodes1)
    second = tree_of(second_rows, root2, nodes2)
    expected = literal.table(first_rows, n_slots1)
    literal.mark(expected, literal.table(second_rows, n_slots2), root1, root2)
    ok = literal.condense(expected)
    return first, second, expected, ok


def test_worked_example(examples):
    tree = tc.condense_files(examples / "small-first.tree", examples / "small-second.tree", 5)
    assert (tree.cost, tree.root, tree.n_records, tree.n_slots, len(tree)) == (14, 0, 4, 4, 2)
    assert tc.format_tree(tree) == SMALL_EXPECTED
    assert tree.live_edges()[["from", "to", "cost"]].tolist() == [(0, 3, 9), (3, 4, 5)]


@pytest.mark.parametrize("name, nodes", [("small", 5), ("medium", 30)])
def test_examples_through_files_and_tables(examples, name, nodes):
    expected = (examples / f"{name}-expected.tree").read_text()
    first, second = examples / f"{name}-first.tree", examples / f"{name}-second.tree"
    assert tc.format_tree(tc.condense_files(first, second, nodes)) == expected
    in_memory = tc.read_tree(first, nodes)
    tc.condense(in_memory, tc.read_tree(second, nodes))
    assert tc.format_tree(in_memory) == expected


def test_worked_example_from_arrays():
    first = tree_of([(0, 1, 2), (1, 2, 3), (2, 3, 4), (2, 4, 5)], root=0, cost=14)
    second = tree_of([(0, 1, 0), (1, 2, 0), (2, 3, 0), (1, 4, 0)], root=0)
    tc.condense(first, second)
    assert tc.format_tree(first) == SMALL_EXPECTED


# Cases: first's rows, its root, second's rows, its root, and the live rows
# the scans leave (None: whatever the scans give). Slot counts past the rows
# add zero edges.
FIRST_MATCH_CASES = {
    "a node entered twice: the first entering slot is extended": (
        [(0, 1, 5), (2, 1, 7), (1, 3, 1)], 0, [(1, 3, 0)], 9,
        [[0, 3, 6], [2, 1, 7]],
    ),
    "the edges leaving the tail move to the head": (
        [(0, 1, 1), (1, 2, 1), (1, 3, 1), (1, 4, 1)], 0, [(1, 2, 0)], 0,
        [[0, 2, 2], [2, 3, 1], [2, 4, 1]],
    ),
    "an edge touching either root stays": (
        [(0, 1, 1), (1, 2, 1), (2, 3, 1)], 0, [(0, 1, 0), (1, 2, 0), (2, 3, 0)], 2,
        [[0, 1, 1], [1, 2, 1], [2, 3, 1]],
    ),
    "a marked edge whose tail no edge enters is only removed": (
        [(5, 6, 1), (0, 1, 1)], 0, [(5, 6, 0)], 0,
        [[0, 1, 1]],
    ),
    "a self-loop extends the edge entering its node": (
        [(1, 1, 2), (0, 1, 3)], 0, [(1, 1, 0)], 0,
        [[0, 1, 5]],
    ),
    "a cycle of marked edges": ([(1, 2, 1), (2, 1, 1), (0, 1, 1)], 0, [(1, 2, 0), (2, 1, 0)], 0, None),
    "an edge repeated in the first table": ([(0, 1, 1), (1, 2, 1), (1, 2, 5)], 0, [(1, 2, 0)], 0, None),
    "nothing shared": ([(0, 1, 1), (1, 2, 1)], 0, [(2, 1, 0)], 0, [[0, 1, 1], [1, 2, 1]]),
    "negative and zero node values are ordinary": (
        [(-5, 0, 1), (0, -3, 2), (-3, 7, 4)], -5, [(0, -3, 0), (-3, 7, 0)], -5,
        [[-5, 7, 7]],
    ),
    "an empty first table": ([], 0, [(1, 2, 0)], 0, []),
}


@pytest.mark.parametrize("case", FIRST_MATCH_CASES, ids=list(FIRST_MATCH_CASES))
def test_first_match(case):
    first_rows, root1, second_rows, root2, live = FIRST_MATCH_CASES[case]
    first, second, expected, ok = run_both(first_rows, root1, second_rows, root2)
    assert ok
    tc.condense(first, second)
    assert_same_as_literal(first, expected)
    if live is not None:
        assert [row[:3] for row in rows_of(first) if not row[3]] == live
    assert rows_of(second) == literal.table(second_rows)  # second is not changed


CHAIN = [(0, 1, 1), (1, 2, 2), (2, 3, 4), (3, 4, 8)]


@pytest.mark.parametrize("order", list(itertools.permutations(range(4))))
def test_chain_in_any_slot_order(order):
    rows = [CHAIN[k] for k in order]
    first, second, expected, ok = run_both(rows, 0, CHAIN[1:], 0)
    tc.condense(first, second)
    assert_same_as_literal(first, expected)
    assert [row[:3] for row in rows_of(first) if not row[3]] == [[0, 4, 15]]


@pytest.mark.parametrize(
    "root1, root2",
    [(5, 6), (0, 6), (5, 0)],
    ids=["zero edges shared", "first root 0", "second root 0"],
)
def test_zero_slots(root1, root2):
    # Both tables have zero edges 0 -> 0 past their records; they are shared
    # unless a root is 0.
    rows = [(5, 1, 1), (1, 0, 2), (0, 2, 3)]
    first, second, expected, ok = run_both(rows, root1, [(1, 0, 0)], root2, n_slots1=6, n_slots2=3)
    assert ok and len(first) == 6 and first.n_records == 3
    tc.condense(first, second)
    assert_same_as_literal(first, expected)


def test_first_and_second_the_same_tree():
    rows = [(0, 1, 1), (1, 2, 2), (2, 3, 4)]
    tree = tree_of(rows, 0)
    expected = literal.table(rows)
    literal.mark(expected, literal.table(rows), 0, 0)
    literal.condense(expected)
    tc.condense(tree, tree)
    assert_same_as_literal(tree, expected)


@pytest.mark.parametrize("cost", [2**31 - 1, -(2**31)], ids=["above", "below"])
def test_cost_overflow(cost):
    rows = [(0, 1, cost), (1, 2, 1 if cost > 0 else -1)]
    first, second, _, ok = run_both(rows, 0, [(1, 2, 0)], 0)
    assert not ok
    with pytest.raises(OverflowError, match="cost sum out of the 32-bit signed range"):
        tc.condense(first, second)


def random_rows(rng, n):
    # Few values, so that heads repeat, cycles close and the second table
    # shares edges; now and then a cost that can overflow.
    def cost():
        return rng.choice([-(2**31), 2**31 - 1]) if rng.random() < 0.02 else rng.randint(-3, 3)

    return [(rng.randint(-1, 3), rng.randint(-1, 3), cost()) for _ in range(n)]


def test_fuzz_against_the_scans():
    rng = random.Random(20261226)
    deadline = time.monotonic() + 1.5
    n_cases = 0
    while n_cases < 200 or (time.monotonic() < deadline and n_cases < 20000):
        first_rows, second_rows = random_rows(rng, rng.randint(0, 9)), random_rows(rng, rng.randint(0, 9))
        n_slots1 = len(first_rows) + rng.choice([0, 0, 1, 2])
        n_slots2 = len(second_rows) + rng.choice([0, 0, 1, 2])
        root1, root2 = rng.randint(-1, 3), rng.randint(-1, 3)
        first, second, expected, ok = run_both(first_rows, root1, second_rows, root2, n_slots1, n_slots2)
        case = (first_rows, root1, n_slots1, second_rows, root2, n_slots2)
        if ok:
            tc.condense(first, second)
            assert_same_as_literal(first, expected, case)
        else:
            with pytest.raises(OverflowError):
                tc.condense(first, second)
        n_cases += 1


def test_fuzz_files_against_tables(tmp_path):
    # condense_files marks while it reads the second file, condense on tables
    # in memory: the same results. Records 0 0 would end a file, so zero
    # edges come from the node count only.
    rng = random.Random(7)
    for k in range(100):
        first_rows = [row for row in random_rows(rng, rng.randint(1, 9)) if row[:2] != (0, 0)]
        second_rows = [row for row in random_rows(rng, rng.randint(1, 9)) if row[:2] != (0, 0)]
        nodes = max(len(first_rows), len(second_rows)) + 1 + rng.choice([0, 2])
        root = rng.randint(-1, 3)
        a = trees.write_text(tmp_path / f"a{k}", 1, root, first_rows)
        b = trees.write_text(tmp_path / f"b{k}", 2, root, second_rows)
        in_memory = tc.read_tree(a, nodes)
        try:
            tc.condense(in_memory, tc.read_tree(b, nodes))
        except OverflowError:
            with pytest.raises(OverflowError):
                tc.condense_files(a, b, nodes)
            continue
        from_files = tc.condense_files(a, b, nodes)
        assert from_files.edges["removed"].tolist() == in_memory.edges["removed"].tolist()
        assert from_files.live_edges().tolist() == in_memory.live_edges().tolist()


def test_same_bytes_as_the_tool(tool, tmp_path):
    rng = np.random.default_rng(3)
    for n_nodes in (2, 50, 5000):
        (first, second, root) = trees.random_pair(rng, n_nodes)
        a = trees.write_text(tmp_path / "a.tree", 17, root, zip(*first))
        b = trees.write_text(tmp_path / "b.tree", 18, root, zip(*second))
        for nodes in (n_nodes, n_nodes + 3):
            expected = trees.run_tool(tool, a, b, nodes)
            tree = tc.condense_files(a, b, nodes)
            assert tc.format_tree(tree).encode() == expected
            tc.write_tree(tree, tmp_path / "out.tree")
            assert (tmp_path / "out.tree").read_bytes() == expected
            in_memory = tc.Tree.from_arrays(17, root, *first, nodes=nodes)
            tc.condense(in_memory, tc.Tree.from_arrays(18, root, *second, nodes=nodes))
            assert tc.format_tree(in_memory).encode() == expected


def test_condense_reports_its_contractions_when_asked(examples):
    first = tc.read_tree(examples / "small-first.tree", 5)
    second = tc.read_tree(examples / "small-second.tree", 5)
    plain = first.copy()
    assert tc.condense(plain, second) is None
    report = tc.condense(first, second, contractions=True)
    # 1 -> 2 and 2 -> 3 went into 0 -> 1, which became 0 -> 3.
    assert report.dtype == np.int32 and report.tolist() == [-1, 0, 0, -1]
    assert first == plain
    # A marked edge whose tail no edge enters goes into none.
    lone = tc.Tree.from_arrays(0, 9, [1, 0], [2, 5], [1, 1])
    other = tc.Tree.from_arrays(0, 8, [1], [2], [1], nodes=3)
    assert tc.condense(lone, other, contractions=True).tolist() == [-2, -1]


def test_contraction_reports_against_the_scans():
    rng = random.Random(23)
    for _ in range(400):
        n = rng.randint(1, 9)
        # Few values: heads repeat, marks chain, cycles and tailless marks form.
        rows = [(rng.randrange(5), rng.randrange(5), rng.randrange(50)) for _ in range(n)]
        shared = [row for row in rows if rng.random() < 0.6]
        first = tc.Tree.from_arrays(0, 9, *zip(*rows))
        second = tc.Tree.from_arrays(0, 8, *(zip(*shared) if shared else ([], [], [])), nodes=n + 1)
        report = tc.condense(first, second, contractions=True)
        expected = literal.table(rows)
        literal.mark(expected, literal.table(shared, n), 9, 8)
        into = literal.condense_reporting(expected)
        assert report.tolist() == into, (rows, shared)
        live = first.live_edges()[["from", "to", "cost"]].tolist()
        assert live == [tuple(row[:3]) for row in expected if not row[3]]
