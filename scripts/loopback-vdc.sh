# shellcheck shell=bash disable=SC2154
# Sourced by scripts/run.sh and scripts/signin.sh (never run alone): the
# loopback VDC test server, the supervisor wardeck and ostrel under a private
# root folder (MORVANE_ROOT, HOME), talking only to 127.0.0.1, with a cleanup
# that ends every process started here. Needs $top and $build set; leaves
# $root, $bin, $run, $etc, $logs, $console (where the programs' standard
# output and error go), $vdc_port (the test server), $port (ostrel's
# endpoint) and $group (ostrel's process group). With $udm set to 1 a second
# test server stands for VDC B ($vdcb_port) and VDC A's portal hands out a UDM
# resource list naming both (desktop 11 at A, desktop 12 at B).
#
# The test server's portal has one account for a person to sign in with; its
# password is checked as the real portal does (RSA-encrypted with the key the
# portal publishes before the sign-in).
demo_user="demo.user"
demo_password="Demo-2468"
peers="$top/tests/peers"
udm="${udm:-0}"

root="$(mktemp -d /tmp/morvane-run.XXXXXX)"
export MORVANE_ROOT="$root" HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

pids=()     # the peers started here
group=""    # ostrel's process group: ostrel, hastor and what hastor starts
cleanup() {
  local status=$?
  set +e
  # A run that failed shows what the programs wrote besides their logs
  # (a sanitizer's report, a library's complaint).
  if [ "$status" -ne 0 ] && [ -s "${console:-}" ]; then
    echo "the end of the programs' standard output and error ($console):" >&2
    tail -n 30 "$console" >&2
  fi
  # Only the group made here: a number above 1 (never 0, 1 or -1, which
  # would reach this shell's own group, init or every process).
  if [[ "$group" =~ ^[1-9][0-9]*$ ]] && [ "$group" -gt 1 ] && kill -0 -- "-$group" 2>/dev/null; then
    kill -TERM -- "-$group" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] && [ "$pid" -gt 1 ] && kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "${MORVANE_RUN_KEEP:-0}" = 1 ]; then
    echo "the private root is kept in $root (logs in $logs)" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed,
