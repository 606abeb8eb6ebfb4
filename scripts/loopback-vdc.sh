# shellcheck shell=bash disable=SC2154
# Sourced by scripts/run.sh and scripts/signin.sh (never run alone): the
# loopback VDC test server, the wardeck stand-in and ostrel under a private
# root folder (MORVANE_ROOT, HOME), talking only to 127.0.0.1, with a cleanup
# that ends every process started here. Needs $top and $build set; leaves
# $root, $bin, $run, $etc, $logs, $vdc_port (the test server), $port (ostrel's
# endpoint) and $group (ostrel's process group).
#
# The test server's portal has one account for a person to sign in with; its
# password is checked as the real portal does (RSA-encrypted with the key the
# portal publishes before the sign-in).
demo_user="demo.user"
demo_password="Demo-2468"
peers="$top/tests/peers"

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
ln -s "$peers/fennig_stub.py" "$bin/fennig"
ln -s "$peers/corvel_stub.py" "$bin/corvel"
echo "5.6.0.1" > "$etc/version"
# The endpoint's certificate and key, for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$root/endpoint.key" -out "$root/endpoint.crt" -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
(umask 077; cat "$root/endpoint.crt" "$root/endpoint.key" > "$etc/cert.crt")

# ---- The loopback VDC test server: one desktop, ready at once
python3 "$peers/vdc_portal.py" make-cert --cert "$root/vdc/cert.pem" --key "$root/vdc/key.pem"
openssl genrsa -out "$root/vdc/rsa.pem" 1024 2>/dev/null
python3 - "$root/vdc" "$peers" "$demo_user" "$demo_password" <<'PY'
import hashlib, json, os, sys
folder, peers, user, password = sys.argv[1:5]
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
PY
python3 "$peers/vdc_peer.py" --port 0 --port-file "$root/vdc/port" --script "$root/vdc/vdc.json" \
    --record "$root/vdc/events.jsonl" --portal-cert "$root/vdc/cert.pem" \
    --portal-key "$root/vdc/key.pem" --portal-script "$root/vdc/portal.json" \
    --portal-log "$root/vdc/requests.jsonl" 2>"$root/vdc/stderr" &
pids+=($!)
python3 "$peers/wardeck_peer.py" --socket "$run/wardeck.sock" --ready "$root/wardeck.ready" &
pids+=($!)
wait_for 100 test -s "$root/vdc/port" || { echo "the VDC test server did not start" >&2; exit 1; }
wait_for 100 test -e "$root/wardeck.ready" || { echo "the wardeck stand-in did not start" >&2; exit 1; }
vdc_port="$(cat "$root/vdc/port")"
echo "loopback VDC test server on 127.0.0.1:$vdc_port"

# ---- ostrel, in a process group of its own so that nothing it starts is left behind
setsid "$build/ostrel/ostrel" &
group=$!
listening() { grep -q "SocketServerThread start" "$logs/ostrel.log" 2>/dev/null &&
              grep -q "\[WebServer\] listen port:" "$logs/ostrel.log"; }
wait_for 150 listening || { echo "ostrel did not start" >&2; exit 1; }
port="$(sed -n 's/.*\[WebServer\] listen port:\([0-9]*\).*/\1/p' "$logs/ostrel.log" | head -n1)"
echo "ostrel's endpoint on https://127.0.0.1:$port (pid $group)"
