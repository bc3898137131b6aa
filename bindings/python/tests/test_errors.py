# SPDX-License-Identifier: Apache-2.0
"""Failures as Python exceptions with the program's messages: ValueError for arguments,
lentora.Error for what the module loader or the effect reports, MemoryError for an output that
cannot fit; none of them leaves the Effect unusable or crashes the interpreter."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lentora
from conftest import plate

IMAGE = plate(24, 32, 4, np.float32)

BAD_ARGUMENTS = [
    (dict(fov=500), re.escape("fov: Field Of View (FOV): 500 is outside the accepted range 0 to "
                              "179.9999847")),
    (dict(fov=-1), "fov: .* is outside the accepted range"),
    (dict(fov="wide"), "fov: expected a number, not str"),
    (dict(fov=True), "fov: expected a number, not bool"),
    (dict(fov=float("nan")), "fov: .*nan is not a usable number"),
    (dict(fov={}), r"fov: the keyframes \{frame: value\} are empty"),
    (dict(fov={"start": 30}), "fov keyframe: expected a number, not str"),
    (dict(fov={0: 30, float("inf"): 40}), "fov: .*distinct, finite frames"),
    (dict(fov={0: 30, 5: 400}), "fov: .*400 is outside the accepted range"),
    (dict(reverse=2), r"reverse: .*2 is neither on \(1\) nor off \(0\)"),
    (dict(reverse="yes"), "reverse: expected True or False, not str"),
    (dict(orientation="sideways"), 'orientation: "sideways" is not one of horizontal, vertical, '
                                   'diagonal'),
    (dict(orientation=2), "orientation: expected one of the names, not int"),
    (dict(resize={0: "off", 4: "double"}), 'resize: "double" is not one of off, max2x, max4x, '
                                           'unlimited'),
    (dict(center=(1,)), r"center: expected a position \(x, y\) in pixels or \"X%,Y%\", not \(1,\)"),
    (dict(center="10"), r'center: "10" is not X,Y'),
    (dict(center="50%,10"), r'center: "50%,10" mixes pixels and percent'),
    (dict(center={0: "50%,50%", 9: (3, 4)}), "center: the keyframes mix positions in pixels and "
                                              "in percent"),
    (dict(center=(1e9, 0)), "center: .*outside the range of a position"),
    (dict(quality="best"), 'quality: "best" is not one of high, draft'),
    (dict(filter="sinc"), 'filter: "sinc" is not one of bilinear, cubic, lanczos3, mitchell'),
    (dict(path="tiles"), 'path: "tiles" is not one of region, classic'),
    (dict(alpha="associated"), 'alpha: "associated" is not one of premultiplied, straight'),
    (dict(threads=0), "threads: "),
    (dict(threads=2.0), "threads: expected a whole number, not float"),
    (dict(downsample=0), "downsample: "),
    (dict(downsample=5000), "downsample: "),
    (dict(pixel_aspect=0), "pixel_aspect: 0 is not a positive ratio"),
    (dict(pixel_aspect=float("inf")), "pixel_aspect: inf is not a positive ratio"),
    (dict(pixel_aspect=(1, 0)), "pixel_aspect: "),
    (dict(pixel_aspect="2/1"), "pixel_aspect: expected a number, not str"),
    (dict(frame=float("nan")), "frame: nan is not finite"),
    (dict(frame=2**31), r"frame: 2147483648 is out of range \(-21474836 to 21474836\)"),
    (dict(fov=10**400), "fov: 1000000000000000000000000000000000000000 is out of range for a "
                        "number"),
    (dict(fov={0: 30, 10**400: 40}), "fov keyframe: .* is out of range for a number"),
]


@pytest.mark.parametrize("arguments,message", BAD_ARGUMENTS,
                         ids=[f"{next(iter(a))}={a[next(iter(a))]!r}" for a, _ in BAD_ARGUMENTS])
def test_bad_arguments_raise_value_error_and_leave_the_effect_usable(arguments, message):
    effect = lentora.Effect()
    settings = dict(fov=60, **{k: v for k, v in arguments.items() if k != "fov"})
    if "fov" in arguments:
        settings["fov"] = arguments["fov"]
    with pytest.raises(ValueError, match="^" + message):
        effect.render(IMAGE, **settings)
    # The refused call changed nothing: the next one renders as on a fresh Effect.
    assert np.array_equal(effect.render(IMAGE, fov=60).image,
                          lentora.Effect().render(IMAGE, fov=60).image)


BAD_CALLS = [
    (lambda: lentora.render(IMAGE, fov=60, fliter="cubic"),
     "render() got an unexpected keyword argument 'fliter' (did you mean filter?)"),
    (lambda: lentora.render(IMAGE, fov=30, fov2=1),
     "render() got an unexpected keyword argument 'fov2' (did you mean fov?)"),
    (lambda: lentora.render(IMAGE, fov=30, colour=1),
     "render() got an unexpected keyword argument 'colour'"),
    (lambda: lentora.Effect().render(IMAGE, fov=30, centre=(1, 2)),
     "Effect.render() got an unexpected keyword argument 'centre' (did you mean center?)"),
    (lambda: lentora.stmap(8, 4, fov=30, revers=True),
     "stmap() got an unexpected keyword argument 'revers' (did you mean reverse?)"),
    (lambda: lentora.Effect().stmap(8, 4, fvo=30),
     "Effect.stmap() got an unexpected keyword argument 'fvo' (did you mean fov?)"),
    (lambda: lentora.render(IMAGE), "render() missing the argument 'fov'"),
    (lambda: lentora.stmap(8, fov=30), "stmap() missing the argument 'height'"),
    (lambda: lentora.render(IMAGE, 30),
     "render() takes 1 positional argument (image) but 2 were given; the settings are keywords"),
    (lambda: lentora.render(IMAGE, fov=30, image=IMAGE),
     "render() got multiple values for argument 'image'"),
]


def test_an_image_wider_than_the_host_can_address_is_a_value_error():
    # It was lentora.Error from deep in the render ("the position 35000,1 lies outside ...").
    with pytest.raises(ValueError, match=r"image: the array of shape \(2, 70000, 3\) is 70000 x 2 "
                                         r"pixels; images may be at most 65535 pixels wide"):
        lentora.render(np.zeros((2, 70000, 3), np.uint8), fov=30)


INTERRUPTED_RENDER = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import lentora
    effect = lentora.Effect()
    image = np.zeros((2048, 2048, 4), np.float32)
    def render():
        start = time.monotonic()
        effect.render(image, fov=120, reverse=True, resize="max2x", threads=1, replay=False)
        return time.monotonic() - start
    whole = render()
    threading.Timer(whole / 10, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        render()
        print("not interrupted", whole)
    except KeyboardInterrupt:
        print("interrupted", whole, time.monotonic() - start)
    # The effect renders again after the interrupt.
    effect.render(image[:8, :8], fov=30)
""")


