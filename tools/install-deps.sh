#!/usr/bin/env bash
# Installs the Debian packages that building and testing Lentora needs, when any is missing.
# Runs apt-get as root (directly, or through sudo when available).
#
# Usage: tools/install-deps.sh [EXTRA_PACKAGE...]   (extra packages: e.g. the bench's peers)
# Environment: LENTORA_NO_INSTALL=1 installs nothing (the user manages the packages);
#              LENTORA_WITH_CLANG=1 adds clang and its sanitizer runtime (the fuzz build).
set -euo pipefail

if [[ "${LENTORA_NO_INSTALL:-0}" == 1 ]]; then
  exit 0
fi

packages=(cmake g++ make ninja-build pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
          libopenimageio-dev openimageio-tools libtbb-dev clang-format)
# The image-file tests make a short movie with ffmpeg (and read it through OpenImageIO's reader).
packages+=(ffmpeg)
if [[ "${LENTORA_WITH_CLANG:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
packages+=("$@")

command -v dpkg-query >/dev/null ||
  { echo "error: this is not a Debian system; install the packages by hand and set LENTORA_NO_INSTALL=1" >&2; exit 1; }
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null ||
    { echo "error: need root or sudo to install ${missing[*]} (or set LENTORA_NO_INSTALL=1)" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
