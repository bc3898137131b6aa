#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every C++ source follows .clang-format; lists the files that do not and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "error: clang-format is not installed" >&2; exit 1; }
# The project is formatted by Debian 12's clang-format 14: other major versions format some
# constructs differently, so their verdict would not be the project's.
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [[ "$version" != 14 ]]; then
  echo "error: clang-format 14 is needed (Debian 12's clang-format); this is version ${version:-unknown}" >&2
  exit 1
fi
bad=()
while IFS= read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cpp' '*.h' | grep -v '^fuzz/regressions/')
if ((${#bad[@]} > 0)); then
  echo "error: not formatted (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
# Every source file names its licence in its first lines.
unlicensed=()
while IFS= read -r f; do
  head -n 3 "$f" | grep -q "SPDX-License-Identifier: Apache-2.0" || unlicensed+=("$f")
done < <(git ls-files '*.cpp' '*.h' '*.c' '*.py' '*.sh' '*.cmake' '*.cmake.in' '*.mjs' '*.js' \
           '*.css' '*.html' '*.toml' 'CMakeLists.txt' '*/CMakeLists.txt' .ci/run |
         grep -v '^fuzz/regressions/\|^fuzz/corpus/\|^tests/data/')
if ((${#unlicensed[@]} > 0)); then
  echo "error: no SPDX-License-Identifier line in the first three lines of:" >&2
  printf '  %s\n' "${unlicensed[@]}" >&2
  exit 1
fi
echo "format: every C++ source follows .clang-format, and every source file names its licence"
