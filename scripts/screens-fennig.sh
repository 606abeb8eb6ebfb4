#!/usr/bin/env bash
# The tray agent's part of scripts/screens.sh; it runs inside that script's
# private X session (DISPLAY, MORVANE_ROOT and HOME set) and saves fennig's
# session progress dialog, its stop box (a failed start), its session-expired
# error box, the notices (broadcast window, message history, phone-binding
# hint, file-transfer progress), the framed message dialog, the update
# prompt, the USB device manager with the devices of pellowd on a scripted
# bus, the tray menu and the client-name dialog.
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
# The USB daemon on a scripted bus with two devices, and one session that
# may take them (a scripted client that declares it and stays connected).
printf '1 2 1234 0001 3 USB Disk\n1 3 0781 5567 2 Security Key\n' >"$root/usb-devices"
PELLOWD_FAKE_DEVICES="$root/usb-devices" "$build/pellow/pellowd_fake" &
pids+=($!)
wait_for test -S "$root/run/morvane/hastor/vdi_pellowd.sock" || { echo "pellowd did not start" >&2; exit 1; }
python3 - "$root/run/morvane/hastor/vdi_pellowd.sock" <<'PY' &
import json, socket, struct, sys, time
body = json.dumps({"id": "lomacy-1", "type": 0,
                   "channels": [{"id": 1, "redir_protocol_type": 1, "usb_speed_support": 30}],
                   "policies": {"white_list": [{"vid": 0x1234, "pid": 1, "desc": "d"},
                                               {"vid": 0x0781, "pid": 0x5567, "desc": "d"}],
                                "black_list": []}}).encode()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(struct.pack("<II", len(body), 0) + body)
time.sleep(600)
PY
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
xdotool key --clearmodifiers Return || true

send '{"jsonrpc":"2.0","method":"display_broadcast_msg","params":{"broadcast":"The desktops restart at 22:00 for maintenance.\\nPlease save your work."}}'
shot fennig-broadcast
send '{"jsonrpc":"2.0","method":"show_set_phone"}'
shot fennig-phone-hint
send '{"method":"autotest","autotest_method":"open_history_message"}'
shot fennig-message-history
xdotool key --clearmodifiers Escape || true
send '{"jsonrpc":"2.0","method":"show_tupal_message_dialog"}'
shot fennig-framed-dialog
send '{"jsonrpc":"2.0","method":"vdi_need_update","params":{"vdc_ip":"192.0.2.7","event_id":1,"rcid":3}}'
shot fennig-update-prompt
xdotool key --clearmodifiers Escape || true
send '{"jsonrpc":"2.0","method":"start_file_transport","params":{"vmid":1}}'
send '{"jsonrpc":"2.0","method":"update_file_transport","params":{"percentage":4200,"remaincnt":73400320}}'
shot fennig-file-transfer
send '{"jsonrpc":"2.0","method":"end_file_transport"}'
# The tray menu from a right click on the icon in trayer's panel, then the
# client-name dialog through System Settings.
panel=$(xdotool search --name '^panel$' | head -1 || true)
# The panel may go between the search and the look at it (a window being
# replaced): then the menu's pictures are left out as without a panel.
geometry=""
[ -z "$panel" ] || geometry="$(xdotool getwindowgeometry --shell "$panel" 2>/dev/null)" || geometry=""
if [ -n "$geometry" ]; then
  eval "$geometry"
  xdotool mousemove $((X + 10)) $((Y + HEIGHT / 2)) click 3 || true
  shot fennig-tray-menu
  xdotool key --clearmodifiers Down Down Down Right Down Return || true
  shot fennig-client-name
else
  echo "no tray panel: the menu pictures are left out" >&2
fi
xdotool key --clearmodifiers Escape || true
send '{"jsonrpc":"2.0","method":"vdi_ukey_app_add","params":{"uks_id":"lomacy-1","uks_name":"Office","app_name":"Word","app_icon":"word.png"}}'
send '{"jsonrpc":"2.0","method":"usb_manage_used_res_info","params":{"result":[{"rc_type":2}]}}'
# The daemon's view arrives within its 2 s poll.
sleep 3
shot fennig-usb-manager
