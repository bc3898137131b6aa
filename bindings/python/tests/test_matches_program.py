# SPDX-License-Identifier: Apache-2.0
"""The module's renders equal the program's files byte for byte: for every pixel type and
channel count, both render paths, grown outputs (with their origin) and keyframed controls at a
frame between keys."""

import numpy as np
import pytest

import lentora
from conftest import plate, read_image, run_program, write_image

# (dtype, channels, file suffix, colour relation to alpha as the file stores it)
FORMATS = [
    (np.uint8, 1, "png", "straight"),
    (np.uint8, 2, "png", "straight"),
    (np.uint8, 3, "png", "straight"),
    (np.uint8, 4, "png", "straight"),
    (np.uint8, 4, "tif", "premultiplied"),
    (np.uint16, 1, "png", "straight"),
    (np.uint16, 2, "png", "straight"),
    (np.uint16, 3, "tif", "premultiplied"),
    (np.uint16, 4, "png", "straight"),
    (np.uint16, 4, "tif", "premultiplied"),
    (np.float32, 1, "tif", "premultiplied"),
    (np.float32, 2, "tif", "premultiplied"),
    (np.float32, 3, "exr", "premultiplied"),
    (np.float32, 4, "exr", "premultiplied"),
    (np.float16, 3, "exr", "premultiplied"),
    (np.float16, 4, "exr", "premultiplied"),
]

# name: (the program's options, the module's keywords)
LOOKS = {
    "introduced": (["--fov", "70"], dict(fov=70)),
    "removed-grown": (
        ["--fov", "80", "--reverse", "--resize", "max2x", "--center", "20,30"],
        dict(fov=80, reverse=True, resize="max2x", center=(20, 30)),
    ),
    "keyframed": (
        ["--fov", "30@0,90@10", "--center", "10,10@0,50,30@10",
         "--orientation", "horizontal@0,diagonal@3", "--reverse=off@0,on@2",
         "--resize", "max4x", "--frames", "4-4"],
        dict(fov={0: 30, 10: 90}, center={0: (10, 10), 10: (50, 30)},
             orientation={0: "horizontal", 3: "diagonal"}, reverse={0: False, 2: True},
             resize="max4x", frame=4),
    ),
    "removed-lanczos3": (
        ["--fov", "80", "--reverse", "--filter", "lanczos3"],
        dict(fov=80, reverse=True, filter="lanczos3"),
    ),
    "proxy-aspect-draft": (
        ["--fov", "60", "--downsample", "2", "--pixel-aspect", "2/1", "--quality", "draft",
         "--optimal"],
        dict(fov=60, downsample=2, pixel_aspect=2.0, quality="draft", optimal=True),
    ),
}


