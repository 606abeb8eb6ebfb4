#!/bin/sh
# Packs the suite's log folder into a zip archive: into the file named by its
# one argument (hastor's terminal-manager link, which then sends and removes
# it, and the tray's log export, both run as the user), or to standard output
# without one (wardeck, which writes it into the user's file with the user's
# rights). The root of the installed paths is MORVANE_ROOT.
set -eu
if [ "$#" -gt 1 ] || { [ "$#" -eq 1 ] && [ -z "$1" ]; }; then
    echo "usage: brastel.sh [OUTPUT.zip]" >&2
    exit 2
fi
logs="${MORVANE_ROOT:-}/var/log/morvane/hastor"
if [ ! -d "$logs" ]; then
    echo "brastel.sh: no log folder $logs" >&2
    exit 1
fi
cd "$logs"
if [ "$#" -eq 1 ]; then
    exec python3 -m zipfile -c "$1" .
fi
exec python3 -c 'import os, sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED) as archive:
    for top, _, names in os.walk("."):
        for name in sorted(names):
            archive.write(os.path.join(top, name))'
