#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as errors and runs CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
build="$root/build/test"
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLENTORA_WERROR=ON
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
