# SPDX-License-Identifier: Apache-2.0
"""Lenses of lensfun's database through the program (stmap, render, fit, explain --lensfun), and
--crop valid, against liblensfun's map and the effect's own."""
import json
import os
import re
import subprocess

import cv2
import numpy as np
import OpenImageIO as oiio
import pytest

LENTORA = os.environ["LENTORA"]
W, H = 600, 400
ZOOM = ["--lensfun", "Canon", "Canon EF 24-105mm f/4L IS USM"]
PRIME = ["--lensfun", "Canon", "Canon RF 85mm F1.2L USM", "--focal", "85"]


def run(*args, expect=0):
    result = subprocess.run([LENTORA, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert result.returncode == expect, f"{args}: {result.stderr}"
    return result


def pixels(path):
    buf = oiio.ImageBuf(str(path))
    return buf.get_pixels(buf.spec().format)


def positions(stmap):
    """Source positions (pixel centres at whole numbers) and validity of an ST-map."""
    m = pixels(stmap)
    return m[..., 0] * W - 0.5, (1 - m[..., 1]) * H - 0.5, m[..., 3]


@pytest.fixture
def plate(tmp_path):
    y, x = np.mgrid[0:H, 0:W]
    rgba = np.dstack([(x * 3) % 256, (y * 2) % 256, ((x // 25 + y // 25) % 2) * 255,
                      np.full_like(x, 255)]).astype(np.uint8)
    path = tmp_path / "plate.png"
    cv2.imwrite(str(path), cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGRA))
    return path


def test_render_lensfun_is_its_stmap_remapped(tmp_path, plate):
    for focal, direction in (("24", ["--reverse"]), ("50", [])):
        lens = [*ZOOM, "--focal", focal, *direction]
        run("stmap", tmp_path / "map.exr", "--size", f"{W}x{H}", *lens)
        run("remap", plate, tmp_path / "map.exr", tmp_path / "a.png")
        run("render", plate, tmp_path / "b.png", *lens)
        assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
        # The lens moves the frame's corners most and its middle hardly at all.
        sx, sy, _ = positions(tmp_path / "map.exr")
        y, x = np.mgrid[0:H, 0:W]
        moved = np.hypot(sx - x, sy - y)
        assert moved[H // 2, W // 2] < 0.05 and moved[0, 0] > 1.0


def test_ptlens_is_imagemagicks_barrel_and_a_followed_lens_is_fitted(tmp_path):
    e = json.loads(run("explain", "--size", f"{W}x{H}", "--json", *ZOOM, "--focal", "30",
                       "--reverse").stdout)
    assert e["calibration"].startswith("ptlens")
    assert e["barrel"]["rms_px"] < 0.005
    # A lens the one control follows: the setting fit gives draws the map lensfun gives.
    fit = json.loads(run("fit", "--size", f"{W}x{H}", "--json", *PRIME).stdout)
    run("stmap", tmp_path / "lf.exr", "--size", f"{W}x{H}", *PRIME, "--reverse")
    run("stmap", tmp_path / "fx.exr", "--size", f"{W}x{H}", *fit["options"].split())
    ax, ay, aa = positions(tmp_path / "lf.exr")
    bx, by, ba = positions(tmp_path / "fx.exr")
    both = (aa >= 1) & (ba >= 1)
    d = np.hypot(ax - bx, ay - by)[both]
    assert np.sqrt((d ** 2).mean()) <= 1.5 * fit["rms_px"] + 0.01
    # One it cannot follow is refused, naming the exact path instead.
    r = run("fit", "--size", f"{W}x{H}", *ZOOM, "--focal", "24", expect=1)
    assert "outside what Lentora's one-parameter lens can follow" in r.stderr
    assert "lentora stmap correct.exr --size 600x400 --lensfun 'Canon'" in r.stderr
    assert "lentora remap INPUT correct.exr OUTPUT" in r.stderr


@pytest.mark.parametrize("args,text", [
    (["stmap", "m.exr", "--size", "600x400", "--lensfun", "Canon", "EF 24-105", "--focal", "50"],
     "the nearest it names: \"Canon\" \"Canon EF 24-105mm"),
    (["stmap", "m.exr", "--size", "600x400", *ZOOM, "--focal", "300"], "covers 24-105 mm, not 300"),
    (["render", "in.png", "o.png", *ZOOM, "--focal", "50", "--fov", "30"], "--lensfun gives the lens"),
    (["stmap", "m.exr", "--size", "600x400", "--focal", "50"], "give --lensfun MAKER MODEL"),
    (["stmap", "m.exr", "--size", "600x400", "--lensfun", "Canon"], "two words, MAKER MODEL"),
    (["render", "in.png", "o.png", "--crop", "all"], "--crop"),
    (["stmap", "m.exr", "--size", "600x400", "--model", "v4l:1,2"], "unknown tool \"v4l\""),
    (["stmap", "m.exr", "--size", "600x400", "--model", "barrel:0.01,0,0", "--fov", "3"],
     "--model gives the lens"),
])
def test_lens_data_refused(tmp_path, args, text):
    r = subprocess.run([LENTORA, *args], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    assert text in r.stderr
    assert not any(tmp_path.iterdir())


def fits(valid, steps, aspect):
    """True when a rectangle of `steps` columns' steps and the ratio fits in the valid grid."""
    rows = int(np.ceil(steps / aspect - 1e-9))
    w, h = steps + 1, rows + 1
    if w > valid.shape[1] or h > valid.shape[0]:
        return False
    bad = np.pad((~valid).astype(np.int64).cumsum(0).cumsum(1), ((1, 0), (1, 0)))
    count = bad[h:, w:] - bad[:-h, w:] - bad[h:, :-w] + bad[:-h, :-w]
    return bool((count == 0).any())


@pytest.mark.parametrize("lens", [
    ["--fov", "80"],
    ["--fov", "100", "--reverse", "--resize", "max2x"],
    ["--fov", "70", "--center", "250,230"],
    [*ZOOM, "--focal", "24"],
], ids=lambda s: " ".join(s))
def test_crop_valid_leaves_no_empty_pixel_and_is_the_largest(tmp_path, plate, lens):
    run("stmap", tmp_path / "full.exr", "--size", f"{W}x{H}", *lens)
    said = run("stmap", tmp_path / "crop.exr", "--size", f"{W}x{H}", *lens, "--crop", "valid").stdout
    left, top, right, bottom = map(float, re.search(
        r"crop valid: ([-\d.]+),([-\d.]+) to ([-\d.]+),([-\d.]+)", said).groups())
    steps = round(right - left)
    assert (right - left) / (bottom - top) == pytest.approx(W / H, rel=1e-3)
    valid = pixels(tmp_path / "full.exr")[..., 3] >= 1
    assert fits(valid, steps, W / H) and not fits(valid, steps + 1, W / H)
    # The render through it: the frame's size, and every pixel has its source.
    run("render", plate, tmp_path / "out.png", *lens, "--crop", "valid")
    out = cv2.imread(str(tmp_path / "out.png"), cv2.IMREAD_UNCHANGED)
    assert out.shape == (H, W, 4)
    assert out[..., 3].min() == 255
    crop = pixels(tmp_path / "crop.exr")
    assert crop.shape == (H, W, 4) and crop[..., 3].min() == 1.0


CAMERA = (520.0, 515.0, 301.2, 197.8)  # fx, fy, cx, cy in OpenCV's pixels
COEFFS = (-0.21, 0.07, 0.0012, -0.0008, -0.01)


@pytest.mark.parametrize("remove", [True, False], ids=["removed", "introduced"])
def test_stmap_model_opencv_is_opencvs_own_map(tmp_path, remove):
    numbers = ",".join(repr(v) for v in (*CAMERA, *COEFFS))
    run("stmap", tmp_path / "cv.exr", "--size", f"{W}x{H}", "--model", f"opencv:{numbers}",
        *(["--reverse"] if remove else []))
    sx, sy, alpha = positions(tmp_path / "cv.exr")
    k = np.array([[CAMERA[0], 0, CAMERA[2]], [0, CAMERA[1], CAMERA[3]], [0, 0, 1]])
    d = np.array(COEFFS)
    if remove:
        # cv2.undistort's map: each output pixel samples the distorted image there.
        want_x, want_y = cv2.initUndistortRectifyMap(k, d, None, k, (W, H), cv2.CV_32FC1)
    else:
        # Introduced: each pixel of the distorted image shows its undistorted point.
        y, x = np.mgrid[0:H, 0:W].astype(np.float64)
        pts = np.dstack([x, y]).reshape(-1, 1, 2)
        und = cv2.undistortPointsIter(pts, k, d, None, k, (cv2.TERM_CRITERIA_COUNT |
                                                           cv2.TERM_CRITERIA_EPS, 100, 1e-12))
        want_x, want_y = und[:, 0, 0].reshape(H, W), und[:, 0, 1].reshape(H, W)
    full = alpha >= 1
    assert full.mean() > 0.8
    assert np.abs(sx - want_x)[full].max() < 0.01
    assert np.abs(sy - want_y)[full].max() < 0.01


def test_stmap_model_barrel_is_imagemagicks_own_map(tmp_path):
    barrel = "0.012,-0.031,0.004"
    run("stmap", tmp_path / "b.exr", "--size", f"{W}x{H}", "--model", f"barrel:{barrel}", "--reverse")
    sx, sy, alpha = positions(tmp_path / "b.exr")
    # ImageMagick's own positions: a coordinate image through its Barrel, point-sampled.
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    coords = np.dstack([x / (W - 1), y / (H - 1), np.zeros_like(x)]).astype(np.float32)
    src = str(tmp_path / "coords.tif")
    out = oiio.ImageOutput.create(src)
    out.open(src, oiio.ImageSpec(W, H, 3, "float"))
    out.write_image(coords)
    out.close()
    theirs = str(tmp_path / "im.tif")
    subprocess.run(["convert", src, "-define", "quantum:format=floating-point", "-depth", "32",
                    "-virtual-pixel", "black", "-interpolate", "bilinear", "-filter", "point",
                    "-distort", "Barrel", barrel.replace(",", " "), theirs], check=True,
                   capture_output=True, timeout=120)
    im = pixels(theirs)
    im_x, im_y = im[..., 0] * (W - 1), im[..., 1] * (H - 1)
    inner = (alpha >= 1) & (im_x > 1) & (im_x < W - 2) & (im_y > 1) & (im_y < H - 2)
    assert inner.mean() > 0.8
    assert np.abs(sx - im_x)[inner].max() < 0.02
    assert np.abs(sy - im_y)[inner].max() < 0.02


def test_crop_valid_of_a_frame_whose_every_pixel_has_a_source_is_the_frame(tmp_path):
    lens = ["--fov", "60", "--reverse"]
    run("stmap", tmp_path / "full.exr", "--size", f"{W}x{H}", *lens)
    said = run("stmap", tmp_path / "crop.exr", "--size", f"{W}x{H}", *lens, "--crop", "valid").stdout
    assert "scale 1.000000" in said
    assert np.array_equal(pixels(tmp_path / "full.exr"), pixels(tmp_path / "crop.exr"))
