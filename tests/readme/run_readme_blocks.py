# SPDX-License-Identifier: Apache-2.0
"""Runs every fenced block of a README whose info string says `runnable` (```sh runnable,
```python runnable), as printed, in the order they stand, and fails naming the first block and
line that fail.

Usage: run_readme_blocks.py README BUILD_DIR

The blocks run in a temporary folder holding small stand-ins for the files the commands name
(photo.jpg, plate.exr, plate.1001-1100.exr, clip.mov, in.mov, calibration.yml) and build/release,
a link to BUILD_DIR, as the README's paths have it after the main job. Shell blocks run one
after another in one bash session with -e, as a user pastes them into one terminal, with
build/release/bin first on PATH; Python blocks run with build/release/bin on PYTHONPATH.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S+)[ \t]+runnable[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


def blocks(text):
    """(language, first line number, code) of each runnable block."""
    found = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(2)) + 1
        found.append((match.group(1), line, match.group(2)))
    return found


def run(args, **kwargs):
    subprocess.run(args, check=True, capture_output=True, timeout=120, **kwargs)


def make_inputs(folder, source_root):
    """The files the README's commands read, small enough to render in moments."""
    pattern = ["--pattern", "fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1",
               "96x64", "4", "--pattern", "checker:width=8:height=8", "96x64", "4", "--mul"]
    run(["oiiotool", *pattern, "-d", "half", "-o", "plate.exr"], cwd=folder)
    run(["oiiotool", *pattern, "--ch", "R,G,B", "-d", "uint8", "-o", "photo.jpg"], cwd=folder)
    for frame in range(1001, 1101):
        shutil.copyfile(os.path.join(folder, "plate.exr"),
                        os.path.join(folder, "plate.%04d.exr" % frame))
    # Movies ffmpeg, melt and GStreamer all decode; in.mov is 100 pixels wide, a width that
    # ffmpeg pads for frei0r filters, so that the README's ffmpeg example must take care of it.
    for name, size in (("clip.mov", "96x64"), ("in.mov", "100x64")):
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=%s:rate=25" % size, "-frames:v", "5", "-c:v", "mjpeg", "-q:v", "3",
             name], cwd=folder)
    shutil.copyfile(os.path.join(source_root, "tests", "fit", "data", "dslr.yml"),
                    os.path.join(folder, "calibration.yml"))


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    source_root = os.path.dirname(os.path.abspath(readme))
    text = open(readme, encoding="utf-8").read()
    found = blocks(text)
    if not found:
        print("FAIL: %s has no runnable blocks" % readme)
        return 1
    with tempfile.TemporaryDirectory(prefix="lentora-readme-") as folder:
        make_inputs(folder, source_root)
        os.makedirs(os.path.join(folder, "build"))
        os.symlink(build, os.path.join(folder, "build", "release"))
        bin_dir = os.path.join(folder, "build", "release", "bin")
        env = {k: v for k, v in os.environ.items()
               if k not in ("LENTORA_MODULE", "PYTHONPATH", "FREI0R_PATH")}
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", ""), HOME=folder,
                   GST_REGISTRY=os.path.join(folder, "gst-registry.bin"), PAGER="cat")
        # One shell session for the shell blocks: each block's lines run in order; the session
        # says which block and line failed.
        script = ["set -eE", "trap 'echo \"FAIL: README line $((BLOCK + LINENO - START))\" >&2' ERR"]
        for language, line, code in found:
            if language == "python":
                path = os.path.join(folder, "block-%d.py" % line)
                with open(path, "w") as f:
                    f.write(code)
                script.append("BLOCK=%d START=$((LINENO + 1)); PYTHONPATH=%s /usr/bin/python3 %s"
                              % (line, bin_dir, path))
            elif language in ("sh", "bash"):
                script.append("BLOCK=%d START=$((LINENO + 1))" % line)
                script.append(code.rstrip("\n"))
            else:
                print("FAIL: README line %d: a runnable block of %s, which this runner does not "
                      "know" % (line, language))
                return 1
        done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=540,
                              stdin=subprocess.DEVNULL)
        sys.stdout.write(done.stdout[-4000:])
        sys.stderr.write(done.stderr[-4000:])
        if done.returncode != 0:
            print("FAIL: the README's runnable blocks stopped (exit %d)" % done.returncode)
            return 1
        print("ok: %d runnable blocks of %s ran as printed" % (len(found), readme))
    return 0


if __name__ == "__main__":
    sys.exit(main())
