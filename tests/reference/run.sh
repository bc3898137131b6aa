#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Stored reference renders: three looks of the lens at three depths, each rendered on both of the
# host's render paths and compared with the stored image by OpenImageIO's idiff. 8- and 16-bit
# renders must match to the bit. Float renders may differ from the stored one by at most 1e-5 (of
# a pixel value of 1), so that another build of the C library's sin, atan and sqrt, which round
# their last bit differently, does not fail them; a real change of the lens arithmetic moves
# pixels by far more.
#
#   run.sh LENTORA CASE      render and compare one case (a line of the table below)
#   run.sh LENTORA --update  write every reference anew (then look at them before committing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lentora=${1:?usage: run.sh LENTORA CASE|--update}
what=${2:?usage: run.sh LENTORA CASE|--update}

# name | options of lentora render (the input is input.png, 72 x 48, 8-bit)
cases=(
  "introduce|--fov 70"
  "remove-grown|--fov 60 --reverse --resize max2x"
  "optimal-offcentre|--fov 100 --optimal --orientation diagonal --center 30,16 --filter cubic"
)
depths=(8 16 float)

extension() { [[ $1 == float ]] && echo exr || echo png; }
threshold() { [[ $1 == float ]] && echo 1e-5 || echo 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() {  # render OPTIONS DEPTH PATH OUTPUT
  local -a options
  read -r -a options <<<"$1"
  local compression=()
  [[ $2 == float ]] && compression=(--compression zip)
  "$lentora" render "$here/input.png" "$4" "${options[@]}" --depth "$2" --path "$3" \
    "${compression[@]}" --threads 2
}

if [[ $what == --update ]]; then
  for entry in "${cases[@]}"; do
    for depth in "${depths[@]}"; do
      render "${entry#*|}" "$depth" region "$here/${entry%%|*}-$depth.$(extension "$depth")"
    done
  done
  exit 0
fi

for entry in "${cases[@]}"; do
  [[ ${entry%%|*} == "$what" ]] || continue
  status=0
  for depth in "${depths[@]}"; do
    reference="$here/$what-$depth.$(extension "$depth")"
    for path in region classic; do
      out="$work/$what-$depth-$path.$(extension "$depth")"
      render "${entry#*|}" "$depth" "$path" "$out"
      if idiff -q -fail "$(threshold "$depth")" -failpercent 0 -warn 0 "$reference" "$out" \
        >"$work/idiff.txt" 2>&1; then
        echo "ok: $what at $depth, $path path"
      else
        echo "FAILED: $what at $depth, $path path differs from $(basename "$reference"):"
        sed 's/^/  /' "$work/idiff.txt"
        status=1
      fi
    done
  done
  exit $status
done
echo "run.sh: no case named '$what'" >&2
exit 2
