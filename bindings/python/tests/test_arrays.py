# SPDX-License-Identifier: Apache-2.0
"""How arrays are taken: any strides read the same pixels as a contiguous copy, float16 renders
in float and comes back as float16, the other byte order is read through a copy, and pixel
types and shapes the effect has no use for are refused with ValueError."""

import re

import numpy as np
import pytest

import lentora
from conftest import plate

SETTINGS = dict(fov=75, reverse=True, resize="max2x", center=(30, 20))


def render(pixels, **extra):
    return lentora.render(pixels, **SETTINGS, **extra)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_views_render_like_contiguous_copies(dtype):
    big = plate(80, 120, 4, dtype, seed=3)
    views = {
        "every other pixel": big[::2, ::2],
        "flipped rows and columns": big[::-1, ::-1],
        "channels reversed": big[..., ::-1],
        "fortran order": np.asfortranarray(big),
        "three of four channels": big[..., :3],
        "a crop": big[7:51, 13:90],
        "transposed": big.transpose(1, 0, 2),
    }
    for name, view in views.items():
        got = render(view)
        want = render(np.ascontiguousarray(view))
        assert got.origin == want.origin, name
        assert got.image.flags.c_contiguous, name
        assert np.array_equal(got.image, want.image), name


def test_input_is_not_modified_and_output_is_new():
    pixels = plate(40, 60, 4, np.uint8)
    before = pixels.copy()
    result = render(pixels, alpha="straight")
    assert np.array_equal(pixels, before)
    assert not np.shares_memory(result.image, pixels)


def test_unaligned_pixels_are_read():
    pixels = plate(30, 40, 4, np.float32)
    raw = np.zeros(pixels.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(np.float32).reshape(pixels.shape)
    unaligned[...] = pixels
    assert not unaligned.flags.aligned
    assert np.array_equal(render(unaligned).image, render(pixels).image)


def test_float16_renders_in_float_and_returns_float16():
    pixels = plate(40, 60, 4, np.float16)
    got = render(pixels)
    assert got.image.dtype == np.float16
    want = render(pixels.astype(np.float32)).image.astype(np.float16)
    assert got.image.tobytes() == want.tobytes()


@pytest.mark.parametrize("dtype", [">u2", ">f4", ">f2"])
def test_the_other_byte_order_is_read_through_a_native_copy(dtype):
    native = plate(30, 40, 3, np.dtype(dtype).newbyteorder("="))
    swapped = native.astype(dtype)
    got = render(swapped)
    assert got.image.dtype == native.dtype  # returned in this machine's byte order
    assert np.array_equal(got.image, render(native).image)


def test_two_dimensional_arrays_are_one_grey_channel():
    grey = plate(40, 60, 1, np.uint16)
    got = render(grey[..., 0])
    assert got.image.ndim == 2
    assert np.array_equal(got.image, render(grey).image[..., 0])


@pytest.mark.parametrize("image,message", [
    (np.zeros((8, 8, 4), np.float64), "pixels of dtype float64 are not supported"),
    (np.zeros((8, 8, 4), np.int16), "pixels of dtype int16 are not supported"),
    (np.zeros((8, 8, 4), np.uint32), "pixels of dtype uint32 are not supported"),
    (np.zeros((8, 8, 4), bool), "pixels of dtype bool are not supported"),
    (np.zeros((8, 8, 5), np.uint8), "5 channels"),
    (np.zeros((8, 8, 0), np.uint8), "0 channels"),
    (np.zeros((8,), np.uint8), "not shape (8,)"),
    (np.zeros((2, 8, 8, 4), np.uint8), "not shape (2, 8, 8, 4)"),
    (np.zeros((0, 8, 4), np.uint8), "has no pixels"),
    ([[[0.0, 0.0, 0.0]]], "expected a numpy array"),
])
def test_unusable_arrays_are_refused(image, message):
    with pytest.raises(ValueError, match="^image: .*" + re.escape(message)):
        lentora.render(image, fov=30)
