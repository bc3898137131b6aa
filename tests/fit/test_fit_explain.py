# SPDX-License-Identifier: Apache-2.0
"""lentora fit and explain, against the tools whose lens models they print.

Round trips: a Lentora setting, explained as a tool's coefficients, fitted back, gives the same
setting wherever the residual explain printed is small. Against the tools themselves: the
coefficients explain prints, applied by OpenCV, ImageMagick and ffmpeg, move the image where
Lentora's own render moves it, within the residual explain reported.
"""
import json
import os
import re
import subprocess
import tempfile

import cv2
import numpy as np
import OpenImageIO as oiio
import pytest

LENTORA = os.environ["LENTORA"]
DATA = os.environ["LENTORA_FIT_DATA"]
W, H = 320, 240
SIZE = f"{W}x{H}"

# Settings that cover both directions, an off-centre lens and another orientation.
SETTINGS = [
    ["--fov", "60", "--reverse"],
    ["--fov", "45"],
    ["--fov", "100", "--reverse", "--center", "150.5,130.25"],
    ["--fov", "35", "--reverse", "--orientation", "vertical"],
]


def run(*args, check=True):
    result = subprocess.run([LENTORA, *args], capture_output=True, text=True, timeout=300)
    if check:
        assert result.returncode == 0, f"{args}: {result.stderr}"
    return result


def explain(setting):
    return json.loads(run("explain", "--size", SIZE, "--json", *setting).stdout)


def option(setting, name, default=None):
    return setting[setting.index(name) + 1] if name in setting else default


def centre_of(setting):
    c = option(setting, "--center")
    return tuple(float(v) for v in c.split(",")) if c else (W / 2, H / 2)


def numbers(values):
    return ",".join(repr(float(v)) for v in values)


def fit_data(tool, e):
    """The fit options that give tool's coefficients from explain's output e back to fit."""
    if tool == "opencv":
        k = e["opencv"]["camera_matrix"]
        return ["--opencv", numbers([k[0], k[4], k[2], k[5], *e["opencv"]["distortion_coefficients"]])]
    if tool == "barrel":
        b = e["barrel"]
        return ["--barrel", numbers([b["a"], b["b"], b["c"], b["d"], b["x"], b["y"]])]
    lc = e["lenscorrection"]
    return ["--lenscorrection", numbers([lc["k1"], lc["k2"], lc["cx"], lc["cy"]])]


@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: " ".join(s))
def test_a_setting_explained_and_fitted_back_is_the_same_setting(setting):
    e = explain(setting)
    checked = 0
    for tool in ("opencv", "barrel", "lenscorrection"):
        if e[tool]["rms_px"] >= 0.05:
            continue
        extra = [] if "--orientation" not in setting else ["--orientation", option(setting, "--orientation")]
        fit = json.loads(run("fit", "--size", SIZE, "--json", *fit_data(tool, e), *extra).stdout)
        assert fit["fov"] == pytest.approx(float(option(setting, "--fov")), abs=0.01), tool
        assert fit["reverse"] == ("--reverse" in setting), tool
        cx, cy = centre_of(setting)
        assert fit["center"][0] == pytest.approx(cx, abs=0.01), tool
        assert fit["center"][1] == pytest.approx(cy, abs=0.01), tool
        checked += 1
    # OpenCV's rational model follows Lentora's lens to a small fraction of a pixel everywhere.
    assert checked >= 1


def read(path):
    buf = oiio.ImageBuf(path)
    pixels = buf.get_pixels(oiio.FLOAT)
    assert pixels is not None, buf.geterror()
    return pixels


def write_grey16(path, pixels):
    out = oiio.ImageOutput.create(path)
    out.open(path, oiio.ImageSpec(pixels.shape[1], pixels.shape[0], 1, "uint16"))
    out.write_image(np.clip(pixels, 0, 1).astype(np.float32)[:, :, None])
    out.close()