def test_ctrl_c_stops_a_render_between_bands_of_rows():
    # KeyboardInterrupt came only after the whole render.
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_RENDER], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[0] == "interrupted", done.stdout
    whole, interrupted = float(words[1]), float(words[2])
    assert interrupted < whole * 0.6, done.stdout


@pytest.mark.parametrize("call,message", BAD_CALLS, ids=[m for _, m in BAD_CALLS])
def test_calls_that_match_no_signature_are_type_errors_naming_arguments_not_values(call, message):
    with pytest.raises(TypeError) as refused:
        call()
    text = str(refused.value)
    assert text.startswith(message), text
    # Never the values: pybind11's own message printed the whole array.
    assert "array(" not in text and "Invoked with" not in text and "\n" not in text


def test_a_centre_in_percent_is_of_the_image_and_fractions_given_as_pixels_are_warned_of():
    height, width = IMAGE.shape[:2]
    in_pixels = lentora.render(IMAGE, fov=90, center=(width / 4, height * 3 / 4)).image
    assert np.array_equal(lentora.render(IMAGE, fov=90, center="25%,75%").image, in_pixels)
    assert np.array_equal(lentora.render(IMAGE, fov=90, center="50%,50%").image,
                          lentora.render(IMAGE, fov=90).image)
    with pytest.warns(UserWarning, match=re.escape(
            f"center (0.5, 0.5) is in pixels: the lens centre lies in the top-left pixel of the "
            f"{width} x {height} image; for fractions of the image write center=\"50%,50%\"")):
        lentora.render(IMAGE, fov=90, center=(0.5, 0.5))
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lentora.render(IMAGE, fov=90, center=(0.5, 3))
        lentora.render(IMAGE[:4, :4], fov=90, center=(0.5, 0.5))  # a few pixels: may be meant


