# SPDX-License-Identifier: Apache-2.0
"""Builds the extension for pip with the project's own CMake: the effect module, the host
runtime and the extension, all from this source tree, then installs the extension with
Lentora.so beside it into the wheel's package folder, lentora/, where the extension looks for the
effect module. The wheel holds that package only: the folder's other Python files (the
benchmark) are not modules of it."""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parents[2]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Lentora VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("LENTORA_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}", "-DLENTORA_BUILD_TESTS=OFF",
                        "-DLENTORA_BUILD_BENCH=OFF", "-DLENTORA_PYTHON=ON",
                        "-DLENTORA_PYTHON_INSTALL_DIR=."], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "lentora_py", "-j", jobs],
                       check=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python", "--prefix",
                        str(target)], check=True)


setup(version=project_version(), packages=["lentora"], py_modules=[],
      ext_modules=[Extension("lentora.lentora", sources=[])], cmdclass={"build_ext": CMakeBuild})
