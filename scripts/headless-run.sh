#!/usr/bin/env bash
# Runs the app on a virtual display for a few seconds and saves a screenshot of it.
set -uo pipefail
exe="$1"; shift
out="${OVRA_SCREENSHOT:-$PWD/ovra-window.png}"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  exe="$1"; out="$2"; shift 2
  "$exe" "$@" & pid=$!
  sleep "${OVRA_HEADLESS_SECONDS:-6}"
  import -window root "$out" 2>/dev/null
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
' _ "$exe" "$out" "$@"
echo "No display here: ran Ovra on a virtual screen; screenshot written to $out"
