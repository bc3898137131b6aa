#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sampling plans, measured in one run: whole 4K frames through the host runtime as a first frame
# (no plan), a first frame that records its plan, and a later frame made from the plan, against
# OpenCV's remap alone with its maps built once; then a 20-frame 4K 8-bit TIFF sequence in one
# process with and without replay, against ffmpeg's lenscorrection over the same files and cp of
# them; and the frei0r filter through ffmpeg at 1080p against ffmpeg's own lenscorrection.
# Distortion removed, field of view 60, as tools/bench.sh.
#
# usage: bench/replay_bench.sh BUILD OUTDIR    (BUILD: a Release build with -DLENTORA_BUILD_BENCH=ON)
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
frames=${LENTORA_BENCH_SEQ_FRAMES:-20}
runs=${LENTORA_BENCH_RUNS:-5}
cores=$(nproc)
mkdir -p "$out/seq" "$out/results"
lenscorrection="lenscorrection=k1=-0.2135147:k2=0.0487417:i=bilinear"

# The frames of tools/bench.sh: a four-corner gradient times a checker, and the sequence with a
# red square that moves, so that every file differs.
frame8="$out/frame8.tif"
if [[ ! -f $frame8 ]]; then
  corners=topleft=1,0.2,0.1,1:topright=0.1,1,0.2,1:bottomleft=0.2,0.1,1,1:bottomright=1,1,1,1
  oiiotool --pattern "fill:$corners" 3840x2160 4 \
    --pattern checker:width=64:height=64:color1=1,1,1,1:color2=0.5,0.5,0.5,1 3840x2160 4 \
    --mul -d uint8 --compression none -o "$frame8"
fi
for ((i = 1; i <= frames; ++i)); do
  name=$(printf "$out/seq/in.%04d.tif" "$i")
  [[ -f $name ]] || oiiotool "$frame8" --fill:color=1,0,0,1 \
    "64x64+$(((64 * i) % 3776))+$(((32 * i) % 2096))" --compression none -o "$name"
done
cat "$out"/seq/in.*.tif >/dev/null

echo "== frames (Google Benchmark, median of $runs)"
"$build/bin/lentora_bench" --benchmark_filter='BM_Frame/depth:[0-9]+/threads:[01]/reverse:1/high:1' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 2>&1 | grep -E "median" | tee "$out/results/frames.txt"

echo "== OpenCV remap alone (maps built once), median of $runs"
for depth in 8 16 float; do
  for threads in 1 "$cores"; do
    echo "depth $depth threads $threads: $("$build/bin/lentora_bench_peers" --depth "$depth" \
      --threads "$threads" --runs "$runs" | grep -i remap | tr '\n' ' ')"
  done
done | tee "$out/results/opencv.txt"

echo "== sequence of $frames frames, all cores (hyperfine, $runs runs)"
seq_out="$out/seq-out"
hyperfine --runs "$runs" --prepare "rm -rf $seq_out; mkdir -p $seq_out; sync" \
  --export-json "$out/results/sequence.json" \
  -n replay "$build/bin/lentora render $out/seq/in.%04d.tif $seq_out/out.%04d.tif --frames 1-$frames --fov 60 --reverse" \
  -n no-replay "$build/bin/lentora render $out/seq/in.%04d.tif $seq_out/out.%04d.tif --frames 1-$frames --fov 60 --reverse --no-replay" \
  -n ffmpeg-lenscorrection "ffmpeg -v error -nostdin -y -start_number 1 -i $out/seq/in.%04d.tif -frames:v $frames -vf $lenscorrection -pix_fmt rgba -compression_algo raw -start_number 1 $seq_out/out.%04d.tif" \
  -n cp "cp $out/seq/in.*.tif $seq_out/" 2>&1 | tee "$out/results/sequence.txt"

