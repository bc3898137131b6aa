#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The side-by-side benchmark: installs the bench-only peers, builds Release with the benchmarks,
# generates 3840 x 2160 RGBA frames (8-bit, 16-bit, float, uncompressed TIFF), times `lentora
# render` and the tools a user would pick instead on the same files with the same geometry
# (distortion removed, field of view 60 degrees horizontal, centred), compares the point-sample
# filters with OpenCV's and ffmpeg's on photographs, runs the Google Benchmark cases, and prints
# the tables: medians after warm-up, as ratios to Lentora's figure of this run.
#
# Besides: the program's start-up against the process floor (/bin/true) and oiiotool's, OpenEXR
# frames (float and half, ZIP) against ImageMagick, G'MIC and an oiiotool copy, a 50-frame 8-bit
# TIFF sequence against ffmpeg in one process and ImageMagick and G'MIC per frame or batched, and
# the peak resident size of the 8-bit whole process against the sizes of its files.
#
# Usage: tools/bench.sh [OUTDIR]   (default: out/bench)
# Environment: LENTORA_BENCH_RUNS (timed runs per figure, default 5), LENTORA_BENCH_WARMUP
# (default 1), LENTORA_BENCH_SKIP_GBENCH=1 (skip the Google Benchmark cases),
# LENTORA_BENCH_SKIP_FILTERS=1 (skip the filter comparison, bench/filter_quality.py),
# LENTORA_BENCH_SKIP_PHASES=1 (skip the render phases, the in-process peers, quality, scaling and
# the float memory: only the whole processes then), LENTORA_BENCH_SKIP_STARTUP=1 (skip the
# start-up baselines), LENTORA_BENCH_SKIP_EXR=1 (skip the OpenEXR frames),
# LENTORA_BENCH_SKIP_SEQUENCE=1 (skip the sequence), LENTORA_BENCH_SKIP_MEMORY=1 (skip the 8-bit
# peak memory against the file sizes), LENTORA_BENCH_SEQ_FRAMES (frames of the sequence, default
# 50), LENTORA_BENCH_SEQ_PEER_FRAMES (the first frames of it that ImageMagick and G'MIC, a process
# or a pipeline per frame, are timed over; default 3), LENTORA_BENCH_SEQ_WARMUP (warm-up runs of
# each sequence, default 0: the frames are read into the page cache first), LENTORA_NO_INSTALL=1
# or LENTORA_BENCH_NO_INSTALL=1 (use what is installed), LENTORA_JOBS (build jobs).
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
# ImageMagick 6's OpenEXR coder (Debian ships it in the "extra" coder package).
peers+=(libmagickcore-6.q16-6-extra)
if [[ "${LENTORA_BENCH_NO_INSTALL:-0}" == 1 ]]; then export LENTORA_NO_INSTALL=1; fi
"$root/tools/install-deps.sh" --bench "${peers[@]}"
echo "Building Release with the benchmarks into $build" >&2
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF \
  -DLENTORA_BUILD_BENCH=ON >/dev/null
lentora="$build/bin/lentora"
peer_bin="$build/bin/lentora_bench_peers"
gbench="$build/bin/lentora_bench"
convert_bin=$(command -v convert-im6.q16 || command -v magick || command -v convert)
if command -v mogrify-im6.q16 >/dev/null; then mogrify_bin=(mogrify-im6.q16)
elif command -v magick >/dev/null; then mogrify_bin=(magick mogrify)
else mogrify_bin=(mogrify); fi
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
skip_startup=${LENTORA_BENCH_SKIP_STARTUP:-0}
skip_exr=${LENTORA_BENCH_SKIP_EXR:-0}
skip_sequence=${LENTORA_BENCH_SKIP_SEQUENCE:-0}
skip_memory=${LENTORA_BENCH_SKIP_MEMORY:-0}
# OpenEXR: the float frame as float and as half, ZIP compressed, RGBA.
if [[ $skip_exr != 1 ]]; then
  for kind in float half; do
    [[ -f "$frames/frame$kind.exr" ]] ||
      oiiotool "$frames/framefloat.tif" -d $kind --compression zip -o "$frames/frame$kind.exr"
  done
