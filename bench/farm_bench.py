# SPDX-License-Identifier: Apache-2.0
"""Wall time of a sequence rendered as a Slurm array job against the same render in one local
process, on a private single-node Slurm cluster (started and stopped here; needs root).

Usage: python3 bench/farm_bench.py PROGRAM [--frames 200] [--size 1920x1080] [--tasks 1,4,8]
       [--repeat 2]

Each array task gets CPUs/TASKS cores (--cpus-per-task, and --threads for the render), as a farm
would hand out a machine; the local render uses every core. Runs are interleaved, so that the
machine's load falls on every configuration alike; the table gives the median of the repeats and
its ratio to the local render's median.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "farm"))
import slurm_cluster  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--tasks", default="1,4,8")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    reason = slurm_cluster.can_start()
    if reason:
        sys.exit("cannot run: " + reason)
    cpus = os.cpu_count()
    tasks = [int(t) for t in args.tasks.split(",")]
    work = tempfile.mkdtemp(prefix="lentora-farm-bench-")
    try:
        source = os.path.join(work, "source.exr")
        subprocess.run(["oiiotool", "--pattern",
                        "fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1",
                        args.size, "3", "--pattern", "checker:width=64:height=64", args.size, "3",
                        "--add", "-d", "half", "-o", source], check=True)
        for frame in range(1, args.frames + 1):
            os.link(source, os.path.join(work, "in.%04d.exr" % frame))
        frames = "1-%d" % args.frames
        render = ["render", "in.####.exr", "out/out.####.exr", "--frames", frames, "--fov",
                  "20@1,90@%d" % args.frames, "--reverse", "--resize", "max2x"]
        times = {"local": []}
        for t in tasks:
            times[t] = []
        with slurm_cluster.SlurmCluster() as cluster:
            env = cluster.env()

            def timed(argv):
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                start = time.monotonic()
                subprocess.run([program] + argv, cwd=work, env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                seconds = time.monotonic() - start
                count = len([n for n in os.listdir(out) if n.endswith(".exr")])
                if count != args.frames:
                    sys.exit("%s: %d of %d frames" % (" ".join(argv), count, args.frames))
                return seconds

            for _ in range(args.repeat):
                times["local"].append(timed(render))
                for t in tasks:
                    per_task = max(1, cpus // t)
                    argv = ["submit", "--wait", "--tasks", str(t),
                            "--cpus-per-task=%d" % per_task, "--"] + render + [
                                "--threads", str(per_task)]
                    times[t].append(timed(argv))
        base = statistics.median(times["local"])
        print("%d frames %s, %d cores, %d repeats (median; ratio to the local render)"
              % (args.frames, args.size, cpus, args.repeat))
        print("| run | wall time (s) | runs (s) | ratio |")
        print("|---|---|---|---|")
        for key, runs in times.items():
            name = "one local process" if key == "local" else "Slurm, %d task%s x %d cores" % (
                key, "" if key == 1 else "s", max(1, cpus // key))
            median = statistics.median(runs)
            print("| %s | %.2f | %s | %.2f |" % (name, median, ", ".join("%.2f" % r for r in runs),
                                                median / base))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
