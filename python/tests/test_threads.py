"""Threads: the GIL is released while files are read and the passes run,
and a Tree is locked while condense changes it."""

import faulthandler
import io
import os
import threading

import numpy as np
import pytest

import trees
import tree_condense as tc

# A run that waits for the GIL forever would hang the suite: end it instead,
# with every thread's traceback.
WATCHDOG_SECONDS = 120


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_threads(*targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported in the main thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """Two random pairs of 200000 nodes as files, with the text each condenses to."""
    folder = tmp_path_factory.mktemp("pairs")
    rng = np.random.default_rng(5)
    result = []
    for k in range(2):
        first, second, root = trees.random_pair(rng, 200_000)
        a = trees.write_text(folder / f"a{k}.tree", k, root, zip(*first))
        b = trees.write_text(folder / f"b{k}.tree", k, root, zip(*second))
        result.append((a, b, tc.format_tree(tc.condense_files(a, b, 200_000))))
    assert result[0][2] != result[1][2]
    return result


def test_two_threads_condense_two_pairs(pairs):
    outputs = {0: [], 1: []}

    def work(k):
        a, b, _ = pairs[k]
        for _ in range(4):
            outputs[k].append(tc.format_tree(tc.condense_files(a, b, 200_000)))
            first, second = tc.read_tree(a, 200_000), tc.read_tree(b, 200_000)
            tc.condense(first, second)
            outputs[k].append(tc.format_tree(first))

    run_threads(lambda: work(0), lambda: work(1))
    for k in (0, 1):
        assert outputs[k] == [pairs[k][2]] * 8


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda pipe, e: tc.format_tree(tc.read_tree(pipe, 5)), "small-first.tree"),
        (lambda pipe, e: tc.format_tree(tc.condense_files(pipe, e / "small-second.tree", 5)), "small-expected.tree"),
        (lambda pipe, e: str(tc.check_tree_file(pipe, 5)), None),
    ],
    ids=["read_tree", "condense_files", "check_tree_file"],
)
def test_reading_releases_the_gil(tmp_path, examples, call, expected):
    # The call waits in open() on a pipe that only this thread, running
    # Python, will open for writing: it can only do so if the call let go of
    # the GIL.
    pipe = tmp_path / "pipe.tree"
    os.mkfifo(pipe)
    result = []
    reader = threading.Thread(target=lambda: result.append(call(pipe, examples)))
    reader.start()
    with open(pipe, "wb") as writer:
        writer.write((examples / "small-first.tree").read_bytes())
    reader.join()
    if expected is None:
        assert result[0].endswith("tree: yes\n")
    else:
        assert result[0] == (examples / expected).read_text()


def test_crossed_condense_calls_do_not_deadlock(pairs):
    # condense(x, y) locks x to change it and y to read it; two threads
    # crossing the same two Trees take both locks at once, in whichever
    # order, and end as one of the two orders run one after the other.
    a, b, _ = pairs[0]
    x0, y0 = tc.read_tree(a, 200_000), tc.read_tree(b, 200_000)

    def serial(first_x):
        x, y = x0.copy(), y0.copy()
        if first_x:
            tc.condense(x, y)
            tc.condense(y, x)
        else:
            tc.condense(y, x)
            tc.condense(x, y)
        return tc.format_tree(x), tc.format_tree(y)

    outcomes = {serial(True), serial(False)}
    for _ in range(3):
        x, y = x0.copy(), y0.copy()
        run_threads(lambda: tc.condense(x, y), lambda: tc.condense(y, x))
        assert (tc.format_tree(x), tc.format_tree(y)) in outcomes


def test_readers_wait_for_condense(pairs):
    # Every report taken while another thread condenses the Tree is that of
    # the table before or after, never of one part way.
    a, b, _ = pairs[1]
    before = tc.read_tree(a, 200_000)
    second = tc.read_tree(b, 200_000)
    after = before.copy()
    tc.condense(after, second)
    allowed = {tc.format_tree(before), tc.format_tree(after)}
    tree = before.copy()
    seen = []

    def read():
        for _ in range(20):
            seen.append(tc.format_tree(tree))

    run_threads(lambda: tc.condense(tree, second), read)
    assert set(seen) <= allowed
    assert tc.format_tree(tree) == tc.format_tree(after)


# ---- threads= ---------------------------------------------------------------

N_PAIR = 200_000  # the pairs' node count: past the 65,536 slots below which one thread reads
COUNTS = (1, 2, 8)


def tree_text(tree):
    return tc.format_tree(tree)


def condensed_trees(a, b, threads, contractions=False):
    first = tc.read_tree(a, N_PAIR, threads=1)
    second = tc.read_tree(b, N_PAIR, threads=1)
    report = tc.condense(first, second, threads=threads, contractions=contractions)
    return tree_text(first) if report is None else (tree_text(first), report.tolist())


def written(tree, out, threads):
    tc.write_tree(tree, out, threads=threads)
    return out.read_text()


def condensed_to(a, b, threads, out):
    tc.condense_files_to(a, b, N_PAIR, out, threads=threads)
    return out.read_text()


