#!/bin/sh
# The log packer of the tray's log export, run by wardeck as root: writes a
# zip archive of the suite's logs to its standard output. wardeck writes it
# into the file the user chose, with the user's rights.
set -eu
logs="${MORVANE_ROOT:-}/var/log/morvane/hastor"
cd "$logs"
exec zip -q -r - .
