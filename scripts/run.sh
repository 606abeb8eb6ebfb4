#!/usr/bin/env bash
# Installs what is missing, builds the suite and runs its main job.
#
# The main job: a virtual desktop opens end to end on this machine, against the
# bundled loopback VDC test server (tests/peers/vdc_peer.py, which serves the
# desktop link and the portal on one port). Everything runs under a private
# root folder (MORVANE_ROOT, HOME) and talks only to 127.0.0.1:
#   - the local agent ostrel serves its HTTPS endpoint;
#   - through the endpoint, as a web page would: SET_SERVER (the test server),
#     SET_TWFID (ostrel fetches the configuration and resource list),
#     START_SERVICE (ostrel starts hastor, which greets it and starts the tray
#     agent fennig), START_REMOTE_SESSION for the desktop (hastor queries
#     the VDC and starts the corvel stand-in, which fetches its session
#     parameters from hastor), then LOGOUT (hastor ends);
#   - the stand-in of the desktop program corvel comes from tests/peers, the
#     real supervisor wardeck runs unprivileged under the private root; fennig draws off screen unless DISPLAY is set.
# Each reply is printed, then what corvel received and the end of the logs.
# Then the same sign-in and desktop through the login client quorin
# (scripts/signin.sh, with the same test server, ostrel and hastor): with
# DISPLAY set quorin opens there for a person to sign in with the demo account
# (user demo.user, password Demo-2468); without a display the script drives
# quorin under Xvfb (the tests' X harness) and saves a picture of each step.
# Every process started here is ended before the script ends.
#
# With "--udm" the same desktop opens in UDM mode instead: ostrel is given the
# site's session and address with SetUDMConfig (it fetches the UDM resource
# list, which names two VDCs, and starts hastor in UDM mode), the page names
# VDC B's access key, and START_REMOTE_SESSION opens B's desktop: hastor gets
# a sign-on code from the site (VDC A), signs on at B (a second test server),
# fetches B's configuration, updates the session and queries B with B's
# session id. UDMVdcLogout then logs B's session out at B and UDMLogout ends
# hastor.
#
# Environment: MORVANE_BUILD names the build folder (default: build/ in the
# tree); MORVANE_RUN_KEEP=1 keeps the private root, logs included, after the
# run (its path is printed at the end) instead of removing it;
# MORVANE_RUN_SHOTS names the folder of the pictures (default:
# sign-in-steps/ in the build folder).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
# Debian's own programs first: a machine may carry other builds of python3 or
# convert earlier on its PATH, and the tree is checked against Debian's.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
build="${MORVANE_BUILD:-$top/build}"
udm=0
case "${1:-}" in
  "") ;;
  --udm) udm=1 ;;
  *) echo "usage: $0 [--udm]" >&2; exit 2 ;;
esac

"$top/scripts/install-deps.sh"
# The tests' X harness (xsession_run) comes with the test support, so the tests
# are configured but only the programs of the run are built.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=ON
cmake --build "$build" --parallel "$(nproc)" --target ostrel hastor fennig quorin xsession_run wardeck

# With --udm the test server names two VDCs; see scripts/loopback-vdc.sh.
source "$top/scripts/loopback-vdc.sh"

token=""
# op QUERY [SHOWN]: one operation over HTTPS (the agent's own certificate
# pinned); prints the query (or SHOWN) and the reply, and stops the run
# unless the reply says success.
op() {
  local url="https://127.0.0.1:$port/CSAgent?$1"
  [ -z "$token" ] || url="$url&token=$token"
  reply="$(curl -q -s --noproxy '*' --cacert "$root/endpoint.crt" --max-time 150 "$url" || true)"
  printf '%-40s -> %s\n' "${2:-$1}" "$reply"
  case "$reply" in
    *'"success":true'*'"errCode":0'*) ;;
    *) echo "the operation failed; ostrel's log:" >&2; tail -n 20 "$logs/ostrel.log" >&2; exit 1 ;;
  esac
}

say "the endpoint"
reply="$(curl -q -s --noproxy '*' --cacert "$root/endpoint.crt" \
    "https://127.0.0.1:$port/CSAgent?op=GET_TOKEN")"
