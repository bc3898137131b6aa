#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times lentora preview in the browser at 4K: builds Release, installs puppeteer-core (no browser
# download) beside the benchmark script and runs it; prints medians and ratios to the CLI's render.
# Usage: tools/bench-preview.sh   Environment: LENTORA_BENCH_RUNS (drags, default 9), LENTORA_JOBS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-preview"
# The browser and node that drive the page (node and npm only where none is installed).
browser=(chromium)
command -v node >/dev/null || browser+=(nodejs)
command -v npm >/dev/null || browser+=(npm)
"$root/tools/install-deps.sh" "${browser[@]}"
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DLENTORA_BUILD_TESTS=OFF >/dev/null
dir="$build/preview-bench"
mkdir -p "$dir"
cp "$root/tests/preview/browser/package.json" "$root/tests/preview/browser/package-lock.json" \
  "$root/bench/preview_latency.mjs" "$dir/"
# npm also trusts the machine's certificate store (a site's proxy certificate), as apt and curl do.
ca=${NODE_EXTRA_CA_CERTS:-}
if [[ -z $ca && -f /etc/ssl/certs/ca-certificates.crt ]]; then ca=/etc/ssl/certs/ca-certificates.crt; fi
(cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 NODE_EXTRA_CA_CERTS=$ca npm ci --no-audit --no-fund --loglevel=error)
cd "$dir"
LENTORA_PROGRAM="$build/bin/lentora" LENTORA_CHROMIUM="${LENTORA_CHROMIUM:-/usr/bin/chromium}" \
  node preview_latency.mjs
