# SPDX-License-Identifier: Apache-2.0
"""lentora remap, against lentora render (the effect's own maps) and OpenCV's remap."""
import os
import subprocess

import cv2
import numpy as np
import OpenImageIO as oiio
import pytest

LENTORA = os.environ["LENTORA"]
# Small enough that a map's float32 positions hold the effect's 16.16 positions exactly.
W, H = 128, 96


def run(*args, expect=0):
    result = subprocess.run([LENTORA, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert result.returncode == expect, f"{args}: {result.stderr}"
    return result


def write(path, pixels, fmt):
    out = oiio.ImageOutput.create(path)
    spec = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], pixels.shape[2], fmt)
    assert out.open(path, spec), oiio.geterror()
    out.write_image(pixels)
    out.close()


def read(path):
    buf = oiio.ImageBuf(path)
    return buf.get_pixels(buf.spec().format), buf.spec()


def plate(depth):
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    rgba = np.dstack([0.5 + 0.5 * np.sin(x / 5.0), 0.5 + 0.5 * np.cos(y / 4.0), (x + 2 * y) / 320.0,
                      0.6 + 0.4 * ((x + y) % 3 == 0)])
    if depth == "uint8":
        return np.round(rgba * 255).astype(np.uint8)
    if depth == "uint16":
        return np.round(rgba * 65535).astype(np.uint16)
    return rgba.astype(np.float32)


EXT = {"uint8": "png", "uint16": "tif", "float": "exr"}
SETTINGS = [
    ["--fov", "80"],
    ["--fov", "60", "--reverse", "--resize", "max2x"],
    ["--fov", "70", "--optimal", "--center", "50,40"],
    ["--fov", "50", "--reverse", "--orientation", "diagonal"],
]


@pytest.mark.parametrize("depth", ["uint8", "uint16", "float"])
@pytest.mark.parametrize("filt", ["bilinear", "cubic"])
@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: " ".join(s))
def test_the_effects_map_applied_gives_the_effects_render(tmp_path, depth, filt, setting):
    src = str(tmp_path / f"in.{EXT[depth]}")
    write(src, plate(depth), depth)
    stmap, rendered, remapped = (str(tmp_path / n) for n in ("map.exr", f"r.{EXT[depth]}", f"m.{EXT[depth]}"))
    run("stmap", stmap, "--size", f"{W}x{H}", *setting)
    run("render", src, rendered, "--quality", "draft", "--filter", filt, *setting)
    run("remap", src, stmap, remapped, "--filter", filt)
    want, want_spec = read(rendered)
    got, got_spec = read(remapped)
    coverage, _ = read(stmap)
    assert (got_spec.x, got_spec.y, got_spec.width, got_spec.height) == (
        want_spec.x, want_spec.y, want_spec.width, want_spec.height)
    assert (got_spec.full_width, got_spec.full_height) == (want_spec.full_width, want_spec.full_height)
    full = coverage[..., 3] >= 1.0
    diff = np.abs(got.astype(np.float64) - want.astype(np.float64)).max(axis=2)
    # Where the source lies wholly inside the frame, the same position gives the same bytes.
    if depth == "float":
        assert diff[full].max() <= 1e-5
    else:
        assert diff[full].max() == 0
    # Across the frame's edge the map holds the nearest position inside and the coverage; with
    # bilinear samples that is the render's pixel to one level of rounding.
    if filt == "bilinear" and depth != "float" and (~full).any():
        assert diff[~full].max() <= 1


