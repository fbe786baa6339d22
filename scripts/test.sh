#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration (real peers on loopback, a real
# keyring), end to end (the real app under Xvfb), page code, and the runtime and the connect
# path under ThreadSanitizer. Prints ctest's summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --tests

jobs=$(nproc)
# Tests on explicitly: the run command configures the same build folder without them, and a
# cached OFF would leave ctest nothing to run.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=ON >/dev/null
# With the tests on, the default build also builds every benchmark (ovra-benchmarks), so none
# breaks unseen; they are run only by scripts/bench.sh.
cmake --build build -j"$jobs"

# The runtime's primitives, the connector connect/cancel path and the closing of an MCP HTTP
# transport under ThreadSanitizer, built alone so it stays quick.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=thread \
  -DOVRA_RUNTIME_TESTS_ONLY=ON -DOVRA_BUILD_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target ovra_runtime_tests ovra_tsan_connect_tests ovra_tsan_http_tests

status=0
# Every test runs inside a throwaway desktop session: a private D-Bus, an unlocked keyring,
# a notification server and a tray host, on a virtual display.
XDG_ROOT=$(mktemp -d)
trap 'rm -rf "$XDG_ROOT"' EXIT
export OVRA_TEST_ARTIFACTS="$root/test-artifacts"
mkdir -p "$OVRA_TEST_ARTIFACTS"
XDG_DATA_HOME="$XDG_ROOT/data" XDG_CONFIG_HOME="$XDG_ROOT/config" XDG_CACHE_HOME="$XDG_ROOT/cache" \
XDG_STATE_HOME="$XDG_ROOT/state" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$root/scripts/test-session.sh" || status=$?

if [ -d tests/js ] && [ -f tests/js/package.json ]; then
  (cd tests/js && node --test) || status=$?
fi
exit $status
