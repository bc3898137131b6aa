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
# The core image formats' own libraries (the program reads and writes them without OpenImageIO).
packages+=(libopenexr-dev libtiff-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev)
# The farm tests: a private single-node Slurm cluster (slurmctld, slurmd, the clients) and munge.
packages+=(slurm-wlm munge python3)
# The Python module (pybind11, for Debian's python3) and its tests (numpy, pytest, OpenImageIO's
# bindings, and pip, setuptools and venv for the offline install).
packages+=(pybind11-dev python3-dev python3-numpy python3-pytest python3-openimageio python3-venv
           python3-pip python3-setuptools python3-wheel)
# The frei0r filter: its header, and the hosts its tests run it in (ffmpeg, melt, GStreamer with
# the frei0r bridge of plugins-bad, pngdec of plugins-good); the image-file tests also make a short
# movie with ffmpeg.
packages+=(frei0r-plugins-dev ffmpeg melt gstreamer1.0-tools gstreamer1.0-plugins-base
           gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)
# lentora preview: libmicrohttpd for its server; libcurl as its server test's client; Chromium,
# node and npm for its browser test (node and npm only where none is installed, so that a newer
# node already on the machine stays).
packages+=(libmicrohttpd-dev libcurl4-openssl-dev chromium)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${LENTORA_WITH_CLANG:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
# lentora fit and explain: least squares, OpenCV calibration files, JSON output
packages+=(libeigen3-dev libyaml-cpp-dev libtinyxml2-dev nlohmann-json3-dev)
# their tests: the tools whose lens models they print, driven from Debian's Python
packages+=(python3 python3-numpy python3-pytest python3-opencv python3-openimageio ffmpeg
           imagemagick)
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
