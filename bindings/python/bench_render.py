#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Times a 3840 x 2160 RGBA float render from Python against the same render by the program, in
one run, alternating the two: the program's render phase (the `render` seconds of
`lentora render --stats`) and the Python call (lentora.Effect.render, which also copies the array
in and the result out). Settings as the project's benchmarks: distortion removed, field of view
60 degrees horizontal, centred.

    PYTHONPATH=build/test/bin /usr/bin/python3 bindings/python/bench_render.py \\
        --program build/test/bin/lentora [--runs 7] [--threads N]
"""

import argparse
import re
import statistics
import subprocess
import tempfile
import time

import numpy as np
import OpenImageIO as oiio

import lentora


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    plate = rng.random((2160, 3840, 4), dtype=np.float32)
    plate[..., :3] *= plate[..., 3:]
    with tempfile.TemporaryDirectory() as folder:
        source, target = f"{folder}/plate.tif", f"{folder}/out.tif"
        spec = oiio.ImageSpec(3840, 2160, 4, oiio.FLOAT)
        spec.attribute("compression", "none")
        out = oiio.ImageOutput.create(source)
        out.open(source, spec)
        out.write_image(plate)
        out.close()
        command = [args.program, "render", source, target, "--fov", "60", "--reverse", "--stats"]
        if args.threads:
            command += ["--threads", str(args.threads)]

        effect = lentora.Effect()
        effect.render(plate, fov=60, reverse=True, threads=args.threads)  # warm-up
        subprocess.run(command, check=True, capture_output=True)
        program, python = [], []
        for _ in range(args.runs):
            done = subprocess.run(command, check=True, capture_output=True, text=True)
            program.append(float(re.search(r"render ([0-9.]+) s", done.stdout).group(1)))
            start = time.perf_counter()
            effect.render(plate, fov=60, reverse=True, threads=args.threads)
            python.append(time.perf_counter() - start)

    p, q = statistics.median(program), statistics.median(python)
    print(f"3840 x 2160 RGBA float, {args.runs} runs each, medians, "
          f"threads {args.threads or 'all cores'}")
    print(f"  lentora render, render phase: {p * 1000:8.1f} ms  (1.00)")
    print(f"  lentora.Effect.render call:   {q * 1000:8.1f} ms  ({q / p:.2f})")


if __name__ == "__main__":
    main()
