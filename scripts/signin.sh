#!/usr/bin/env bash
# The sign-in end to end with the login client quorin, against the bundled
# loopback VDC test server, the real ostrel, hastor, fennig and wardeck (the
# stand-in of corvel comes from tests/peers), under a private root folder.
#
#   scripts/signin.sh                 with DISPLAY set: quorin opens for a person,
#                                     who signs in with the demo account and opens
#                                     the desktop by hand; ends when quorin ends
#   scripts/signin.sh --driven DIR    drives quorin on the display it is given
#                                     (xsession_run gives one): the sign-in with a
#                                     wrong and the right password, the resources,
#                                     a desktop opened by a double click, the
#                                     logout, quorin ended over quorin.sock; a PNG
#                                     of each step in DIR; exit 0 when every step
#                                     was seen
#
# quorin always calls ostrel on port 31113; another ostrel already there would
# take its calls, so the run stops (exit 3) when ostrel had to move.
# Nothing is built here: MORVANE_BUILD names a built tree (default: build/).
set -eEuo pipefail
# A command that fails outside a wait ends the run: say which one. errtrace
# carries the trap into the functions, where most commands run; it stays
# quiet where the failure ends nothing (a command substitution's own
# subshell, the cleanup after set +e).
trap '[[ $- == *e* && $BASH_SUBSHELL == 0 ]] &&
      echo "signin.sh: line $LINENO${FUNCNAME:+ (in ${FUNCNAME[*]})}: \"$BASH_COMMAND\" failed" >&2' ERR
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD:-$top/build}"
shots=""
if [ "${1:-}" = "--driven" ] && [ -n "${2:-}" ]; then
  shots="$(mkdir -p "$2" && cd "$2" && pwd)"
elif [ $# -ne 0 ]; then
  echo "usage: scripts/signin.sh [--driven FOLDER]" >&2
  exit 2
fi
[ -n "${DISPLAY:-}" ] || { echo "signin.sh: DISPLAY names no X server" >&2; exit 2; }
# Every window of this run goes to that display (run.sh's headless part may
# have chosen the offscreen platform before).
unset QT_QPA_PLATFORM

# In a sanitizer build, quorin and fennig (which hastor starts) on a real X
# server meet findings of outside libraries that the offscreen tests never load.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:suppressions=$top/sanitizers/asan.supp"
fi
source "$top/scripts/loopback-vdc.sh"
if [ "$port" != 31113 ]; then
  echo "ostrel listens on $port: port 31113, where quorin calls it, is taken" >&2
  exit 3
fi

"$build/quorin/quorin" -u "https://127.0.0.1:$vdc_port" >"$root/quorin.out" 2>&1 &
quorin_pid=$!
pids+=("$quorin_pid")

if [ -z "$shots" ]; then
  say "quorin runs on $DISPLAY"
  echo "Sign in with the user name $demo_user and the password $demo_password,"
  echo "tick the terms of use, then double-click 'Demo desktop' to open it."
  echo "Closing quorin ends this run."
  wait "$quorin_pid" || true
  if grep -qs '"event": "params"' "$root/corvel-stub.jsonl"; then
    echo "the corvel stand-in received its session parameters"
  fi
  exit 0
fi

# ---- Driven: each step waited for, then photographed.
step=0
shot() {
  step=$((step + 1))
  import -window root "$(printf '%s/%02d-%s.png' "$shots" "$step" "$1")"
  echo "step $step: $1"
}
fail() {
  echo "signin.sh: $*" >&2
  tail -n 30 "$logs/vdi_login_client.log" >&2 || true
  exit 1
}
# Each window is used only once it has settled: shown (viewable), taken in
# by the window manager (WM_STATE Normal: framed and placed) and at its size.
# A window just mapped is still to be reparented and moved, and one shown
# again is unmapped for a moment: a look at it then fails, and input sent to
# it is lost or lands elsewhere. So a step waits for the window it needs
# (wait_for found_into), keeps it as it was found ("ID WIDTH HEIGHT") and
# never looks it up a second time.
settled() {  # settled ID [WxH]: prints "ID WIDTH HEIGHT"
  local size
  size="$(xdotool getwindowgeometry "$1" 2>/dev/null |
          sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')" || return 1
  [ -n "$size" ] || return 1
  [ -z "${2:-}" ] || [ "${size/ /x}" = "$2" ] || return 1
  xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Normal' || return 1
  xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable' || return 1
  echo "$1 $size"
}
# The settled quorin window of the given size (the pages' sizes are fixed).
page() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$quorin_pid" 2>/dev/null); do
    settled "$w" "$1" && return 0
  done
  return 1
}
# A settled quorin window other than the given one (a notice or a question
# beside a page).
other() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$quorin_pid" 2>/dev/null); do
    [ "$w" = "$1" ] || { settled "$w" && return 0; }
  done
  return 1
}
# Runs the finder after the variable's name; when it prints a window, keeps
# what it printed in that variable (for wait_for).
found_into() {
  local name="$1" window
  shift
  window="$("$@")" || return 1
  printf -v "$name" '%s' "$window"
}
click() { xdotool mousemove --window "$1" "$2" "$3" click "${4:-1}"; }
requested() { grep -qs "\"path\": \"$1\"" "$root/vdc/requests.jsonl"; }
# The login page without corporation id and verification code is 480x310;
# its boxes sit at fixed places.
type_into() {
  click "$1" "$2" "$3"
  xdotool key --window "$1" ctrl+a BackSpace
  xdotool type --window "$1" --delay 20 "$4"
}
sign_in() {
  local w="$1"
  type_into "$w" 200 131 "$demo_user"
  type_into "$w" 200 171 "$2"
}