fi
# The sequence: the 8-bit frame with a red 64 x 64 square that moves by (64, 32) pixels a frame,
# so that every file differs; written once through OpenImageIO's Python bindings (oiiotool
# would read the frame again for each file).
seq_frames=${LENTORA_BENCH_SEQ_FRAMES:-50}
seq_peer_frames=${LENTORA_BENCH_SEQ_PEER_FRAMES:-3}
((seq_peer_frames > seq_frames)) && seq_peer_frames=$seq_frames
seq_in="$frames/seq8"
if [[ $skip_sequence != 1 && ! -f "$seq_in/in.$(printf %04d "$seq_frames").tif" ]]; then
  mkdir -p "$seq_in"
  /usr/bin/python3 - "$frames/frame8.tif" "$seq_in/in.%04d.tif" "$seq_frames" <<'PYTHON'
import sys
import OpenImageIO as oiio
source, pattern, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
pixels = oiio.ImageBuf(source).get_pixels(oiio.UINT8)
height, width, channels = pixels.shape
spec = oiio.ImageSpec(width, height, channels, oiio.UINT8)
spec.attribute("compression", "none")
for frame in range(1, count + 1):
    name = pattern % frame
    x, y = (64 * frame) % (width - 64), (32 * frame) % (height - 64)
    image = pixels.copy()
    image[y:y + 64, x:x + 64, :3] = (255, 0, 0)
    out = oiio.ImageOutput.create(name)
    if not out or not out.open(name, spec) or not out.write_image(image) or not out.close():
        sys.exit(f"cannot write {name}: {oiio.geterror()}")
PYTHON
fi

# ----------------------------------------------------------------------------------------------
# Measuring
# ----------------------------------------------------------------------------------------------
declare -A fig   # figure name -> milliseconds (or KiB for memory)

