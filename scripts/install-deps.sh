#!/usr/bin/env bash
# Installs what building, running and testing need, on Debian 12 as root. Safe to run again:
# packages already present are skipped without touching the network.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libsecret-1-dev libbrotli-dev brotli libsodium-dev
  libgmime-3.0-dev libhowardhinnant-date-dev tzdata libayatana-appindicator3-dev libkeybinder-3.0-dev
  libnotify-dev libidn2-dev libgtest-dev libgmock-dev zlib1g-dev
  libglib2.0-bin xvfb xauth dbus gnome-keyring dunst xdotool haskell-status-notifier-item-utils
  poppler-utils imagemagick
)
# The machine image carries Node 20 with npm; a bare Debian gets its own Node.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "${1:-}" = "--tests" ]; then
  packages+=(dovecot-imapd python3-aiosmtpd python3-sentry-sdk python3-gi python3-xlib fonts-noto-cjk minisign)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# Page code build tools and test peers come from npm, pinned by the lock files.
for dir in webview tests/js tests/peers; do
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" -o "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
