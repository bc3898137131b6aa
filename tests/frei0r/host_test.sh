#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the frei0r filter inside a real host and checks that every frame it gives is byte for byte
# the frame `lentora render` makes of the same input with the same settings.
#
# Usage: host_test.sh ffmpeg|melt|gstreamer|bad-values FILTER_DIR LENTORA_PROGRAM
#   FILTER_DIR       the folder holding lentora.so (given to the hosts as FREI0R_PATH)
#   LENTORA_PROGRAM  the lentora program, for the reference renders
# Frames are compared as raw straight RGBA; the program's PNG outputs are decoded by ffmpeg.
set -euo pipefail

host=${1:?usage: host_test.sh HOST FILTER_DIR LENTORA_PROGRAM}
filter_dir=$(cd "${2:?FILTER_DIR}" && pwd)
lentora=$(realpath "${3:?LENTORA_PROGRAM}")
[[ -f "$filter_dir/lentora.so" ]] || { echo "FAIL: no lentora.so in $filter_dir" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export FREI0R_PATH="$filter_dir"
# Each host gets its own plug-in registry and home, so nothing installed for the user interferes.
export GST_REGISTRY="$work/gst-registry.bin"
export HOME="$work/home"
mkdir -p "$HOME"

passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}
pass() {
  echo "ok: $*"
  passed=$((passed + 1))
}

# Degrees of field of view for the filter's 0..1 value, as the filter computes them.
degrees() { awk -v v="$1" 'BEGIN { printf "%.17g", v * 179.99998 }'; }

# Test frames of WxH: a moving picture with alpha that runs from 0 to 255 across the frame and
# down it, so that premultiplication and its reversal are exercised at every level.
# (The source makes RGBA itself: through YUV an odd height would lose a row.)
make_frames() {  # SIZE COUNT PREFIX
  ffmpeg -v error -y -f lavfi \
    -i "testsrc2=size=$1:rate=25,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(3*X+5*Y+40*N,256)'" \
    -frames:v "$2" "$3_%02d.png"
}

# Decodes PNG files (a frame pattern or one name) into one file of raw RGBA frames.
to_raw() {  # PNG OUT
  ffmpeg -v error -y -i "$1" -f rawvideo -pix_fmt rgba "$2"
}

# Renders frames PREFIX_01.. with lentora render and OPTIONS into REF_01.., then raw into REF.rgba.
reference() {  # PREFIX COUNT REF OPTIONS...
  local prefix=$1 count=$2 ref=$3
  shift 3
  for ((i = 1; i <= count; i++)); do
    local n
    n=$(printf %02d "$i")
    "$lentora" render "${prefix}_$n.png" "${ref}_$n.png" "$@"
  done
  to_raw "${ref}_%02d.png" "$ref.rgba"
}

same() {  # NAME GOT EXPECTED
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1: $(cmp "$2" "$3" 2>&1 | head -1)"; fi
}

