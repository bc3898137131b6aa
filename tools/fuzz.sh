#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang under address + undefined-behaviour sanitizers and runs
# each for a bounded time or a number of executions.
# Usage: tools/fuzz.sh [SECONDS_PER_TARGET | --runs=N] [TARGET...]
#   SECONDS_PER_TARGET  default 60
#   --runs=N            run each target for N executions instead (10000000 for a long campaign;
#                       hours per target, so not part of CI, which replays the stored inputs)
#   TARGET              default all: filter_main_fuzz cli_parsers_fuzz image_read_fuzz
#                       calibration_fuzz slurm_array_fuzz
# Environment: LENTORA_FUZZ_FLAGS, further libFuzzer flags (e.g. "-fork=1 -ignore_ooms=1" to go on
# past inputs that exhaust memory inside a third-party reader); LENTORA_READ_FUZZ_FORMATS, the
# formats image_read_fuzz reads (e.g. "exr,tif,png,jpg,tga"; default all, dpx included).
# Corpora grow in build/fuzz/corpus/<target> (seeded from fuzz/corpus/<target> when present);
# inputs that crash, leak or hang are written to build/fuzz/findings/ and fail the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" --fuzz

seconds=${1:-60}
shift || true
runs=
if [[ $seconds == --runs=* ]]; then
  runs=${seconds#--runs=}
  seconds=
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(filter_main_fuzz cli_parsers_fuzz image_read_fuzz calibration_fuzz slurm_array_fuzz)
fi
if [[ -n $runs ]]; then limit=(-runs="$runs"); budget="$runs runs"; else
  limit=(-max_total_time="$seconds"); budget="${seconds}s"; fi

build="$root/build/fuzz"
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLENTORA_FUZZ=ON -DLENTORA_SANITIZE=address,undefined \
    -DLENTORA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${LENTORA_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The suppressions of the test builds: known leaks of third-party libraries only.
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0"
mkdir -p "$build/findings"
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  if [[ -d "$root/fuzz/corpus/$target" ]]; then seeds=("$root/fuzz/corpus/$target"); fi
  log="$build/$target.log"
  status=0
  # shellcheck disable=SC2086 # the extra flags are words
  "$build/bin/$target" "${limit[@]}" -timeout=30 -rss_limit_mb=4096 ${LENTORA_FUZZ_FLAGS:-} \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  if ((status == 0)); then
    echo "$target: ${executed:-0} runs ($budget asked), ${coverage:-no coverage line}, no findings"
  else
    echo "$target: FAILED after ${executed:-?} runs (exit $status); see $log and $build/findings/" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
    failed=1
  fi
done
exit "$failed"
