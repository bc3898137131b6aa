#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times 1920 x 1080 video through ffmpeg with the frei0r filter (field of view 0.5, high quality,
# and the same at draft quality), against ffmpeg's own
# lenscorrection and the frei0r lenscorrection bundled with frei0r-plugins, in one hyperfine run.
# Each command renders the same generated frames; a command without a lens filter is the
# baseline, and a filter's time per frame is (its run - baseline) / frames.
#
# Usage: tools/bench-frei0r.sh [OUTDIR]   (default: out/bench-frei0r)
# Environment: LENTORA_BENCH_RUNS (timed runs per command, default 5), LENTORA_BENCH_FRAMES
# (frames per run, default 100), LENTORA_NO_INSTALL=1 (use what is installed), LENTORA_JOBS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/out/bench-frei0r}" && cd "${1:-$root/out/bench-frei0r}" && pwd)
runs=${LENTORA_BENCH_RUNS:-5}
frames=${LENTORA_BENCH_FRAMES:-100}
build="$root/build/bench-frei0r"

"$root/tools/install-deps.sh" ffmpeg hyperfine frei0r-plugins
echo "Building the filter (Release) into $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${LENTORA_JOBS:-$(nproc)}" --target lentora_frei0r >/dev/null

# The frames are made once, outside the timing, so that every command reads the same raw RGBA.
video="$out/in-1920x1080.nut"
if [[ ! -f "$video" ]]; then
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25,format=rgba" \
    -frames:v "$frames" -c:v rawvideo "$video"
fi
export FREI0R_PATH="$build/frei0r-1"
# ffmpeg "-i VIDEO -vf FILTERS -f null -": each filter at its own threading (ffmpeg's
# lenscorrection is slice-threaded, Lentora's render uses every core, frei0r lenscorrection one).
bench() { echo "ffmpeg -v error -i $video -vf '$1' -f null -"; }
hyperfine --warmup 1 --runs "$runs" --export-json "$out/hyperfine.json" \
  -n baseline "$(bench format=rgba)" \
  -n lentora "$(bench 'frei0r=lentora:0.5')" \
  -n lentora-draft "$(bench 'frei0r=lentora:0.5|n|0|0.5|0.5|n|n')" \
  -n ffmpeg-lenscorrection "$(bench 'format=rgba,lenscorrection=k1=-0.227:k2=-0.022')" \
  -n frei0r-lenscorrection "$(bench 'frei0r=lenscorrection:0.5|0.5|0.3|0.3')"

/usr/bin/python3 - "$out/hyperfine.json" "$frames" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
frames = int(sys.argv[2])
base = results["baseline"]
# Wall time says how long a frame takes; CPU time (user + system, all threads) what it costs the
# machine, and it is less disturbed by other load on a shared machine.
wall = {n: (r["median"] - base["median"]) / frames * 1000 for n, r in results.items() if n != "baseline"}
cpu = {n: (r["user"] + r["system"] - base["user"] - base["system"]) / frames * 1000
       for n, r in results.items() if n != "baseline"}
print(f"\n1920 x 1080, {frames} frames; baseline (decode + format only) "
      f"{base['median'] / frames * 1000:.2f} ms wall per frame (median)")
print(f"{'filter':24} {'wall ms/frame':>13} {'vs lentora':>10} {'CPU ms/frame':>13} {'vs lentora':>10}")
for n in wall:
    print(f"{n:24} {wall[n]:13.2f} {wall[n] / wall['lentora']:10.2f} "
          f"{cpu[n]:13.2f} {cpu[n] / cpu['lentora']:10.2f}")
PY
