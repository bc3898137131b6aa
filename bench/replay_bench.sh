#!/usr/bin/env bash
# Sampling plans, measured in one run: whole 4K frames through the host runtime as a first frame
# (no plan), a first frame that records its plan, and a later frame made from the plan, against
# OpenCV's remap alone with its maps built once; then a 20-frame 4K 8-bit TIFF sequence in one
# process with and without replay, against ffmpeg's lenscorrection over the same files and cp of
# them. Distortion removed, field of view 60, as tools/bench.sh.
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
    grep -o "$phase [0-9.]*" "$out/results/stats$mode.txt" | awk '{print $2 * 1000}' |
      awk -v what="${mode:-replay} $phase" 'NR == 1 {first = $1; next} {v[++n] = $1}
        END {asort(v); printf "%s: first %.1f ms, later frames median %.1f ms\n", what, first,
             v[int((n + 1) / 2)]}'
  done
done | tee "$out/results/phases.txt"
rm -rf "$seq_out"