wait_for 600 found_into found page 480x310 || fail "the login page did not show"
read -r login _ <<<"$found"
requested /por/login_auth.csp || fail "the pre-login did not reach the portal"
shot login-page
sign_in "$login" "not-the-password"
click "$login" 49 241      # the terms of use
click "$login" 312 284     # Log In
# The refusal's notice is a window of its own beside the login page.
wait_for 300 found_into found other "$login" || fail "a wrong password was not refused"
read -r box width height <<<"$found"
requested /por/login_psw.csp || fail "the password did not reach the portal"
sleep 0.5   # lets the notice finish drawing; only the picture waits for it
shot wrong-password
# Its OK button sits at a fixed place from the notice's lower right corner.
click "$box" $((width - 57)) $((height - 33))
has_notice() { xwininfo -id "$box" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_for 300 eval '! has_notice' || fail "the notice's OK did not close it"
# quorin shows the login page again once it has taken the notice's end.
quit_seen() { grep -qs "error dialog quit" "$logs/vdi_login_client.log"; }
wait_for 300 quit_seen || fail "quorin did not take the notice's end"
wait_for 300 found_into found page 480x310 || fail "the login page did not come back after the notice"
read -r login _ <<<"$found"

sign_in "$login" "$demo_password"
shot password-typed
click "$login" 312 284
wait_for 600 found_into found page 1145x704 || fail "the resource page did not show"
read -r resources _ <<<"$found"
requested /por/rclist.csp || fail "the resources were not asked for"
sleep 0.5
shot resources

opened() { grep -qs '"event": "params"' "$root/corvel-stub.jsonl"; }
# The first icon of the grid, right of the side bar.
xdotool mousemove --window "$resources" 287 148 click --repeat 2 --delay 120 1
wait_for 1200 opened || fail "the corvel stand-in received no session parameters"
# The desktop program tells the tray that its session is up; the tray's
# progress window ("Private Desktop") then leaves the screen.
progress_gone() {
  grep -qs '"event": "end_progress"' "$root/corvel-stub.jsonl" &&
    ! xdotool search --onlyvisible --name '^Private Desktop$' >/dev/null 2>&1
}
wait_for 600 progress_gone || fail "the tray's progress window stayed after the desktop opened"
shot desktop-opened
python3 - "$root/corvel-stub.jsonl" <<'PY' || fail "the session parameters are not those of the demo desktop"
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "params" and e.get("ok"):
        sys.exit(0 if str(e["reply"]["result"].get("resid")) == "11" else 1)
sys.exit(1)
PY

# Log Out (at the bottom of the side bar), confirmed in its question, ends
# the session at ostrel, which ends hastor, and brings back the login page.
logged_out() { grep -qs "op=LOGOUT" "$logs/vdi_login_client.log" && page 480x310 >/dev/null; }
# The desktop's windows came and went meanwhile: the page is looked at anew.
wait_for 300 found_into found page 1145x704 || fail "the resource page did not stay after the desktop opened"
read -r resources _ <<<"$found"
click "$resources" 108 674
wait_for 300 found_into found other "$resources" || fail "Log Out did not ask first"
read -r box width height <<<"$found"
sleep 0.5
shot logout-question
# Its Log Out button is left of Cancel, at a fixed place from the lower right.
click "$box" $((width - 156)) $((height - 32))
wait_for 600 logged_out || fail "Log Out did not bring back the login page"
hastor_gone() { ! pgrep -f "^$bin/hastor " >/dev/null; }
wait_for 300 hastor_gone || fail "hastor did not end after the logout"
sleep 0.5
shot logged-out

python3 - "$run/quorin.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b'{"jsonrpc":"2.0","method":"QUITCLIENT"}')
s.close()
PY
ended() { ! kill -0 "$quorin_pid" 2>/dev/null; }
wait_for 300 ended || fail "QUITCLIENT did not end quorin"
status=0
wait "$quorin_pid" || status=$?
[ "$status" = 0 ] || fail "quorin ended with status $status"
echo "signed in, the desktop opened and quorin ended; pictures in $shots"
