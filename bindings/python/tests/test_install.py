"""The module outside the build tree: installed by cmake --install into a prefix, installed by
pip offline into a virtual environment, and the README's example, each run by a fresh
interpreter that finds the effect module beside the installed extension."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np

from conftest import plate, read_image, run_program, write_image

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[3]
RENDER_CHECK = textwrap.dedent("""
    import sys, numpy as np, lentora
    effect = lentora.Effect()
    assert effect.path.startswith(sys.argv[1]), effect.path
    result = effect.render(np.ones((20, 30, 4), np.float32), fov=60, reverse=True, resize="max2x")
    print(result.image.shape, result.origin)
""")


def expected_output():
    """What the render check prints, from the build tree's module."""
    import lentora
    result = lentora.render(np.ones((20, 30, 4), np.float32), fov=60, reverse=True,
                            resize="max2x")
    assert result.origin != (0, 0)
    return f"{result.image.shape} {result.origin}"


def build_dir():
    path = os.environ.get("LENTORA_BUILD_DIR", "")
    assert path and os.path.isfile(os.path.join(path, "CMakeCache.txt")), \
        "LENTORA_BUILD_DIR must name the build folder"
    return path


def fresh_environment(**extra):
    """The environment without the build tree's module on the path."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LENTORA_MODULE")}
    env.update(extra)
    return env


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
