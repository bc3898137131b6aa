#!/usr/bin/env bash
# The side-by-side benchmark: installs the bench-only peers, builds Release with the benchmarks,
# generates 3840 x 2160 RGBA frames (8-bit, 16-bit, float, uncompressed TIFF), times `lentora
# render` and the tools a user would pick instead on the same files with the same geometry
# (distortion removed, field of view 60 degrees horizontal, centred), compares the point-sample
# filters with OpenCV's and ffmpeg's on photographs, runs the Google Benchmark cases, and prints
# the tables: medians after warm-up, as ratios to Lentora's figure of this run.
#
# Usage: tools/bench.sh [OUTDIR]   (default: out/bench)
# Environment: LENTORA_BENCH_RUNS (timed runs per figure, default 5), LENTORA_BENCH_WARMUP
# (default 1), LENTORA_BENCH_SKIP_GBENCH=1 (skip the Google Benchmark cases),
# LENTORA_BENCH_SKIP_FILTERS=1 (skip the filter comparison, bench/filter_quality.py),
# LENTORA_NO_INSTALL=1 or LENTORA_BENCH_NO_INSTALL=1 (use what is installed), LENTORA_JOBS (build
# jobs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/out/bench}" && cd "${1:-$root/out/bench}" && pwd)
runs=${LENTORA_BENCH_RUNS:-5}
warmup=${LENTORA_BENCH_WARMUP:-1}
cores=$(nproc)
build="$root/build/bench"

# ----------------------------------------------------------------------------------------------
# Peers and build
# ----------------------------------------------------------------------------------------------
peers=(ffmpeg imagemagick gmic libopencv-dev hyperfine time)
# The filter comparison: OpenCV's and scikit-image's Python bindings (remap, PSNR and SSIM, and
# the photographs of scikit-image's data folder), OpenImageIO's for the files.
peers+=(python3-opencv python3-skimage python3-openimageio)
if [[ "${LENTORA_BENCH_NO_INSTALL:-0}" == 1 ]]; then export LENTORA_NO_INSTALL=1; fi
"$root/tools/install-deps.sh" "${peers[@]}"
echo "Building Release with the benchmarks into $build" >&2
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF \
  -DLENTORA_BUILD_BENCH=ON >/dev/null
lentora="$build/bin/lentora"
peer_bin="$build/bin/lentora_bench_peers"
gbench="$build/bin/lentora_bench"
convert_bin=$(command -v convert-im6.q16 || command -v magick || command -v convert)
gnu_time=/usr/bin/time

# ----------------------------------------------------------------------------------------------
# Geometry: distortion removed, field of view 60 degrees horizontal, centred, on W x H.
# f = (W / 2) / tan(30 degrees); the lens shows at output radius R the source at
# R f / sqrt(R^2 + f^2).
# ----------------------------------------------------------------------------------------------
W=3840
H=2160
fov=60
# ffmpeg v360, orthographic input to flat output, computes this correction exactly:
# ih_fov = 2 asin(W / 2f), iv_fov = 2 asin(H / 2f), h_fov = 2 atan(W / 2f), v_fov = 2 atan(H / 2f).
v360="v360=input=og:output=flat:ih_fov=70.528779:iv_fov=37.902013:h_fov=60:v_fov=35.983398"
v360+=":w=$W:h=$H:interp=line"
# ffmpeg lenscorrection: source = centre + d (1 + k1 rho^2 + k2 rho^4), rho = |d| / half diagonal;
# least-squares fit of the lens over the frame (largest error 3.4 pixels: two terms cannot follow
# 1 / sqrt(1 + u) more closely).
lenscorrection="lenscorrection=k1=-0.2135147:k2=0.0487417:i=bilinear"
# ImageMagick Barrel: source radius = r (A r^3 + B r^2 + C r + D), r = |d| / (min(W, H) / 2);
# least-squares fit of the lens over the frame (largest error 0.19 pixels).
barrel="0.010412224 -0.063362295 0.004792532 0.999246988"
# G'MIC: the lens itself per pixel, linear interpolation, transparent outside (f^2 = 11059200).
gmic_expr="dx=x-1919.5;dy=y-1079.5;k=3325.537551/sqrt(dx*dx+dy*dy+11059200);"
gmic_expr+="i(1919.5+k*dx,1079.5+k*dy,z,c,1,0)"

