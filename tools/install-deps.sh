#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that Lentora needs, when any is missing. Runs apt-get as root
# (directly, or through sudo when available).
#
# Usage: tools/install-deps.sh [--test] [--bench] [--fuzz] [EXTRA_PACKAGE...]
#   (no option)  what building Lentora and rendering the demo need (tools/demo.sh)
#   --test       adds what the test suite runs against: GoogleTest, the formatter, the real hosts of
#                the frei0r filter (ffmpeg, melt, GStreamer), a private Slurm cluster, Chromium with
#                node and npm for the preview's browser test, the peers whose lens models the
#                fit tests compare, gegl, GIMP, Kdenlive and Shotcut under Xvfb, and lintian
#                (tools/test.sh)
#   --bench      adds Google Benchmark and OpenCV's development files for the benchmark build; the
#                bench scripts name their peers as extra packages
#   --fuzz       adds clang and its sanitizer runtime (tools/fuzz.sh)
# Environment: LENTORA_NO_INSTALL=1 installs nothing (the user manages the packages).
set -euo pipefail

if [[ "${LENTORA_NO_INSTALL:-0}" == 1 ]]; then
  exit 0
fi

with_test=0 with_bench=0 with_fuzz=0
extra=()
for arg in "$@"; do
  case "$arg" in
    --test) with_test=1 ;;
    --bench) with_bench=1 ;;
    --fuzz) with_fuzz=1 ;;
    -*) echo "error: unknown option '$arg' (--test, --bench or --fuzz)" >&2; exit 2 ;;
    *) extra+=("$arg") ;;
  esac
done
# The fuzz build's earlier switch, kept for scripts that set it.
if [[ "${LENTORA_WITH_CLANG:-0}" == 1 ]]; then with_fuzz=1; fi

# Building: the toolchain, oneTBB, OpenImageIO for the formats beyond the core four (with its
# tools, which OpenImageIO's CMake files name and check for), and the core formats' own libraries
# (the program reads and writes them without OpenImageIO).
packages=(cmake g++ make ninja-build pkg-config libtbb-dev libopenimageio-dev openimageio-tools
          libopenexr-dev libtiff-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev)
# The hosts built with the program: the Python module (pybind11 for Debian's python3), the frei0r
# filter (its header), the GEGL operation for gegl and GIMP (GEGL's development files) and
# lentora preview (libmicrohttpd for its server).
packages+=(pybind11-dev python3-dev frei0r-plugins-dev libgegl-dev libmicrohttpd-dev)
# lentora fit and explain: least squares, OpenCV calibration files, JSON output.
packages+=(libeigen3-dev libyaml-cpp-dev libtinyxml2-dev nlohmann-json3-dev)
# --lensfun: lensfun's library (LGPL-3, linked dynamically) and its lens database; lentora
# calibrate's chessboard detector (a plug-in over OpenCV).
packages+=(liblensfun-dev liblensfun-data-v1 libopencv-dev)

if ((with_test)); then
  # libclang-rt-14-dev: clang's fuzzer/FuzzedDataProvider.h, for the fuzz targets' replays;
  # strace: the order in which a finished output is flushed and put in place.
  packages+=(libgtest-dev libgmock-dev clang-format git libclang-rt-14-dev strace)
  # The farm tests: a private single-node Slurm cluster (slurmctld, slurmd, the clients) and munge.
  packages+=(slurm-wlm munge python3)
  # The Python module's tests (numpy, pytest, OpenImageIO's bindings, and pip, setuptools and venv
  # for the offline install).
  packages+=(python3-numpy python3-pytest python3-openimageio python3-venv python3-pip
             python3-setuptools python3-wheel)
  # The frei0r filter's hosts (ffmpeg, melt, GStreamer with the frei0r bridge of plugins-bad,
  # pngdec of plugins-good); the image-file tests also make a short movie with ffmpeg.
  packages+=(ffmpeg melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
             gstreamer1.0-plugins-bad)
  # The preview's browser test: Chromium, node and npm (node and npm only where none is
  # installed, so that a newer node already on the machine stays).
  # The preview server's test client is libcurl.
  packages+=(chromium libcurl4-openssl-dev)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
  # The fit tests: the tools whose lens models they print, driven from Debian's Python.
  packages+=(python3-opencv imagemagick)
  # lentora calibrate's test: OpenCV's chessboard photographs.
  packages+=(opencv-doc)
  # The applications the effect is installed into: the gegl program and GIMP (the GEGL
  # operation), Kdenlive and Shotcut (their files for the frei0r filter), started under Xvfb with
  # xdotool to drive them and xwd (x11-apps) with ImageMagick for screenshots; lintian checks the
  # packages.
  packages+=(gegl gimp kdenlive shotcut xvfb xauth xdotool x11-apps lintian)
fi
if ((with_bench)); then
  packages+=(libbenchmark-dev libopencv-dev)
fi
if ((with_fuzz)); then
  packages+=(clang libclang-rt-14-dev)
fi
packages+=("${extra[@]}")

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
