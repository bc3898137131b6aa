#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds Lentora into a build folder: tools/build.sh BUILD_DIR [cmake options...]
# Environment: LENTORA_JOBS (parallel jobs; default all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: tools/build.sh BUILD_DIR [cmake options...]}
shift
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" "${generator[@]}" "$@" >/dev/null
else
  cmake -S "$root" -B "$build" "$@" >/dev/null
fi
cmake --build "$build" -j "${LENTORA_JOBS:-$(nproc)}"