run_ffmpeg() {
  # Sizes whose rows ffmpeg 5.1 hands over without padding (widths that are multiples of 16):
  # one with an odd height, one with a wide aspect.
  local sizes=(112x75 160x48)
  # FILTER PARAMETERS ; the same settings as lentora render options
  local cases=(
    "0.5;--fov $(degrees 0.5)"
    "0.3|y|0.5|0.25|0.75|n|n;--fov $(degrees 0.3) --reverse --orientation vertical --center CX:0.25,CY:0.75 --quality draft"
    "0.7|n|1|0.5|0.5|y|y;--fov $(degrees 0.7) --orientation diagonal --optimal"
    "0.4|y|0|0.5|0.5|n|y|0.6;--fov $(degrees 0.4) --reverse --filter lanczos3"
  )
  for size in "${sizes[@]}"; do
    local w=${size%x*} h=${size#*x}
    make_frames "$size" 3 "in$size"
    for c in "${cases[@]}"; do
      local params=${c%%;*} options=${c#*;}
      options=${options//CX:0.25/$(awk -v w="$w" 'BEGIN { printf "%.17g", 0.25 * w }')}
      options=${options//CY:0.75/$(awk -v h="$h" 'BEGIN { printf "%.17g", 0.75 * h }')}
      # shellcheck disable=SC2086
      reference "in$size" 3 "ref" $options
      ffmpeg -v error -y -i "in${size}_%02d.png" -vf "frei0r=lentora:$params" \
        -f rawvideo -pix_fmt rgba got.rgba
      same "ffmpeg $size frei0r=lentora:$params" got.rgba ref.rgba
    done
  done
  # Options by name, after a crop: the cropped frames keep their wider rows, so ffmpeg copies them
  # for the filter without their timestamps, and the filter's time is garbage (-3.7e20), which it
  # ignores.
  make_frames 128x75 3 wide
  ffmpeg -v error -y -i "wide_%02d.png" -vf crop=112:75:0:0 "cropped_%02d.png"
  reference cropped 3 ref --fov "$(degrees 0.4)" --reverse
  ffmpeg -v error -y -i "wide_%02d.png" \
    -vf "crop=112:75:0:0,frei0r=filter_name=lentora:filter_params=0.4|y" \
    -f rawvideo -pix_fmt rgba got.rgba
  same "ffmpeg 128x75 cropped to 112, filter_name=lentora:filter_params=0.4|y" got.rgba ref.rgba

  # A sequence whose frame size changes: ffmpeg tears the filter down (f0r_deinit, dlclose) and
  # loads it again for each new size.
  cp in112x75_01.png sizes_01.png
  cp in160x48_01.png sizes_02.png
  cp in112x75_02.png sizes_03.png
  : >refs.rgba
  for n in 01 02 03; do
    "$lentora" render "sizes_$n.png" "sizes_ref_$n.png" --fov "$(degrees 0.5)"
    to_raw "sizes_ref_$n.png" one.rgba
    cat one.rgba >>refs.rgba
  done
  ffmpeg -v error -y -i "sizes_%02d.png" -vf "frei0r=lentora:0.5" -autoscale 0 \
    -f rawvideo -pix_fmt rgba got.rgba
  same "ffmpeg frames of 112x75, 160x48, 112x75 in one run" got.rgba refs.rgba

  # ffmpeg pads the rows of frames whose width is not a multiple of 16: the filter says so once,
  # with the remedy, however many frames and sizes follow; at widths that are multiples it is
  # silent, and the remedy it prints gives the right frames.
  make_frames 100x75 3 narrow
  ffmpeg -v error -y -i "narrow_%02d.png" -vf "frei0r=lentora:0.5" -f rawvideo -pix_fmt rgba \
    got.rgba 2>narrow.err
  local warnings
  warnings=$(grep -c "ffmpeg pads the rows of frames 100 pixels wide" narrow.err || true)
  if [[ $warnings == 1 ]] && grep -q '"scale=96:-2,frei0r=lentora:...\"' narrow.err; then
    pass "ffmpeg at 100 px wide: one warning with the scale/pad remedy"
  else
    fail "ffmpeg at 100 px wide: $warnings warnings: $(cat narrow.err)"
  fi
  ffmpeg -v error -y -i "sizes_%02d.png" -vf "frei0r=lentora:0.5" -autoscale 0 \
    -f rawvideo -pix_fmt rgba got.rgba 2>wide.err
  if [[ ! -s wide.err ]]; then pass "ffmpeg at 112 and 160 px wide: no warning"; else
    fail "ffmpeg at 112 and 160 px wide printed: $(cat wide.err)"
  fi
  ffmpeg -v error -y -i "narrow_%02d.png" -vf "scale=96:-2" "scaled_%02d.png"
  reference scaled 3 ref --fov "$(degrees 0.5)"
  ffmpeg -v error -y -i "narrow_%02d.png" -vf "scale=96:-2,frei0r=lentora:0.5" \
    -f rawvideo -pix_fmt rgba got.rgba 2>scaled.err
  same "ffmpeg at 100 px wide, scaled to 96 before the filter" got.rgba ref.rgba
}

run_melt() {
  make_frames 100x75 1 still
  cat >profile <<'PROFILE'
description=100x75 square pixels
frame_rate_num=25
frame_rate_den=1
width=100
height=75
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=4
display_aspect_den=3
colorspace=709
PROFILE
  # A keyframed field of view over five frames, the other parameters by name.
  melt -quiet -profile profile still_01.png out=4 -filter frei0r.lentora \
    "field of view=0=0.1;4=0.5" "orientation=0.5" "lens centre x=0.3" "quality high=0" \
    -consumer avformat:got.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba </dev/null
  : >ref.rgba
  for i in 0 1 2 3 4; do
    local v
    v=$(awk -v i="$i" 'BEGIN { printf "%.17g", (0.1 + (0.5 - 0.1) * i / 4) * 179.99998 }')
    "$lentora" render still_01.png "ref_$i.png" --fov "$v" --orientation vertical \
      --center 30,37.5 --quality draft
    to_raw "ref_$i.png" "ref_$i.rgba"
    cat "ref_$i.rgba" >>ref.rgba
  done
  same "melt 100x75, field of view keyed 0.1 to 0.5 over 5 frames" got.rgba ref.rgba
  # Four render threads, each with an instance of its own, rendering at the same time.
  melt -quiet -profile profile still_01.png out=4 -filter frei0r.lentora \
    "field of view=0=0.1;4=0.5" "orientation=0.5" "lens centre x=0.3" "quality high=0" \
    -consumer avformat:threads.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=-4 </dev/null
  same "melt 100x75 on four frame threads (real_time=-4)" threads.rgba ref.rgba
  # Eight frames with the parameters held: frames 2 to 8 are made from frame 1's samples.
  melt -quiet -profile profile still_01.png out=7 -filter frei0r.lentora "field of view=0.45" \
    "reverse=1" -consumer avformat:held.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba </dev/null
  "$lentora" render still_01.png held_ref.png --fov "$(degrees 0.45)" --reverse
  to_raw held_ref.png held_one.rgba
  : >held_ref.rgba
  for i in 1 2 3 4 5 6 7 8; do cat held_one.rgba >>held_ref.rgba; done
  same "melt 100x75, eight frames with the parameters held" held.rgba held_ref.rgba
  # Slice threads call one instance from several threads at once: the picture is wrong by
  # design (each strip is distorted alone), but every frame must come out and melt must not fail.
  if melt -quiet -profile profile still_01.png out=24 -filter frei0r.lentora "field of view=0.5" \
    threads=0 -consumer avformat:slices.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba </dev/null &&
    [[ $(stat -c %s slices.rgba) == $((25 * 100 * 75 * 4)) ]]; then
    pass "melt with slice threads (threads=0) renders every frame"
  else
    fail "melt with slice threads (threads=0) failed or lost frames"
  fi
}

run_gstreamer() {
  if ! gst-inspect-1.0 frei0r-filter-lentora >/dev/null 2>&1; then
    fail "gst-inspect-1.0 does not find frei0r-filter-lentora"
    return
  fi
  make_frames 100x75 1 still
  gst-launch-1.0 -q filesrc location=still_01.png ! pngdec ! videoconvert ! \
    video/x-raw,format=RGBA ! \
    frei0r-filter-lentora field-of-view=0.3 reverse=true lens-centre-x=0.25 optimal=false \
    quality-high=false filter=0.33 ! filesink location=got.rgba
  reference still 1 ref --fov "$(degrees 0.3)" --reverse --center 25,37.5 --quality draft \
    --filter cubic
  same "gstreamer 100x75 frei0r-filter-lentora" got.rgba ref.rgba

  # A clip of six moving frames with the parameters held: the filter makes frames 2 to 6 from
  # the samples frame 1 asked for, still byte for byte lentora render of each frame.
  make_frames 100x75 6 clip
  gst-launch-1.0 -q multifilesrc location=clip_%02d.png start-index=1 stop-index=6 \
    caps=image/png,framerate=25/1 ! pngdec ! videoconvert ! video/x-raw,format=RGBA ! \
    frei0r-filter-lentora field-of-view=0.4 reverse=false quality-high=true ! \
    filesink location=got.rgba
  reference clip 6 ref --fov "$(degrees 0.4)"
  same "gstreamer 100x75 clip of 6 frames, parameters held" got.rgba ref.rgba
}

run_bad_values() {
  # ffmpeg hands doubles over unclamped: values outside 0..1 are clamped, NaN is the default.
  make_frames 112x75 2 in
  local w=112 h=75
  # FILTER PARAMETERS ; lentora render options, or "identity" for the input unchanged
  # (ffmpeg itself refuses inf and bools other than y and n.)
  local cases=(
    "1e300|n|nan|-7|1e9;--fov 179.99998 --center 0,$h"
    "-3;--fov 0"
    "nan|y;--fov 0 --reverse"
    "0.6|n|1e308|nan|nan|n|n;--fov $(degrees 0.6) --orientation diagonal --quality draft"
    "-1e-300|n|-0|2|-2;--fov 0 --center $w,0"
  )
  for c in "${cases[@]}"; do
    local params=${c%%;*} options=${c#*;}
    # shellcheck disable=SC2086
    reference in 2 ref $options
    if ! ffmpeg -v error -y -i "in_%02d.png" -vf "frei0r=lentora:$params" \
      -f rawvideo -pix_fmt rgba got.rgba; then
      fail "ffmpeg frei0r=lentora:$params did not finish"
      continue
    fi
    same "ffmpeg frei0r=lentora:$params (clamped)" got.rgba ref.rgba
  done
}

case "$host" in
  ffmpeg) run_ffmpeg ;;
  melt) run_melt ;;
  gstreamer) run_gstreamer ;;
  bad-values) run_bad_values ;;
  *)
    echo "error: unknown host '$host' (ffmpeg, melt, gstreamer or bad-values)" >&2
    exit 2
    ;;
esac
echo "$passed passed, $failed failed"
((failed == 0 && passed > 0))