echo "== phases of the sequence (lentora render --stats), ms, median over the frames"
for mode in "" --no-replay; do
  rm -rf "$seq_out"
  mkdir -p "$seq_out"
  "$build/bin/lentora" render "$out/seq/in.%04d.tif" "$seq_out/out.%04d.tif" --frames "1-$frames" \
    --fov 60 --reverse --stats $mode >"$out/results/stats$mode.txt"
  for phase in read render write; do
    # The first frame, and the median of the later ones.
    values=$(grep -o "$phase [0-9.]*" "$out/results/stats$mode.txt" | awk '{print $2 * 1000}')
    later=$(tail -n +2 <<<"$values" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    echo "${mode:-replay} $phase: first frame $(head -1 <<<"$values") ms, later median $later ms"
  done
done | tee "$out/results/phases.txt"
rm -rf "$seq_out"

echo "== frei0r through ffmpeg, 1920 x 1080, 100 frames, against ffmpeg's lenscorrection"
# The frames come from lavfi and go to the null muxer; the run without a lens filter is the
# baseline that the others are net of. Field of view 60 removed: 60 / 179.99998 as the filter's
# value; then orientation, centre, optimal off, quality high or draft.
fov_value=$(awk 'BEGIN { printf "%.9f", 60 / 179.99998 }')
source="testsrc2=size=1920x1080:rate=25,format=rgba"
FREI0R_PATH="$build/frei0r-1" hyperfine --runs "$runs" --export-json "$out/results/frei0r.json" \
  -n none "ffmpeg -v error -nostdin -f lavfi -i $source -frames:v 100 -vf format=rgba -f null -" \
  -n frei0r-high "ffmpeg -v error -nostdin -f lavfi -i $source -frames:v 100 -vf 'frei0r=lentora:$fov_value|y|0|0.5|0.5|n|y' -f null -" \
  -n frei0r-draft "ffmpeg -v error -nostdin -f lavfi -i $source -frames:v 100 -vf 'frei0r=lentora:$fov_value|y|0|0.5|0.5|n|n' -f null -" \
  -n frei0r-high-no-replay "LENTORA_REPLAY=0 ffmpeg -v error -nostdin -f lavfi -i $source -frames:v 100 -vf 'frei0r=lentora:$fov_value|y|0|0.5|0.5|n|y' -f null -" \
  -n lenscorrection "ffmpeg -v error -nostdin -f lavfi -i $source -frames:v 100 -vf $lenscorrection -f null -" \
  2>&1 | tee "$out/results/frei0r.txt"

echo "== Python: Effect.render of later 4K 8-bit frames against OpenCV remap on the same array"
PYTHONPATH="$build/bin" /usr/bin/python3 - "$runs" <<'PYTHON' | tee "$out/results/python.txt"
import statistics, sys, time
import cv2
import numpy as np
import lentora
runs = int(sys.argv[1])
rng = np.random.default_rng(0)
image = rng.integers(0, 256, (2160, 3840, 4), dtype=np.uint8)
image[..., 3] = 255
# OpenCV's maps of the same lens, built once: output offset d shows the source at d f / |(d, f)|.
f = 1920.0 / np.tan(np.radians(30.0))
y, x = np.mgrid[0:2160, 0:3840].astype(np.float64)
dx, dy = x - 1919.5, y - 1079.5
k = f / np.sqrt(dx * dx + dy * dy + f * f)
map1, map2 = cv2.convertMaps((1919.5 + k * dx).astype(np.float32),
                             (1079.5 + k * dy).astype(np.float32), cv2.CV_16SC2)
def median(call):
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000
effect = lentora.Effect()
settings = dict(fov=60, reverse=True, filter="bilinear", quality="high")
first = lentora.Effect()
t_first = median(lambda: first.render(image, replay=False, **settings))
t_replay = median(lambda: effect.render(image, **settings))
t_remap = median(lambda: cv2.remap(image, map1, map2, cv2.INTER_LINEAR))
print(f"Effect.render without replay {t_first:.1f} ms, replayed {t_replay:.1f} ms, "
      f"OpenCV remap {t_remap:.1f} ms: replayed / remap {t_replay / t_remap:.2f}, "
      f"replayed / first {t_replay / t_first:.2f}")
PYTHON
