# SPDX-License-Identifier: Apache-2.0
"""Shared helpers of the lentora module's tests: the lentora program, image files through
OpenImageIO's Python bindings, small deterministic test images, and the check that an installed
module renders.

The tests need the built extension on PYTHONPATH and the program in LENTORA_PROGRAM (CTest sets
both); a missing one fails the tests rather than skipping them."""

import os
import pathlib
import re
import subprocess
import textwrap

import numpy as np
import OpenImageIO as oiio
import pytest

import lentora

FILE_TYPES = {
    np.dtype(np.uint8): oiio.UINT8,
    np.dtype(np.uint16): oiio.UINT16,
    np.dtype(np.float16): oiio.HALF,
    np.dtype(np.float32): oiio.FLOAT,
}
CHANNEL_NAMES = {1: ("Y",), 2: ("Y", "A"), 3: ("R", "G", "B"), 4: ("R", "G", "B", "A")}


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("LENTORA_PROGRAM", "")
    assert path and os.access(path, os.X_OK), "LENTORA_PROGRAM must name the built lentora program"
    return path


def write_image(path, pixels, straight=False):
    """Writes pixels (H x W x C) as they are: straight colour is marked so that no writer
    divides by alpha itself."""
    height, width, channels = pixels.shape
    spec = oiio.ImageSpec(width, height, channels, FILE_TYPES[pixels.dtype])
    spec.channelnames = CHANNEL_NAMES[channels]
    spec.alpha_channel = {2: 1, 4: 3}.get(channels, -1)
    if straight:
        spec.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(str(path))
    assert out is not None, oiio.geterror()
    assert out.open(str(path), spec), out.geterror()
    assert out.write_image(pixels), out.geterror()
    out.close()


def read_image(path):
    """The stored pixels of a file, in its own type (straight colour not premultiplied)."""
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(str(path), config)
    assert inp is not None, oiio.geterror()
    spec = inp.spec()
    pixels = inp.read_image(spec.format)
    inp.close()
    return pixels


def run_program(program, *args):
    """Runs the program with --stats; returns the render's seconds and the output's origin."""
    done = subprocess.run([program, *args, "--stats"], capture_output=True, text=True, env=dict(
        os.environ, LENTORA_MODULE=""))
    assert done.returncode == 0, done.stderr
    found = re.search(r"render ([0-9.]+) s.*origin (-?\d+),(-?\d+)", done.stdout)
    assert found, done.stdout
    return float(found.group(1)), (int(found.group(2)), int(found.group(3)))


def plate(height, width, channels, dtype, seed=0):
    """A deterministic image: smooth ramps with noise, alpha varied from 0 to opaque, so that
    premultiplication, rounding and the sampling are all exercised."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x / width), (y / height), ((x + y) % 17) / 16.0, 1.0 - x / width], axis=-1)
    base = np.clip(base + rng.normal(0.0, 0.05, base.shape), 0.0, 1.0)[..., :channels]
    if channels in (2, 4):
        alpha = base[..., -1]
        alpha[:, : width // 8] = 0.0  # a fully transparent band
        alpha[:, -width // 8 :] = 1.0
    if np.dtype(dtype).kind == "u":
        top = np.iinfo(dtype).max
        return np.rint(base * top).astype(dtype)
    if channels in (2, 4):
        base[..., :-1] *= base[..., -1:]  # float images carry premultiplied colour
    return base.astype(dtype)


# ---- The module outside the build tree (test_install.py, test_pip_install.py) ----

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
