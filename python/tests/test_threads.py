"""Threads: the GIL is released while files are read and the passes run,
and a Tree is locked while condense changes it."""

import faulthandler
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
