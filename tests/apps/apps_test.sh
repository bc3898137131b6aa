#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lentora in the applications: project files of Kdenlive and Shotcut rendered through melt equal
# `lentora render` frame for frame, and Kdenlive, Shotcut and GIMP started under Xvfb with
# Lentora's files installed for them load those files without an error in their logs.
#
# Usage: apps_test.sh melt-kdenlive|melt-shotcut|kdenlive|shotcut|gimp BUILD_DIR LENTORA_PROGRAM
#   BUILD_DIR  the build tree: frei0r-1/lentora.so, gegl-0.4/lentora.so, share/kdenlive/effects,
#              share/shotcut/qml/filters/lentora
# Environment: LENTORA_SCREENSHOTS=DIR keeps a screenshot of each application there.
# Exits 77 (skipped) when an application the case needs is not installed.
set -euo pipefail

what=${1:?usage: apps_test.sh CASE BUILD_DIR LENTORA_PROGRAM}
build=$(cd "${2:?BUILD_DIR}" && pwd)
lentora=$(realpath "${3:?LENTORA_PROGRAM}")
here=$(cd "$(dirname "$0")" && pwd)

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "SKIP: $tool is not installed (tools/install-deps.sh --test)"; exit 77; }
  done
}

work=$(mktemp -d)
cleanup() {
  [[ -n "${app_pid:-}" ]] && stop_app
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
# A home of its own, so that nothing the user installed or configured takes part.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# MLT's FREI0R_PATH replaces its list of folders: the filter's, then the system's.
export FREI0R_PATH="$build/frei0r-1:/usr/lib/frei0r-1"

passed=0
failed=0
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
pass() { echo "ok: $*"; passed=$((passed + 1)); }

degrees() { awk -v v="$1" 'BEGIN { printf "%.17g", v * 179.99998 }'; }

# Renders a project through melt into raw RGBA frames and compares them with lentora render of
# the still at the field of view MLT interpolates for each frame.
melt_project() {  # NAME PROJECT
  need melt ffmpeg
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=112x75:rate=25,format=rgba" -frames:v 1 still.png
  sed "s|@ROOT@|$work|" "$here/$2" > project.mlt
  melt -quiet project.mlt -consumer avformat:got.rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba \
    </dev/null 2> melt.err || { cat melt.err >&2; fail "$1: melt failed"; return; }
  : > ref.rgba
  for i in 0 1 2 3 4; do
    "$lentora" render still.png "ref_$i.png" --fov "$(degrees "$(awk -v i="$i" 'BEGIN { printf "%.17g", 0.1 + 0.4 * i / 4 }')")" \
      --orientation vertical --center 33.6,37.5 --quality draft
    ffmpeg -v error -y -i "ref_$i.png" -f rawvideo -pix_fmt rgba - >> ref.rgba
  done
  if cmp -s got.rgba ref.rgba; then
    pass "$1: melt renders the project's 5 frames as lentora render does, byte for byte"
  else
    fail "$1: melt's frames differ from lentora render's ($(cmp got.rgba ref.rgba 2>&1 | head -1))"
  fi
}

# A private X server; DISPLAY names it.
start_x() {
  need Xvfb xdotool xwd convert
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> display.txt 2> xvfb.log &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s display.txt ]] && break; sleep 0.1; done
  [[ -s display.txt ]] || { cat xvfb.log >&2; fail "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(cat display.txt)"
}

# Starts an application in a process group of its own (job control on), output into app.log.
start_app() {
  set -m
  "$@" > app.log 2>&1 < /dev/null &
  app_pid=$!
  set +m
}

