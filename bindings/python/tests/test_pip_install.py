# SPDX-License-Identifier: Apache-2.0
"""The module installed by pip offline into a virtual environment, from a copy of the sources (pip
builds them again), and run by a fresh interpreter that finds the effect module beside the
installed extension. Its own test, apart from test_install.py, since the build takes most of
the time of both."""

import os
import pathlib
import shutil
import subprocess
import sys

from conftest import RENDER_CHECK, SOURCE_ROOT, expected_output, fresh_environment


def test_pip_installs_offline_into_a_virtual_environment(tmp_path):
    # A copy of the sources, since pip builds beside them.
    source = tmp_path / "source"

    def ignored(folder, names):
        skipped = {n for n in names if n == "__pycache__" or n.endswith(".egg-info")}
        if pathlib.Path(folder) == SOURCE_ROOT:  # build trees and outputs of the checkout
            skipped |= {n for n in names if n in (".git", "out") or n.startswith("build")}
        if pathlib.Path(folder) == SOURCE_ROOT / "bindings" / "python":
            skipped |= {"build"}
        return skipped

    shutil.copytree(SOURCE_ROOT, source, ignore=ignored)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    site = next((venv / "lib").glob("python3*/site-packages"))
    before = {p.name for p in site.iterdir()}
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-build-isolation",
                           "--no-index", str(source / "bindings" / "python")],
                          capture_output=True, text=True, env=fresh_environment(
                              LENTORA_JOBS=os.environ.get("LENTORA_JOBS", "4")))
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([str(python), "-c", RENDER_CHECK, str(venv)], capture_output=True,
                          text=True, env=fresh_environment(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected_output()
    # Exactly the package goes into site-packages (and pip's record of it): no top-level
    # module or library beside it.
    added = sorted({p.name for p in site.iterdir()} - before)
    assert [n for n in added if not n.endswith(".dist-info")] == ["lentora"], added
    package = sorted(str(p.relative_to(site / "lentora")) for p in (site / "lentora").rglob("*")
                     if p.is_file() and "__pycache__" not in p.parts)
    extension = os.path.basename(__import__("lentora").__file__)
    assert package == sorted(["__init__.py", "Lentora.so", extension]), package
    record = next(site.glob("lentora-*.dist-info")) / "RECORD"
    recorded = {line.split(",")[0] for line in record.read_text().splitlines()}
    assert {n.split("/")[0] for n in recorded} == {"lentora", record.parent.name}, recorded
    # The package is the module: its names and documentation.
    done = subprocess.run([str(python), "-c", "import lentora; print(lentora.__doc__ == "
                           "lentora.lentora.__doc__, sorted(lentora.__all__), lentora.Error)"],
                          capture_output=True, text=True, env=fresh_environment(), cwd=tmp_path)
    assert done.stdout.split()[:2] == ["True", "['Effect',"], done.stdout + done.stderr
