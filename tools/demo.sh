#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: installs what is missing, builds Lentora and renders the built-in demo.
# Usage: tools/demo.sh [OUTDIR]   (default: out/demo)
# Environment: LENTORA_JOBS (parallel build jobs; default all cores), LENTORA_NO_INSTALL=1 (install
# no packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF
"$root/build/release/bin/lentora" demo "${1:-$root/out/demo}"