median() {  # prints the median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 }
                 END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                       else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fastest() {  # fastest KEY...: the smallest figure of the KEYs measured, "" when none is
  local k best=""
  for k in "$@"; do
    local v=${fig[$k]:-}
    [[ -z $v || $v == fail || $v == nan ]] && continue
    if [[ -z $best ]] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v; fi
  done
  printf '%s' "$best"
}

# whole KEY OUTPUT COMMAND...: the median wall time of the whole process, in ms, through
# hyperfine; the figure counts only when the command wrote OUTPUT ("-": a command that writes no
# file). With WHOLE_IGNORE_STATUS=1 a
# non-zero exit status is accepted too: ImageMagick 6 writes float TIFF files completely but
# exits with 1 over a TIFF tag it cannot set. WHOLE_RUNS and WHOLE_WARMUP replace the runs and
# warm-up runs; WHOLE_PREPARE is a command run before each of them, untimed.
whole() {
  local key=$1
  local output=$2
  shift 2
  local csv="$out/results/$key.csv"
  local ignore=() prepare=()
  [[ "${WHOLE_IGNORE_STATUS:-0}" == 1 ]] && ignore=(-i)
  [[ -n "${WHOLE_PREPARE:-}" ]] && prepare=(--prepare "$WHOLE_PREPARE")
  [[ $output != - ]] && rm -f "$output"
  if hyperfine -N "${ignore[@]}" "${prepare[@]}" --style none \
       --warmup "${WHOLE_WARMUP:-$warmup}" --runs "${WHOLE_RUNS:-$runs}" \
       --export-csv "$csv" "$(printf '%q ' "$@")" >/dev/null 2>"$out/results/$key.err" &&
     [[ $output == - || -s "$output" ]]; then
    # The command may hold commas: the median is the fourth field from the end.
    fig[$key]=$(awk -F, 'NR == 2 { printf "%.1f", $(NF - 4) * 1000 }' "$csv")
  else
    fig[$key]=fail
  fi
}

# stats_ms PHASE: the times of PHASE (read, render or write) in ms, one a line, from the lines
# of `lentora render --stats` on standard input ("[frame N: ]read R s, render T s, write W s; ...").
stats_ms() {
  { grep -o "$1 [0-9.e+-]* s" || true; } | awk '{ printf "%.3f\n", $2 * 1000 }'
}

# render_phase KEY ARGS...: the median of the render time that `lentora render --stats` reports
# (and of the read and write times, as KEY_read and KEY_write).
render_phase() {
  local key=$1
  shift
  local i stats=""
  for ((i = 0; i < warmup + runs; ++i)); do
    local line
    line=$("$lentora" render "$@" --stats 2>&1 | grep 'render [0-9.e+-]* s')
    ((i >= warmup)) && stats+="$line"$'\n'
  done
  local phase k
  for phase in render read write; do
    k=${key}_$phase
    [[ $phase == render ]] && k=$key
    fig[$k]=$(stats_ms $phase <<<"$stats" | median)
    [[ ${fig[$k]} == nan ]] && fig[$k]=
  done
  return 0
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

if [[ "${LENTORA_BENCH_SKIP_PHASES:-0}" != 1 ]]; then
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
    render_phase "fwd170_$q" "$in8" "$out/results/phase.tif" --fov 170 --quality $q \
      --threads "$cores"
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
  peak_rss rss_float "$lentora" render "$frames/framefloat.tif" "$out/results/rss.tif" \
    "${lens[@]}" --threads "$cores"
  peak_rss rss_float_high_fwd "$lentora" render "$frames/framefloat.tif" "$out/results/rss.tif" \
    --fov 60 --quality high --threads "$cores"
else
  # Only the phases of the whole-process frames at all cores, which the phases table shows.
  for depth in 8 16 float; do
    render_phase "render_${depth}_t$cores" "$frames/frame$depth.tif" "$out/results/phase.tif" \
      "${lens[@]}" --threads "$cores"
  done
fi

# ----------------------------------------------------------------------------------------------
# Start-up, OpenEXR frames, the sequence, and memory against the files
# ----------------------------------------------------------------------------------------------
# loaded KEY COMMAND...: how many shared objects the dynamic loader initialises in one run of
# COMMAND (KEY_objects), and whether OpenImageIO is among them (KEY_oiio: yes or no).
loaded() {
  local key=$1
  shift
  local list="$out/results/$key.objects"
  { LD_DEBUG=libs "$@" 2>&1 >/dev/null || true; } | awk '/calling init:/ { print $NF }' |
    sort -u >"$list"
  fig[${key}_objects]=$(wc -l <"$list")
  if grep -q libOpenImageIO "$list"; then fig[${key}_oiio]=yes; else fig[${key}_oiio]=no; fi
}

if [[ $skip_startup != 1 ]]; then
  section_start=$SECONDS
  echo "Timing start-up against the process floor and oiiotool" >&2
  whole startup_true - /bin/true
  peak_rss rss_true /bin/true
  whole startup_oiiotool - oiiotool --version
  peak_rss rss_oiiotool oiiotool --version
  loaded startup "$lentora" --version
  loaded startup_true /bin/true
  loaded startup_oiiotool oiiotool --version
  fig[seconds_startup]=$((SECONDS - section_start))
fi

# exr_capable TOOL: whether ImageMagick (im) or G'MIC (gmic) reads and writes OpenEXR: a small
# float file through it, and its result readable.
exr_capable() {
  local probe="$out/results/probe.exr" result="$out/results/probe-$1.exr"
  rm -f "$result"
  oiiotool --create 16x8 4 -d float --compression zip -o "$probe" >/dev/null 2>&1 || return 1
  case $1 in
    im) "$convert_bin" "$probe" -compress Zip "$result" ;;
    gmic) gmic -v - "$probe" -o "$result" ;;
  esac >/dev/null 2>&1 || return 1
  oiiotool --info "$result" >/dev/null 2>&1
}
# exr_written FILE: the sample type and compression of an OpenEXR file ("half zip").
exr_written() {
  local info
  info=$(oiiotool --info -v "$1" 2>/dev/null) || { echo "unreadable"; return 0; }
  printf '%s %s' "$(awk 'NR == 2 { print $(NF - 1); exit }' <<<"$info")" \
    "$(awk -F'"' '/^ *compression:/ { print $2; exit }' <<<"$info")"
}