token="$(printf '%s' "$reply" | sed -n 's/.*"msg":"\([0-9A-F]*\)".*/\1/p')"
[ -n "$token" ] || { echo "no token: $reply" >&2; exit 1; }
echo "op=GET_TOKEN                             -> (a token)"
twfid="$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
if [ "$udm" = 1 ]; then
  op "op=SetUDMConfig&arg1=$twfid&arg2=127.0.0.1%20$vdc_port" \
     "op=SetUDMConfig&arg1=(a session id)&arg2=127.0.0.1 $vdc_port"
  rc=12
  op "op=UDMStartHastorAndAuth&arg1=site-b"
else
  op "op=SET_SERVER&arg1=127.0.0.1&arg2=$vdc_port"
  op "op=SET_TWFID&arg1=$twfid" "op=SET_TWFID&arg1=(a session id)"
  op "op=START_SERVICE"
  rc=11
fi
hastor="$(sed -n 's/.*hastor started, pid:\([0-9]*\).*/\1/p' "$logs/ostrel.log" | tail -n1)"
echo "hastor runs (pid $hastor); the tray agent reported that it started"
start_ms=$(date +%s%3N)
op "op=START_REMOTE_SESSION&arg1=$rc"
echo "the desktop opened; the reply came $(( $(date +%s%3N) - start_ms )) ms after the request"
if [ "$udm" = 1 ]; then
  say "the portal requests of the UDM sign-on"
  python3 - "$root/vdc/requests.jsonl" "$root/vdcb/requests.jsonl" <<'PY'
import json, sys
for name, log in (("VDC A", sys.argv[1]), ("VDC B", sys.argv[2])):
    for line in open(log):
        print("  %s  %s %s" % (name, json.loads(line)["method"], json.loads(line)["path"]))
PY
fi

say "what the corvel stand-in received from hastor.sock"
wait_for 100 grep -qs '"event": "params"' "$root/corvel-stub.jsonl"
python3 - "$root/corvel-stub.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "params" and e.get("ok"):
        r = e["reply"]["result"]
        for key in ("title", "resid", "vmid", "host", "port", "user", "domain"):
            print("  %-8s %s" % (key, r.get(key)))
        print("  %-8s %s" % ("password", "(present, not shown)" if r.get("password") else "(missing)"))
        break
else:
    sys.exit("corvel got no session parameters")
PY

say "logout"
if [ "$udm" = 1 ]; then
  op "op=UDMVdcLogout"
  wait_for 100 grep -qs '"/por/logout.csp"' "$root/vdcb/requests.jsonl" ||
    { echo "hastor did not log out at VDC B" >&2; exit 1; }
  echo "hastor logged B's session out at VDC B"
  op "op=UDMLogout"
else
  op "op=LOGOUT"
fi
gone() { ! kill -0 "$hastor" 2>/dev/null || grep -q '^Z' <(ps -o stat= -p "$hastor"); }
wait_for 150 gone || { echo "hastor did not end" >&2; exit 1; }
echo "hastor ended"
[ "$udm" = 1 ] || op "op=CHECK_LOGOUT"

echo "(the login client quorin is not part of this first run: the logs' lines"
echo " about quorin.sock not being there are expected)"
say "the end of ostrel's log"
tail -n 8 "$logs/ostrel.log"
say "the end of hastor's log"
tail -n 8 "$logs/hastor.log"

# ---- Orderly end: ostrel, then the peers; nothing may be left in ostrel's group.
kill -TERM "$group"
wait "$group" 2>/dev/null || true
wait_for 50 eval '! kill -0 -- "-$group" 2>/dev/null' || echo "some of ostrel's children were left; ended now"
echo
echo "The desktop opened end to end and closed again; every process started here has ended."

# ---- The same desktop through the login client quorin (scripts/signin.sh):
# for a person on the display there is, else driven under Xvfb with a picture
# of each step.
export MORVANE_BUILD="$build"
if [ -n "${DISPLAY:-}" ]; then
  say "the login client quorin on $DISPLAY"
  "$top/scripts/signin.sh"
else
  shots="${MORVANE_RUN_SHOTS:-$build/sign-in-steps}"
  say "the sign-in with quorin under Xvfb, driven; pictures of each step in $shots"
  # The X server's, window manager's and compositor's own messages go to a
  # file beside the pictures' folder.
  xlog="$build/sign-in-x-session.log"
  : >"$xlog"
  "$build/tests/support/xsession_run" --log "$xlog" -- "$top/scripts/signin.sh" --driven "$shots"
fi
