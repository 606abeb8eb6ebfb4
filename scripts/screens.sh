#!/usr/bin/env bash
# Builds the suite and saves a picture (PNG) of each window and page of its
# GUI programs into a folder, so that a person can look at what users see.
#
#   scripts/screens.sh [folder]      (default: screens/ in the build folder)
#
# The windows are shown on a private X server (Xvfb, on the first free
# display from :90) with a window manager (openbox), under a private root
# folder (MORVANE_ROOT, HOME); both are ended, and the root removed, before
# the script ends. MORVANE_BUILD names the build folder (default: build/).
# Each GUI program has a small "screens" program that shows its windows one
# by one and saves each; a program's windows join it as they are built.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD:-$top/build}"
out="${1:-$build/screens}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)" --target quorin_screens

root="$(mktemp -d /tmp/morvane-screens.XXXXXX)"
export MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$root/var/log/morvane/hastor" "$root/etc/morvane/hastor"
chmod 0700 "$XDG_RUNTIME_DIR"

xvfb=""
wm=""
cleanup() {
  set +e
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

# The first display without a server (no lock file, no socket).
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$root/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
openbox >"$root/openbox.log" 2>&1 &
wm=$!

mkdir -p "$out"
"$build/quorin/quorin_screens" "$out"
echo "pictures are in $out"
