#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job.
#
# Today the main job is the client service on its own: hastor starts under a
# private root folder (MORVANE_ROOT), brings up its services, is asked to stop
# with SIGTERM and shuts down; its log is printed at the end.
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
# No tray agent is installed yet: a stand-in that stays up until hastor ends.
cat > "$root/usr/local/morvane/hastor/bin/fennig" <<'SH'
#!/bin/sh
exec sleep 30
SH
chmod 755 "$root/usr/local/morvane/hastor/bin/fennig"

"$build/hastor/hastor" -h 127.0.0.1 -p 443 -s demo-session -t 0 &
pid=$!
sleep 2
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "hastor ended with status $status"
echo "---- $root/var/log/morvane/hastor/hastor.log"
cat "$root/var/log/morvane/hastor/hastor.log"
