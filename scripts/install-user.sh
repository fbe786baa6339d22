#!/usr/bin/env bash
# Installs the built application for the current user in the layout the updater replaces:
#
#   $OVRA_INSTALL_ROOT (default ${XDG_DATA_HOME:-~/.local/share}/ovra-desktop)
#     versions/<version>/   ovra-desktop, the tools helper, web-extensions, icons
#     current -> versions/<version>
#   ~/.local/bin/ovra-desktop -> <root>/current/ovra-desktop
#
# With --pack FILE it writes the same version folder as a release archive (a gzip-compressed
# tar of the folder's contents) instead, ready to be signed with minisign and published.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${OVRA_BUILD_DIR:-build}"
pack=""
if [ "${1:-}" = "--pack" ]; then pack="${2:?--pack needs a file name}"; fi

if [ ! -x "$build/ovra-desktop" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ovra-desktop ovra-tools
fi
version="$(sed -n 's/^project(ovra_desktop VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
cp "$build/ovra-desktop" "$stage/"
cp -r "$build/Ovra Tools.app" "$stage/"
cp -r "$build/web-extensions" "$stage/"
# The tray icon's theme folder (icons/hicolor/...), found beside the executable.
cp -r "$build/icons" "$stage/"

if [ -n "$pack" ]; then
  tar -czf "$pack" -C "$stage" .
  echo "release archive of $version: $pack"
  exit 0
fi

dest="${OVRA_INSTALL_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/ovra-desktop}"
mkdir -p "$dest/versions"
rm -rf "$dest/versions/$version.new"
cp -r "$stage" "$dest/versions/$version.new"
rm -rf "$dest/versions/$version"
mv "$dest/versions/$version.new" "$dest/versions/$version"
# The link is switched with one rename, as the updater does.
ln -sfn "versions/$version" "$dest/.current.new"
mv -T "$dest/.current.new" "$dest/current"
mkdir -p "$HOME/.local/bin"
ln -sfn "$dest/current/ovra-desktop" "$HOME/.local/bin/ovra-desktop"
scripts/install-desktop-entry.sh "$HOME/.local/bin/ovra-desktop"
echo "Ovra $version installed in $dest; start it with ~/.local/bin/ovra-desktop"
