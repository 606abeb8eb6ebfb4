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
#   - the stand-ins of the desktop program corvel and the supervisor wardeck
#     come from tests/peers; fennig draws off screen unless DISPLAY is set.
# Each reply is printed, then what corvel received and the end of the logs.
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
# run (its path is printed at the end) instead of removing it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD:-$top/build}"
peers="$top/tests/peers"
udm=0
case "${1:-}" in
  "") ;;
  --udm) udm=1 ;;
  *) echo "usage: $0 [--udm]" >&2; exit 2 ;;
esac

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

root="$(mktemp -d /tmp/morvane-run.XXXXXX)"
export MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

pids=()     # the peers started here
group=""    # ostrel's process group: ostrel, hastor and what hastor starts
cleanup() {
  set +e
  if [ -n "$group" ] && kill -0 -- "-$group" 2>/dev/null; then
    kill -TERM -- "-$group" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "${MORVANE_RUN_KEEP:-0}" = 1 ]; then
    echo "the private root is kept in $root (logs in $root/var/log/morvane/hastor)" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tries="$1"; shift
  for _ in $(seq "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
say() { printf '\n== %s\n' "$*"; }

# ---- The installed files under the private root
bin="$root/usr/local/morvane/hastor/bin"
run="$root/run/morvane/hastor"
etc="$root/etc/morvane/hastor"
logs="$root/var/log/morvane/hastor"
mkdir -p "$bin" "$run" "$etc" "$logs" "$HOME" "$root/vdc"
chmod 1777 "$run"
ln -s "$build/hastor/hastor" "$bin/hastor"
ln -s "$build/fennig/fennig" "$bin/fennig"
if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
ln -s "$peers/corvel_stub.py" "$bin/corvel"
echo "5.6.0.1" > "$etc/version"
# The endpoint's certificate and key, for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$root/endpoint.key" -out "$root/endpoint.crt" -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
(umask 077; cat "$root/endpoint.crt" "$root/endpoint.key" > "$etc/cert.crt")

# ---- The loopback VDC test server: one desktop, ready at once
python3 "$peers/vdc_portal.py" make-cert --cert "$root/vdc/cert.pem" --key "$root/vdc/key.pem"
# With --udm, VDC B's files too: a second test server that signs the user on
# with the site's code.
mkdir -p "$root/vdcb"
python3 - "$root/vdc" "$root/vdcb" "$udm" <<'PY'
import hashlib, json, sys
folder, folder_b, udm = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
sslctx = "x" * 96 + "00112233445566778899AABBCCDDEEFF"
def marked(salt, body):
    # The integrity mark the VDC appends to what it hands out.
    return body + "<!--hashmac=" + hashlib.sha1((salt + body).encode()).hexdigest().upper() + "-->"
conf = ('<?xml version="1.0" encoding="utf-8"?><Conf><Other sslctx="%s" login_name="demo.user"/>'
        '<SpiceConf NoInputTimeout="0"/></Conf>' % sslctx)
rclist = ('<?xml version="1.0" encoding="utf-8"?><Resource><Rcs>'
          '<Rc id="11" name="Demo desktop" rc_logo="a.png" rapps_path="" attr="0" svc="VIRTUALDESK"/>'
          '</Rcs><Other defaultRcId="11"/></Resource>')
portal = {"paths": {"/por/conf.csp": {"body": marked("Conf@mv7Wp3Kz8", conf)},
                    "/por/rclist.csp": {"body": marked("Rc#mv4Tq9Lx2", rclist)},
                    "/por/client_update_msg.csp": {"body": '{"result":"0"}'}}}
json.dump(portal, open(folder + "/portal.json", "w"))
json.dump({"sslctx": sslctx, "states": [3]}, open(folder + "/vdc.json", "w"))
if udm:
    twfid = hashlib.sha1(open("/dev/urandom", "rb").read(16)).hexdigest()[:16]
    signed_on = '<?xml version="1.0"?><Auth><Result>1</Result><Note></Note></Auth>'
    version = "<Auth><VDI_LINUX_CLIENT_VERSION>5.6.0.1</VDI_LINUX_CLIENT_VERSION></Auth>"
    portal_b = {"paths": {"/por/udm_sso_auth.csp": {"cookies": {"TWFID": twfid}, "body": signed_on},
                          "/por/conf.csp": {"body": marked("Conf@mv7Wp3Kz8", conf)},
                          "/por/login_auth.csp": {"body": version}}}
    json.dump(portal_b, open(folder_b + "/portal.json", "w"))
    json.dump({"sslctx": sslctx, "states": [3]}, open(folder_b + "/vdc.json", "w"))
PY
# start_vdc FOLDER: the test server of the files in FOLDER, with the one certificate.
start_vdc() {
  python3 "$peers/vdc_peer.py" --port 0 --port-file "$1/port" --script "$1/vdc.json" \
      --record "$1/events.jsonl" --portal-cert "$root/vdc/cert.pem" \
      --portal-key "$root/vdc/key.pem" --portal-script "$1/portal.json" \
      --portal-log "$1/requests.jsonl" 2>"$1/stderr" &
  pids+=($!)
}
start_vdc "$root/vdc"
python3 "$peers/wardeck_peer.py" --socket "$run/wardeck.sock" --ready "$root/wardeck.ready" &
pids+=($!)
wait_for 100 test -s "$root/vdc/port" || { echo "the VDC test server did not start" >&2; exit 1; }
wait_for 100 test -e "$root/wardeck.ready" || { echo "the wardeck stand-in did not start" >&2; exit 1; }
vdc_port="$(cat "$root/vdc/port")"
echo "loopback VDC test server on 127.0.0.1:$vdc_port"

if [ "$udm" = 1 ]; then
  start_vdc "$root/vdcb"
  wait_for 100 test -s "$root/vdcb/port" || { echo "the second VDC test server did not start" >&2; exit 1; }
  vdcb_port="$(cat "$root/vdcb/port")"
  echo "VDC B, a second loopback test server, on 127.0.0.1:$vdcb_port"
  # Site A's UDM resource list names both VDCs: desktop 11 at A, desktop 12 at B.
  python3 - "$root/vdc" "$vdc_port" "$vdcb_port" <<'PY'
import json, sys
folder, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
def vdc(vid, key, port, rcid, name):
    return {"vdcid": vid, "site_name": key, "access_key": key, "lan_addr": "127.0.0.1:" + port,
            "wan_addr": "", "rc_info": [{"rcid": rcid, "name": name, "rclogo": "a.png",
                                         "service": "VIRTUALDESK", "apppath": ""}]}
udm = {"rc_list": [vdc(1, "site-a", a, 11, "Desktop at A"), vdc(2, "site-b", b, 12, "Desktop at B")]}
portal = json.load(open(folder + "/portal.json"))
portal["paths"]["/por/udm_rclist.csp"] = {"body": json.dumps(udm)}
json.dump(portal, open(folder + "/portal.json", "w"))
PY
fi

# ---- ostrel, in a process group of its own so that nothing it starts is left behind
setsid "$build/ostrel/ostrel" &
group=$!
listening() { grep -q "SocketServerThread start" "$logs/ostrel.log" 2>/dev/null &&
              grep -q "\[WebServer\] listen port:" "$logs/ostrel.log"; }
wait_for 150 listening || { echo "ostrel did not start" >&2; exit 1; }
port="$(sed -n 's/.*\[WebServer\] listen port:\([0-9]*\).*/\1/p' "$logs/ostrel.log" | head -n1)"
echo "ostrel's endpoint on https://127.0.0.1:$port (pid $group)"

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

echo "(the login client quorin is not part of this run: the logs' lines about"
echo " quorin.sock not being there are expected)"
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
