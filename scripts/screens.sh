#!/usr/bin/env bash
# Saves a picture of every window of the suite built so far, under Xvfb with
# a window manager, so that a person can look at what users see.
#
# Windows so far: fennig's session progress dialog, its stop box (a failed
# start) and its session-expired error box.
#
# Environment: MORVANE_BUILD names the build folder (default: build/ in the
# tree, built first when fennig is missing); MORVANE_SCREENS the folder the
# pictures go to (default: screens/ in the build folder).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD:-$top/build}"
out="${MORVANE_SCREENS:-$build/screens}"

if [ ! -x "$build/fennig/fennig" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
  cmake --build "$build" --parallel "$(nproc)" --target fennig
fi
mkdir -p "$out"

root="$(mktemp -d /tmp/morvane-screens.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
export MORVANE_ROOT="$root" HOME="$root/home"
mkdir -p "$root/run/morvane/hastor" "$root/var/log/morvane/hastor" "$HOME"
chmod 1777 "$root/run/morvane/hastor"
unset QT_QPA_PLATFORM

wait_for() {
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A free display.
display=""
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  if wait_for test -e "/tmp/.X11-unix/X$n"; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no display for Xvfb" >&2; exit 1; }
export DISPLAY="$display"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --widthtype pixel --width 200 >/dev/null 2>&1 &
pids+=($!)

"$build/fennig/fennig" -h vdc.example -p 443 -s client -r $$ &
pids+=($!)
sock="$root/run/morvane/hastor/fennig.sock"
wait_for test -S "$sock" || { echo "fennig did not start" >&2; exit 1; }

# Sends one request to fennig.sock without waiting for its answer.
send() {
  python3 - "$sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode())
s.settimeout(0.5)
try:
    s.recv(4096)
except OSError:
    pass
PY
}
shot() {
  sleep 1
  import -window root "$out/$1.png"
  echo "saved $out/$1.png"
}

send '{"jsonrpc":"2.0","id":1,"method":"start_progress","params":{"rc_type":0}}'
shot fennig-progress
send '{"jsonrpc":"2.0","id":2,"method":"update_vm_state","params":{"ret":0,"res_state":5,"res_error":0,"show_server_msg":0,"error_msg":""}}' &
shot fennig-stop-box
xdotool key --clearmodifiers Return || true
send '{"jsonrpc":"2.0","method":"corvel_expired","params":{"error_msg_type":256}}'
shot fennig-expired-error