exr_im=0
exr_gmic=0
if [[ $skip_exr != 1 ]]; then
  section_start=$SECONDS
  echo "Timing OpenEXR frames" >&2
  exr_capable im && exr_im=1
  exr_capable gmic && exr_gmic=1
  for kind in float half; do
    in="$frames/frame$kind.exr"
    o="$out/results/exr$kind"
    whole "lentora_exr_$kind" "$o-lentora.exr" \
      "$lentora" render "$in" "$o-lentora.exr" "${lens[@]}" --threads "$cores"
    fig[written_lentora_exr_$kind]=$(exr_written "$o-lentora.exr")
    if ((exr_im)); then
      whole "im_point_exr_$kind" "$o-im-point.exr" \
        "$convert_bin" "$in" -virtual-pixel transparent -interpolate nearest -filter point \
        -distort Barrel "$barrel" -compress Zip "$o-im-point.exr"
      fig[written_im_point_exr_$kind]=$(exr_written "$o-im-point.exr")
    fi
    if ((exr_gmic)); then
      whole "gmic_exr_$kind" "$o-gmic.exr" gmic -v - "$in" -fill "$gmic_expr" -o "$o-gmic.exr"
      fig[written_gmic_exr_$kind]=$(exr_written "$o-gmic.exr")
    fi
    whole "oiiotool_copy_exr_$kind" "$o-copy.exr" oiiotool "$in" -o "$o-copy.exr"
    fig[written_oiiotool_copy_exr_$kind]=$(exr_written "$o-copy.exr")
    render_phase "exr_$kind" "$in" "$out/results/phase.exr" "${lens[@]}" --threads "$cores"
  done
  loaded exr_float "$lentora" render "$frames/framefloat.exr" "$out/results/phase.exr" \
    "${lens[@]}" --threads "$cores"
  fig[seconds_exr]=$((SECONDS - section_start))
fi

# sequence KEY FOLDER FRAMES COMMAND...: the time of COMMAND, which writes FRAMES TIFF files into
# FOLDER (emptied first, removed after), through hyperfine with pending writes flushed before
# each run; counted only when all FRAMES files are there. KEY_pf: the time per frame.
sequence() {
  local key=$1 dir=${2:?} n=$3
  shift 3
  rm -rf "$dir"
  mkdir -p "$dir"
  WHOLE_WARMUP=$seq_warmup WHOLE_PREPARE=sync whole "$key" - "$@"
  if [[ ${fig[$key]} != fail && $(find "$dir" -name '*.tif' | wc -l) -ne $n ]]; then
    fig[$key]=fail
  fi
  fig[${key}_frames]=$n
  fig[${key}_pf]=$(awk -v t="${fig[$key]}" -v n="$n" 'BEGIN { if (t + 0 > 0) printf "%.1f", t / n;
                                                             else printf "fail" }')
  rm -rf "$dir"
}