def test_controls_not_given_take_the_effects_defaults_not_the_last_calls():
    effect = lentora.Effect()
    effect.render(IMAGE, fov=120, reverse=True, resize="max4x", center=(3, 4), optimal=True)
    assert np.array_equal(effect.render(IMAGE, fov=60).image,
                          lentora.Effect().render(IMAGE, fov=60).image)


def write_library(path, text):
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("module,reason", [
    ("/nonexistent/Lentora.so", "cannot load module \"/nonexistent/Lentora.so\": .*No such file"),
    ("TEXT", "cannot load module .*: .*(invalid ELF header|file too short)"),
    ("LIBM", "module \".*/libm.so.6\" has no PluginDataEntryFunction"),
])
def test_a_module_that_is_not_lentora_raises_lentora_error_with_the_loaders_reason(
        tmp_path, module, reason):
    if module == "TEXT":
        module = write_library(tmp_path / "Lentora.so", "not a module\n" * 100)
    elif module == "LIBM":
        module = find_library("libm.so.6")  # a shared library, but no effect module
    with pytest.raises(lentora.Error, match=reason) as raised:
        lentora.Effect(module)
    assert isinstance(raised.value, RuntimeError)


def find_library(name):
    for folder in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib"):
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    raise AssertionError(f"{name} not found")


def run_python(code, **environment):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(lentora.__file__)),
               **environment)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env)


def test_the_environment_names_the_module_unless_an_explicit_path_is_given():
    done = run_python("""
        import lentora
        print(lentora.Effect().path)
    """, LENTORA_MODULE="/nonexistent/from-the-environment.so")
    assert done.returncode == 1
    assert "lentora.Error: cannot load module \"/nonexistent/from-the-environment.so\"" in done.stderr
    beside = lentora.Effect().path
    done = run_python(f"""
        import lentora
        print(lentora.Effect({beside!r}).path)
    """, LENTORA_MODULE="/nonexistent/from-the-environment.so")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == beside


def test_the_module_is_found_beside_the_extension_not_the_interpreter():
    extension = os.path.dirname(lentora.__file__)
    assert lentora.Effect().path == os.path.join(extension, "Lentora.so")
    assert os.path.dirname(sys.executable) != extension


def test_an_output_too_large_for_memory_raises_memory_error():
    # Under an address-space limit, so that the refusal never depends on the machine's memory.
    done = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        import lentora, numpy as np
        image = np.ones((200, 300, 4), np.float32)
        effect = lentora.Effect()
        for path in ("classic", "region"):
            try:
                effect.render(image, fov=170, reverse=True, resize="unlimited", path=path)
            except MemoryError as e:
                print("MemoryError:", e)
        print(effect.render(image, fov=170, reverse=True, resize="max2x").image.shape)
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    for line in lines[:2]:
        assert re.match(r"MemoryError: the output of \d+ x \d+ pixels \(float\) needs \d+ MiB",
                        line)
    assert lines[2] == "(400, 600, 4)"
