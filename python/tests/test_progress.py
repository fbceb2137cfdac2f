"""progress= and Ctrl-C: the phases a call reports, a callback's exception
and KeyboardInterrupt ending the call, an in-place condense left undone."""

import os
import signal
import threading

import numpy as np
import pytest

import tree_condense as tc
from trees import random_pair, write_text

READ = ["reading the first file", "reading the second file"]


@pytest.fixture(scope="module")
def big_pair(tmp_path_factory):
    # Large enough that a run lasts some tenths of a second, and reports
    # more than once per phase.
    folder = tmp_path_factory.mktemp("big")
    rng = np.random.default_rng(2)
    n_nodes = 2_000_000
    first, second, root = random_pair(rng, n_nodes)
    paths = [write_text(folder / f"{k}.tree", 7, root, zip(*map(np.ndarray.tolist, columns)))
             for k, columns in ((1, first), (2, second))]
    return paths[0], paths[1], n_nodes, (first, second, root)


def phases(calls):
    order = []
    for phase, _, _ in calls:
        if not order or order[-1] != phase:
            order.append(phase)
    return order


def test_calls_report_their_phases_with_counts_within_totals(tmp_path, examples):
    first, second = examples / "small-first.tree", examples / "small-second.tree"
    a, b = tc.read_tree(first, 5), tc.read_tree(second, 5)
    cases = {
        "condense_files": (lambda p: tc.condense_files(first, second, 5, progress=p), READ + ["condensing"]),
        "condense_texts": (lambda p: tc.condense_texts(first.read_text(), second.read_text(), 5, progress=p),
                           READ + ["condensing"]),
        "condense_files_to": (lambda p: tc.condense_files_to(first, second, 5, tmp_path / "o", progress=p),
                              READ + ["condensing", "writing"]),
        "read_tree": (lambda p: tc.read_tree(first, 5, progress=p), READ[:1]),
        "condense": (lambda p: tc.condense(a.copy(), b, progress=p), ["marking", "condensing"]),
        "write_tree to a path": (lambda p: tc.write_tree(a, tmp_path / "w", progress=p), ["writing"]),
    }
    for name, (call, expected) in cases.items():
        calls = []
        call(lambda *report: calls.append(report))
        assert phases(calls) == expected, name
        for phase, done, total in calls:
            assert isinstance(phase, str) and 0 <= done <= total, (name, phase, done, total)
    with pytest.raises(TypeError):
        tc.read_tree(first, 5, progress=42)


def test_a_callbacks_exception_ends_the_call_and_condense_is_left_undone(big_pair, tmp_path):
    first, second, n_nodes, _ = big_pair

    class Stop(Exception):
        pass

    def stop_in(phase):
        def progress(reported, done, total):
            if reported == phase:
                raise Stop(reported)
        return progress

    for phase in READ + ["condensing", "writing"]:
        out = tmp_path / "out.tree"
        out.write_text("old")
        with pytest.raises(Stop):
            tc.condense_files_to(first, second, n_nodes, out, progress=stop_in(phase))
        assert out.read_bytes() == b"", phase  # emptied, and nothing partial left
    a, b = tc.read_tree(first, n_nodes), tc.read_tree(second, n_nodes)
    kept = a.copy()
    for phase in ("marking", "condensing"):
        with pytest.raises(Stop):
            tc.condense(a, b, progress=stop_in(phase))
        assert a == kept and not a.edges["marked"].any(), phase
    tc.condense(a, b)
    assert a == tc.condense_files(first, second, n_nodes)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
def test_ctrl_c_raises_keyboard_interrupt_during_a_call_and_leaves_the_process_usable(big_pair):
    first, second, n_nodes, _ = big_pair
    a, b = tc.read_tree(first, n_nodes), tc.read_tree(second, n_nodes)
    kept = a.copy()
    calls = {
        "condense_files": lambda progress: tc.condense_files(first, second, n_nodes, progress=progress),
        "condense": lambda progress: tc.condense(a, b, progress=progress),
    }
    for name, call in calls.items():
        # SIGINT comes from another thread after the call's first report, while
        # the call runs without the GIL; the callback itself only notes it.
        started = threading.Event()
        sender = threading.Thread(target=lambda: started.wait() and os.kill(os.getpid(), signal.SIGINT))
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            call(lambda *report: started.set())
        sender.join()
        assert a == kept, name
    assert tc.condense_files(first, second, n_nodes) == tc.condense_files(first, second, n_nodes)
