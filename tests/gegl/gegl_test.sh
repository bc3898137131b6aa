#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs lentora:lens-distortion in the real gegl program and checks it against the lentora
# program: every control in `gegl --info`, float renders bit for bit equal to `lentora render`
# of the same OpenEXR file, the grown output's bounding box equal to the data window the program
# reports, and a chain of two operations (introduce, then remove) equal to two renders.
#
# Usage: gegl_test.sh info|exact|chain OPERATION_DIR LENTORA_PROGRAM GEGL_PROBE
# Exits 77 (skipped) when the gegl program or oiiotool is not installed.
set -euo pipefail

what=${1:?usage: gegl_test.sh info|exact|chain OPERATION_DIR LENTORA_PROGRAM GEGL_PROBE}
op_dir=$(cd "${2:?OPERATION_DIR}" && pwd)
lentora=$(realpath "${3:?LENTORA_PROGRAM}")
probe=$(realpath "${4:?GEGL_PROBE}")
for tool in gegl oiiotool idiff; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (tools/install-deps.sh --test)"; exit 77; }
done
[[ -f "$op_dir/lentora.so" ]] || { echo "FAIL: no lentora.so in $op_dir" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# GEGL_PATH replaces GEGL's own list of folders: name the system's operations too (the loaders
# and savers), and give GEGL a home of its own for its swap and caches.
system_ops=$(pkg-config --variable=pluginsdir gegl-0.4 2>/dev/null || true)
[[ -n "$system_ops" ]] || system_ops=$(dirname "$(find /usr/lib -name exr-load.so -path '*gegl-0.4*' | head -1)")
export GEGL_PATH="$op_dir:$system_ops"
export HOME="$work/home" XDG_CACHE_HOME="$work/home/cache"
mkdir -p "$HOME"

passed=0
failed=0
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
pass() { echo "ok: $*"; passed=$((passed + 1)); }

# GEGL's own complaints at exit about whole-image caches ("GeglBuffers leaked", also printed for
# GEGL's own gegl:stretch-contrast) are not the operation's; every other line of stderr is shown.
run_gegl() {
  gegl "$@" 2> gegl.err || { cat gegl.err >&2; return 1; }
  grep -v -e 'leaked' -e 'gegl_tile_cache_destroy' -e '^$' gegl.err >&2 || true
}

# A float plate with alpha falling across it, premultiplied, as an OpenEXR file holds it.
make_plate() {
  oiiotool --pattern checker:width=16:height=16:color1=0.9,0.6,0.2:color2=0.1,0.3,0.8 300x200 3 \
    --pattern fill:topleft=0.2:topright=1:bottomleft=1:bottomright=0.5 300x200 1 \
    --chappend --chnames R,G,B,A --premult -d float -o plate.exr
}

# The program's output with its data window moved to 0,0, as GEGL's exr-save writes a buffer.
at_origin() { oiiotool "$1" --origin +0+0 --fullpixels -o "$2"; }

same_pixels() {  # NAME GOT EXPECTED
  if idiff -q -fail 0 -failpercent 0 -warn 0 "$2" "$3" >/dev/null; then
    pass "$1"
  else
    fail "$1: $(idiff -fail 0 -failpercent 0 -warn 0 "$2" "$3" 2>&1 | grep -i -e 'max error' -e 'fail' | head -2 | tr '\n' ' ')"
  fi
}

run_info() {
  local info
  info=$(run_gegl --info lentora:lens-distortion)
  for property in fov reverse orientation center-x center-y optimal resize filter quality; do
    if grep -q "^$property " <<<"$info"; then pass "--info lists $property"; else fail "--info lacks $property"; fi
  done
  grep -q '^name  *lentora:lens-distortion' <<<"$info" && pass "--info names the operation" ||
    fail "--info does not name the operation"
}

run_exact() {
  make_plate
  # GEGL PROPERTIES ; lentora render OPTIONS (300 x 200: center-x 0.25 is x 75, center-y 0.75 y 150)
  local cases=(
    "fov=60 reverse=true;--fov 60 --reverse"
    "fov=45;--fov 45"
    "fov=50 orientation=diagonal optimal=true filter=lanczos3;--fov 50 --orientation diagonal --optimal --filter lanczos3"
    "fov=70 reverse=true center-x=0.25 center-y=0.75 quality=draft;--fov 70 --reverse --center 75,150 --quality draft"
    "fov=90 reverse=true resize=max2x;--fov 90 --reverse --resize max2x"
    "fov=100 reverse=true orientation=vertical resize=max4x filter=cubic;--fov 100 --reverse --orientation vertical --resize max4x --filter cubic"
  )
  local i=0
  for c in "${cases[@]}"; do
    i=$((i + 1))
    local props=${c%%;*} options=${c#*;}
    # shellcheck disable=SC2086
    run_gegl plate.exr -o "g$i.exr" -- lentora:lens-distortion $props || { fail "gegl $props"; continue; }
    # shellcheck disable=SC2086
    local stats
    stats=$("$lentora" render plate.exr "l$i.exr" $options --stats=json)
    at_origin "l$i.exr" "l${i}z.exr"
    same_pixels "$props: bit for bit as lentora render $options" "g$i.exr" "l${i}z.exr"
    # The bounding box GEGL computes is the data window the program reports.
    local expected got
    expected=$(sed -E 's/.*"width":([0-9]+),"height":([0-9]+),"origin_x":(-?[0-9]+),"origin_y":(-?[0-9]+).*/\3 \4 \1 \2/' <<<"$stats" |
      awk '{ print -$1, -$2, $3, $4 }')
    # shellcheck disable=SC2086
    got=$("$probe" plate.exr $props 2> probe.err) || { cat probe.err >&2; fail "probe $props"; continue; }
    if [[ "$got" == "$expected" ]]; then
      pass "$props: bounding box $got"
    else
      fail "$props: bounding box $got, lentora render's data window $expected"
    fi
  done
}

run_chain() {
  make_plate
  run_gegl plate.exr -o chain.exr -- lentora:lens-distortion fov=80 \
    lentora:lens-distortion fov=80 reverse=true || { fail "gegl chain"; return; }
  "$lentora" render plate.exr in.exr --fov 80
  "$lentora" render in.exr out.exr --fov 80 --reverse
  same_pixels "introduce, then remove: as two lentora renders" chain.exr out.exr
}

case "$what" in
  info) run_info ;;
  exact) run_exact ;;
  chain) run_chain ;;
  *) echo "unknown test '$what'" >&2; exit 2 ;;
esac
echo "$passed passed, $failed failed"
((failed == 0))
