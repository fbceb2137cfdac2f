"""The package as installed: its version, its metadata, its type stubs, its docstrings, its
import under another interpreter."""

import ast
import importlib.machinery
import importlib.metadata
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

import tree_condense as tc


def test_version_is_the_tools(tool):
    printed = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout
    assert printed.splitlines()[0] == f"tree-condense (tree-condense) {tc.__version__}"


def test_stubs_and_marker_come_with_the_package():
    package = pathlib.Path(tc.__file__).parent
    assert (package / "py.typed").exists()
    stub = ast.parse((package / "__init__.pyi").read_text())
    defined = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    defined |= {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert set(tc.__all__) <= defined
    methods = next(node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "Tree")
    stubbed = {node.name for node in methods.body if isinstance(node, ast.FunctionDef)}
    public = {name for name in dir(tc.Tree) if not name.startswith("_")}
    assert public <= stubbed


def test_every_public_name_has_a_docstring_that_starts_with_its_signature():
    for name in tc.__all__:
        value = getattr(tc, name)
        if callable(value) and not isinstance(value, type):
            assert value.__doc__.startswith(f"{name}("), name
    for name in ("from_arrays", "from_edges", "live_edges", "copy", "parent_array", "to_networkx"):
        assert getattr(tc.Tree, name).__doc__.startswith(f"{name}("), name
    assert tc.__doc__ and tc.Tree.__doc__ and tc.TreeReport.__doc__ and tc.TreeFileError.__doc__


def test_installed_distribution_has_the_librarys_version():
    if not os.environ.get("TREE_CONDENSE_EXPECT_DISTRIBUTION"):
        pytest.skip("TREE_CONDENSE_EXPECT_DISTRIBUTION is not set: not a pip install")
    distribution = importlib.metadata.distribution("tree-condense")
    assert distribution.version == tc.__version__
    installed = {str(path).replace("\\", "/") for path in distribution.files}
    assert {"tree_condense/__init__.py", "tree_condense/__init__.pyi", "tree_condense/_build.py"} <= installed
    assert any(path.startswith("tree_condense/_core.") for path in installed)


@pytest.mark.parametrize("built_for", ["2.7.18", None])
def test_a_module_that_does_not_load_names_both_interpreters(tmp_path, built_for):
    # A copy of the package whose compiled module cannot load; built_for
    # None: built for this very interpreter, whose own error is left alone.
    package = tmp_path / "tree_condense"
    shutil.copytree(pathlib.Path(tc.__file__).parent, package,
                    ignore=shutil.ignore_patterns("_core.*", "__pycache__"))
    (package / ("_core" + importlib.machinery.EXTENSION_SUFFIXES[0])).write_bytes(b"not a library")
    version = built_for or platform.python_version()
    (package / "_build.py").write_text(f'PYTHON_VERSION = "{version}"\nPYTHON_EXECUTABLE = "/opt/python/bin/python3"\n')
    run = subprocess.run([sys.executable, "-c", "import tree_condense"], cwd=tmp_path,
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ")
    if built_for:
        assert f"built for Python {built_for} (/opt/python/bin/python3)" in last
        assert f"this Python {platform.python_version()} ({sys.executable})" in last
    else:
        assert "built for" not in last


USES_OF_THE_API = '''
import io, pathlib, pickle
import numpy as np
import tree_condense as tc

tree: tc.Tree = tc.condense_files(pathlib.Path("a.tree"), io.BytesIO(b""), 5)
again: tc.Tree = tc.condense_texts("14 0 0 0", b"14 0 0 0", 5)
same: bool = tree == again and tc.read_tree_text(bytearray(b""), 5) == tc.read_tree(open("a", "rb"), 5)
n: int = len(tree) + tree.n_slots
edges: list[tuple[int, int, int]] = list(tree)
built = tc.Tree.from_arrays(0, 0, tree.edges) == tc.Tree.from_arrays(0, 0, {"from": [1], "to": [2], "cost": [3]})
copy: tc.Tree = pickle.loads(pickle.dumps(tree, protocol=5))
tc.condense(tree, again, progress=lambda phase, done, total: print(phase, done / total))
'''


def test_the_stubs_type_the_api_under_mypy_strict(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    # The package's own stubs, copied: mypy refuses a site-packages folder
    # in MYPYPATH.
    stub_root = tmp_path / "stubs"
    (stub_root / "tree_condense").mkdir(parents=True)
    for name in ("__init__.pyi", "py.typed"):
        shutil.copy(pathlib.Path(tc.__file__).parent / name, stub_root / "tree_condense" / name)
    (tmp_path / "uses.py").write_text(USES_OF_THE_API)
    (tmp_path / "wrong.py").write_text("import tree_condense as tc\nx: str = len(tc.read_tree_text(1, 5))\ntc.read_tree('a', 5, progress=len)\n")
    env_args = ["--strict", "--cache-dir", str(tmp_path / "cache"), "--no-incremental"]
    os.environ["MYPYPATH"] = str(stub_root)
    try:
        out, err, status = mypy.run([*env_args, str(tmp_path / "uses.py")])
        assert status == 0, out + err
        out, err, status = mypy.run([*env_args, str(tmp_path / "wrong.py")])
        assert status == 1 and 'incompatible type "int"' in out and "Incompatible types in assignment" in out, out
        assert 'Argument "progress" to "read_tree"' in out, out
    finally:
        del os.environ["MYPYPATH"]
