"""Failures as Python exceptions, and no message printed by the library."""

import errno
import json
import os
import pathlib
import subprocess
import sys

import pytest

import trees
import tree_condense as tc


@pytest.fixture(autouse=True)
def nothing_printed(capfd):
    yield
    assert capfd.readouterr() == ("", "")


@pytest.fixture
def second(examples):
    return examples / "small-second.tree"


def test_missing_file(tmp_path, second):
    missing = tmp_path / "missing.tree"
    for call in (
        lambda: tc.condense_files(missing, second, 5),
        lambda: tc.condense_files(second, missing, 5),
        lambda: tc.read_tree(missing, 5),
        lambda: tc.check_tree_file(missing, 5),
    ):
        with pytest.raises(FileNotFoundError) as raised:
            call()
        assert raised.value.errno == errno.ENOENT
        assert raised.value.filename == str(missing)


def test_a_directory(tmp_path, second):
    with pytest.raises(IsADirectoryError) as raised:
        tc.condense_files(tmp_path, second, 5)
    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(tmp_path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
def test_no_permission(tmp_path, second):
    locked = trees.write_text(tmp_path / "locked.tree", 0, 0, [])
    locked.chmod(0)
    with pytest.raises(PermissionError):
        tc.condense_files(locked, second, 5)


@pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="needs Linux's /proc/self/mem")
def test_a_read_that_fails():
    # Opening /proc/self/mem succeeds; reading it at offset 0, which no
    # process maps, fails with EIO.
    with pytest.raises(OSError) as raised:
        tc.read_tree("/proc/self/mem", 5)
    assert (raised.value.errno, raised.value.filename) == (errno.EIO, "/proc/self/mem")


# Text, nodes, the line and field reported, and the message after "PATH:LINE: ".
MALFORMED = {
    "not a number": ("14\n0\n0 1 x\n0 0 0\n", 3, 3, "edge cost", "expected a number for the edge cost, found 'x'"),
    "a sign alone": ("1\n0\n- 1 1\n0 0\n", 3, 3, "tail node", "expected a number for the tail node, found a sign without digits"),
    "out of range": ("1\n0\n99999999999 1 1\n0 0\n", 3, 3, "tail node", "the tail node is out of the 32-bit signed range"),
    "end in the header": ("14\n", 3, 1, "root node", "unexpected end of file in the header"),
    "no terminator": ("14\n0\n1 2 3\n", 3, 3, "tail node", "unexpected end of file before the terminator record 0 0"),
    "too many records": ("14\n0\n1 2 3\n4 5 6\n7 8 9\n0 0 0\n", 3, 5, None,
                         "more than 2 edge records before the terminator (node count 3)"),
}


@pytest.mark.parametrize("case", MALFORMED, ids=list(MALFORMED))
def test_malformed_file(case, tmp_path, second):
    text, nodes, line, field, message = MALFORMED[case]
    bad = tmp_path / "bad.tree"
    bad.write_text(text)
    for call in (lambda: tc.condense_files(bad, second, nodes), lambda: tc.read_tree(bad, nodes)):
        with pytest.raises(tc.TreeFileError) as raised:
            call()
        error = raised.value
        assert isinstance(error, ValueError)
        assert (error.path, error.line, error.field) == (str(bad), line, field)
        assert str(error) == f"{bad}:{line}: {message}"


def test_the_second_file_is_named(tmp_path, examples):
    bad = tmp_path / "second.tree"
    bad.write_text("1\n0\n1 2\n")
    with pytest.raises(tc.TreeFileError) as raised:
        tc.condense_files(examples / "small-first.tree", bad, 5)
    assert (raised.value.path, raised.value.line) == (str(bad), 3)


def test_cost_overflow_from_files(tmp_path):
    a = trees.write_text(tmp_path / "a.tree", 0, 0, [(0, 1, 2**31 - 1), (1, 2, 1)])
    b = trees.write_text(tmp_path / "b.tree", 0, 0, [(1, 2, 0)])
    with pytest.raises(OverflowError) as raised:
        tc.condense_files(a, b, 3)
    assert str(raised.value) == "cost sum out of the 32-bit signed range: 1 + 2147483647"


def available_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


@pytest.mark.skipif(not os.path.exists("/proc/meminfo"), reason="needs Linux's /proc/meminfo")
def test_memory_short_for_the_node_count(examples):
    # A table for 2**31 - 1 nodes takes 32 GiB and the run about twice that;
    # the library refuses it before reading wherever less is available
    # (cgroup and rlimits can only lower what it sees).
    nodes = 2**31 - 1
    if available_bytes() > 32 * nodes:
        pytest.skip("this machine has the memory for 2**31 - 1 nodes")
    for call in (
        lambda: tc.condense_files(examples / "small-first.tree", examples / "small-second.tree", nodes),
        lambda: tc.read_tree(examples / "small-first.tree", nodes),
    ):
        with pytest.raises(MemoryError) as raised:
            call()
        error = raised.value
        assert error.needed_bytes > error.available_bytes >= 0
        assert "MiB" in str(error)


PASS_UNDER_LIMIT = r"""
import json, resource, sys
import numpy as np
import tree_condense as tc
n = 1 << 20
# Every head entered twice: the step-by-step path, which needs far more than the table.
first = tc.Tree.from_arrays(0, -1, np.arange(n) % (n // 2), np.arange(n) // 2, np.ones(n, dtype=np.int32))
second = first.copy()
with open("/proc/self/status") as status:
    vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), resource.RLIM_INFINITY))
try:
    tc.condense(first, second)
except MemoryError as error:
    print(json.dumps([str(error), error.needed_bytes, error.available_bytes]))
    sys.exit(0)
print(json.dumps(None))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs Linux's /proc/self/status")
def test_memory_short_in_the_passes():
    # Under an address-space limit a few MiB above what the process maps, the
    # passes' first large block does not fit: the library checks every block
    # of 8 MiB or more against RLIMIT_AS before it allocates it.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", PASS_UNDER_LIMIT], capture_output=True, text=True,
                          env=environment, check=True)
    assert done.stderr == ""
    result = json.loads(done.stdout)
    assert result is not None, "condense did not run out of memory"
    message, needed, available = result
    assert needed > available >= 0, message
