# SPDX-License-Identifier: Apache-2.0
"""The module outside the build tree: installed by cmake --install into a prefix, and the README's
example, each run by a fresh interpreter that finds the effect module beside the installed
extension. (The install by pip, which builds the sources again, is test_pip_install.py.)"""

import os
import re
import subprocess
import sys

import numpy as np

from conftest import (RENDER_CHECK, SOURCE_ROOT, build_dir, expected_output, fresh_environment,
                      plate, read_image, run_program, write_image)

def test_cmake_install_puts_the_module_and_the_effect_in_the_prefixs_python_folder(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build_dir(), "--component", "python",
                           "--prefix", str(prefix)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    installed = sorted(p.relative_to(prefix) for p in prefix.rglob("*") if p.is_file())
    assert len(installed) == 2
    folder = installed[0].parent
    assert re.fullmatch(r"lib/python3\.\d+/(dist|site)-packages", str(folder))
    assert {p.name for p in installed} == {"Lentora.so", os.path.basename(
        __import__("lentora").__file__)}
    site = prefix / folder
    done = subprocess.run([sys.executable, "-c", RENDER_CHECK, str(site)], capture_output=True,
                          text=True, env=fresh_environment(PYTHONPATH=str(site)), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected_output()


def test_the_readmes_example_writes_the_file_the_program_writes(tmp_path, program):
    readme = (SOURCE_ROOT / "README.md").read_text()
    example = re.search(r"```python[^\n]*\n(.*?)```", readme, re.S).group(1)
    write_image(tmp_path / "plate.exr", plate(48, 64, 4, np.float32))
    done = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    run_program(program, "render", str(tmp_path / "plate.exr"), str(tmp_path / "cli.exr"),
                "--fov", "60", "--reverse", "--resize", "max2x")
    assert read_image(tmp_path / "out.exr").tobytes() == read_image(tmp_path / "cli.exr").tobytes()
    import OpenImageIO as oiio
    windows = [(s.x, s.y, s.width, s.height, s.full_x, s.full_y, s.full_width, s.full_height)
               for s in (oiio.ImageInput.open(str(tmp_path / n)).spec() for n in ("out.exr",
                                                                                  "cli.exr"))]
    assert windows[0] == windows[1]