@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: " ".join(s))
def test_opencv_remap_with_the_printed_coefficients_samples_where_lentora_does(setting):
    e = explain(setting)
    k = np.array(e["opencv"]["camera_matrix"], dtype=np.float64).reshape(3, 3)
    d = np.array(e["opencv"]["distortion_coefficients"], dtype=np.float64)
    map_x, map_y = cv2.initUndistortRectifyMap(k, d, None, k, (W, H), cv2.CV_32FC1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "map.exr")
        run("stmap", path, "--size", SIZE, *setting)
        st = read(path)
    # ST-map: u = (x + 0.5) / W, v = 1 - (y + 0.5) / H of the source; OpenCV's pixel centres are
    # whole numbers. Samples that reach past the frame's edge are partly transparent: left out.
    covered = st[:, :, 3] > 0.9999
    src_x = st[:, :, 0] * W - 0.5
    src_y = (1.0 - st[:, :, 1]) * H - 0.5
    distance = np.hypot(src_x - map_x, src_y - map_y)[covered]
    assert covered.sum() > 0.5 * W * H
    # float32 maps and 16.16 source positions: a thousandth of a pixel beyond the residual.
    assert distance.max() <= e["opencv"]["largest_px"] + 2e-3


def dots():
    """Soft dots on black, every 20 pixels."""
    y, x = np.mgrid[0:H, 0:W] + 0.5
    img = np.zeros((H, W))
    for cy in np.arange(10, H, 20):
        for cx in np.arange(10, W, 20):
            img += np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 1.3**2))
    return img


def centroids(img):
    """Intensity-weighted centres of the dots that lie wholly inside the frame."""
    lit = img > 0.08
    seen = np.zeros_like(lit)
    found = []
    for y0, x0 in zip(*np.nonzero(lit)):
        if seen[y0, x0]:
            continue
        stack, pixels = [(y0, x0)], []
        seen[y0, x0] = True
        while stack:
            y, x = stack.pop()
            pixels.append((y, x))
            for ny, nx in ((y + 1, x), (y - 1, x), (y, x + 1), (y, x - 1)):
                if 0 <= ny < H and 0 <= nx < W and lit[ny, nx] and not seen[ny, nx]:
                    seen[ny, nx] = True
                    stack.append((ny, nx))
        ys, xs = np.array(pixels).T
        if ys.min() < 3 or xs.min() < 3 or ys.max() > H - 4 or xs.max() > W - 4 or len(ys) < 5:
            continue
        # Weighted over a window around the component, so that the faint skirt counts too.
        y_lo, y_hi, x_lo, x_hi = ys.min() - 2, ys.max() + 3, xs.min() - 2, xs.max() + 3
        win = img[y_lo:y_hi, x_lo:x_hi]
        gy, gx = np.mgrid[y_lo:y_hi, x_lo:x_hi] + 0.5
        found.append(((win * gx).sum() / win.sum(), (win * gy).sum() / win.sum()))
    return np.array(found)


def matched_distances(a, b):
    distances = []
    for p in a:
        d = np.hypot(*(b - p).T)
        if d.min() < 3.0:
            distances.append(d.min())
    return np.array(distances)


@pytest.mark.parametrize("tool", ["v360", "barrel", "lenscorrection"])
@pytest.mark.parametrize("setting", SETTINGS[:3], ids=lambda s: " ".join(s))
def test_ffmpeg_and_imagemagick_with_the_printed_filters_move_dots_where_lentora_does(
        tool, setting):
    e = explain(setting)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "dots.png")
        ours = os.path.join(tmp, "lentora.png")
        theirs = os.path.join(tmp, "tool.png")
        write_grey16(src, dots())
        run("render", src, ours, "--quality", "draft", *setting)
        if tool == "v360":
            if e["v360"]["filter"] is None:
                pytest.skip(e["v360"]["why"])
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-vf", e["v360"]["filter"],
                            "-pix_fmt", "gray16le", theirs], check=True, capture_output=True,
                           timeout=120)
        elif tool == "barrel":
            b = e["barrel"]
            args = " ".join(repr(b[k]) for k in ("a", "b", "c", "d", "x", "y"))
            subprocess.run(["convert", src, "-virtual-pixel", "black", "-interpolate", "bilinear",
                            "-filter", "point", "-distort", "Barrel", args, theirs], check=True,
                           capture_output=True, timeout=120)
        else:
            if abs(e["lenscorrection"]["k1"]) > 1 or abs(e["lenscorrection"]["k2"]) > 1:
                pytest.skip("k1 or k2 outside ffmpeg's range")
            # Bilinear rather than the default nearest neighbour, for centroids that mean
            # something; ffmpeg's bilinear mode samples half a pixel right of and below the
            # position its formula gives, which moves the image half a pixel up and left.
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-vf",
                            e["lenscorrection"]["filter"] + ":i=bilinear", "-pix_fmt", "gray16le",
                            theirs], check=True, capture_output=True, timeout=120)
        a = centroids(read(ours)[:, :, 0])
        b = centroids(read(theirs)[:, :, 0])
        if tool == "lenscorrection":
            b = b + 0.5
    distances = matched_distances(a, b)
    assert len(distances) > 0.5 * len(a) > 20
    # A dot's centroid is its whole footprint's, not one point's: where the two maps differ
    # most (the frame's corners) their difference also changes fastest across a dot, so the
    # centroids may differ by up to a fifth more than the largest point difference, plus a few
    # hundredths of a pixel that resampling moves any centroid by (measured: 0.90 against 0.77
    # at the worst setting here).
    assert distances.max() <= 1.2 * e[tool]["largest_px"] + 0.1, (distances.max(),
                                                                  e[tool]["largest_px"])


