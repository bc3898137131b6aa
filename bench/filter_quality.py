#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The host's point-sample filters against OpenCV remap and ffmpeg v360: quality and speed.

Quality: each photograph (8-bit RGB, from Debian's python3-skimage) gets distortion introduced and
then removed again with the same settings, and the round trip is compared with the original by
PSNR and SSIM (scikit-image, over the whole frame, the three colour channels). Lentora renders both
steps with `lentora render` (every filter, at high and at draft quality); OpenCV `remap` renders
them through the effect's own mapping, the ST-maps of `lentora stmap`, with linear, cubic and
Lanczos-4 interpolation; ffmpeg `v360` renders the same lens (rectilinear to orthographic and
back) with line, cubic and lanczos interpolation where its orthographic field of view can hold
the frame (below 180 degrees). Every intermediate image is rounded to 8 bits.

Speed: the render phase of distortion removal (field of view 60) on a 3840 x 2160 8-bit frame,
Lentora's `--stats` figure per filter against OpenCV `remap` with maps precomputed, at one thread
and all cores, medians, as ratios to Lentora bilinear of the same run.

Usage: bench/filter_quality.py LENTORA OUTDIR [--runs N]
"""
import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np
import OpenImageIO as oiio
from skimage.metrics import peak_signal_noise_ratio, structural_similarity

SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
# name: (file in python3-skimage's data folder, what and by whom, licence)
PHOTOS = {
    "astronaut": ("astronaut.png", "Eileen Collins, NASA portrait", "public domain"),
    "coffee": ("coffee.png", "a cup of coffee, photograph by Rachel Michetti", "CC0"),
    "chelsea": ("chelsea.png", "Chelsea the cat, photograph by Stefan van der Walt", "CC0"),
    "rocket": ("rocket.jpg", "Falcon 9 launching DSCOVR, photograph by SpaceX", "public domain"),
}
FILTERS = ["bilinear", "cubic", "lanczos3", "mitchell"]
OPENCV = [("linear", cv2.INTER_LINEAR), ("cubic", cv2.INTER_CUBIC),
          ("lanczos4", cv2.INTER_LANCZOS4)]
V360 = ["line", "cubic", "lanczos"]
FOVS = [60, 120]


def read(path):
    buf = oiio.ImageBuf(path)
    pixels = buf.get_pixels(oiio.UINT8)
    if pixels is None or buf.has_error:
        raise RuntimeError(f"{path}: {buf.geterror()}")
    return pixels[..., :3].copy()


def write(path, rgb):
    spec = oiio.ImageSpec(rgb.shape[1], rgb.shape[0], 3, oiio.UINT8)
    spec.attribute("compression", "none")
    out = oiio.ImageOutput.create(path)
    if out is None or not out.open(path, spec) or not out.write_image(np.ascontiguousarray(rgb)):
        raise RuntimeError(f"{path}: {oiio.geterror()}")
    out.close()


def run(args):
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    return done.stdout


def metrics(original, round_trip):
    psnr = peak_signal_noise_ratio(original, round_trip, data_range=255)
    ssim = structural_similarity(original, round_trip, channel_axis=2, data_range=255)
    return psnr, ssim


def lentora_round_trip(lentora, src, work, fov, filt, quality):
    stem = os.path.splitext(os.path.basename(src))[0]
    mid = os.path.join(work, f"{stem}-mid-{fov}-{filt}-{quality}.png")
    out = os.path.join(work, f"{stem}-out-{fov}-{filt}-{quality}.png")
    common = ["--fov", str(fov), "--filter", filt, "--quality", quality]
    run([lentora, "render", src, mid] + common)
    run([lentora, "render", mid, out, "--reverse"] + common)
    return read(out)


def remap_of_stmap(path):
    """OpenCV's source-position maps from a `lentora stmap` file (no source: outside), and the
    map's coverage, which a compositor multiplies the remapped image by."""
    buf = oiio.ImageBuf(path)
    st = buf.get_pixels(oiio.FLOAT)
    h, w = st.shape[:2]
    # The map's display window is the input the positions are normalised to.
    spec = buf.spec()
    fw, fh = spec.full_width, spec.full_height
    map_x = (st[..., 0] * fw - 0.5).astype(np.float32)
    map_y = ((1.0 - st[..., 1]) * fh - 0.5).astype(np.float32)
    empty = st[..., 3] <= 0.0
    map_x[empty] = -1e4
    map_y[empty] = -1e4
    assert (w, h) == (fw, fh), "a map of the input's size (no growth)"
    return map_x, map_y, st[..., 3:4].copy()


def remap(image, maps, interpolation):
    """The image through the map, times the map's coverage (as Lentora's render blends the pixels
    at the edge of the source with transparent black), rounded to 8 bits."""
    out = cv2.remap(image, maps[0], maps[1], interpolation, borderMode=cv2.BORDER_CONSTANT,
                    borderValue=0)
    return np.clip(np.floor(out * maps[2] + 0.5), 0, 255).astype(np.uint8)


def v360_round_trip(src, work, fov, interp, w, h):
    """ffmpeg v360 with the lens: rectilinear (flat) at the field of view to orthographic and
    back; None when the orthographic view would need 180 degrees or more."""
    f = (w / 2) / math.tan(math.radians(fov) / 2)
    if w / (2 * f) >= 1 or h / (2 * f) >= 1:
        return None
    flat = f"h_fov={fov}:v_fov={math.degrees(2 * math.atan(h / (2 * f))):.6f}"
    og = (f"h_fov={math.degrees(2 * math.asin(w / (2 * f))):.6f}"
          f":v_fov={math.degrees(2 * math.asin(h / (2 * f))):.6f}")
    ih = flat.replace("h_fov", "ih_fov").replace("v_fov", "iv_fov")
    iog = og.replace("h_fov", "ih_fov").replace("v_fov", "iv_fov")
    stem = os.path.splitext(os.path.basename(src))[0]
    mid = os.path.join(work, f"{stem}-v360-mid-{fov}-{interp}.png")
    out = os.path.join(work, f"{stem}-v360-out-{fov}-{interp}.png")
    common = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i"]
    run(common + [src, "-vf", f"v360=input=flat:output=og:{ih}:{og}:w={w}:h={h}:interp={interp}",
                  "-pix_fmt", "rgb24", mid])
    run(common + [mid, "-vf", f"v360=input=og:output=flat:{iog}:{flat}:w={w}:h={h}:interp={interp}",
                  "-pix_fmt", "rgb24", out])
    return read(out)


def quality_table(lentora, work):
    rows = {}  # method -> {(photo, fov): (psnr, ssim)}
    for name, (file, _, _) in PHOTOS.items():
        src = os.path.join(work, f"{name}.png")
        original = read(os.path.join(SKIMAGE_DATA, file))
        write(src, original)
        h, w = original.shape[:2]
        for fov in FOVS:
            for quality in ("high", "draft"):
                for filt in FILTERS:
                    result = lentora_round_trip(lentora, src, work, fov, filt, quality)
                    rows.setdefault(f"Lentora {filt} ({quality})", {})[(name, fov)] = \
                        metrics(original, result)
            maps = []
            for direction in ([], ["--reverse"]):
                st = os.path.join(work, f"st-{name}-{fov}{'-r' if direction else ''}.exr")
                run([lentora, "stmap", st, "--size", f"{w}x{h}", "--fov", str(fov)] + direction)
                maps.append(remap_of_stmap(st))
            for label, interpolation in OPENCV:
                mid = remap(original, maps[0], interpolation)
                result = remap(mid, maps[1], interpolation)
                rows.setdefault(f"OpenCV remap {label}", {})[(name, fov)] = \
                    metrics(original, result)
            for interp in V360:
                result = v360_round_trip(src, work, fov, interp, w, h)
                rows.setdefault(f"ffmpeg v360 {interp}", {})[(name, fov)] = \
                    None if result is None else metrics(original, result)
        print(f"  {name} done", file=sys.stderr)
    return rows


def render_phase(lentora, src, out, filt, threads, runs):
    times = []
    for i in range(runs + 1):
        text = run([lentora, "render", src, out, "--fov", "60", "--reverse", "--filter", filt,
                    "--threads", str(threads), "--stats"])
        seconds = float(re.search(r"render ([0-9.e+-]+) s", text).group(1))
        if i > 0:
            times.append(seconds * 1000)
    return statistics.median(times)


def opencv_phase(image, maps, interpolation, threads, runs):
    cv2.setNumThreads(threads)
    fixed = cv2.convertMaps(maps[0], maps[1], cv2.CV_16SC2)
    best = math.inf
    for m in (maps[:2], fixed):  # the faster of float and fixed-point maps
        times = []
        for i in range(runs + 1):
            start = time.perf_counter()
            cv2.remap(image, m[0], m[1], interpolation, borderMode=cv2.BORDER_CONSTANT)
            if i > 0:
                times.append((time.perf_counter() - start) * 1000)
        best = min(best, statistics.median(times))
    return best


def speed_table(lentora, work, runs):
    w, h = 3840, 2160
    src = os.path.join(work, "frame.tif")  # uncompressed: the runs spend little on the files
    # The photographs tiled up to 4K: natural detail at the size the program's bench uses.
    tiles = [read(os.path.join(SKIMAGE_DATA, PHOTOS[n][0])) for n in PHOTOS]
    frame = np.zeros((h, w, 3), np.uint8)
    y = 0
    k = 0
    while y < h:
        x = 0
        row_h = 0
        while x < w:
            t = tiles[k % len(tiles)]
            k += 1
            th, tw = min(t.shape[0], h - y), min(t.shape[1], w - x)
            frame[y:y + th, x:x + tw] = t[:th, :tw]
            x += tw
            row_h = max(row_h, th)
        y += row_h
    write(src, frame)
    st = os.path.join(work, "st-frame.exr")
    run([lentora, "stmap", st, "--size", f"{w}x{h}", "--fov", "60", "--reverse"])
    maps = remap_of_stmap(st)
    cores = os.cpu_count()
    figures = {}
    for threads in (1, cores):
        for filt in FILTERS:
            figures[(f"Lentora {filt}", threads)] = render_phase(
                lentora, src, os.path.join(work, "phase.tif"), filt, threads, runs)
        for label, interpolation in OPENCV:
            figures[(f"OpenCV remap {label}", threads)] = opencv_phase(
                frame, maps, interpolation, threads, runs)
    return figures, cores


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lentora")
    parser.add_argument("outdir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-speed", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.outdir)
    os.makedirs(work, exist_ok=True)
    lentora = os.path.abspath(args.lentora)

    print("Round trips (quality)", file=sys.stderr)
    rows = quality_table(lentora, work)
    lines = ["Round trip: distortion introduced, then removed with the same settings; PSNR (dB) "
             "and SSIM against the original, whole frame, RGB, 8-bit intermediate.", ""]
    header = "| method |" + "".join(f" {n} {fov} |" for fov in FOVS for n in PHOTOS)
    lines += [header, "|---|" + "---|" * (len(FOVS) * len(PHOTOS))]
    for method, cells in rows.items():
        row = f"| {method} |"
        for fov in FOVS:
            for name in PHOTOS:
                value = cells.get((name, fov))
                row += " n/a |" if value is None else f" {value[0]:.2f} / {value[1]:.4f} |"
        lines.append(row)
    lines += ["", "Photographs (python3-skimage's data folder):"]
    for name, (file, what, licence) in PHOTOS.items():
        shape = read(os.path.join(SKIMAGE_DATA, file)).shape
        lines.append(f"- {name}: `{file}`, {shape[1]} x {shape[0]}, {what}; {licence}")

    if not args.skip_speed:
        print("Render phases (speed)", file=sys.stderr)
        figures, cores = speed_table(lentora, work, args.runs)
        base = {t: figures[("Lentora bilinear", t)] for t in (1, cores)}
        lines += ["", f"Render phase, distortion removed at fov 60, 3840 x 2160 8-bit RGB, ms "
                      f"(x Lentora bilinear at the same threads), medians of {args.runs} runs:",
                  "", f"| method | 1 thread | {cores} threads |", "|---|---|---|"]
        for method in dict.fromkeys(m for m, _ in figures):
            cells = "".join(f" {figures[(method, t)]:.1f} ({figures[(method, t)] / base[t]:.2f}) |"
                            for t in (1, cores))
            lines.append(f"| {method} |{cells}")
        lines.append(f"\nLoad average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(work, "filters.md"), "w") as f:
        f.write(report + "\n")


if __name__ == "__main__":
    main()
