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
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-build-isolation",
                           "--no-index", str(source / "bindings" / "python")],
                          capture_output=True, text=True, env=fresh_environment(
                              LENTORA_JOBS=os.environ.get("LENTORA_JOBS", "4")))
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([str(python), "-c", RENDER_CHECK, str(venv)], capture_output=True,
                          text=True, env=fresh_environment(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected_output()