@pytest.mark.parametrize("name", ["dslr.yml", "dslr.xml", "action.yml", "action.xml"])
def test_calibration_files_as_opencv_writes_them_give_a_setting(name):
    fit = json.loads(run("fit", "--opencv", os.path.join(DATA, name), "--json").stdout)
    assert (fit["width"], fit["height"]) == (1920, 1080)
    assert fit["reverse"] is True
    assert 0 < fit["fov"] < 180
    assert fit["rms_px"] < 1.0
    # The same file at half the resolution: the camera matrix scales, the setting does not.
    half = json.loads(run("fit", "--opencv", os.path.join(DATA, name), "--size", "960x540",
                          "--json").stdout)
    assert half["fov"] == pytest.approx(fit["fov"], abs=0.01)


@pytest.mark.parametrize("args, status, message", [
    (["--barrel", "0.3,-0.6,0.2"], 1, "outside what Lentora's one-parameter lens can follow"),
    (["--opencv", "/nonexistent/cal.yml"], 3, "cannot read"),
    (["--opencv", "500,500,160,120"], 2, "--opencv"),
    (["--lenscorrection", "-0.1,0.01,2,0.5"], 2, "cx and cy are 0 to 1"),
    (["--barrel", "0.1,0.1,0.1,0.1,0.1"], 2, "x and y come together"),
    (["--lenscorrection", "-0.1,0", "--barrel", "0,0,0"], 2, "one lens model only"),
    ([], 2, "the lens data is missing"),
    # Coefficients or focal lengths whose map is infinite or undefined: "residual inf px" or
    # "-nan px" was printed (with exit 0 for the first).
    (["--opencv", "500,500,160,120,1e308,0,0,0"], 2,
     "--opencv: the lens moves part of the frame beyond any measurable distance"),
    (["--opencv", "500,500,160,120,1e200,0,0,0"], 2, "beyond any measurable distance"),
    (["--opencv", "1e-300,1e-300,160,120,-0.1,0,0,0"], 2, "beyond any measurable distance"),
    (["--lenscorrection", "1e308,0"], 2,
     "--lenscorrection: the lens moves part of the frame beyond any measurable distance (a "
     "coefficient is out of range)"),
    (["--barrel", "1e308,0,0"], 2, "--barrel: the lens moves part of the frame"),
])
def test_lens_data_lentora_cannot_follow_or_read_is_refused_with_a_reason(args, status, message):
    result = run("fit", "--size", SIZE, *args, check=False)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert result.stderr.count("\n") == 1
    assert result.stdout == ""


