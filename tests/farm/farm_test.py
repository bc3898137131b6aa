# SPDX-License-Identifier: Apache-2.0
"""End-to-end tests of rendering in parts: lentora render --chunk/--skip-existing on this machine,
and lentora submit on a private single-node Slurm cluster that the tests start and stop.

Usage: farm_test.py PROGRAM {local|slurm}
The slurm tests need root (slurmd runs jobs as their owner) and a mounted cgroup file system;
without them they report a skip to CTest (exit 77) with the reason, never a pass.
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slurm_cluster  # noqa: E402

PROGRAM = None
SKIP = 77

FOV = "10@1,80@40"


def lentora(*args, env=None, cwd=None, check=True):
    done = subprocess.run([PROGRAM] + list(args), env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=600)
    if check and done.returncode != 0:
        raise AssertionError("lentora %s failed (%d):\n%s%s" % (" ".join(args), done.returncode,
                                                                 done.stdout, done.stderr))
    return done


def make_sequence(folder, count, size="96x64", first=1):
    """count input frames: one pattern image, copied, named in.NNNN.exr."""
    source = os.path.join(folder, "source.exr")
    subprocess.run(["oiiotool", "--pattern",
                    "fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,1",
                    size, "3", "--pattern", "checker:width=8:height=8", size, "3", "--add",
                    "-d", "half", "-o", source], check=True, capture_output=True)
    for frame in range(first, first + count):
        shutil.copyfile(source, os.path.join(folder, "in.%04d.exr" % frame))


def temporaries(folder):
    return [n for n in os.listdir(folder) if ".tmp-" in n]


def identities(folder):
    """name -> (inode, mtime in ns) of every output frame in folder."""
    out = {}
    for name in os.listdir(folder):
        if re.fullmatch(r"out\.\d{4}\.exr", name):
            st = os.stat(os.path.join(folder, name))
            out[name] = (st.st_ino, st.st_mtime_ns)
    return out


def assert_same_frames(test, reference, folder, frames):
    for frame in frames:
        name = "out.%04d.exr" % frame
        test.assertTrue(os.path.exists(os.path.join(folder, name)), name + " is missing")
        test.assertTrue(filecmp.cmp(os.path.join(reference, name), os.path.join(folder, name),
                                    shallow=False), name + " differs from the local render")


class LocalChunkTest(unittest.TestCase):
    """--chunk and --skip-existing without a scheduler."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lentora-chunks-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        make_sequence(self.dir, 12)
        os.makedirs(os.path.join(self.dir, "ref"))
        lentora("render", "in.####.exr", "ref/out.####.exr", "--frames", "1-12", "--fov", FOV,
                cwd=self.dir)

    def test_parts_render_the_whole_range_once(self):
        # 5 parts of 12 frames (3, 3, 2, 2, 2) and 14 parts (two of them empty), each run as its
        # own process, give the same files as one render.
        for parts in (5, 14):
            out = os.path.join(self.dir, "parts%d" % parts)
            os.makedirs(out)
            seen = []
            for index in range(1, parts + 1):
                done = lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12",
                               "--fov", FOV, "--chunk", "%d/%d" % (index, parts), "--stats",
                               cwd=self.dir)
                seen += [int(m) for m in re.findall(r"^frame (\d+):", done.stdout, re.M)]
            self.assertEqual(sorted(seen), list(range(1, 13)))
            assert_same_frames(self, os.path.join(self.dir, "ref"), out, range(1, 13))

    def test_skip_existing_renders_only_what_is_missing(self):
        out = os.path.join(self.dir, "skip")
        os.makedirs(out)
        lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12", "--fov", FOV,
                cwd=self.dir)
        for frame in (1, 6, 7, 12):
            os.remove(os.path.join(out, "out.%04d.exr" % frame))
        kept = identities(out)
        done = lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12",
                       "--fov", FOV, "--skip-existing", "--stats", cwd=self.dir)
        rendered = [int(m) for m in re.findall(r"^frame (\d+):", done.stdout, re.M)]
        self.assertEqual(rendered, [1, 6, 7, 12])
        self.assertIn("skipped 8 of 12 frames", done.stdout)
        after = identities(out)
        for name, identity in kept.items():
            self.assertEqual(after[name], identity, name + " was touched")
        assert_same_frames(self, os.path.join(self.dir, "ref"), out, range(1, 13))
        self.assertEqual(temporaries(out), [])

    def test_a_part_logs_every_frame_it_rendered_and_left_without_stats(self):
        # A farm task's standard output is its log: it names its part, each frame rendered and
        # each frame left because its output exists.
        out = os.path.join(self.dir, "log")
        os.makedirs(out)
        first = lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12",
                        "--fov", FOV, "--chunk", "2/3", cwd=self.dir)
        self.assertIn("chunk 2/3: frames 5-8", first.stdout)
        self.assertEqual([int(m) for m in re.findall(r"^frame (\d+): read ", first.stdout, re.M)],
                         [5, 6, 7, 8])
        os.remove(os.path.join(out, "out.0006.exr"))
        again = lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12",
                        "--fov", FOV, "--chunk", "2/3", "--skip-existing", cwd=self.dir)
        self.assertEqual(re.findall(r"^frame (\d+): read ", again.stdout, re.M), ["6"])
        self.assertEqual(re.findall(r"^frame (\d+): skipped: the output exists$", again.stdout,
                                    re.M), ["5", "7", "8"])
        self.assertIn("skipped 3 of 4 frames: their output exists", again.stdout)
        # Outside a farm nothing changes: a whole render prints nothing.
        whole = lentora("render", "in.####.exr", out + "/out.####.exr", "--frames", "1-12",
                        "--fov", FOV, "--skip-existing", cwd=self.dir)
        self.assertEqual(whole.stdout, "")

    def test_slurm_part_needs_the_array_environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        done = lentora("render", "in.####.exr", "o.####.exr", "--frames", "1-12", "--chunk",
                       "slurm", env=env, cwd=self.dir, check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn("SLURM_ARRAY_TASK_ID is not set", done.stderr)
        env.update(SLURM_ARRAY_TASK_ID="12", SLURM_ARRAY_TASK_MIN="10",
                   SLURM_ARRAY_TASK_COUNT="4")
        done = lentora("render", "in.####.exr", "o.####.exr", "--frames", "1-12", "--chunk",
                       "slurm", "--stats", env=env, cwd=self.dir)
        self.assertIn("chunk 3/4: frames 7-9", done.stdout)
        # Lying values: ID - MIN overflowed to part -2^63, which rendered nothing with exit 0.
        env.update(SLURM_ARRAY_TASK_ID="-9223372036854775806", SLURM_ARRAY_TASK_MIN="3")
        done = lentora("render", "in.####.exr", "lying.####.exr", "--frames", "1-12", "--chunk",
                       "slurm", "--stats", env=env, cwd=self.dir, check=False)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stderr, "lentora: --chunk slurm: SLURM_ARRAY_TASK_ID "
                         "-9223372036854775806 is out of range (0 to 4294967294)\n")
        self.assertFalse([n for n in os.listdir(self.dir) if n.startswith("lying.")])

    def test_submit_refuses_before_writing_anything(self):
        # A refused render command line or sbatch option leaves no job script.
        cases = [
            (["submit", "--array=1-3", "--", "render", "in.####.exr", "o.####.exr",
              "--frames", "1-12"], "set by lentora submit"),
            (["submit", "--", "render", "in.####.exr", "o.####.exr"], "--frames"),
            (["submit", "--tasks", "13", "--", "render", "in.####.exr", "o.####.exr",
              "--frames", "1-12"], "more than the 12 frames"),
            (["submit", "--", "render", "in.####.exr", "in.####.exr", "--frames", "1-12"],
             "names the input"),
            (["submit", "--comment=a\nb", "--", "render", "in.####.exr", "o.####.exr",
              "--frames", "1-12"], "control character"),
            # Behind other short options, owned options reached sbatch.
            (["submit", "-vD/", "--", "render", "in.####.exr", "o.####.exr", "--frames", "1-12"],
             "set by lentora submit"),
            # sbatch names every task's log alike when the log's name holds a backslash.
            (["submit", "--", "render", "in.####.exr", "back\\slash/o.####.exr", "--frames",
              "1-12"], "holds a backslash"),
        ]
        os.makedirs(os.path.join(self.dir, "back\\slash"))
        for args, message in cases:
            with self.subTest(args=args):
                done = lentora(*args, cwd=self.dir, check=False)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                for folder in (self.dir, os.path.join(self.dir, "back\\slash")):
                    self.assertEqual([n for n in os.listdir(folder) if "sbatch" in n], [])


