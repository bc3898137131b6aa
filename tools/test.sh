#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite: installs what is missing, checks the formatting, then builds and runs
# CTest three times:
#   format             every C++ source follows .clang-format
#   plain  build/test  warnings as errors, every test
#   package            the Debian packages (tools/package.sh, lintian), installed into a new Debian
#                      system where one can be made (tests/package/deb_install_test.sh)
#   asan   build/asan  address + undefined-behaviour sanitizers, every test
#   tsan   build/tsan  thread sanitizer, the tests labelled parallel (they run on several threads)
# Usage: tools/test.sh [format] [plain] [package] [asan] [tsan]   (default: all, in this order)
# Environment: LENTORA_JOBS (parallel build jobs and tests; default all cores), LENTORA_NO_INSTALL=1
# (install no packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" --test

stages=("$@")
if ((${#stages[@]} == 0)); then stages=(format plain package asan tsan); fi
jobs=${LENTORA_JOBS:-$(nproc)}
# Every optional part is asked for, so that one whose dependency is missing fails the build
# instead of leaving its tests out.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLENTORA_WERROR=ON -DLENTORA_PYTHON=ON -DLENTORA_FREI0R=ON
        -DLENTORA_FUZZ_REPLAYS=ON)

# Sanitizer reports end the process with a failure, so CTest sees every one of them. Suppressions
# (third-party libraries only) live in tools/sanitizers/.
supp="$root/tools/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

for stage in "${stages[@]}"; do
  case "$stage" in
    format)
      echo "== formatting" >&2
      "$root/tools/check-format.sh"
      ;;
    plain)
      echo "== plain build: every test" >&2
      "$root/tools/build.sh" "$root/build/test" "${common[@]}" -DLENTORA_SANITIZE=
      ctest --test-dir "$root/build/test" --output-on-failure --no-tests=error -j "$jobs"
      ;;
    package)
      echo "== Debian packages: built, checked with lintian, installed into a new system" >&2
      "$root/tools/package.sh" "$root/build/package"
      status=0
      "$root/tests/package/deb_install_test.sh" "$root/build/package/packages" || status=$?
      # 77: no root or no base system to install into here; the packages are built and checked.
      if ((status != 0 && status != 77)); then exit "$status"; fi
      ;;
    asan)
      echo "== address and undefined-behaviour sanitizers: every test" >&2
      "$root/tools/build.sh" "$root/build/asan" "${common[@]}" -DLENTORA_SANITIZE=address,undefined
      ctest --test-dir "$root/build/asan" --output-on-failure --no-tests=error -j "$jobs"
      ;;
    tsan)
      echo "== thread sanitizer: the tests labelled parallel" >&2
      "$root/tools/build.sh" "$root/build/tsan" "${common[@]}" -DLENTORA_SANITIZE=thread
      ctest --test-dir "$root/build/tsan" --output-on-failure --no-tests=error -j "$jobs" \
        -L parallel
      ;;
    *)
      echo "error: unknown stage '$stage' (format, plain, package, asan or tsan)" >&2
      exit 2
      ;;
  esac
done