@pytest.mark.parametrize("kind, message", [
    ("fifo", "it is not a regular file (a pipe, device or socket)"),
    ("fifo,with-comma", "it is not a regular file (a pipe, device or socket)"),
    ("link-to-dev-zero", "it is not a regular file (a pipe, device or socket)"),
    ("folder", "it is a folder"),
    ("beyond-16-MiB", "it is larger than 16 MiB, more than a calibration file holds"),
])
def test_calibration_inputs_other_than_small_regular_files_are_refused_at_once(kind, message,
                                                                              tmp_path):
    # A FIFO blocked the open until a writer came (past SIGTERM); /dev/zero was read until
    # 1.8 GB were taken.
    path = tmp_path / f"{kind}.yml"
    if kind.startswith("fifo"):
        os.mkfifo(path)
    elif kind == "link-to-dev-zero":
        os.symlink("/dev/zero", path)
    elif kind == "folder":
        path.mkdir()
    else:
        with open(path, "wb") as f:
            f.truncate((16 << 20) + 1)
    result = subprocess.run([LENTORA, "fit", "--opencv", str(path)], capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 3, result.stderr
    assert result.stderr == f'lentora: cannot read "{path}": {message}' + (
        " (16777217 bytes)\n" if kind == "beyond-16-MiB" else "\n")
    assert result.stdout == ""


@pytest.mark.parametrize("original, changed, message", [
    ("image_width: 1920", "image_width: 70000",
     "image_width is 70000; images may be at most 65535 pixels wide and tall"),
    ("image_height: 1080", "image_height: 3e9", "image_height is 3e+09; images may be at most"),
    ("-1.2000000000000000e-01", "1e308",
     "its lens moves part of the frame beyond any measurable distance (a coefficient or the "
     "focal length is out of range)"),
])
def test_calibration_files_with_sizes_or_coefficients_out_of_range_are_refused(
        original, changed, message, tmp_path):
    with open(os.path.join(DATA, "dslr.yml")) as f:
        text = f.read()
    assert original in text
    path = tmp_path / "cal.yml"
    path.write_text(text.replace(original, changed))
    result = run("fit", "--opencv", str(path), check=False)
    assert result.returncode == 3, result.stderr
    assert result.stderr.startswith(f'lentora: cannot read "{path}": {message}'), result.stderr
    assert result.stderr.count("\n") == 1
    assert result.stdout == ""


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"{constant} in the JSON output")
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("setting", [
    ["--fov", "179.99998", "--reverse"],
    ["--fov", "0.000123456789", "--center", "150.123456789,130.25"],
    ["--fov", "0"],
    ["--fov", "0", "--reverse", "--orientation", "diagonal"],
], ids=lambda s: " ".join(s))
def test_explain_prints_finite_values_and_an_exact_stmap_command_that_reads_back(setting,
                                                                                tmp_path):
    # The ST-map command rounded to 4 decimals (179.99998 became 180, which is refused), and a
    # field of view of 0 printed nan, inf and "np.array([[inf".
    text = run("explain", "--size", SIZE, *setting).stdout
    assert not re.search(r"\b(nan|inf)\b", text, re.IGNORECASE), text
    e = strict_json(run("explain", "--size", SIZE, "--json", *setting).stdout)
    command = e["stmap"]["command"].split()
    assert command[:2] == ["lentora", "stmap"]
    for name in ("--fov", "--center"):
        if name in setting:
            assert command[command.index(name) + 1] == option(setting, name)
    command[2] = str(tmp_path / "map.exr")
    run(*command[1:])
    assert (tmp_path / "map.exr").exists()


@pytest.mark.parametrize("centre,printed", [
    ("160.5,120", True),     # half a pixel off the middle: v360 with the residual it leaves
    ("160,119.5", True),
    ("150.5,130.25", False),  # further off: v360 has no off-centre lens
])
def test_v360_is_printed_with_its_residual_for_a_centre_near_the_middle(centre, printed):
    setting = ["--fov", "60", "--reverse", "--center", centre]
    v = explain(setting)["v360"]
    if not printed:
        assert v["filter"] is None and "off-centre" in v["why"]
        return
    centred = explain(["--fov", "60", "--reverse"])["v360"]
    assert v["filter"] == centred["filter"]
    assert centred["largest_px"] < 0.01 < v["largest_px"] < 1.0
    assert "0.5 px from this lens's centre" in v["note"]
    text = run("explain", "--size", SIZE, *setting).stdout
    assert "ffmpeg v360 (residual" in text and "0.5 px from this lens's centre" in text
