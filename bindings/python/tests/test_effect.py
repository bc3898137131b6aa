# SPDX-License-Identifier: Apache-2.0
"""The Effect as Python sees it: its about text and declared controls, the documentation that
help() shows, and the map that stmap returns."""

import numpy as np
import pydoc
import pytest

import lentora
from conftest import plate


def test_about_and_controls_are_the_effects_declarations():
    effect = lentora.Effect()
    assert "Introduce or remove lens distortion." in effect.about
    controls = {c["keyword"]: c for c in effect.controls}
    assert [c["index"] for c in effect.controls] == [1, 2, 3, 4, 5, 6]
    assert list(controls) == ["fov", "reverse", "orientation", "center", "optimal", "resize"]
    fov = controls["fov"]
    assert fov["kind"] == "slider" and fov["range"][0] == 0.0 and 179.9 < fov["range"][1] < 180
    assert controls["reverse"]["kind"] == "checkbox" and controls["reverse"]["default"] is False
    assert controls["orientation"]["choices"] == ["Horizontal", "Vertical", "Diagonal"]
    assert controls["orientation"]["values"] == ["horizontal", "vertical", "diagonal"]
    assert controls["resize"]["values"] == ["off", "max2x", "max4x", "unlimited"]
    assert controls["resize"]["default"] == "off"
    assert controls["center"]["kind"] == "point"
    assert controls["center"]["default_percent"] == (50.0, 50.0)


def test_resize_is_enabled_once_reverse_is_set():
    effect = lentora.Effect()
    assert not effect.controls[5]["enabled"]
    effect.render(plate(8, 8, 4, np.float32), fov=40, reverse=True)
    assert effect.controls[5]["enabled"]


def test_help_documents_the_module_its_functions_and_exceptions():
    text = pydoc.render_doc(lentora, renderer=pydoc.plaintext)
    for phrase in ("render(image: object, *, fov: object", "stmap(width: object",
                   "class Effect", "class Result", "class Error", "keyframes {frame: value}",
                   "LENTORA_MODULE", "MemoryError"):
        assert phrase in text, phrase


def test_result_has_the_image_its_origin_and_the_effects_messages():
    result = lentora.render(plate(40, 60, 4, np.uint8), fov=70, reverse=True, resize="max2x")
    assert result.origin[0] > 0 and result.origin[1] > 0
    assert result.messages == []
    assert repr(result).startswith("<lentora.Result image (")


def test_stmap_holds_the_identity_without_distortion_and_moves_positions_with_it():
    flat = lentora.stmap(8, 4, fov=0)
    assert flat.dtype == np.float32 and flat.shape == (4, 8, 4)
    u = (np.arange(8) + 0.5) / 8
    v = 1 - (np.arange(4) + 0.5) / 4
    assert np.allclose(flat[..., 0], u[None, :]) and np.allclose(flat[..., 1], v[:, None])
    assert np.all(flat[..., 3] == 1.0) and np.all(flat[..., 2] == 0.0)
    bent = lentora.stmap(8, 4, fov=100)
    assert not np.allclose(bent[..., :2], flat[..., :2])


def test_later_frames_of_an_effect_replay_its_samples_and_are_the_same_bytes():
    # Frames whose pixels differ, the settings held: from the second frame on the Effect makes
    # the output from what the first frame asked of its sampling; replay=False renders anew.
    replaying, rendering = lentora.Effect(), lentora.Effect()
    for dtype, alpha in ((np.uint8, "premultiplied"), (np.uint16, "straight"),
                         (np.float32, "premultiplied")):
        for n in range(3):
            image = np.roll(plate(40, 30, 4, dtype), (n, 2 * n), axis=(0, 1))
            settings = dict(fov=75, center=(17, 12), filter="lanczos3", alpha=alpha)
            got = replaying.render(image, **settings)
            expected = rendering.render(image, replay=False, **settings)
            assert got.origin == expected.origin
            np.testing.assert_array_equal(got.image, expected.image)
    with pytest.raises(ValueError, match="replay: expected True or False"):
        replaying.render(plate(8, 8, 4, np.uint8), fov=40, replay=1)