if [[ $skip_sequence != 1 ]]; then
  section_start=$SECONDS
  echo "Timing the sequence ($seq_frames frames; ImageMagick and G'MIC over the first" \
    "$seq_peer_frames)" >&2
  seq_out="$out/results/seq"
  seq_warmup=${LENTORA_BENCH_SEQ_WARMUP:-0}
  cat "$seq_in"/in.*.tif >/dev/null  # into the page cache, as for the single frames
  sequence seq_lentora "$seq_out" "$seq_frames" "$lentora" render "$seq_in/in.%04d.tif" \
    "$seq_out/out.%04d.tif" --frames "1-$seq_frames" "${lens[@]}" --threads "$cores"
  # ffmpeg with the filter that was the faster on the single 8-bit frame above (v360 when that
  # figure is missing): the two differ little, and a second 50-frame run would double its share.
  filter=v360
  vf=$v360
  best=$(fastest v360_8 lenscorrection_8)
  if [[ -n $best && $best == "${fig[lenscorrection_8]:-}" ]]; then
    filter=lenscorrection
    vf=$lenscorrection
  fi
  sequence "seq_$filter" "$seq_out" "$seq_frames" ffmpeg -v error -nostdin -y -start_number 1 \
    -i "$seq_in/in.%04d.tif" -frames:v "$seq_frames" -vf "$vf" -pix_fmt rgba \
    -compression_algo raw -start_number 1 "$seq_out/out.%04d.tif"
  # The I/O floor: cp of the frames, one process (no decoding, no rendering).
  seq_all=()
  for ((i = 1; i <= seq_frames; ++i)); do seq_all+=("$seq_in/in.$(printf %04d $i).tif"); done
  sequence seq_cp "$seq_out" "$seq_frames" cp "${seq_all[@]}" "$seq_out/"
  # ImageMagick and G'MIC: a shell script of one process per frame, and one process for all
  # the frames (mogrify; G'MIC loading, filling, writing and dropping each frame in turn).
  peer_in=() im_loop="$out/results/seq-im-loop.sh" gmic_loop="$out/results/seq-gmic-loop.sh"
  gmic_batch=()
  echo 'set -e' >"$im_loop"
  echo 'set -e' >"$gmic_loop"
  for ((i = 1; i <= seq_peer_frames; ++i)); do
    n=$(printf %04d $i)
    peer_in+=("$seq_in/in.$n.tif")
    printf '%q ' "$convert_bin" "$seq_in/in.$n.tif" -virtual-pixel transparent -interpolate \
      nearest -filter point -distort Barrel "$barrel" -compress None "$seq_out/out.$n.tif" \
      >>"$im_loop"
    echo >>"$im_loop"
    printf '%q ' gmic -v - "$seq_in/in.$n.tif" -fill "$gmic_expr" -o "$seq_out/out.$n.tif,uchar" \
      >>"$gmic_loop"
    echo >>"$gmic_loop"
    gmic_batch+=(-i "$seq_in/in.$n.tif" -fill "$gmic_expr" -o "$seq_out/out.$n.tif,uchar" -rm)
  done
  sequence seq_im_loop "$seq_out" "$seq_peer_frames" bash "$im_loop"
  sequence seq_im_batch "$seq_out" "$seq_peer_frames" "${mogrify_bin[@]}" -path "$seq_out" \
    -virtual-pixel transparent -interpolate nearest -filter point -distort Barrel "$barrel" \
    -compress None "${peer_in[@]}"
  sequence seq_gmic_loop "$seq_out" "$seq_peer_frames" bash "$gmic_loop"
  sequence seq_gmic_batch "$seq_out" "$seq_peer_frames" gmic -v - "${gmic_batch[@]}"
  # One more run of Lentora's with --stats and GNU time: its phases per frame and peak memory.
  mkdir -p "$seq_out"
  "$gnu_time" -f %M -o "$out/results/seq-rss.txt" "$lentora" render "$seq_in/in.%04d.tif" \
    "$seq_out/out.%04d.tif" --frames "1-$seq_frames" "${lens[@]}" --threads "$cores" --stats \
    >"$out/results/seq-stats.txt" 2>&1 || true
  fig[seq_rss]=$(tail -1 "$out/results/seq-rss.txt")
  for phase in read render write; do
    fig[seq_$phase]=$(stats_ms $phase <"$out/results/seq-stats.txt" | median)
  done
  rm -rf "$seq_out"
  fig[seconds_sequence]=$((SECONDS - section_start))
fi

