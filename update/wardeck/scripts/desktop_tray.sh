#!/bin/sh
# Run by wardeck with the calling user's rights: puts the login client's
# launcher on that user's desktop. Fixed paths only; it takes no arguments.
set -eu
root="${MORVANE_ROOT:-}"
entry="$root/usr/share/applications/morvane-quorin.desktop"
[ -f "$entry" ] || { echo "no launcher $entry" >&2; exit 1; }
desktop="$(xdg-user-dir DESKTOP 2>/dev/null || true)"
[ -n "$desktop" ] || desktop="$HOME/Desktop"
mkdir -p "$desktop"
tmp="$(mktemp "$desktop/.morvane-quorin.XXXXXX")"
cat "$entry" > "$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$desktop/morvane-quorin.desktop"
