#!/usr/bin/env bash
# The tray agent's part of scripts/screens.sh; it runs inside that script's
# private X session (DISPLAY, MORVANE_ROOT and HOME set) and saves, beside a
# tray host, fennig's session progress dialog, its stop box (a failed
# start), the box of a remote application whose session socket another
# user's session holds, the boxes of its own start refused (its
# single-instance lock held in place by another user's folder, or a lock
# file that cannot be opened), its session-expired error box, the notices
# (broadcast window, message history, phone-binding hint, file-transfer
# progress as it opens and once filled), the framed message dialog, the
# update prompt, the tray menu, the client-name dialog and the USB device
# manager with two devices of the USB daemon and a remote application whose
# icon hastor filed. Each picture shows one window: the picture tool opens
# each by the request a peer sends, and hides it before the next one opens.
#
#   scripts/screens-fennig.sh BUILD-FOLDER PICTURE-FOLDER
set -euo pipefail
build="$1"
out="$2"
root="$MORVANE_ROOT"
mkdir -p "$root/run/morvane/hastor" "$root/var/log/morvane/hastor"
chmod 1777 "$root/run/morvane/hastor"
export QT_QPA_PLATFORM=xcb

trayer --edge top --widthtype pixel --width 200 >/dev/null 2>&1 &
tray=$!
trap 'kill "$tray" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
"$build/fennig/fennig_screens" "$out"
