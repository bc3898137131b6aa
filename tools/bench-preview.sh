#!/usr/bin/env bash
# Times lentora preview in the browser at 4K: builds Release, installs puppeteer-core (no browser
# download) beside the benchmark script and runs it; prints medians and ratios to the CLI's render.
# Usage: tools/bench-preview.sh   Environment: LENTORA_BENCH_RUNS (drags, default 9), LENTORA_JOBS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-preview"
"$root/tools/install-deps.sh"
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF >/dev/null
dir="$build/preview-bench"
mkdir -p "$dir"
cp "$root/tests/preview/browser/package.json" "$root/tests/preview/browser/package-lock.json" \
  "$root/bench/preview_latency.mjs" "$dir/"
(cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
cd "$dir"
LENTORA_PROGRAM="$build/bin/lentora" LENTORA_CHROMIUM="${LENTORA_CHROMIUM:-/usr/bin/chromium}" \
  node preview_latency.mjs
