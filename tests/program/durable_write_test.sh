#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A finished output is flushed to the disk before its name is put in place, and its folder after
# it: the system calls of one render, as strace records them, in that order. Also for
# --no-clobber, which links the file to its name instead of renaming it.
#   durable_write_test.sh LENTORA
set -euo pipefail
lentora=${1:?usage: durable_write_test.sh LENTORA}
command -v strace >/dev/null || { echo "SKIP: strace is not installed"; exit 77; }
strace -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here (ptrace refused)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$lentora" demo "$work/chart" >/dev/null
input=$(find "$work/chart" -name '*.png' | head -n 1)
status=0
for mode in rename no-clobber; do
  extra=()
  [[ $mode == no-clobber ]] && extra=(--no-clobber)
  out="$work/out-$mode.tif"
  # LeakSanitizer cannot run under ptrace; the sanitizer build's leak checks run in every other
  # test.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    strace -f -qq -e trace=openat,fsync,rename,renameat,renameat2,link,linkat -o "$work/trace" \
    "$lentora" render "$input" "$out" --fov 40 "${extra[@]}" >/dev/null
  # Which descriptor each open gave which path, then the order of the three events.
  verdict=$(python3 - "$work/trace" "$out" "$work" <<'PY'
import re, sys
trace, out, folder = sys.argv[1:]
paths = {}  # (pid, descriptor) -> path
file_synced = folder_synced = put = early = False
for line in open(trace):
    pid = line.split(None, 1)[0]
    m = re.search(r'openat\([^"]*"([^"]*)".*= (\d+)', line)
    if m:
        paths[pid, m.group(2)] = m.group(1)
    m = re.search(r'fsync\((\d+)\) += 0', line)
    if m:
        path = paths.get((pid, m.group(1)), "")
        if ".tmp-" in path and not put:
            file_synced = True
        if path == folder and put:
            folder_synced = True
    if re.search(r'\b(rename|renameat2?|link|linkat)\(', line) and '"%s"' % out in line \
            and line.rstrip().endswith("= 0"):
        put = True
        early = early or not file_synced
print("the output was never put in place" if not put else
      "the name was put in place before the file was flushed" if early else
      "the folder was not flushed after the name was put in place" if not folder_synced else "ok")
PY
)
  if [[ $verdict == ok ]]; then
    echo "ok: $mode"
  else
    echo "FAILED: $mode: $verdict"
    status=1
  fi
done
exit $status
