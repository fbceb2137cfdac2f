"""The package as installed: its version, its type stubs, its docstrings."""

import ast
import pathlib
import subprocess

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
    for name in ("from_arrays", "from_edges", "live_edges", "copy"):
        assert getattr(tc.Tree, name).__doc__.startswith(f"{name}("), name
    assert tc.__doc__ and tc.Tree.__doc__ and tc.TreeReport.__doc__ and tc.TreeFileError.__doc__
