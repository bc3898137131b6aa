#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian package into a new minimal Debian 12 system and uses it there: apt-get
# install ./lentora_*.deb into a copy of the fresh-machine base system (a chroot; the base itself is
# never changed), then lentora demo, lentora render of a photograph, ffmpeg with frei0r=lentora and
# gegl with lentora:lens-distortion, all from the installed files.
#
# Usage: deb_install_test.sh PACKAGES_DIR [PHOTO]     (needs root)
# Environment: LENTORA_FRESH_BASE (default /var/tmp/lentora-fresh/base, made by
# ../shared/tools/fresh-machine.sh or any debootstrap --variant=minbase bookworm with .ok in it).
# Exits 77 (skipped) without root or without the base system.
set -euo pipefail
packages=$(cd "${1:?usage: deb_install_test.sh PACKAGES_DIR [PHOTO]}" && pwd)
photo=$(realpath "${2:-$(dirname "$0")/../data/chelsea.png}")
base=${LENTORA_FRESH_BASE:-/var/tmp/lentora-fresh/base}
[[ $(id -u) == 0 ]] || { echo "SKIP: needs root (chroot, mounts)"; exit 77; }
[[ -f $base/.ok ]] || { echo "SKIP: no base system in $base (../shared/tools/fresh-machine.sh makes it)"; exit 77; }
shopt -s nullglob
debs=("$packages"/lentora_*.deb)
((${#debs[@]} == 1)) || { echo "FAIL: expected one lentora_*.deb in $packages" >&2; exit 1; }

work=$(mktemp -d /var/tmp/lentora-deb-test.XXXXXX)
root=$work/root
unmount() { for m in dev sys proc; do umount -R -l "$root/$m" 2>/dev/null || true; done; }
cleanup() {
  unmount
  # Never remove a folder that still has a system folder mounted inside it.
  if grep -q " $work/" /proc/mounts; then
    echo "warning: mounts left under $work; not removed" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
cp -a "$base" "$root"
[[ -f $root/etc/apt/sources.list.d/debian.sources ]] && rm -f "$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null 2>&1 || true
fi
for m in proc sys dev; do mkdir -p "$root/$m"; mount --rbind "/$m" "$root/$m"; mount --make-rslave "$root/$m"; done
mkdir -p "$root/tmp/lentora"
cp "${debs[0]}" "$photo" "$root/tmp/lentora/"

in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "cd /tmp/lentora && $1"
}
passed=0
failed=0
check() {  # NAME COMMAND
  if in_chroot "$2" > "$work/step.log" 2>&1; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAIL: $1; last lines:" >&2
    tail -n 15 "$work/step.log" | sed 's/^/    /' >&2
    failed=$((failed + 1))
  fi
}
deb=$(basename "${debs[0]}")
name=$(basename "$photo")
check "apt-get install ./$deb (with ffmpeg and gegl to run it in)" \
  "apt-get update -qq && apt-get install -y -qq --no-install-recommends ./$deb ffmpeg gegl"
check "lentora demo" "lentora demo demo && test -s demo/comparison.png"
check "lentora render of a photograph" \
  "lentora render $name straight.png --fov 60 --reverse && test -s straight.png"
check "man page and completion installed" \
  "test -s /usr/share/man/man1/lentora.1.gz && test -s /usr/share/bash-completion/completions/lentora"
check "ffmpeg -vf frei0r=lentora" \
  "ffmpeg -v error -y -i $name -vf 'scale=320:-2,frei0r=lentora:0.3|y' ffmpeg.png && test -s ffmpeg.png"
check "gegl -- lentora:lens-distortion" \
  "gegl $name -o gegl.png -- lentora:lens-distortion fov=60 reverse=true && test -s gegl.png"
check "Kdenlive's and Shotcut's files installed" \
  "test -s /usr/share/kdenlive/effects/frei0r_lentora.xml && test -s /usr/share/shotcut/qml/filters/lentora/ui.qml"
echo "$passed passed, $failed failed"
((failed == 0))
