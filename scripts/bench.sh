#!/usr/bin/env bash
# Builds and runs the benchmarks (bench/): each figure is printed with a floor measured in the
# same run and their ratio. Optional argument: one group ("tools", "roundtrip", "start").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --tests
# With the tests: the round trips drive the end-to-end program, which only such a build has (the
# run command configures the same folder without them).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)" --target ovra-bench

XDG_ROOT=$(mktemp -d)
trap 'rm -rf "$XDG_ROOT"' EXIT
# The same throwaway desktop session the tests use: a private bus with an unlocked keyring.
XDG_DATA_HOME="$XDG_ROOT/data" XDG_CONFIG_HOME="$XDG_ROOT/config" XDG_CACHE_HOME="$XDG_ROOT/cache" \
XDG_STATE_HOME="$XDG_ROOT/state" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
    eval "$(printf %s ci-pass | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    exec "$0" "$@"' build/ovra-bench "$@"
