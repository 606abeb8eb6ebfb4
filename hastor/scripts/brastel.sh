#!/bin/sh
# Packs hastor's log folder into a zip archive at the one path it is given
# (a file in a private folder of the user, which hastor sends to the terminal
# manager and then removes). The root of the installed paths is MORVANE_ROOT.
set -eu
if [ "$#" -ne 1 ] || [ -z "$1" ]; then
    echo "usage: brastel.sh OUTPUT.zip" >&2
    exit 2
fi
out=$1
logs="${MORVANE_ROOT:-}/var/log/morvane/hastor"
if [ ! -d "$logs" ]; then
    echo "brastel.sh: no log folder $logs" >&2
    exit 1
fi
cd "$logs"
exec python3 -m zipfile -c "$out" .
