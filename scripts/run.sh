#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job.
#
# Today the main job is the client service on its own: hastor starts under a
# private root folder (MORVANE_ROOT) with a stand-in tray agent, brings up its
# services, and stops them in order when the tray agent ends; its log is
# printed at the end.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD:-$top/build}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

root="$(mktemp -d /tmp/morvane-run.XXXXXX)"
trap 'rm -rf "$root"' EXIT
export MORVANE_ROOT="$root"
mkdir -p "$root/usr/local/morvane/hastor/bin"
mkdir -p "$root/var/log/morvane"
# No tray agent is built yet: a stand-in that runs for two seconds.
cat > "$root/usr/local/morvane/hastor/bin/fennig" <<'SH'
#!/bin/sh
exec sleep 2
SH
chmod 755 "$root/usr/local/morvane/hastor/bin/fennig"

status=0
"$build/hastor/hastor" -h 127.0.0.1 -p 443 -s demo-session -t 0 || status=$?
echo "hastor ended with status $status"
echo "---- $root/var/log/morvane/hastor/hastor.log"
cat "$root/var/log/morvane/hastor/hastor.log"
