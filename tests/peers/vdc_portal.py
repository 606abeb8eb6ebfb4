#!/usr/bin/env python3
"""Loopback stand-in for the VDC's portal web API (HTTPS, paths /por/<name>.csp).

An independent implementation on the Python standard library (ssl and a small
HTTP/1.1 reader of its own); test certificates are made with Debian's
python3-cryptography. It never binds anything but a loopback address.

Scripting. A JSON file, read again for every request, so a test may rewrite it
while the server runs:

    {
      "paths": {
        "/por/conf.csp": {
          "status": 200,
          "headers": [["Content-Type", "text/xml"]],     (or an object)
          "cookies": {"TWFID": "abc"},                   (or a list of raw Set-Cookie values)
          "body": "<xml/>",                              (text, sent as UTF-8)
          "body_base64": "AAEC",                         (bytes; wins over "body")
          "delay": 0.5,                                  (seconds before the answer)
          "pace": [10, 0.3]                              (the body in 10 pieces, 0.3 s apart)
        },
        "/por/rclist.csp?rnd=1234": { ... },             (a key with the query wins)
        "GET /por/login_psw.csp": { ... }                (a key with the method wins over both)
      },
      "icons": {"a.png": "iVBO...", "gone.png": null},  (resource icons under /por/svpnrcico/
                                                           by name: bytes as base64, null: 404;
                                                           other icons get a small GIF)
      "default": { ... },                                (paths not listed; else 404)
      "account": {"user": "demo.user", "password": "...", (a password sign-in checks these:
                  "rsa_key": "/path/rsa.pem",              svpn_password is RSA-encrypted,
                  "refused": { ... }}                      PKCS#1 v1.5, hex; a mismatch gets
                                                           "refused" instead of the path's answer)
      "retrieval": {"password": "...",                   (a forgotten-password reset checks this:
                    "rsa_key": "/path/rsa.pem",              svpn_newpwd is RSA-encrypted like
                    "refused": { ... }},                     svpn_password; a mismatch gets "refused")
      "totp": {"rsa_key": "/path/rsa.pem",           (a TOTP sign-in checks the code: against
               "secret": "BASE32..."}                  the RSA-encrypted secret the binding
                                                       sends, else against "secret"; a wrong,
                                                       expired or reused code is refused)
      "tls": {"cert": "/path/cert.pem", "key": "/path/key.pem"}
    }

"tls" replaces the server certificate for connections accepted from then on.
Without a script entry, the paths the client programs use get a small default
answer (DEFAULT_ANSWERS); every other path gets 404.

Recording. Each request is appended to the log file as one JSON line:
method, target, path, query, params (list of [key, value], decoded), version,
headers (list of [name, value] in order), cookie (the Cookie header or null),
body (UTF-8 text, undecodable bytes replaced) and body_base64 (the exact bytes).

Use as a module (one accepted connection at a time, e.g. from a listener that
routes TLS ClientHellos here):

    portal = vdc_portal.Portal(cert, key, script_path, log_path)
    portal.serve_raw(raw_socket)     # makes the TLS handshake, then serves
    portal.serve_tls(tls_socket)     # an already-wrapped ssl.SSLSocket

Standalone:

    vdc_portal.py serve --cert C --key K [--port 0] [--port-file F]
                        [--script S] [--log L] [--host 127.0.0.1]
    vdc_portal.py make-cert --cert C --key K [--cn NAME] [--san IP:127.0.0.1 ...]
                            [--ca] [--issuer-cert IC --issuer-key IK] [--days N]
    vdc_portal.py make-certs '[{"cert": C, "key": K, "cn": ..., "san": [...], "ca": false,
                               "issuer_cert": IC, "issuer_key": IK, "days": N}, ...]'
                            (several in one run, in order, so a CA can come first)

A certificate has an EC P-256 key; without --san it names IP:127.0.0.1, IP:::1
and DNS:localhost. The key file is created 0600.

With --port 0 the system picks the port; it is written (decimal and a newline)
to the port file once the server listens.
"""

import argparse
import base64
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

MAX_LINE = 8192
MAX_HEADERS = 100
MAX_BODY = 16 * 1024 * 1024
# A client that connects and never speaks is let go after this; a client on a
# loaded machine may take seconds over its certificate checks.
HANDSHAKE_TIMEOUT = 60.0
IDLE_TIMEOUT = 30.0

