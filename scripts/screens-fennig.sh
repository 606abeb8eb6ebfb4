#!/usr/bin/env bash
# The tray agent's part of scripts/screens.sh; it runs inside that script's
# private X session (DISPLAY, MORVANE_ROOT and HOME set) and saves fennig's
# session progress dialog, its stop box (a failed start) and its
# session-expired error box.
#
#   scripts/screens-fennig.sh BUILD-FOLDER PICTURE-FOLDER
set -euo pipefail
build="$1"
out="$2"
root="$MORVANE_ROOT"
mkdir -p "$root/run/morvane/hastor" "$root/var/log/morvane/hastor"
chmod 1777 "$root/run/morvane/hastor"
unset QT_QPA_PLATFORM

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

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
# A picture for a person: the second lets the window manager place and draw
# the window first.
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
