"""Shared fixtures: the examples and the programs.

Environment (CTest and .ci/run set them):
    TREE_CONDENSE_EXAMPLES        the examples folder (default: the checkout's)
    TREE_CONDENSE_TOOL            tree-condense, for tests that compare with it
    TREE_CONDENSE_CHECK_TOOL      tree-check, likewise
    TREE_CONDENSE_EXPECT_PACKAGE  a folder the imported package must lie in
                                  (an installed copy, not the build tree's)
"""

import os
import pathlib

import pytest

import tree_condense

EXAMPLES = pathlib.Path(
    os.environ.get("TREE_CONDENSE_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples")
)


def pytest_report_header(config):
    return f"tree_condense {tree_condense.__version__} from {pathlib.Path(tree_condense.__file__).parent}"


def pytest_sessionstart(session):
    expected = os.environ.get("TREE_CONDENSE_EXPECT_PACKAGE")
    if expected:
        package = pathlib.Path(tree_condense.__file__).resolve()
        root = pathlib.Path(expected).resolve()
        if root not in package.parents:
            raise pytest.UsageError(f"tree_condense was imported from {package}, not from under {root}")


@pytest.fixture(scope="session")
def examples():
    return EXAMPLES


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set: no program to compare with")
    return path


@pytest.fixture(scope="session")
def tool():
    return program("TREE_CONDENSE_TOOL")


@pytest.fixture(scope="session")
def check_tool():
    return program("TREE_CONDENSE_CHECK_TOOL")
