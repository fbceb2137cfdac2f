"""Builds the Python package tree_condense with the project's CMake build.

pyproject.toml holds the package's metadata; this file adds what setuptools
cannot say there: the version, taken from CMakeLists.txt so that pip and
importlib.metadata show the C++ library's, and a build_ext that has CMake
build the compiled module tree_condense._core for the interpreter running
it (with pybind11's CMake helpers, as Debian's pybind11-dev installs them)
and puts it into the package beside _build.py, which names that
interpreter. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: one
per CPU).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tree-condense\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no version for the project tree-condense")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        cmake_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(cmake_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF",
            "-DTREE_CONDENSE_BUILD_BENCH=OFF",
            "-DTREE_CONDENSE_INSTALL=OFF",
            "-DTREE_CONDENSE_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        build = ["cmake", "--build", str(cmake_dir), "--target", "tree_condense_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(os.cpu_count() or 1)]
        subprocess.run(build, check=True)
        built = cmake_dir / "python" / "tree_condense"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built / ("_core" + sysconfig.get_config_var("EXT_SUFFIX")), target)
        shutil.copyfile(built / "_build.py", target.parent / "_build.py")


# Everything the build writes goes beside the developers' CMake build
# folders, which are called build* and which git and the sources' package
# leave out: the egg-info too, which would otherwise land in python/.
BUILD_BASE = "build-pip"
os.makedirs(BUILD_BASE, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("tree_condense._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