# trying it every tenth. The time is the clock's, not a count of tries: on a
# loaded machine a try of a heavy command takes longer than the tenth.
tenths_now() { local now="${EPOCHREALTIME//[!0-9]/}"; echo $(( 10#$now / 100000 )); }
wait_for() {
  local end=$(( $(tenths_now) + $1 )); shift
  while :; do
    if "$@"; then return 0; fi
    [ "$(tenths_now)" -lt "$end" ] || return 1
    sleep 0.1
  done
}
say() { printf '\n== %s\n' "$*"; }

# ---- The installed files under the private root
bin="$root/usr/local/morvane/hastor/bin"
run="$root/run/morvane/hastor"
etc="$root/etc/morvane/hastor"
# Every user's logs, root's too, lie in a folder of that user's own in the log
# folder, named by the uid.
logs="$root/var/log/morvane/hastor"
mkdir -p "$bin" "$run" "$etc" "$logs" "$HOME" "$root/vdc"
chmod 1777 "$run" "$logs"
logs="$logs/$(id -u)"
mkdir -m 0700 "$logs"
# The user's runtime folder of the session (Qt's programs keep their own
# files there), private to the run as a login's own would be.
export XDG_RUNTIME_DIR="$root/xdg-runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# What the programs write to their standard output and error (their own
# logs hold what they report; here go the messages of the libraries they
# use), kept out of the run's output.
console="$logs/console.log"
ln -s "$build/hastor/hastor" "$bin/hastor"
ln -s "$build/fennig/fennig" "$bin/fennig"
ln -s "$top/hastor/scripts/brastel.sh" "$bin/brastel.sh"
if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
ln -s "$peers/corvel_stub.py" "$bin/corvel"
echo "5.6.0.1" > "$etc/version"
# The endpoint's certificate and key, for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$root/endpoint.key" -out "$root/endpoint.crt" -days 365 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
# ostrel reads them, in one file, from the user's own configuration folder.
(umask 077; mkdir -p "$XDG_CONFIG_HOME/morvane/hastor"
 cat "$root/endpoint.crt" "$root/endpoint.key" > "$XDG_CONFIG_HOME/morvane/hastor/cert.crt")

# ---- The loopback VDC test server: one desktop, ready at once
python3 "$peers/vdc_portal.py" make-cert --cert "$root/vdc/cert.pem" --key "$root/vdc/key.pem"
openssl genrsa -out "$root/vdc/rsa.pem" 1024 2>/dev/null
mkdir -p "$root/vdcb"
python3 - "$root/vdc" "$peers" "$demo_user" "$demo_password" "$root/vdcb" "$udm" <<'PY'
import hashlib, json, os, sys
folder, peers, user, password, folder_b = sys.argv[1:6]
udm = sys.argv[6] == "1"
sys.path.insert(0, peers)
import vdc_portal
sslctx = "x" * 96 + "00112233445566778899AABBCCDDEEFF"
def marked(salt, body):
    # The integrity mark the VDC appends to what it hands out.
    return body + "<!--hashmac=" + hashlib.sha1((salt + body).encode()).hexdigest().upper() + "-->"
conf = ('<?xml version="1.0" encoding="utf-8"?><Conf><Other sslctx="%s" login_name="%s"/>'
        '<SpiceConf NoInputTimeout="0"/></Conf>' % (sslctx, user))
# No default resource: the desktop opens when a person (or the driven
# sign-in) double-clicks it.
rclist = ('<?xml version="1.0" encoding="utf-8"?><Resource><Rcs>'
          '<Rc id="11" name="Demo desktop" rc_logo="a.png" rapps_path="" attr="0" svc="VIRTUALDESK"'
          ' rc_grp_id="1"/></Rcs><RcGroups><Group id="1" name="Desktops"/></RcGroups>'
          '<Other defaultRcId="0"/></Resource>')
# The sign-in's first step publishes the key the password is encrypted with.
pre = dict(vdc_portal.DEFAULT_ANSWERS["/por/login_auth.csp"])
pre["body"] = pre["body"].replace("D41D8CD98F00B204E9800998ECF8427E",
                                  vdc_portal.rsa_modulus_hex(folder + "/rsa.pem"))
# Session ids of the form the VDC hands out (hastor takes no other).
pre["body"] = pre["body"].replace("portal-test-twfid", os.urandom(8).hex())
signed_in = dict(vdc_portal.DEFAULT_ANSWERS["/por/login_psw.csp"])
signed_in["cookies"] = {"TWFID": os.urandom(8).hex()}
portal = {"paths": {"/por/login_auth.csp": pre, "POST /por/login_psw.csp": signed_in,
                    "/por/conf.csp": {"body": marked("Conf@mv7Wp3Kz8", conf)},
                    "/por/rclist.csp": {"body": marked("Rc#mv4Tq9Lx2", rclist)},
                    "/por/client_update_msg.csp": {"body": '{"result":"0"}'}},
          "account": {"user": user, "password": password, "rsa_key": folder + "/rsa.pem"}}
json.dump(portal, open(folder + "/portal.json", "w"))
json.dump({"sslctx": sslctx, "states": [3]}, open(folder + "/vdc.json", "w"))
if udm:
    # VDC B signs the user on with the site's code.
    twfid = os.urandom(8).hex()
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
# The real supervisor, unprivileged under the private root, reporting a
# loopback interface of its own instead of the machine's.
MORVANE_WARDECK_INTERFACES="eth0=52:54:00:12:34:56/127.0.0.1" "$build/update/wardeck/wardeck" \
    >>"$console" 2>&1 &
pids+=($!)
wait_for 100 test -s "$root/vdc/port" || { echo "the VDC test server did not start" >&2; exit 1; }
wait_for 100 test -S "$run/wardeck.sock" || { echo "wardeck did not start" >&2; exit 1; }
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
setsid "$build/ostrel/ostrel" >>"$console" 2>&1 &
group=$!
# setsid runs ostrel in its own place (this shell's jobs lead no group), so
# that its pid names the new group; anything else is not signalled as one.
if [ "$(ps -o pgid= -p "$group" 2>/dev/null | tr -d ' ')" != "$group" ]; then
  wait_for 50 eval '[ "$(ps -o pgid= -p "$group" 2>/dev/null | tr -d " ")" = "$group" ]' ||
    { pids+=("$group"); group=""; echo "ostrel did not get a process group of its own" >&2; exit 1; }
fi
listening() { grep -q "SocketServerThread start" "$logs/ostrel.log" 2>/dev/null &&
              grep -q "\[WebServer\] listen port:" "$logs/ostrel.log"; }
wait_for 150 listening || { echo "ostrel did not start" >&2; exit 1; }
port="$(sed -n 's/.*\[WebServer\] listen port:\([0-9]*\).*/\1/p' "$logs/ostrel.log" | head -n1)"
echo "ostrel's endpoint on https://127.0.0.1:$port (pid $group)"