if [[ $skip_memory != 1 ]]; then
  section_start=$SECONDS
  echo "Measuring the 8-bit whole process's peak memory" >&2
  rss_out="$out/results/rss8.tif"
  peak_rss rss_8 "$lentora" render "$frames/frame8.tif" "$rss_out" "${lens[@]}" --threads "$cores"
  fig[rss_8_in]=$(stat -c %s "$frames/frame8.tif")
  fig[rss_8_out]=$(stat -c %s "$rss_out" 2>/dev/null || echo 0)
  loaded render_8 "$lentora" render "$frames/frame8.tif" "$rss_out" "${lens[@]}" --threads "$cores"
  fig[seconds_memory]=$((SECONDS - section_start))
fi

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

one_decimal() {  # one_decimal NUMBER: with one decimal, or "-"
  awk -v v="${1:-}" 'BEGIN { if (v != "" && v + 0 == v) printf "%.1f", v; else printf "-" }'
}
mib() {  # mib KIB: KiB as MiB with one decimal, or "-"
  awk -v k="${1:-}" 'BEGIN { if (k + 0 > 0) printf "%.1f", k / 1024; else printf "-" }'
}
verdict() {  # verdict RATIO LIMIT: "met" when RATIO <= LIMIT, "missed" when not, "-" without one
  awk -v r="$1" -v l="$2" 'BEGIN { if (r == "-" || r == "") print "-";
                                    else if (r + 0 <= l + 0) print "met"; else print "missed" }'
}
target_row() {  # target_row TEXT RATIO LIMIT: one line of the targets with its verdict
  printf '  %s: %s   (target <= %.2f: %s)\n' "$1" "$2" "$3" "$(verdict "$2" "$3")"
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
  if [[ $skip_startup != 1 ]]; then
    echo
    echo "Start-up: wall ms (hyperfine), peak resident MiB (GNU time), shared objects initialised"
    printf '%-34s %-18s %-18s %-8s %s\n' "" "ms (x Lentora)" "MiB (x Lentora)" "objects" \
      "OpenImageIO"
    for row in startup:"lentora --version" startup_true:"/bin/true (process floor)" \
               startup_oiiotool:"oiiotool --version"; do
      key=${row%%:*}
      rss_key=rss_${key#startup_}
      [[ $key == startup ]] && rss_key=rss_startup
      printf '%-34s ' "${row#*:}"
      cell "$key" startup
      printf ' %-18s %-8s %s\n' \
        "$(mib "${fig[$rss_key]:-}") ($(ratio "${fig[$rss_key]:-}" "${fig[rss_startup]:-}"))" \
        "${fig[${key}_objects]:-}" "${fig[${key}_oiio]:-}"
    done
  fi
  if [[ $skip_exr != 1 ]]; then
    echo
    echo "OpenEXR ${W} x ${H} RGBA, ZIP, whole process, all cores, ms (x Lentora); the file written"
    printf '%-34s %-18s %-18s %-18s %s\n' "" "float" "written" "half" "written"
    for row in lentora:"lentora render" im_point:"ImageMagick Barrel nearest" \
               gmic:"G'MIC per-pixel expression" oiiotool_copy:"oiiotool copy (the I/O floor)"; do
      key=${row%%:*}
      printf '%-34s ' "${row#*:}"
      if [[ $key == im_point && $exr_im != 1 ]] || [[ $key == gmic && $exr_gmic != 1 ]]; then
        echo "n/a: reads or writes no OpenEXR here"
        continue
      fi
      for kind in float half; do
        cell "${key}_exr_$kind" "lentora_exr_$kind"
        printf ' %-18s ' "${fig[written_${key}_exr_$kind]:-}"
      done
      echo
    done
    if [[ $exr_im == 1 ]]; then
      echo "(ImageMagick 6 holds the samples in 16 bits; Barrel nearest is its fastest TIFF form" \
        "above)"
    fi
  fi
  if [[ $skip_sequence != 1 ]]; then
    echo
    echo "Sequence of $seq_frames frames, ${W} x ${H} 8-bit TIFF, all cores; ImageMagick and" \
      "G'MIC over the first $seq_peer_frames"
    printf '%-44s %-7s %-12s %s\n' "" "frames" "total ms" "ms per frame (x Lentora)"
    for row in seq_lentora:"lentora render --frames (one process)" \
               seq_v360:"ffmpeg v360 (one process)" \
               seq_lenscorrection:"ffmpeg lenscorrection (one process)" \
               seq_im_loop:"ImageMagick Barrel nearest, per frame" \
               seq_im_batch:"ImageMagick mogrify (one process)" \
               seq_gmic_loop:"G'MIC expression, per frame" \
               seq_gmic_batch:"G'MIC expression (one process)" \
               seq_cp:"cp of the frames (the I/O floor)"; do
      key=${row%%:*}
      [[ -n ${fig[$key]:-} ]] || continue  # the ffmpeg filter not run
      printf '%-44s %-7s %-12s ' "${row#*:}" "${fig[${key}_frames]:-}" "${fig[$key]:-}"
      cell "${key}_pf" seq_lentora_pf
      echo
    done
    printf 'lentora per frame (--stats medians): read %s, render %s, write %s ms; peak resident' \
      "$(one_decimal "${fig[seq_read]:-}")" "$(one_decimal "${fig[seq_render]:-}")" \
      "$(one_decimal "${fig[seq_write]:-}")"
    printf ' %s MiB\n' "$(mib "${fig[seq_rss]:-}")"
  fi
  echo
  echo "Lentora's phases: medians of --stats, all cores, ms; whole process (hyperfine) and the rest"
  printf '%-34s %-10s %-10s %-10s %-10s %s\n' "" "read" "render" "write" "whole" \
    "whole - phases"
  phase_rows=("render_8_t$cores:lentora_8:8-bit TIFF" "render_16_t$cores:lentora_16:16-bit TIFF"
              "render_float_t$cores:lentora_float:float TIFF")
  [[ $skip_exr != 1 ]] && phase_rows+=("exr_float:lentora_exr_float:float OpenEXR"
                                       "exr_half:lentora_exr_half:half OpenEXR")
  [[ $skip_sequence != 1 ]] && phase_rows+=("seq:seq_lentora_pf:sequence, per frame")
  for row in "${phase_rows[@]}"; do
    IFS=: read -r key whole_key label <<<"$row"
    if [[ $key == seq ]]; then
      rd=${fig[seq_read]:-} rn=${fig[seq_render]:-} wr=${fig[seq_write]:-}
    else
      rd=${fig[${key}_read]:-} rn=${fig[$key]:-} wr=${fig[${key}_write]:-}
    fi
    rest=$(awk -v w="${fig[$whole_key]:-}" -v a="$rd" -v b="$rn" -v c="$wr" \
             'BEGIN { if (w + 0 > 0 && a != "") printf "%.1f", w - a - b - c; else printf "-" }')
    [[ $key == seq ]] && rest="(overlap)"
    printf '%-34s %-10s %-10s %-10s %-10s %s\n' "$label" "$(one_decimal "$rd")" \
      "$(one_decimal "$rn")" "$(one_decimal "$wr")" "${fig[$whole_key]:-}" "$rest"
  done
  echo "(a sequence reads the next frame and writes the last while it renders: its phases overlap)"
  for row in render_8:"8-bit TIFF" exr_float:"float OpenEXR"; do
    key=${row%%:*}
    [[ -n ${fig[${key}_objects]:-} ]] || continue
    printf 'shared objects a render of %s initialises: %s (OpenImageIO: %s)\n' "${row#*:}" \
      "${fig[${key}_objects]}" "${fig[${key}_oiio]}"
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
  if [[ "${LENTORA_BENCH_SKIP_PHASES:-0}" != 1 ]]; then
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
        ns=$(awk -v ms="${fig[size_${size}_t$t]}" -v px=$px \
               'BEGIN { printf "%.2f", ms * 1e6 / px }')
        printf ' %s %s ns' "$size" "$ns"
        [[ -z $lo ]] || awk -v a="$ns" -v b="$lo" 'BEGIN { exit !(a < b) }' && lo=$ns
        [[ -z $hi ]] || awk -v a="$ns" -v b="$hi" 'BEGIN { exit !(a > b) }' && hi=$ns
      done
      printf '; largest / smallest %s   (target <= 1.20)\n' "$(ratio "$hi" "$lo")"
    done
  fi
  if [[ $skip_startup != 1 ]]; then
    text="start-up, lentora --version, ${fig[startup]} ms / 10 ms"
    target_row "$text (/bin/true ${fig[startup_true]} ms)" "$(ratio "${fig[startup]}" 10)" 1
    text="start-up resident size, $(mib "${fig[rss_startup]}") MiB / 15 MiB"
    target_row "$text (/bin/true $(mib "${fig[rss_true]}") MiB)" \
      "$(ratio "${fig[rss_startup]}" $((15 * 1024)))" 1
  fi
  if [[ $skip_exr != 1 ]]; then
    for kind in float half; do
      peer_keys=()
      [[ $exr_im == 1 ]] && peer_keys+=("im_point_exr_$kind")
      [[ $exr_gmic == 1 ]] && peer_keys+=("gmic_exr_$kind")
      best=$(fastest "${peer_keys[@]}")
      if [[ -n $best ]]; then
        target_row "OpenEXR $kind vs fastest float-capable peer ($best ms)" \
          "$(ratio "${fig[lentora_exr_$kind]}" "$best")" 0.5
      else
        echo "  OpenEXR $kind vs fastest float-capable peer: none reads and writes OpenEXR here"
      fi
      target_row "OpenEXR $kind vs oiiotool copy (${fig[oiiotool_copy_exr_$kind]} ms)" \
        "$(ratio "${fig[lentora_exr_$kind]}" "${fig[oiiotool_copy_exr_$kind]}")" 2
    done
  fi
  if [[ $skip_sequence != 1 ]]; then
    best=$(fastest seq_v360_pf seq_lenscorrection_pf seq_im_loop_pf seq_im_batch_pf \
             seq_gmic_loop_pf seq_gmic_batch_pf)
    text="sequence, per frame, ${fig[seq_lentora_pf]} ms vs fastest peer ($best ms;"
    target_row "$text cp of the frames ${fig[seq_cp_pf]:-} ms)" \
      "$(ratio "${fig[seq_lentora_pf]}" "$best")" 0.25
  fi
  if [[ $skip_memory != 1 ]]; then
    budget_kib=$(awk -v i="${fig[rss_8_in]}" -v o="${fig[rss_8_out]}" \
                   'BEGIN { printf "%.0f", (i + o) * 1.25 / 1024 + 20 * 1024 }')
    text="peak memory, 8-bit whole process, $(mib "${fig[rss_8]}") MiB vs (input"
    text+=" $(mib $((fig[rss_8_in] / 1024))) + output $(mib $((fig[rss_8_out] / 1024))) MiB)"
    text+=" x 1.25 + 20 MiB = $(mib "$budget_kib") MiB"
    target_row "$text" "$(ratio "${fig[rss_8]}" "$budget_kib")" 1
  fi
  echo "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  seconds taken: start-up %s, OpenEXR %s, sequence %s, memory %s\n' \
    "${fig[seconds_startup]:-skipped}" "${fig[seconds_exr]:-skipped}" \
    "${fig[seconds_sequence]:-skipped}" "${fig[seconds_memory]:-skipped}"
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
  echo
  echo "Google Benchmark cases of the core formats' readers and writers against OpenImageIO"
  "$build/bin/lentora_io_bench" --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true 2>&1 | grep -v '_mean\|_stddev\|_cv' |
    tee "$out/results/io_bench.txt"
fi
echo
echo "Tables written to $report"