# ----------------------------------------------------------------------------------------------
# Frames: a four-corner gradient times a checker, opaque, uncompressed TIFF.
# ----------------------------------------------------------------------------------------------
frames="$out/frames"
mkdir -p "$frames" "$out/results"
make_frame() {  # make_frame WIDTH HEIGHT TYPE FILE
  [[ -f "$4" ]] && return 0
  local corners=topleft=1,0.2,0.1,1:topright=0.1,1,0.2,1:bottomleft=0.2,0.1,1,1:bottomright=1,1,1,1
  oiiotool --pattern "fill:$corners" "$1x$2" 4 --pattern checker:width=64:height=64:color1=1,1,1,1:color2=0.5,0.5,0.5,1 "$1x$2" 4 \
    --mul -d "$3" --compression none -o "$4"
}
echo "Generating frames in $frames" >&2
make_frame $W $H uint8 "$frames/frame8.tif"
make_frame $W $H uint16 "$frames/frame16.tif"
make_frame $W $H float "$frames/framefloat.tif"
for size in 960x540 1920x1080 7680x4320; do
  make_frame "${size%x*}" "${size#*x}" uint8 "$frames/frame8-$size.tif"
done

# ----------------------------------------------------------------------------------------------
# Measuring
# ----------------------------------------------------------------------------------------------
declare -A fig   # figure name -> milliseconds (or KiB for memory)