# Answers for the portal paths the client programs use, when a script does
# not name them.
DEFAULT_ANSWERS = {
    "/por/logout.csp": {"status": 200, "headers": [["Content-Type", "text/html"]], "body": ""},
    "/por/get_auth_code.csp": {
        "status": 200,
        "headers": [["Content-Type", "application/json"]],
        "body": '{"code":0,"auth_code":"portal-test-auth-code"}',
    },
    "/por/conf.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "body": '<?xml version="1.0" encoding="utf-8"?><Conf></Conf>',
    },
    "/por/rclist.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "body": '<?xml version="1.0" encoding="utf-8"?><Resource></Resource>',
    },
    "/por/udm_rclist.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "body": '<?xml version="1.0" encoding="utf-8"?><Resource></Resource>',
    },
    "/por/client_update_msg.csp": {
        "status": 200,
        "headers": [["Content-Type", "application/json"]],
        "body": '{"result":"0"}',
    },
    "/por/update_session.csp": {"status": 200, "headers": [["Content-Type", "text/html"]],
                                "body": ""},
    # The authentication keep: a device key (hexadecimal text), a sign-in
    # with it, a pendra sign-in with a one-time code, and the client version.
    "/por/client_auth_retain_msg.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "body": "<?xml version=\"1.0\" encoding=\"utf-8\"?><Auth><Status>0</Status>"
                "<AuthKeyData>00112233445566778899aabbccddeeff</AuthKeyData></Auth>",
    },
    "/por/login_client.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "cookies": {"TWFID": "portal-key-session"},
        "body": "<?xml version=\"1.0\" encoding=\"utf-8\"?><Auth><Result>1</Result>"
                "<Note></Note></Auth>",
    },
    "/por/pendra_sso_login.csp": {
        "status": 200,
        "headers": [["Content-Type", "text/xml"]],
        "cookies": {"TWFID": "portal-pendra-session"},
        "body": "<?xml version=\"1.0\" encoding=\"utf-8\"?><Auth><Result>1</Result>"
                "<Note></Note></Auth>",
    },
    "/com/linux_client_version": {"status": 200, "headers": [["Content-Type", "text/plain"]],
                                  "body": "5.6.0.1\n"},
}

# The login client's portal paths: a password sign-in that succeeds at once,
# the second-factor steps, the captcha and logos, and the login page that
# carries the client version the server publishes.
XML = [["Content-Type", "text/xml"]]
SIGNED_IN = ('<?xml version="1.0" encoding="utf-8"?><Auth><Result>1</Result><Note></Note>'
             '<NextAuth>0</NextAuth><CurAuth>1</CurAuth><SmsIsStillValid>0</SmsIsStillValid>'
             '<IsNeedBindTel>0</IsNeedBindTel><Phone></Phone><IsBindTOTP>0</IsBindTOTP>'
             '<AuthAvrID>0</AuthAvrID></Auth>')
