#!/usr/bin/env bash
# Builds the application and starts it. Without a display it runs under a virtual one and
# writes a screenshot of the window instead, saying where.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ovra-desktop ovra-tools
# Links back from the browser's sign-in reach this build.
scripts/install-desktop-entry.sh build/ovra-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/ovra-desktop "$@"
fi
exec "$root/scripts/headless-run.sh" build/ovra-desktop "$@"