median() {  # prints the median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 }
                 END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                       else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# whole KEY OUTPUT COMMAND...: the median wall time of the whole process, in ms, through
# hyperfine; the figure counts only when the command wrote OUTPUT ("-": a command that writes no
# file). With WHOLE_IGNORE_STATUS=1 a
# non-zero exit status is accepted too: ImageMagick 6 writes float TIFF files completely but
# exits with 1 over a TIFF tag it cannot set.
whole() {
  local key=$1
  local output=$2
  shift 2
  local csv="$out/results/$key.csv"
  local ignore=()
  [[ "${WHOLE_IGNORE_STATUS:-0}" == 1 ]] && ignore=(-i)
  [[ $output != - ]] && rm -f "$output"
  if hyperfine -N "${ignore[@]}" --style none --warmup "$warmup" --runs "$runs" \
       --export-csv "$csv" "$(printf '%q ' "$@")" >/dev/null 2>"$out/results/$key.err" &&
     [[ $output == - || -s "$output" ]]; then
    # The command may hold commas: the median is the fourth field from the end.
    fig[$key]=$(awk -F, 'NR == 2 { printf "%.1f", $(NF - 4) * 1000 }' "$csv")
  else
    fig[$key]=fail
  fi
}

# render_phase KEY ARGS...: the median of the render time that `lentora render --stats` reports.
render_phase() {
  local key=$1
  shift
  local i times=()
  for ((i = 0; i < warmup + runs; ++i)); do
    local line
    # --stats prints "read R s, render T s, write W s; ...".
    line=$("$lentora" render "$@" --stats 2>&1 | grep -o 'render [0-9.e+-]* s' |
             awk '{ printf "%.3f", $2 * 1000 }')
    ((i >= warmup)) && times+=("$line")
  done
  fig[$key]=$(printf '%s\n' "${times[@]}" | median)
}

# peak_rss KEY COMMAND...: the median peak resident size of the process, in KiB.
peak_rss() {
  local key=$1
  shift
  local i sizes=()
  for ((i = 0; i < runs; ++i)); do
    sizes+=("$("$gnu_time" -f %M "$@" 2>&1 >/dev/null | tail -1)")
  done
  fig[$key]=$(printf '%s\n' "${sizes[@]}" | median)
}

lens=(--fov $fov --reverse)
echo "Timing whole processes (all $cores cores, $runs runs after $warmup warm-up)" >&2
for depth in 8 16 float; do
  in="$frames/frame$depth.tif"
  o="$out/results/out$depth"
  case $depth in
    8) pix=rgba; gm=uchar; imdef=() ;;
    16) pix=rgba64le; gm=ushort; imdef=() ;;
    float) pix=; gm=float; imdef=(-define quantum:format=floating-point -depth 32) ;;
  esac
  whole "lentora_$depth" "$o-lentora.tif" \
    "$lentora" render "$in" "$o-lentora.tif" "${lens[@]}" --threads "$cores"
  if [[ -n $pix ]]; then  # ffmpeg 5 reads no float TIFF
    whole "v360_$depth" "$o-v360.tif" \
      ffmpeg -v error -nostdin -y -i "$in" -vf "$v360" -pix_fmt $pix -compression_algo raw \
      "$o-v360.tif"
    whole "lenscorrection_$depth" "$o-lenscorrection.tif" \
      ffmpeg -v error -nostdin -y -i "$in" -vf "$lenscorrection" -pix_fmt $pix \
      -compression_algo raw "$o-lenscorrection.tif"
  fi
  [[ $depth == float ]] && export WHOLE_IGNORE_STATUS=1
  whole "im_point_$depth" "$o-im-point.tif" \
    "$convert_bin" "$in" -virtual-pixel transparent -interpolate nearest -filter point \
    -distort Barrel "$barrel" "${imdef[@]}" -compress None "$o-im-point.tif"
  whole "im_bilinear_$depth" "$o-im-bilinear.tif" \
    "$convert_bin" "$in" -virtual-pixel transparent -interpolate bilinear -filter point \
    -distort Barrel "$barrel" "${imdef[@]}" -compress None "$o-im-bilinear.tif"
  whole "im_area_$depth" "$o-im-area.tif" \
    "$convert_bin" "$in" -virtual-pixel transparent -distort Barrel "$barrel" "${imdef[@]}" \
    -compress None "$o-im-area.tif"
  export WHOLE_IGNORE_STATUS=0
  whole "gmic_$depth" "$o-gmic.tif" gmic -v - "$in" -fill "$gmic_expr" -o "$o-gmic.tif,$gm"
done

# What the program costs before it reads a file: start-up (the dynamic loader binding OpenImageIO
# and the libraries it links) and the resident size that start-up leaves.
whole startup - "$lentora" --version
peak_rss rss_startup "$lentora" --version

echo "Timing render phases and in-process peers" >&2
for depth in 8 16 float; do
  in="$frames/frame$depth.tif"
  for t in 1 "$cores"; do
    render_phase "render_${depth}_t$t" "$in" "$out/results/phase.tif" "${lens[@]}" --threads "$t"
    while read -r name ms _; do
      fig["${name}_${depth}_t$t"]=$ms
    done < <("$peer_bin" --depth "$depth" --threads "$t" --warmup "$warmup" --runs "$runs" \
               --size "${W}x$H" --fov $fov)
  done
done

echo "Timing quality, scaling and memory" >&2
in8="$frames/frame8.tif"
for q in high draft; do
  render_phase "fwd170_$q" "$in8" "$out/results/phase.tif" --fov 170 --quality $q --threads "$cores"
  render_phase "fwd60_$q" "$in8" "$out/results/phase.tif" --fov 60 --quality $q --threads "$cores"
done
for size in 960x540 1920x1080 7680x4320; do
  for t in 1 "$cores"; do
    render_phase "size_${size}_t$t" "$frames/frame8-$size.tif" "$out/results/phase.tif" \
      "${lens[@]}" --threads "$t"
  done