# A 1x1 transparent GIF.
TINY_GIF = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"
DEFAULT_ANSWERS.update({
    "/por/login_auth.csp": {
        "status": 200, "headers": XML,
        "body": ('<?xml version="1.0" encoding="utf-8"?><Auth><TwfID>portal-test-twfid</TwfID>'
                 '<allowresetpwd>1</allowresetpwd><enablesavepwd>1</enablesavepwd>'
                 '<enableautologin>1</enableautologin>'
                 '<RSA_ENCRYPT_KEY>D41D8CD98F00B204E9800998ECF8427E</RSA_ENCRYPT_KEY>'
                 '<RndImg>0</RndImg><StartAuth>1</StartAuth><SmsInterval>60</SmsInterval>'
                 '<DAAS_ENABLE>0</DAAS_ENABLE><enableUDM>0</enableUDM>'
                 '<AD_SERVER>{"authsvr":[]}</AD_SERVER>'
                 '<VDI_LINUX_CLIENT_VERSION>1.0.0</VDI_LINUX_CLIENT_VERSION></Auth>'),
    },
    "GET /por/login_psw.csp": {
        "status": 200, "headers": [["Content-Type", "text/html"]],
        "body": ("<html><script>G.version = G.version || {};\n"
                 "G.version = '1.0.0';</script></html>"),
    },
    "/por/login_psw.csp": {"status": 200, "headers": XML, "body": SIGNED_IN,
                           "cookies": {"TWFID": "portal-test-twfid-2"}},
    "/por/rand_code.csp": {"status": 200, "headers": [["Content-Type", "image/gif"]],
                           "body_base64": TINY_GIF},
    "/por/get_sms.csp": {
        "status": 200, "headers": XML,
        "body": ('<?xml version="1.0" encoding="utf-8"?><Auth><Result>1</Result>'
                 '<SmsIntervalTime>60</SmsIntervalTime><Note></Note></Auth>'),
    },
    "/por/totp_get_param.csp": {
        "status": 200, "headers": XML,
        "body": ('<?xml version="1.0" encoding="utf-8"?><Config><UserName>user</UserName>'
                 '<ServiceName>vdc</ServiceName><ErrCode>0</ErrCode><ErrMsg></ErrMsg></Config>'),
    },
    "/por/svpnrcico/": {"status": 200, "headers": [["Content-Type", "image/gif"]],
                        "body_base64": TINY_GIF},
})
# Each sign-in step succeeds at once; each change answers result code 0.
for _path in ("/por/login_sms.csp", "/por/login_sms1.csp", "/por/auth_bind_sms.csp",
              "/por/login_token.csp", "/por/login_totp.csp", "/por/hardid.csp",
              "/por/submithid.csp", "/por/login_hid.csp"):
    DEFAULT_ANSWERS[_path] = {"status": 200, "headers": XML, "body": SIGNED_IN}
for _path in ("/por/post_sms.csp", "/por/changepwd.csp", "/por/changetelnum.csp"):
    DEFAULT_ANSWERS[_path] = {"status": 200, "headers": [["Content-Type", "text/html"]],
                              "body": "0"}

# The forgotten-password steps: a session and its picture, the user known
# with a telephone, the SMS sent (resend after 60 s), the SMS code taken with
# a password policy and key, the new password taken.
JSON = [["Content-Type", "application/json"]]
RETRIEVAL_MODULUS = (
    "B68A7010B78635291DE14BB00A1C3FF08BE93D8A9B6DBECA09462BCC93DB68B466E0E9EBA70459D63D4CEA"
    "8C08C78353E76A9DBE5BF5211BD038AAA5A9FF49758D941F6C3ED60C18A774D036ACFC25B84903818A25D4"
    "A4727199A5257450828F8DB2F83BA13F428F08CD60BD1C5C2DF63CA3EB2FEBEA1B803B0CB61B3A8B971D")
DEFAULT_ANSWERS.update({
    "POST /por/rand_code.csp": {"status": 200, "headers": [["Content-Type", "text/html"]],
                                "cookies": {"TWFID": "portal-retrieval-twfid"}, "body": ""},
    "/por/verify_randcode.csp": {"status": 200, "headers": JSON,
                                 "body": '{"code":0,"result":{"telephone":"139****0000"}}'},
    "/por/sendmessage.csp": {"status": 200, "headers": JSON,
                             "cookies": {"SMS_INTERVAL": "60"}, "body": '{"code":0}'},
    "/por/smsverify.csp": {"status": 200, "headers": JSON,
                           "body": '{"code":0,"result":{"policy_mask":456,"min_pwd_length":8,'
                                   '"encrypt_key":"' + RETRIEVAL_MODULUS + '"}}'},
    "/por/resetpwd.csp": {"status": 200, "headers": JSON, "body": '{"code":0}'},
})

# The UDM heartbeat: the keep-alive page answers an empty success; its
# interval and time-out come from login_auth.csp (heartbeatInterval and
# sessionTimeout under Auth), which a test scripts.
DEFAULT_ANSWERS["/por/udm_keepalive.csp"] = {
    "status": 200, "headers": XML,
    "body": '<?xml version="1.0" encoding="utf-8"?><Auth><Result>1</Result></Auth>',
}

DEFAULT_SANS = ["IP:127.0.0.1", "IP:::1", "DNS:localhost"]

REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    304: "Not Modified", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 405: "Method Not Allowed", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable",
}


def log(text):
    sys.stderr.write("vdc_portal: %s\n" % text)
    sys.stderr.flush()


class BadRequest(Exception):
    pass


