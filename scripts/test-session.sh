#!/usr/bin/env bash
# Runs inside xvfb-run + dbus-run-session: starts the desktop services the tests talk to,
# then ctest for the main build and the sanitizer build.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

eval "$(printf %s ci-pass | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
dunst >/dev/null 2>&1 &
status-notifier-watcher >/dev/null 2>&1 &
for name in org.freedesktop.secrets org.freedesktop.Notifications org.kde.StatusNotifierWatcher; do
  for _ in $(seq 100); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner "$name" 2>/dev/null | grep -q true && break
    sleep 0.1
  done
done

status=0
# A build that holds no tests is a failure, not a pass.
ctest --test-dir "$root/build-tsan" --no-tests=error --output-on-failure -j"$(nproc)" || status=$?
ctest --test-dir "$root/build" --no-tests=error --output-on-failure -j"$(nproc)" || status=$?
exit $status