# Each call that takes threads=, as (name, call(a, b, threads, tmp_path) -> a
# result to compare). Every call reads or condenses the whole pair.
CALLS = [
    ("condense_files", lambda a, b, t, d: tree_text(tc.condense_files(a, b, N_PAIR, threads=t))),
    (
        "condense_files, file objects",
        lambda a, b, t, d: tree_text(tc.condense_files(open(a, "rb"), open(b, "rb"), N_PAIR, threads=t)),
    ),
    (
        "condense_texts",
        lambda a, b, t, d: tree_text(tc.condense_texts(a.read_bytes(), b.read_text(), N_PAIR, threads=t)),
    ),
    ("condense_files_to", lambda a, b, t, d: condensed_to(a, b, t, d / f"out{t}.tree")),
    ("read_tree", lambda a, b, t, d: tree_text(tc.read_tree(a, N_PAIR, threads=t))),
    ("read_tree, a file object", lambda a, b, t, d: tree_text(tc.read_tree(open(b, "rb"), N_PAIR, threads=t))),
    ("read_tree_text", lambda a, b, t, d: tree_text(tc.read_tree_text(b.read_text(), N_PAIR, threads=t))),
    ("write_tree", lambda a, b, t, d: written(tc.read_tree(a, N_PAIR, threads=1), d / f"w{t}.tree", t)),
    ("condense", lambda a, b, t, d: condensed_trees(a, b, t)),
    ("condense, contractions", lambda a, b, t, d: condensed_trees(a, b, t, contractions=True)),
]


@pytest.fixture(scope="module")
def repeated_head_pair(pairs, tmp_path_factory):
    """pairs[0] with the head of its first record given to its second too:
    the table then marks through a set of the second tree's pairs and
    condenses step by step."""
    a, b, _ = pairs[0]
    lines = a.read_text().splitlines()
    lines[3] = " ".join(lines[3].split()[:1] + lines[2].split()[1:2] + lines[3].split()[2:])
    repeated = tmp_path_factory.mktemp("repeated") / "a.tree"
    repeated.write_text("\n".join(lines) + "\n")
    return repeated, b


@pytest.mark.parametrize("name, call", CALLS, ids=[name for name, _ in CALLS])
@pytest.mark.parametrize("pair", ["tree", "repeated head"])
def test_every_count_gives_the_one_thread_result(pairs, repeated_head_pair, tmp_path, name, call, pair):
    a, b = (pairs[0][0], pairs[0][1]) if pair == "tree" else repeated_head_pair
    expected = call(a, b, 1, tmp_path)
    assert tc._core._last_threads() == 1
    for threads in COUNTS[1:]:
        assert call(a, b, threads, tmp_path) == expected, f"{threads} threads"
        # The calls read or marked on as many threads as asked: the count
        # is the library's, not the machine's. (The writer records none.)
        # Memory too tight for the threads' buffers, 4 MiB each, would give
        # fewer; the process is assumed to have some 40 MiB to spare.
        if name != "write_tree":
            assert tc._core._last_threads() == threads, f"{threads} threads"
    if name == "condense_files" and pair == "tree":
        assert expected == pairs[0][2]


def test_the_default_count_is_the_cpus_the_process_may_use(pairs):
    a, b, expected = pairs[0]
    counts = set()
    for threads in (None, 0):
        assert tree_text(tc.condense_files(a, b, N_PAIR, threads=threads)) == expected
        counts.add(tc._core._last_threads())
    # The affinity mask, capped by a CPU quota where the cgroup has one
    # (and by 64), so never more than the mask holds.
    assert len(counts) == 1
    assert 1 <= counts.pop() <= len(os.sched_getaffinity(0))


def test_small_tables_take_one_thread_whatever_is_asked(examples):
    first = examples / "small-first.tree"
    second = examples / "small-second.tree"
    tree = tc.condense_files(first, second, 5, threads=8)
    assert tree_text(tree) == (examples / "small-expected.tree").read_text()
    assert tc._core._last_threads() == 1
    tc.read_tree(first, 5, threads=8)
    assert tc._core._last_threads() == 1


def test_a_malformed_file_gives_the_same_error_on_every_count(pairs, tmp_path):
    # The fault lies far past the first chunk: one thread reads every chunk
    # before it, and the error must still name its line.
    a, b, _ = pairs[0]
    lines = a.read_text().splitlines()
    lines[150_000] = lines[150_000].replace(" ", " x", 1)
    bad = tmp_path / "bad.tree"
    bad.write_text("\n".join(lines) + "\n")
    seen = set()
    for threads in COUNTS:
        for call in (lambda: tc.read_tree(bad, N_PAIR, threads=threads),
                     lambda: tc.condense_files(b, bad, N_PAIR, threads=threads)):
            with pytest.raises(tc.TreeFileError) as raised:
                call()
            seen.add((str(raised.value), raised.value.line))
    assert seen == {(f"{bad}:150001: expected a number for the head node, found 'x'", 150_001)}


BAD_THREADS = [
    (-1, ValueError),
    (2**32, ValueError),
    (True, TypeError),
    (2.0, TypeError),
    ("2", TypeError),
]


@pytest.mark.parametrize("value, error", BAD_THREADS, ids=[repr(v) for v, _ in BAD_THREADS])
def test_bad_counts_are_refused_before_anything_is_done(examples, tmp_path, value, error):
    first = examples / "small-first.tree"
    second = examples / "small-second.tree"
    out = tmp_path / "out.tree"
    out.write_text("kept")
    tree, other = tc.read_tree(first, 5), tc.read_tree(second, 5)
    calls = [
        lambda: tc.condense_files(first, second, 5, threads=value),
        lambda: tc.condense_texts(first.read_text(), second.read_text(), 5, threads=value),
        lambda: tc.condense_files_to(first, second, 5, out, threads=value),
        lambda: tc.read_tree(first, 5, threads=value),
        lambda: tc.read_tree_text(first.read_text(), 5, threads=value),
        lambda: tc.condense(tree, other, threads=value),
        lambda: tc.write_tree(tree, out, threads=value),
        lambda: tc.write_tree(tree, io.StringIO(), threads=value),
    ]
    for call in calls:
        with pytest.raises(error, match="threads"):
            call()
    assert out.read_text() == "kept"
    assert tree == tc.read_tree(first, 5)