class Portal:
    """One scripted portal: its certificate, script file and request log."""

    def __init__(self, cert, key, script_path=None, log_path=None):
        self.cert = cert
        self.key = key
        self.script_path = script_path
        self.log_path = log_path
        self._log_lock = threading.Lock()
        self._ctx_lock = threading.Lock()
        self._contexts = {}

    # -- script and log ----------------------------------------------------

    def load_script(self):
        if not self.script_path or not os.path.exists(self.script_path):
            return {}
        try:
            with open(self.script_path, "r", encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError) as e:
            log("script %s unusable: %s" % (self.script_path, e))
            return {}
        if not isinstance(script, dict):
            log("script %s is not a JSON object" % self.script_path)
            return {}
        return script

    def record(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self._log_lock:
            with open(self.log_path, "a", encoding="ascii") as f:
                f.write(line)
                f.flush()

    # -- TLS ---------------------------------------------------------------

    def context(self, script=None):
        """The server context for a new connection (the script may swap the certificate)."""
        cert, key = self.cert, self.key
        tls = (script or {}).get("tls")
        if isinstance(tls, dict) and tls.get("cert") and tls.get("key"):
            cert, key = tls["cert"], tls["key"]
        try:
            stamp = (os.stat(cert).st_mtime_ns, os.stat(key).st_mtime_ns)
        except OSError:
            stamp = None
        with self._ctx_lock:
            cached = self._contexts.get((cert, key))
            if cached and cached[0] == stamp:
                return cached[1]
            ctx = make_server_context(cert, key)
            self._contexts[(cert, key)] = (stamp, ctx)
            return ctx

    def serve_raw(self, raw, client=None):
        """Makes the TLS handshake on an accepted plain socket, then serves it."""
        try:
            # Small writes (session tickets, the answer) go out at once.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            raw.settimeout(HANDSHAKE_TIMEOUT)
            tls = self.context(self.load_script()).wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("TLS handshake with %s failed: %s" % (client, e))
            try:
                raw.close()
            except OSError:
                pass
            return
        self.serve_tls(tls, client)

    def serve_tls(self, conn, client=None):
        """Serves the requests of one already-accepted TLS connection, then closes it."""
        try:
            try:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
            conn.settimeout(IDLE_TIMEOUT)
            rfile = conn.makefile("rb")
            try:
                while True:
                    request = read_request(rfile)
                    if request is None:
                        break
                    keep = self._answer(conn, request, client)
                    if not keep:
                        break
            finally:
                rfile.close()
        except BadRequest as e:
            log("bad request from %s: %s" % (client, e))
            send_response(conn, {"status": 400, "body": "bad request\n"}, False)
        except (OSError, ssl.SSLError) as e:
            log("connection from %s: %s" % (client, e))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    # -- one request ---------------------------------------------------------

    def _answer(self, conn, request, client):
        method, target, version, headers, body = request
        split = urllib.parse.urlsplit(target)
        path, query = split.path, split.query
        cookie = None
        for name, value in headers:
            if name.lower() == "cookie":
                cookie = value if cookie is None else cookie + "; " + value
        self.record({
            "time": time.time(),
            "client": client,
            "method": method,
            "target": target,
            "path": path,
            "query": query,
            "params": urllib.parse.parse_qsl(query, keep_blank_values=True),
            "version": version,
            "headers": headers,
            "cookie": cookie,
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        })
        script = self.load_script()
        answer = choose_answer(script, path, query, method)
        if path == "/por/login_psw.csp" and method == "POST" and \
                isinstance(script.get("account"), dict) and \
                not account_matches(script["account"], body):
            answer = script["account"].get("refused") or ACCOUNT_REFUSED
        if path == "/por/resetpwd.csp" and method == "POST" and \
                isinstance(script.get("retrieval"), dict) and \
                not reset_matches(script["retrieval"], body):
            answer = script["retrieval"].get("refused") or RESET_REFUSED
        if path == "/por/login_totp.csp" and isinstance(script.get("totp"), dict):
            answer = totp_answer(script["totp"], query)
        delay = answer.get("delay", 0)
        if isinstance(delay, (int, float)) and delay > 0:
            time.sleep(min(float(delay), 600.0))
        keep = version == "HTTP/1.1" and not any(
            n.lower() == "connection" and v.lower() == "close" for n, v in headers)
        send_response(conn, answer, keep, head_only=(method == "HEAD"))
        return keep


ACCOUNT_REFUSED = {"status": 200, "headers": [["Content-Type", "text/xml"]],
                   "body": '<?xml version="1.0" encoding="utf-8"?><Auth><Result>0</Result>'
                           '<Note>Invalid username or password</Note></Auth>'}


def account_matches(account, body):
    """Whether a password sign-in's form names the account with its password."""
    form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
    if form.get("svpn_name") != account.get("user"):
        return False
    plain = rsa_decrypt_hex(account.get("rsa_key", ""), form.get("svpn_password", ""))
    return plain is not None and plain == account.get("password")


RESET_REFUSED = {"status": 200, "headers": [["Content-Type", "application/json"]],
                 "body": '{"code":13}'}


def reset_matches(retrieval, body):
    """Whether a forgotten-password reset carries the expected new password."""
    form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
    plain = rsa_decrypt_hex(retrieval.get("rsa_key", ""), form.get("svpn_newpwd", ""))
    return plain is not None and plain == retrieval.get("password")


# TOTP codes (RFC 6238: HMAC-SHA1, 30-second steps, six digits) accepted in
# the step before, at and after the server's time; a code of an earlier step
# has expired, and each step's code signs in once per secret.
TOTP_STEP = 30
TOTP_WINDOW = 1
_totp_used = {}
_totp_lock = threading.Lock()


def totp_code(secret_b32, counter):
    import hashlib
    import hmac
    import struct
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


def totp_refusal(note):
    return {"status": 200, "headers": XML,
            "body": ('<?xml version="1.0" encoding="utf-8"?><Auth><Result>0</Result><Note>%s'
                     '</Note></Auth>' % note)}


def totp_answer(totp, query):
    """The answer of a TOTP sign-in: the bound secret, or the one a binding sends."""
    params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    code = params.get("token", "")
    secret = totp.get("secret", "")
    if params.get("secret"):
        secret = rsa_decrypt_hex(totp.get("rsa_key", ""), params["secret"])
        if secret is None:
            return totp_refusal("TOTP secret could not be read")
    try:
        now = int(time.time()) // TOTP_STEP
        matched = None
        for counter in range(now - 20, now + TOTP_WINDOW + 1):
            if totp_code(secret, counter) == code:
                matched = counter
    except (ValueError, TypeError):
        return totp_refusal("TOTP secret is not valid")
    if matched is None:
        return totp_refusal("Wrong TOTP code")
    if matched < now - TOTP_WINDOW:
        return totp_refusal("The TOTP code has expired")
    with _totp_lock:
        if _totp_used.get(secret, -1) >= matched:
            return totp_refusal("The TOTP code has already been used")
        _totp_used[secret] = matched
    return {"status": 200, "headers": XML, "body": SIGNED_IN}


def rsa_decrypt_hex(key_path, text):
    """PKCS#1 v1.5 blocks in hex, decrypted with the key at key_path; None on failure."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    try:
        with open(key_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        data = bytes.fromhex(text)
        size = key.key_size // 8
        if not data or len(data) % size:
            return None
        plain = b"".join(key.decrypt(data[i:i + size], padding.PKCS1v15())
                         for i in range(0, len(data), size))
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return plain.decode("utf-8", "replace")


def rsa_modulus_hex(key_path):
    """The public modulus of a PEM private key, as the portal publishes it."""
    from cryptography.hazmat.primitives import serialization
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return "%X" % key.public_key().public_numbers().n


def choose_answer(script, path, query, method="GET"):
    """The most specific entry: method and query, method, query, the path alone."""
    paths = script.get("paths") if isinstance(script.get("paths"), dict) else {}
    full = (path + "?" + query) if query else None
    keys = [method + " " + full if full else None, method + " " + path, full, path]
    for key in keys:
        if key is not None and isinstance(paths.get(key), dict):
            return paths[key]
    icon = icon_name(path)
    if icon is not None and isinstance(script.get("icons"), dict) and icon in script["icons"]:
        return icon_answer(script["icons"][icon])
    if isinstance(script.get("default"), dict):
        return script["default"]
    for key in (method + " " + path, path):
        if key in DEFAULT_ANSWERS:
            return DEFAULT_ANSWERS[key]
    if path.startswith("/por/svpnrcico/"):
        return DEFAULT_ANSWERS["/por/svpnrcico/"]
    return {"status": 404, "headers": [["Content-Type", "text/html"]], "body": "not found\n"}


def icon_name(path):
    """The resource icon a /por/svpnrcico/<name> path asks for (percent-decoded), else None."""
    prefix = "/por/svpnrcico/"
    if not path.startswith(prefix) or len(path) == len(prefix):
        return None
    return urllib.parse.unquote(path[len(prefix):], errors="surrogateescape")


def icon_answer(entry):
    """The answer for one scripted icon: its bytes (base64), or 404 for null."""
    if entry is None:
        return {"status": 404, "headers": [["Content-Type", "text/html"]], "body": "no icon\n"}
    return {"status": 200, "headers": [["Content-Type", "image/png"]], "body_base64": entry}


def read_line(rfile):
    line = rfile.readline(MAX_LINE + 1)
    if len(line) > MAX_LINE:
        raise BadRequest("line too long")
    return line


def read_request(rfile):
    """One request: (method, target, version, headers, body), or None at the end."""
    line = read_line(rfile)
    while line in (b"\r\n", b"\n"):
        line = read_line(rfile)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise BadRequest("request line %r" % line[:80])
    method, target, version = parts
    headers = []
    while True:
        line = read_line(rfile)
        if not line:
            raise BadRequest("connection closed inside the head")
        if line in (b"\r\n", b"\n"):
            break
        if len(headers) >= MAX_HEADERS:
            raise BadRequest("too many header lines")
        text = line.decode("latin-1").rstrip("\r\n")
        if ":" not in text:
            raise BadRequest("header line %r" % text[:80])
        name, value = text.split(":", 1)
        headers.append([name.strip(), value.strip()])
    lower = {n.lower(): v for n, v in headers}
    body = b""
    if "chunked" in lower.get("transfer-encoding", "").lower():
        body = read_chunked(rfile)
    elif "content-length" in lower:
        text = lower["content-length"]
        if not text.isdigit() or int(text) > MAX_BODY:
            raise BadRequest("content length %r" % text)
        length = int(text)
        body = rfile.read(length)
        if len(body) != length:
            raise BadRequest("connection closed inside the body")
    return method, target, version, headers, body


def read_chunked(rfile):
    body = bytearray()
    while True:
        size_text = read_line(rfile).split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise BadRequest("chunk size %r" % size_text[:20])
        if size < 0 or len(body) + size > MAX_BODY:
            raise BadRequest("chunk too large")
        if size == 0:
            while read_line(rfile) not in (b"\r\n", b"\n", b""):
                pass
            return bytes(body)
        chunk = rfile.read(size)
        if len(chunk) != size:
            raise BadRequest("connection closed inside a chunk")
        body += chunk
        read_line(rfile)


def answer_body(answer):
    if "body_base64" in answer:
        return base64.b64decode(answer["body_base64"])
    body = answer.get("body", "")
    return body.encode("utf-8") if isinstance(body, str) else b""


def send_response(conn, answer, keep, head_only=False):
    status = int(answer.get("status", 200))
    body = answer_body(answer)
    headers = answer.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    named = set()
    for pair in headers:
        if isinstance(pair, (list, tuple)) and len(pair) == 2:
            lines.append("%s: %s" % (pair[0], pair[1]))
            named.add(str(pair[0]).lower())
    cookies = answer.get("cookies", {})
    if isinstance(cookies, dict):
        for name, value in cookies.items():
            lines.append("Set-Cookie: %s=%s; Path=/" % (name, value))
    elif isinstance(cookies, list):
        for raw in cookies:
            lines.append("Set-Cookie: %s" % raw)
    if "content-length" not in named:
        lines.append("Content-Length: %d" % len(body))
    if "connection" not in named:
        lines.append("Connection: %s" % ("keep-alive" if keep else "close"))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace")
    pace = answer.get("pace")
    if head_only or not (isinstance(pace, list) and len(pace) == 2):
        conn.sendall(head if head_only else head + body)
        return
    pieces = max(1, min(int(pace[0]), 1000))
    gap = max(0.0, min(float(pace[1]), 60.0))
    conn.sendall(head)
    size = -(-len(body) // pieces)
    for start in range(0, len(body), size):
        if start:
            time.sleep(gap)
        conn.sendall(body[start:start + size])


def make_server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def serve_connection(conn, script_path, log_path, cert=None, key=None, client=None):
    """Serves one already-accepted, TLS-wrapped connection."""
    Portal(cert, key, script_path, log_path).serve_tls(conn, client)


# -- standalone server --------------------------------------------------------

def check_loopback(host):
    try:
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError
    except ValueError:
        sys.exit("vdc_portal: refusing to listen on %r: loopback addresses only" % host)


def serve_forever(portal, host, port, port_file):
    check_loopback(host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(64)
    chosen = listener.getsockname()[1]
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % chosen)
        os.rename(tmp, port_file)
    while True:
        try:
            raw, address = listener.accept()
        except InterruptedError:
            continue
        client = "%s:%d" % (address[0], address[1])
        threading.Thread(target=portal.serve_raw, args=(raw, client), daemon=True).start()


# -- test certificates ----------------------------------------------------------

def make_cert(cert_path, key_path, cn, sans, is_ca, issuer_cert, issuer_key, days):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
    import datetime

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    if issuer_cert:
        with open(issuer_cert, "rb") as f:
            issuer = x509.load_pem_x509_certificate(f.read())
        with open(issuer_key, "rb") as f:
            signing_key = serialization.load_pem_private_key(f.read(), password=None)
        issuer_name = issuer.subject
    else:
        signing_key, issuer_name = key, subject
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer_name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=days))
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                              critical=False))
    if issuer_cert:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(signing_key.public_key()),
            critical=False)
    if is_ca:
        builder = (builder
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=True,
                                                crl_sign=True, encipher_only=False,
                                                decipher_only=False), critical=True))
    else:
        names = []
        for san in sans:
            kind, _, value = san.partition(":")
            if kind == "IP":
                names.append(x509.IPAddress(ipaddress.ip_address(value)))
            elif kind == "DNS":
                names.append(x509.DNSName(value))
            else:
                sys.exit("vdc_portal: --san takes IP:address or DNS:name, not %r" % san)
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None),
                                        critical=True)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    cert = builder.sign(signing_key, hashes.SHA256())
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def main(argv):
    parser = argparse.ArgumentParser(description="Loopback VDC portal for tests")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--cert", required=True)
    serve.add_argument("--key", required=True)
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--port-file")
    serve.add_argument("--script")
    serve.add_argument("--log")
    mk = sub.add_parser("make-cert")
    mk.add_argument("--cert", required=True)
    mk.add_argument("--key", required=True)
    mk.add_argument("--cn", default="vdc.test")
    mk.add_argument("--san", action="append")
    mk.add_argument("--ca", action="store_true")
    mk.add_argument("--issuer-cert")
    mk.add_argument("--issuer-key")
    mk.add_argument("--days", type=int, default=30)
    many = sub.add_parser("make-certs")
    many.add_argument("certs", help="a JSON list of certificates to make")
    args = parser.parse_args(argv)
    if args.command == "make-certs":
        cert_list = json.loads(args.certs)
        if not isinstance(cert_list, list):
            sys.exit("vdc_portal: make-certs takes a JSON list")
        for item in cert_list:
            if bool(item.get("issuer_cert")) != bool(item.get("issuer_key")):
                sys.exit("vdc_portal: issuer_cert and issuer_key go together")
            make_cert(item["cert"], item["key"], item.get("cn", "vdc.test"),
                      item.get("san") or DEFAULT_SANS, bool(item.get("ca")),
                      item.get("issuer_cert"), item.get("issuer_key"), int(item.get("days", 30)))
        return 0
    if args.command == "make-cert":
        if bool(args.issuer_cert) != bool(args.issuer_key):
            sys.exit("vdc_portal: --issuer-cert and --issuer-key go together")
        sans = args.san if args.san else DEFAULT_SANS
        make_cert(args.cert, args.key, args.cn, sans, args.ca, args.issuer_cert,
                  args.issuer_key, args.days)
        return 0
    portal = Portal(args.cert, args.key, args.script, args.log)
    portal.context()  # fails early on an unusable certificate
    serve_forever(portal, args.host, args.port, args.port_file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