class SlurmFarmTest(unittest.TestCase):
    """lentora submit against a real Slurm, started for these tests only."""

    cluster = None

    @classmethod
    def setUpClass(cls):
        cls.cluster = slurm_cluster.SlurmCluster()
        cls.addClassCleanup(cls.cluster.stop)
        cls.cluster.start()
        cls.env = cls.cluster.env()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lentora-farm-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def submit(self, *args, check=True):
        return lentora("submit", *args, env=self.env, cwd=self.dir, check=check)

    def test_array_job_matches_a_local_render(self):
        make_sequence(self.dir, 40)
        os.makedirs(os.path.join(self.dir, "ref"))
        os.makedirs(os.path.join(self.dir, "farm"))
        lentora("render", "in.####.exr", "ref/out.####.exr", "--frames", "1-40", "--fov", FOV,
                cwd=self.dir)
        # The comment holds characters that quoting must carry into the script unchanged.
        comment = "it's a \\ \"test\" $HOME #1"
        done = self.submit("--tasks", "4", "--wait", "--comment=" + comment, "--partition",
                           "test", "--", "render",
                           "in.####.exr", "farm/out.####.exr", "--frames", "1-40", "--fov", FOV)
        job = done.stdout.split()[0]
        self.assertRegex(job, r"^\d+$")
        self.assertIn("all 40 frames are on disk", done.stderr)
        farm = os.path.join(self.dir, "farm")
        assert_same_frames(self, os.path.join(self.dir, "ref"), farm, range(1, 41))
        self.assertEqual(temporaries(farm), [])
        logs = sorted(n for n in os.listdir(farm) if n.endswith(".log"))
        self.assertEqual(logs, ["lentora-out-%s_%d.log" % (job, t) for t in range(1, 5)])
        logged = []
        for name in logs:
            text = open(os.path.join(farm, name)).read()
            self.assertRegex(text, r"chunk \d/4: frames ")
            logged += [int(m) for m in re.findall(r"^frame (\d+): read ", text, re.M)]
        self.assertEqual(sorted(logged), list(range(1, 41)), "every task logs what it rendered")
        script = open(os.path.join(farm, "lentora-out.sbatch")).read()
        self.assertIn("#SBATCH '--array=1-4'", script)
        self.assertIn("#SBATCH '--partition' 'test'", script)
        shown = self.cluster.run("scontrol", "-o", "show", "job", job)
        self.assertIn("Comment=" + comment + " ", shown)

    def test_output_folder_with_percent_signs_gets_every_tasks_log(self):
        # sbatch expanded a '%' in the log's folder ("a%j" became "a<job id>"), a folder that
        # does not exist, so no task started.
        make_sequence(self.dir, 4)
        folder = os.path.join(self.dir, "50% a%j%%")
        os.makedirs(folder)
        done = self.submit("--tasks", "2", "--wait", "--", "render", "in.####.exr",
                           "50% a%j%%/out.####.exr", "--frames", "1-4", "--fov", FOV)
        job = done.stdout.split()[0]
        self.assertIn("all 4 frames are on disk", done.stderr)
        logs = sorted(n for n in os.listdir(folder) if n.endswith(".log"))
        self.assertEqual(logs, ["lentora-out-%s_%d.log" % (job, t) for t in (1, 2)])

    def test_cancelled_task_then_resubmit_with_skip_existing(self):
        make_sequence(self.dir, 40, size="1920x1080")
        os.makedirs(os.path.join(self.dir, "ref"))
        os.makedirs(os.path.join(self.dir, "farm"))
        render = ["render", "in.####.exr", "farm/out.####.exr", "--frames", "1-40", "--fov",
                  FOV, "--threads", "1"]
        lentora("render", "in.####.exr", "ref/out.####.exr", "--frames", "1-40", "--fov", FOV,
                cwd=self.dir)
        farm = os.path.join(self.dir, "farm")
        result = {}

        def wait_for_job():
            result["done"] = self.submit("--tasks", "4", "--wait", "--", *render, check=False)

        waiter = threading.Thread(target=wait_for_job)
        waiter.start()
        # Task 2 renders frames 11-20: once its first frame is on disk, it is cancelled mid-way.
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(farm, "out.0011.exr")):
            self.assertLess(time.monotonic(), deadline, "task 2 never wrote a frame")
            time.sleep(0.01)
        script = open(os.path.join(farm, "lentora-out.sbatch")).read()
        self.assertIn("--chunk slurm", script)
        job = self.cluster.run("squeue", "--noheader", "--array", "--format=%F").split()[0]
        self.cluster.run("scancel", "%s_2" % job)
        waiter.join(300)
        done = result["done"]
        self.assertEqual(done.returncode, 1, done.stderr)
        missing = [f for f in range(1, 41)
                   if not os.path.exists(os.path.join(farm, "out.%04d.exr" % f))]
        self.assertTrue(missing, "task 2 finished before it was cancelled")
        self.assertTrue(all(11 <= f <= 20 for f in missing), missing)
        self.assertIn("frames missing", done.stderr)
        self.assertIn("task 2: %s/lentora-out-%s_2.log" % (farm, job), done.stderr)
        self.assertEqual(temporaries(farm), [])

        kept = identities(farm)
        again = self.submit("--tasks", "4", "--wait", "--", *render, "--skip-existing")
        self.assertIn("all 40 frames are on disk", again.stderr)
        assert_same_frames(self, os.path.join(self.dir, "ref"), farm, range(1, 41))
        after = identities(farm)
        for name, identity in kept.items():
            self.assertEqual(after[name], identity, name + " was rendered again")
        self.assertEqual(temporaries(farm), [])


def main():
    global PROGRAM
    if len(sys.argv) != 3 or sys.argv[2] not in ("local", "slurm"):
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "slurm":
        reason = slurm_cluster.can_start()
        if reason:
            print("SKIPPED: %s" % reason, file=sys.stderr)
            return SKIP
        case = SlurmFarmTest
    else:
        case = LocalChunkTest
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