def premultiplied_integers(pixels):
    """Integer pixels with colour no larger than alpha, as premultiplied files hold them."""
    if pixels.shape[2] not in (2, 4):
        return pixels
    top = np.iinfo(pixels.dtype).max
    out = pixels.astype(np.uint32)
    out[..., :-1] = (out[..., :-1] * out[..., -1:] + top // 2) // top
    return out.astype(pixels.dtype)


def compare(tmp_path, program, dtype, channels, suffix, alpha, path, look):
    options, keywords = LOOKS[look]
    pixels = plate(36, 52, channels, dtype)
    if alpha == "premultiplied" and np.dtype(dtype).kind == "u":
        pixels = premultiplied_integers(pixels)
    source = tmp_path / f"in.{suffix}"
    target = tmp_path / f"out.{suffix}"
    write_image(source, pixels, straight=alpha == "straight")
    _, origin = run_program(program, "render", str(source), str(target), "--path", path,
                            *options)
    expected = read_image(target)

    result = lentora.render(pixels, path=path, alpha=alpha, **keywords)
    assert result.image.dtype == np.dtype(dtype)
    assert result.image.shape == expected.shape
    assert result.origin == origin
    assert result.image.tobytes() == expected.tobytes()
    return result


@pytest.mark.parametrize("path", ["region", "classic"])
@pytest.mark.parametrize("look", ["introduced", "removed-grown"])
@pytest.mark.parametrize("dtype,channels,suffix,alpha", FORMATS,
                         ids=[f"{np.dtype(f[0]).name}-{f[1]}ch-{f[2]}" for f in FORMATS])
def test_every_format_matches_the_program(tmp_path, program, dtype, channels, suffix, alpha,
                                          path, look):
    result = compare(tmp_path, program, dtype, channels, suffix, alpha, path, look)
    if look == "removed-grown":
        assert result.image.shape[:2] != (36, 52) and result.origin != (0, 0)


@pytest.mark.parametrize("path", ["region", "classic"])
@pytest.mark.parametrize("look", ["keyframed", "proxy-aspect-draft"])
@pytest.mark.parametrize("dtype,suffix,alpha", [(np.uint8, "png", "straight"),
                                                (np.uint16, "tif", "premultiplied"),
                                                (np.float32, "exr", "premultiplied")])
def test_settings_match_the_program(tmp_path, program, dtype, suffix, alpha, path, look):
    compare(tmp_path, program, dtype, 4, suffix, alpha, path, look)


def test_keyframes_between_keys_differ_from_either_key():
    """The frame between keys is interpolated, not held: the render differs from both keys'."""
    pixels = plate(36, 52, 4, np.float32)
    between = lentora.render(pixels, fov={0: 30, 10: 90}, frame=4).image
    for fov in (30, 90):
        assert not np.array_equal(between, lentora.render(pixels, fov=fov).image)
    assert np.array_equal(between, lentora.render(pixels, fov=30 + 0.4 * 60).image)


def test_stmap_matches_the_program(tmp_path, program):
    target = tmp_path / "map.exr"
    _, origin = run_program(program, "stmap", str(target), "--size", "40x24", "--fov", "75",
                            "--reverse", "--resize", "max2x")
    expected = read_image(target)
    produced = lentora.stmap(40, 24, fov=75, reverse=True, resize="max2x")
    assert produced.dtype == np.float32 and produced.shape == expected.shape
    assert origin != (0, 0)
    assert produced.tobytes() == expected.tobytes()


@pytest.mark.parametrize("dtype,channels,suffix,alpha", [(np.uint8, 3, "png", "straight"),
                                                         (np.uint8, 4, "png", "straight"),
                                                         (np.uint16, 4, "tif", "premultiplied"),
                                                         (np.float32, 4, "exr", "premultiplied")])
def test_remap_matches_the_program_and_the_render(tmp_path, program, dtype, channels, suffix,
                                                  alpha):
    pixels = plate(36, 52, channels, dtype)
    if alpha == "premultiplied" and np.dtype(dtype).kind == "u":
        pixels = premultiplied_integers(pixels)
    source, stmap, target = (tmp_path / n for n in (f"in.{suffix}", "map.exr", f"out.{suffix}"))
    write_image(source, pixels, straight=alpha == "straight")
    run_program(program, "stmap", str(stmap), "--size", "52x36", "--fov", "70", "--reverse",
                "--resize", "max2x", "--center", "20,15")
    run_program(program, "remap", str(source), str(stmap), str(target), "--filter", "cubic")
    expected = read_image(target)
    produced = lentora.remap(pixels, lentora.stmap(52, 36, fov=70, reverse=True, resize="max2x",
                                                   center=(20, 15)),
                             filter="cubic", alpha=alpha)
    assert produced.dtype == np.dtype(dtype) and produced.shape == expected.shape
    assert produced.tobytes() == expected.tobytes()
    # Where the map's sources lie inside the frame: the effect's own render, point-sampled.
    rendered = lentora.render(pixels, fov=70, reverse=True, resize="max2x", center=(20, 15),
                              quality="draft", filter="cubic", alpha=alpha).image
    full = lentora.stmap(52, 36, fov=70, reverse=True, resize="max2x", center=(20, 15))[..., 3] >= 1
    assert np.array_equal(produced[full], rendered[full])