# Ends the application's process group: TERM, then KILL after five seconds (an application with
# unsaved changes asks before it quits on TERM).
stop_app() {
  kill -- "-$app_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# Waits up to 120 seconds for a visible window whose title matches. A question the application
# asks on its first start (a window titled "Question ...") gets its default answer, Return.
wait_window() {  # NAME PATTERN
  for _ in $(seq 240); do
    local w
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      local title
      title=$(xdotool getwindowname "$w" 2>/dev/null || true)
      if [[ "$title" == Question* ]]; then
        echo "$1 asked: $title; answered with Return"
        xdotool key --window "$w" Return || true
      elif [[ "$title" == *$2* ]]; then
        sleep 3  # let it finish drawing and loading
        return 0
      fi
    done
    kill -0 "$app_pid" 2>/dev/null || { echo "$1 ended" >&2; break; }
    sleep 0.5
  done
  tail -20 app.log >&2
  fail "$1: no window titled '$2' appeared"
  return 1
}

screenshot() {  # NAME
  [[ -n "${LENTORA_SCREENSHOTS:-}" ]] || return 0
  mkdir -p "$LENTORA_SCREENSHOTS"
  xwd -root -silent | convert xwd:- "$LENTORA_SCREENSHOTS/$1.png"
}

# Lines of the application's log that are about Lentora and report a problem.
lentora_problems() {
  grep -i -e 'lentora' app.log | grep -i -e 'error' -e 'warn' -e 'not available' -e 'fail' \
    -e 'cannot' -e 'invalid' -e 'unknown' || true
}

run_kdenlive() {
  need kdenlive dbus-run-session ffmpeg
  mkdir -p "$XDG_DATA_HOME/kdenlive/effects"
  cp "$build/share/kdenlive/effects/frei0r_lentora.xml" "$XDG_DATA_HOME/kdenlive/effects/"
  # Started without a document (melt-kdenlive renders the project): opening one of another
  # profile asks a question first that a test cannot read.
  start_x
  start_app dbus-run-session -- kdenlive
  wait_window Kdenlive 'Untitled' || return
  # The effect list, searched for the filter (the tab and field of a fresh configuration).
  xdotool mousemove 186 433 click 1 && sleep 1 && xdotool mousemove 200 77 click 1 &&
    xdotool type --delay 50 lens && sleep 2
  screenshot kdenlive
  stop_app
  local problems
  problems=$(lentora_problems)
  if [[ -z "$problems" ]]; then
    pass "Kdenlive starts with the effect description installed and reports nothing about Lentora"
  else
    fail "Kdenlive: $problems"
  fi
}

run_shotcut() {
  need shotcut ffmpeg
  # Shotcut reads filters only from share/shotcut/qml/filters beside its program: a copy of the
  # program beside a copy of that tree (links to the installed one) with Lentora's folder added.
  local app="$work/shotcut"
  mkdir -p "$app/bin" "$app/share/shotcut/qml/filters"
  cp "$(command -v shotcut)" "$app/bin/"
  local share
  share=$(dirname "$(dirname "$(realpath "$(command -v shotcut)")")")/share/shotcut
  for d in "$share"/*; do [[ $(basename "$d") == qml ]] || ln -s "$d" "$app/share/shotcut/"; done
  for d in "$share"/qml/*; do [[ $(basename "$d") == filters ]] || ln -s "$d" "$app/share/shotcut/qml/"; done
  for d in "$share"/qml/filters/*; do ln -s "$d" "$app/share/shotcut/qml/filters/"; done
  cp -r "$build/share/shotcut/qml/filters/lentora" "$app/share/shotcut/qml/filters/"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25,format=rgba" -frames:v 1 still.png
  start_x
  start_app "$app/bin/shotcut" "$work/still.png"
  wait_window Shotcut 'Shotcut' || return
  # Filters, +, search, and the first match added: Shotcut loads ui.qml for it.
  xdotool mousemove 103 397 click 1 && sleep 1.5 && xdotool mousemove 21 368 click 1 &&
    sleep 1.5 && xdotool type --delay 50 lentora && sleep 1.5 &&
    xdotool mousemove 138 207 click 1 && sleep 3
  screenshot shotcut
  stop_app
  if grep -q 'added filter "Lens Distortion (Lentora)"' app.log; then
    pass "Shotcut reads meta.qml and lists the filter"
  else
    fail "Shotcut did not list the filter"
  fi
  local problems
  problems=$(grep -e 'filters/lentora/' app.log || true)$(lentora_problems)
  if [[ -z "$problems" ]]; then
    pass "Shotcut adds the filter (ui.qml) without a message about Lentora's files"
  else
    fail "Shotcut: $problems"
  fi
}

run_gimp() {
  need gimp
  local system_ops
  system_ops=$(pkg-config --variable=pluginsdir gegl-0.4 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/gegl-0.4)
  export GEGL_PATH="$build/gegl-0.4:$system_ops"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25,format=rgba" -frames:v 1 still.png
  start_x
  start_app gimp --no-splash --no-fonts still.png
  wait_window GIMP 'GIMP' || return
  # Tools, GEGL Operation..., the operation picked from its list and a field of view typed.
  xdotool mousemove 566 45 click 1 && sleep 1 && xdotool mousemove 630 199 click 1 && sleep 2 &&
    xdotool mousemove 600 157 click 1 && sleep 0.5 && xdotool type --delay 50 lentora &&
    sleep 1.5 && xdotool mousemove 600 419 click 1 && sleep 2 &&
    xdotool mousemove 760 249 click --repeat 3 1 && xdotool key ctrl+a && xdotool type 60 &&
    sleep 3
  screenshot gimp
  stop_app
  local problems
  problems=$(lentora_problems)
  if [[ -z "$problems" ]]; then
    pass "GIMP starts with the operation installed and reports nothing about it"
  else
    fail "GIMP: $problems"
  fi
}

case "$what" in
  melt-kdenlive) melt_project "Kdenlive project" kdenlive-project.kdenlive ;;
  melt-shotcut) melt_project "Shotcut project" shotcut-project.mlt ;;
  kdenlive) run_kdenlive ;;
  shotcut) run_shotcut ;;
  gimp) run_gimp ;;
  *) echo "unknown case '$what'" >&2; exit 2 ;;
esac
echo "$passed passed, $failed failed"
((failed == 0 && passed > 0))
