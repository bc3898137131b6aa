# SPDX-License-Identifier: Apache-2.0
"""Times PNG writing against uncompressed TIFF with the lentora program, and compares the size of
its PNG files with one zlib stream of the same filtered rows.

Usage: python3 bench/png_write_bench.py PROGRAM [--runs 15] [--size 2560x1920] [--before OLD]

--before OLD also times another build of the program (one from before a change, with its own
plug-ins beside it) writing PNG at the default level, in the same rounds.

The input is the test photograph tests/data/chelsea.png enlarged to --size (RGBA, 8 bits). Each
round renders it once to each output, the outputs in turn, so that the machine's load falls on all
alike; medians of the wall times are printed with their ratio to the TIFF render of the same run.
The size check inflates each PNG's image data and deflates it again as one stream with Python's
zlib (the system's) at the same level and strategy: the ratio is what the parallel chunks cost.
"""
import argparse
import os
import statistics
import struct
import subprocess
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def idat(path):
    """The concatenated IDAT data of a PNG file."""
    data = open(path, "rb").read()
    at, out = 8, bytearray()
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            out += data[at + 8:at + 8 + length]
        at += 12 + length
    return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size", default="2560x1920")
    parser.add_argument("--before")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "plate.tif")
        subprocess.run(["oiiotool", os.path.join(ROOT, "tests", "data", "chelsea.png"),
                        "--resize", args.size, "--ch", "R,G,B,A=1.0", "-d", "uint8", "-o",
                        source], check=True)
        outputs = [("tiff, uncompressed", "out.tif", ["--compression", "none"], args.program)]
        if args.before:
            outputs.append(("png, level 6, --before build", "before.png", [], args.before))
        for level in (None, 1, 9):
            name = "png, level %s" % (level if level is not None else "6 (default)")
            extra = ["--compression", "png:%d" % level] if level is not None else []
            outputs.append((name, "out%s.png" % ("" if level is None else level), extra,
                            args.program))
        times = {name: [] for name, _, _, _ in outputs}
        for _ in range(args.runs):
            for name, output, extra, program in outputs:
                start = time.perf_counter()
                subprocess.run([program, "render", source, os.path.join(tmp, output),
                                "--fov", "60", "--reverse", *extra], check=True)
                times[name].append(time.perf_counter() - start)
        base = statistics.median(times[outputs[0][0]])
        print("| output (%s, %d runs) | median s | vs TIFF | file bytes | vs one zlib stream |"
              % (args.size, args.runs))
        print("|---|---|---|---|---|")
        for name, output, extra, _ in outputs:
            median = statistics.median(times[name])
            path = os.path.join(tmp, output)
            size = os.path.getsize(path)
            versus = ""
            if output.endswith(".png"):
                level = int(extra[1].split(":")[1]) if extra else 6
                stream = idat(path)
                one = zlib.compressobj(level, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
                single = one.compress(zlib.decompress(stream)) + one.flush()
                versus = "%.4f" % (len(stream) / len(single))
            print("| %s | %.3f | %.2f | %d | %s |" % (name, median, median / base, size, versus))


if __name__ == "__main__":
    main()