def test_remap_follows_opencv_remap_of_the_same_map(tmp_path):
    w, h = 320, 240
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    image = np.dstack([128 + 100 * np.sin(x / 23.0), 128 + 100 * np.cos(y / 17.0),
                       (x + y) * 255 / (w + h)]).astype(np.uint8)
    # A smooth warp of the kind lens maps are, sources a little beyond the frame at the corners.
    r2 = ((x - w / 2) ** 2 + (y - h / 2) ** 2) / (w / 2) ** 2
    sx = w / 2 + (x - w / 2) * (1 + 0.08 * r2) + 0.3
    sy = h / 2 + (y - h / 2) * (1 + 0.08 * r2) - 0.7
    stmap = np.dstack([(sx + 0.5) / w, 1 - (sy + 0.5) / h, np.zeros_like(sx), np.ones_like(sx)])
    write(str(tmp_path / "map.exr"), stmap.astype(np.float32), "float")
    cv2.imwrite(str(tmp_path / "in.png"), image[..., ::-1])
    run("remap", tmp_path / "in.png", tmp_path / "map.exr", tmp_path / "out.png", "--threads", "3")
    got = cv2.imread(str(tmp_path / "out.png"))[..., ::-1].astype(np.int32)
    peer = cv2.remap(image, sx.astype(np.float32), sy.astype(np.float32), cv2.INTER_LINEAR,
                     borderMode=cv2.BORDER_CONSTANT, borderValue=0).astype(np.int32)
    inside = (sx >= 0) & (sx <= w - 1) & (sy >= 0) & (sy <= h - 1)
    # OpenCV weighs its four pixels in 1/32 steps, the host exactly: a level or two apart.
    assert np.abs(got - peer)[inside].max() <= 2
    assert np.abs(got - peer)[inside].mean() < 0.3
    # The host's bilinear against the exact one in doubles: rounding only.
    x0, y0 = np.floor(sx).astype(int), np.floor(sy).astype(int)
    fx, fy = (sx - x0)[..., None], (sy - y0)[..., None]
    ok = inside & (x0 < w - 1) & (y0 < h - 1)
    xa, ya = np.clip(x0, 0, w - 2), np.clip(y0, 0, h - 2)
    img = image.astype(np.float64)
    exact = ((1 - fy) * ((1 - fx) * img[ya, xa] + fx * img[ya, xa + 1]) +
             fy * ((1 - fx) * img[ya + 1, xa] + fx * img[ya + 1, xa + 1]))
    assert np.abs(got - exact)[ok].max() <= 0.5 + 1e-3
    # Sources wholly outside the frame stay black.
    far = (sx < -1) | (sx > w) | (sy < -1) | (sy > h)
    assert far.any() and got[far].max() == 0


def test_a_sequence_of_maps_in_chunks(tmp_path):
    src = str(tmp_path / "in.png")
    cv2.imwrite(src, plate("uint8")[..., :3])
    for f in (1, 2, 3, 4):
        run("stmap", tmp_path / f"map.{f:04d}.exr", "--size", f"{W}x{H}", "--fov", 20 * f)
    out = str(tmp_path / "out.####.png")
    run("remap", src, tmp_path / "map.####.exr", out, "--frames", "1-4", "--chunk", "2/2")
    assert sorted(p.name for p in tmp_path.glob("out.*")) == ["out.0003.png", "out.0004.png"]
    for f in (3, 4):
        run("render", src, tmp_path / f"r{f}.png", "--quality", "draft", "--fov", 20 * f)
        assert (tmp_path / f"out.{f:04d}.png").read_bytes() == (tmp_path / f"r{f}.png").read_bytes() or \
            np.abs(cv2.imread(str(tmp_path / f"out.{f:04d}.png")).astype(int) -
                   cv2.imread(str(tmp_path / f"r{f}.png"))).max() <= 1


def test_bad_maps_are_refused_and_nothing_is_written(tmp_path):
    src = str(tmp_path / "in.png")
    cv2.imwrite(src, plate("uint8")[..., :3])
    grey = str(tmp_path / "grey.exr")
    write(grey, np.zeros((H, W, 1), np.float32), "float")
    out = tmp_path / "out.png"
    cases = [
        (("remap", src, grey, out), 3, "no red and green"),
        (("remap", src, tmp_path / "none.exr", out), 3, "MAP: cannot read"),
        (("remap", src, grey, grey), 2, "names the map"),
        (("remap", src, tmp_path / "m.####.exr", out, "--frames", "1-2"), 2, "frame pattern"),
        (("remap", src, grey), 2, "usage: lentora remap INPUT MAP OUTPUT"),
        (("remap", src, grey, out, "--fov", "30"), 2, "not an option of lentora remap"),
    ]
    for args, code, text in cases:
        r = run(*args, expect=code)
        assert text in r.stderr, (args, r.stderr)
    assert not out.exists()
