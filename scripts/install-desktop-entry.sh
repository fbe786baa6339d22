#!/usr/bin/env bash
# Installs the desktop entry that makes "kavrin-ovra:" links (the browser's return from
# sign-in) start Ovra for this user, and makes Ovra their default handler. A running Ovra
# receives the link from the new start. Usage: install-desktop-entry.sh PATH_TO_OVRA_DESKTOP
set -euo pipefail
# -s keeps a stable link (the per-user install's "current") instead of the version it names.
exe="$(realpath -s "$1")"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="ai.kavrin.ovra.desktop"
mkdir -p "$apps"
# Exec quoting of the desktop entry format: the path in double quotes, with \ " ` $ escaped.
quoted=$(printf '%s' "$exe" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')
tmp="$(mktemp "$apps/.$entry.XXXXXX")"
cat >"$tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Ovra
Comment=Your private AI assistant
Exec="$quoted" %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/kavrin-ovra;
ENTRY
chmod 0644 "$tmp"
mv -f "$tmp" "$apps/$entry"
gio mime x-scheme-handler/kavrin-ovra "$entry" >/dev/null