done
fig[size_3840x2160_t1]=${fig[render_8_t1]}
fig[size_3840x2160_t$cores]=${fig[render_8_t$cores]}
peak_rss rss_float "$lentora" render "$frames/framefloat.tif" "$out/results/rss.tif" "${lens[@]}" \
  --threads "$cores"
peak_rss rss_float_high_fwd "$lentora" render "$frames/framefloat.tif" "$out/results/rss.tif" \
  --fov 60 --quality high --threads "$cores"

# ----------------------------------------------------------------------------------------------
# Tables
# ----------------------------------------------------------------------------------------------
ratio() {  # ratio A B: A / B with two decimals, or "-" when either is missing
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b;
                                           else printf "-" }'
}
cell() {  # cell KEY LENTORA_KEY: "ms (ratio)"
  local v=${fig[$1]:-}
  if [[ -z $v || $v == fail ]]; then printf '%-18s' "${v:-n/a}"; return; fi
  printf '%-18s' "$v ($(ratio "$v" "${fig[$2]}"))"
}

report="$out/results/table.md"
{
  echo "Lentora side-by-side benchmark: ${W} x ${H} RGBA, distortion removed, fov $fov horizontal."
  echo "Machine: $(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2 }'), $cores cores;"
  echo "medians of $runs runs after $warmup warm-up;" \
    "in brackets each figure / Lentora's in this run."
  echo
  echo "Whole process, all cores, ms (x Lentora)"
  printf '%-34s %-18s %-18s %-18s\n' "" "8-bit" "16-bit" "float"
  for row in lentora:"lentora render" v360:"ffmpeg v360 og->flat" \
             lenscorrection:"ffmpeg lenscorrection" im_point:"ImageMagick Barrel point" \
             im_bilinear:"ImageMagick Barrel bilinear" im_area:"ImageMagick Barrel area" \
             gmic:"G'MIC per-pixel expression"; do
    key=${row%%:*}
    printf '%-34s ' "${row#*:}"
    for d in 8 16 float; do cell "${key}_$d" "lentora_$d"; printf ' '; done
    echo
  done
  printf '%-34s %s ms, resident %s KiB\n' "lentora --version (start-up)" "${fig[startup]}" \
    "${fig[rss_startup]}"
  echo
  echo "Render phase and in-process peers, ms (x Lentora's render phase at the same threads)"
  printf '%-34s %-18s %-18s %-18s %-18s %-18s %-18s\n' "" "8-bit 1T" "8-bit ${cores}T" \
    "16-bit 1T" "16-bit ${cores}T" "float 1T" "float ${cores}T"
  for row in render:"lentora render phase (--stats)" opencv_map_remap:"OpenCV map build + remap" \
             opencv_remap:"OpenCV remap, maps precomputed" memcpy:"memcpy of one frame"; do
    key=${row%%:*}
    printf '%-34s ' "${row#*:}"
    for d in 8 16 float; do
      for t in 1 "$cores"; do cell "${key}_${d}_t$t" "render_${d}_t$t"; printf ' '; done
    done
    echo
  done
  echo
  echo "Targets (Lentora / reference; all cores unless stated)"
  for d in 8 16; do
    best=""
    for p in v360 lenscorrection im_point im_bilinear im_area gmic; do
      v=${fig[${p}_$d]:-}
      [[ -z $v || $v == fail ]] && continue
      if [[ -z $best ]] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v; fi
    done
    printf '  whole process %-6s vs fastest peer (%s ms): %s   (target <= 0.50)\n' "$d-bit" \
      "$best" "$(ratio "${fig[lentora_$d]}" "$best")"
  done
  for t in 1 "$cores"; do
    printf '  render phase 8-bit %2sT vs OpenCV map + remap: %s   (target <= 2.00, then 1.00)\n' \
      "$t" "$(ratio "${fig[render_8_t$t]}" "${fig[opencv_map_remap_8_t$t]}")"
  done
  printf '  high / draft quality, fov 170 introduced: %s   (target <= 1.50)\n' \
    "$(ratio "${fig[fwd170_high]}" "${fig[fwd170_draft]}")"
  printf '  high / draft quality, fov 60 introduced:  %s   (target <= 1.50)\n' \
    "$(ratio "${fig[fwd60_high]}" "${fig[fwd60_draft]}")"
  eff=$(awk -v a="${fig[render_8_t1]}" -v b="${fig[render_8_t$cores]}" -v n="$cores" \
          'BEGIN { if (a > 0 && b > 0) printf "%.0f", 100 * a / (n * b); else printf "-" }')
  printf '  parallel efficiency, render phase 8-bit, %s cores: %s %%   (target >= 80 %%)\n' \
    "$cores" "$eff"
  frame_kib=$((W * H * 16 / 1024))
  printf '  peak memory, float whole process: %s KiB = %s x (input + output, %s KiB)' \
    "${fig[rss_float]}" "$(ratio "${fig[rss_float]}" $((2 * frame_kib)))" $((2 * frame_kib))
  echo "   (target <= 1.25)"
  printf '    less the start-up resident size: %s x\n' \
    "$(ratio $((fig[rss_float] - fig[rss_startup])) $((2 * frame_kib)))"
  sat_kib=$((W * H * 4 * 8 / 1024))
  printf '  peak memory, float, high quality introduced: %s KiB = %s x (input + output + %s KiB' \
    "${fig[rss_float_high_fwd]}" \
    "$(ratio "${fig[rss_float_high_fwd]}" $((2 * frame_kib + sat_kib)))" "$sat_kib"
  echo " of area tables, 4 x f64 per pixel)   (target <= 1.25)"
  printf '    less the start-up resident size: %s x\n' \
    "$(ratio $((fig[rss_float_high_fwd] - fig[rss_startup])) $((2 * frame_kib + sat_kib)))"
  for t in "$cores" 1; do
    printf '  per-pixel cost, render phase 8-bit, %2sT:' "$t"
    lo="" hi=""
    for size in 960x540 1920x1080 3840x2160 7680x4320; do
      px=$((${size%x*} * ${size#*x}))
      ns=$(awk -v ms="${fig[size_${size}_t$t]}" -v px=$px 'BEGIN { printf "%.2f", ms * 1e6 / px }')
      printf ' %s %s ns' "$size" "$ns"
      [[ -z $lo ]] || awk -v a="$ns" -v b="$lo" 'BEGIN { exit !(a < b) }' && lo=$ns
      [[ -z $hi ]] || awk -v a="$ns" -v b="$hi" 'BEGIN { exit !(a > b) }' && hi=$ns
    done
    printf '; largest / smallest %s   (target <= 1.20)\n' "$(ratio "$hi" "$lo")"
  done
  echo "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$report"

# The point-sample filters: round-trip quality on photographs and render-phase speed against
# OpenCV remap and ffmpeg v360 (Debian's Python, whose bindings the peers above install).
if [[ "${LENTORA_BENCH_SKIP_FILTERS:-0}" != 1 ]]; then
  echo
  echo "Point-sample filters against OpenCV remap and ffmpeg v360"
  /usr/bin/python3 "$root/bench/filter_quality.py" "$lentora" "$out/filters" --runs "$runs" |
    tee "$out/results/filters.md"
fi

if [[ "${LENTORA_BENCH_SKIP_GBENCH:-0}" != 1 ]]; then
  echo
  echo "Google Benchmark cases (per-pixel path and whole frames through the host runtime)"
  "$gbench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_min_warmup_time=0.2 2>&1 | grep -v '_mean\|_stddev\|_cv' |
    tee "$out/results/gbench.txt"
fi
echo
echo "Tables written to $report"
