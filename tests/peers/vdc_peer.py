#!/usr/bin/env python3
"""Loopback stand-in for the VDC, for the suite's tests.

One listener on a loopback port, as the real VDC has one HTTPS port for
everything. The first record of a connection tells what the client speaks:
the pseudo-TLS hello of a binary link (82 bytes, one cipher suite, no
extensions) or a real TLS ClientHello. The first record is only peeked at, so
a real TLS connection reaches the portal (vdc_portal.py, imported from the
folder of this file) untouched; without --portal-cert it is closed.

The binary link, as served here:
  client hello (82 bytes)  -> server hello (122 bytes) -> client ack (43 bytes),
  then records: 5-byte head 23 3 1 <len:be16> and an RC4-encrypted body that
  starts with the 20-byte message head
  "VDI\\0" <version:be16> <type:be16> <2:be16> <0:be16> <0xFFFFFFFF:be32> <dlen:be32>.
  Key material (32 bytes): ack[11+i] ^ server_hello[90+i] for i < 16, then
  either the client's configured key half (connect type 0) or
  ack[27+i] ^ server_hello[106+i] (connect type 1). The key digest is its MD5,
  the session value the digest in upper-case hex. Records are RC4-encrypted
  with either the 32 session-value characters ("rc4_key": "hex", the VDC link
  of the client service) or the 16 digest bytes ("rc4_key": "digest"), one RC4
  stream per direction for the life of the connection.

Desktop query (message type 0xF101): request payload of 56 bytes
  <resid:be32> <twfid:16> <needStart:be32> <32 zero bytes>;
  reply body: message head, 4 bytes, then the ResourceInfo XML text.

VM power and snapshots (numbers big-endian; texts zero-padded):
  0xF103 VM power     <resid:4> <twfid:16> <operation:1>       reply <res:i16>
  0xF105 list         <resid:4> <twfid:16> <1:4> <32 zero>     reply <res:2> <len:4> <text>
  0xF106 restore      <resid:4> <cmd:2> <twfid:16> <snapshot id:64> <name:90> <4 zero>
                                                               reply <res:2> <len:2> <text>
  0xF107 status       <resid:4> <twfid:16>                     reply <res:2> <status:2> <len:2> <text>
  The request's fields are recorded; the reply comes from the script key of its
  kind (below), the connection's own key of that kind first.

Usage:
  vdc_peer.py [--host 127.0.0.1] [--port 0] [--port-file PATH]
              [--script SCRIPT.json] [--record EVENTS.jsonl]
              [--portal-cert CERT.pem --portal-key KEY.pem]
              [--portal-script PORTAL.json] [--portal-log REQUESTS.jsonl]

The --portal-* options configure the portal side (see vdc_portal.py for its
script and request log); the certificate and key go together.

The chosen port is written to --port-file (atomically) or printed on stdout.
SIGTERM ends the peer.

Script (JSON object, every key optional):
  "sslvpn":          the script of the SSL VPN service, whose connections open
                     with their own client hello (see vdc_sslvpn.py)
  "rc4_key":         "hex" (default) or "digest"
  "key_half":        32 hex digits: the client's key half for connect type 0
  "sslctx":          or the server context text: the key half is the hex
                     decoding of its characters 96 to 127 (missing or
                     non-hex characters count as 0)
  "server_key_half": 64 hex digits (default: random per connection)
  "states":          VM states for the desktop queries in order, the last one
                     repeats (default [3])
  "xml":             ResourceInfo XML template; "{state}" is replaced by the
                     state (default: a complete reply)
  "echo":            true: records of other message types are answered with
                     the same type and payload (default: close the connection)
  "connections":     list of per-connection directions, by accept order
                     (connections beyond the list get none):
      "drop":   "after_accept" | "after_client_hello" | "after_ack" |
                "after_request"        close at that point
      "hold":   "after_client_hello" | "after_request"
                                       answer nothing; wait for the client to close
      "delay_server_hello": seconds    "delay_reply": seconds
      "server_hello_truncate": n       send only n bytes of the server hello, close
      "server_hello_patch": {"offset": byte, ...}
      "rc4_key": as above, for this connection
      "state": VM state for this connection's desktop query
      "xml": XML text for this connection's desktop query
      "reply_head_hex": the 5 record-head bytes of the reply
      "reply_body_hex": plain reply body (message head and payload) to encrypt
      "reply_truncate": n              send only n body bytes of the reply, close
      "reply_payload_hex": the reply payload after a correct message head
      and any of the four reply keys below, for this connection
  "vm_power":        {"res": n}                                  (default res 0)
  "snapshot_list":   {"res": n, "text": T, "length": n}          length: the length
  "snapshot_restore": {"res": n, "text": T, "length": n}         field (default: the
  "restore_status":  {"res": n, "status": n, "text": T, "length": n}   text's bytes)

Terminal manager: a link of connect type 1 while the script has a "tcmgr"
object is served by vdc_tcmgr.py (its script and events are described there).

Time-query service: a link opened with the fixed hello (no clock in bytes 11
to 14, zero bytes 60 to 75) and the fixed acknowledgement (zero key half) is
followed by plain "TIMQ" messages (28 bytes: magic, type, clock, session id 16) is the
time query. Every message is recorded ("timq": type, clock, session) and
answered with an "ACKQ" reply (60-byte head: magic, type, 0, status, session
16, 8 zero, flux up 8, flux down 8, payload length 4, then the payload),
scripted under "timequery" (the connection's own "timequery" wins):
  "replies": {"<client type>": answer or [answer, ...]}   a list is used in order,
             its last answer repeats; defaults: 4 -> type 5, 3 and 1 -> type 1
             status 1, 2 -> type 2, 5 -> type 6 with a time text
  answer: "type", "status", "session", "up", "down", "text", "length" (the
        length field), "magic", "raw_hex" (bytes sent instead), "close": true
        (close instead of answering), "silent": true (never answer)

Record (JSON lines, keys sorted): one object per event with "conn" (accept
order), "time" (wall-clock seconds) and "event": accept, tls_client_hello,
portal_done (the portal has served and closed the connection),
unknown_protocol, client_hello, ack, handshake, request, reply, error, closed.
"""

import argparse
import hashlib
import ipaddress
import json
import os
import select
import signal
import socket
import sys
import threading
import time

import vdc_sslvpn  # the SSL VPN service, from the folder of this file
import vdc_tcmgr  # the terminal manager, from the folder of this file

# Handshake template bytes (the same literal bytes are in libtorvin's VDIConn).
HELLO_RECORD_HEAD = bytes([0x16, 0x03, 0x01, 0x00, 0x4D])
HELLO_HANDSHAKE_HEAD = bytes([0x01, 0x00, 0x00, 0x49])
HELLO_VERSION = bytes([0x03, 0x01])
HELLO_RANDOM_TEMPLATE = bytes([
    0x9F, 0xC3, 0xAB, 0xE5, 0x4F, 0x61, 0xB2, 0x34, 0x35, 0xE3, 0x58, 0xE5, 0x69, 0x78, 0xC1,
    0x10, 0x48, 0x94, 0xCB, 0x50, 0x67, 0x3B, 0x84, 0x7B, 0x76, 0x42, 0x03, 0x19, 0xFF, 0xBC,
    0xB6])  # 31 bytes at 11..41; byte 42 is the connect type
HELLO_SESSION_ID_LENGTH = 0x20
HELLO_TAIL = bytes([0x00, 0x02, 0x00, 0x05, 0x01, 0x00])
ACK_HEAD = bytes([0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x20])

CLIENT_HELLO_LEN = 82
SERVER_HELLO_LEN = 122
ACK_LEN = 43

MSG_DESKTOP_QUERY = 0xF101
MSG_VM_POWER = 0xF103
MSG_SNAPSHOT_LIST = 0xF105
MSG_SNAPSHOT_RESTORE = 0xF106
MSG_RESTORE_STATUS = 0xF107

# Payload length of each power or snapshot request, and its script key.
POWER_REQUESTS = {
    MSG_VM_POWER: (21, 'vm_power'),
    MSG_SNAPSHOT_LIST: (56, 'snapshot_list'),
    MSG_SNAPSHOT_RESTORE: (180, 'snapshot_restore'),
    MSG_RESTORE_STATUS: (20, 'restore_status'),
}


def zero_padded(field):
    """A zero-padded text field as text (latin-1), without the padding."""
    return field.split(b'\0', 1)[0].decode('latin-1')


def power_request_fields(msg_type, payload):
    """The recorded fields of a power or snapshot request's payload."""
    fields = {'resid': int.from_bytes(payload[0:4], 'big')}
    if msg_type == MSG_SNAPSHOT_RESTORE:
        fields['cmd'] = int.from_bytes(payload[4:6], 'big')
        fields['twfid'] = payload[6:22].decode('latin-1')
        fields['snapshot_id'] = zero_padded(payload[22:86])
        fields['snapshot_id_hex'] = payload[22:86].hex()
        fields['name'] = zero_padded(payload[86:176])
        fields['name_hex'] = payload[86:176].hex()
        fields['tail_zero'] = payload[176:180] == bytes(4)
        return fields
    fields['twfid'] = payload[4:20].decode('latin-1')
    if msg_type == MSG_VM_POWER:
        fields['operation'] = payload[20]
    elif msg_type == MSG_SNAPSHOT_LIST:
        fields['word'] = int.from_bytes(payload[20:24], 'big')
        fields['tail_zero'] = payload[24:56] == bytes(32)
    return fields


def power_reply_payload(msg_type, answer):
    """The reply payload of a power or snapshot request from its script."""
    res = int(answer.get('res', 0))
    text = answer.get('text', '').encode('utf-8')
    length = int(answer.get('length', len(text)))
    if msg_type == MSG_VM_POWER:
        return (res & 0xFFFF).to_bytes(2, 'big')
    if msg_type == MSG_SNAPSHOT_LIST:
        return (res & 0xFFFF).to_bytes(2, 'big') + (length & 0xFFFFFFFF).to_bytes(4, 'big') + text
    if msg_type == MSG_SNAPSHOT_RESTORE:
        return (res & 0xFFFF).to_bytes(2, 'big') + (length & 0xFFFF).to_bytes(2, 'big') + text
    status = int(answer.get('status', 0))
    return ((res & 0xFFFF).to_bytes(2, 'big') + (status & 0xFFFF).to_bytes(2, 'big')
            + (length & 0xFFFF).to_bytes(2, 'big') + text)

DEFAULT_XML = (
    '<ResourceInfo State="{state}" ErrorCode="0" ExCode="0" VmId="4242" vm_tag="7" '
    'SafePwd="safe12345" SpiceIp="127.0.0.1" SpicePort="5900" Graphic="1" OS="1" '
    'LoginMode="0" rc_mode="0">'
    '<User>alice</User>'
    '<Domain>WORKGROUP</Domain>'
    '<Pwd>secret</Pwd>'
    '<DomainUserAuth IsAddToUserGroup="0"><AuthDomain>corp.test</AuthDomain></DomainUserAuth>'
    '<BindDomainUser is_bind_vm_user="0"><username>binder</username>'
    '<bind_domain>corp.test</bind_domain></BindDomainUser>'
    '<optErrorMessage></optErrorMessage>'
    '</ResourceInfo>')


class Rc4:
    """One RC4 stream."""

    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s = s
        self.i = 0
        self.j = 0

    def process(self, data):
        s = self.s
        i, j = self.i, self.j
        out = bytearray(len(data))
        for n, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def hex_value(c):
    if '0' <= c <= '9':
        return ord(c) - ord('0')
    if 'a' <= c <= 'f':
        return ord(c) - ord('a') + 10
    if 'A' <= c <= 'F':
        return ord(c) - ord('A') + 10
    return 0


def key_half_from_sslctx(text):
    digits = (text[96:128] + '\0' * 32)[:32]
    return bytes((hex_value(digits[2 * n]) << 4) | hex_value(digits[2 * n + 1])
                 for n in range(16))


class PeerClosed(Exception):
    pass


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, 'a', encoding='utf-8') if path else None

    def event(self, conn, event, **fields):
        fields['conn'] = conn
        fields['event'] = event
        # Wall-clock seconds, for lining the events up with the suite's logs.
        fields['time'] = round(time.time(), 6)
        line = json.dumps(fields, sort_keys=True, separators=(',', ':'))
        with self.lock:
            if self.file:
                self.file.write(line + '\n')
                self.file.flush()
            else:
                sys.stderr.write(line + '\n')


def peek_exact(sock, count):
    """The first count bytes of the stream, left in it; fewer when the client
    stops sending (closes its side) first."""
    deadline = time.monotonic() + 30
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLRDHUP)
    while True:
        data = sock.recv(count, socket.MSG_PEEK)
        if len(data) >= count or not data:
            return data
        # Everything sent so far is here; wait for more or for the client's end.
        events = poller.poll(2)
        if any(mask & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
               for _, mask in events):
            return sock.recv(count, socket.MSG_PEEK)
        if time.monotonic() > deadline:
            raise socket.timeout()
        if not events:
            continue
        time.sleep(0.002)


class Peer:
    def __init__(self, script, recorder, portal=None):
        self.script = script
        self.recorder = recorder
        self.portal = portal
        self.lock = threading.Lock()
        self.conn_count = 0
        self.query_count = 0

    def next_conn(self):
        with self.lock:
            n = self.conn_count
            self.conn_count += 1
        return n

    def next_state(self):
        states = self.script.get('states') or [3]
        with self.lock:
            n = self.query_count
            self.query_count += 1
        return states[min(n, len(states) - 1)]

    def directions(self, n):
        conns = self.script.get('connections') or []
        return conns[n] if n < len(conns) else {}

    # -- connection ----------------------------------------------------------

    def serve(self, n, sock, address):
        d = self.directions(n)
        rec = self.recorder
        received = [0]

        def read_exact(count):
            data = b''
            while len(data) < count:
                chunk = sock.recv(count - len(data))
                if not chunk:
                    raise PeerClosed(len(data))
                data += chunk
                received[0] += len(chunk)
            return data

        def hold():
            # Answer nothing until the client gives up and closes.
            while sock.recv(4096):
                pass
            raise PeerClosed(0)

        rec.event(n, 'accept', peer='%s:%d' % (address[0], address[1]))
        closed_by = 'server'
        try:
            sock.settimeout(30)
            if d.get('drop') == 'after_accept':
                return
            head = peek_exact(sock, 5)
            if len(head) < 5:
                read_exact(5)  # takes what there is, then reports the close
            if head[0] != 0x16 or head[1] != 0x03:
                read_exact(len(head))
                rec.event(n, 'unknown_protocol', first_hex=head.hex())
                return
            length = (head[3] << 8) | head[4]
            if head == HELLO_RECORD_HEAD:
                first = peek_exact(sock, CLIENT_HELLO_LEN)
                if len(first) < CLIENT_HELLO_LEN:
                    read_exact(CLIENT_HELLO_LEN)
            else:
                first = head
            # -- SSL VPN service: its own client hello (vdc_sslvpn.py) --
            if vdc_sslvpn.is_sslvpn_hello(first):
                hello = read_exact(CLIENT_HELLO_LEN)
                vdc_sslvpn.serve(self.script, rec.event, n, sock, hello, read_exact, hold)
                return
            # -- end of the SSL VPN service --
            if not self.is_link_hello(first):
                # A real TLS ClientHello: the portal makes the handshake on the
                # untouched socket and serves its requests.
                rec.event(n, 'tls_client_hello', length=5 + length)
                if self.portal is None:
                    rec.event(n, 'error', what='no portal configured')
                    # Take the record, so that the close is a plain end of stream.
                    read_exact(min(5 + length, len(peek_exact(sock, 5 + length))))
                    return
                closed_by = 'portal'
                self.portal.serve_raw(sock, '%s:%d' % (address[0], address[1]))
                rec.event(n, 'portal_done')
                return
            hello = read_exact(CLIENT_HELLO_LEN)
            self.serve_link(n, d, sock, hello, read_exact, hold)
        except PeerClosed as e:
            closed_by = 'client'
            rec.event(n, 'closed', by='client', received=received[0], partial=e.args[0])
            return
        except socket.timeout:
            rec.event(n, 'error', what='read timed out')
        except OSError as e:
            rec.event(n, 'error', what='socket error: %s' % e)
        finally:
            if closed_by == 'server':
                rec.event(n, 'closed', by='server', received=received[0])
            if closed_by != 'portal':
                try:
                    sock.close()
                except OSError:
                    pass

    @staticmethod
    def is_link_hello(hello):
        return (len(hello) == CLIENT_HELLO_LEN and hello[0:5] == HELLO_RECORD_HEAD
                and hello[5:9] == HELLO_HANDSHAKE_HEAD and hello[43] == HELLO_SESSION_ID_LENGTH
                and hello[76:82] == HELLO_TAIL)

    def serve_link(self, n, d, sock, hello, read_exact, hold):
        rec = self.recorder
        problems = []
        if hello[9:11] != HELLO_VERSION:
            problems.append('version')
        # Bytes 11..14 may carry the client's clock; the rest of the field is fixed.
        if hello[15:42] != HELLO_RANDOM_TEMPLATE[4:]:
            problems.append('random template')
        connect_type = hello[42]
        twfid = hello[44:60]
        rec.event(n, 'client_hello', connect_type=connect_type,
                  twfid=twfid.decode('latin-1'), hello_hex=hello.hex(), problems=problems)
        if connect_type not in (0, 1):
            rec.event(n, 'error', what='unknown connect type %d' % connect_type)
            return
        if d.get('drop') == 'after_client_hello':
            return
        if d.get('hold') == 'after_client_hello':
            hold()
            return

        server_half = (bytes.fromhex(self.script['server_key_half'])
                       if 'server_key_half' in self.script else os.urandom(32))
        server_hello = bytearray(
            bytes([0x16, 0x03, 0x01, 0x00, 0x4A, 0x02, 0x00, 0x00, 0x46, 0x03, 0x01])
            + os.urandom(32) + bytes([0x20]) + hello[44:76] + bytes([0x00, 0x05, 0x00])
            + bytes([0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x20])
            + server_half)
        assert len(server_hello) == SERVER_HELLO_LEN
        for offset, value in (d.get('server_hello_patch') or {}).items():
            server_hello[int(offset)] = int(value) & 0xFF
        if 'delay_server_hello' in d:
            time.sleep(float(d['delay_server_hello']))
        if 'server_hello_truncate' in d:
            sock.sendall(bytes(server_hello[:int(d['server_hello_truncate'])]))
            return
        sock.sendall(bytes(server_hello))

        ack = read_exact(ACK_LEN)
        ack_problems = [] if ack[:11] == ACK_HEAD else ['ack head']
        rec.event(n, 'ack', ack_hex=ack.hex(), problems=ack_problems)
        if d.get('drop') == 'after_ack':
            return
        # The time query's opening is fixed but for the session id: no clock,
        # no random bytes after the session id, no key half in the ack.
        if (hello[11:15] == HELLO_RANDOM_TEMPLATE[:4] and hello[60:76] == bytes(16)
                and ack[11:43] == bytes(32)):
            rec.event(n, 'timequery_opening')
            self.serve_timequery(n, d, sock, read_exact, hold)
            return

        material = bytearray(32)
        for i in range(16):
            material[i] = ack[11 + i] ^ server_hello[90 + i]
        if connect_type == 0:
            if 'key_half' in self.script:
                client_half = bytes.fromhex(self.script['key_half'])
            elif 'sslctx' in self.script:
                client_half = key_half_from_sslctx(self.script['sslctx'])
            else:
                rec.event(n, 'error', what='connect type 0 without a key half in the script')
                return
            material[16:32] = client_half[:16]
        else:
            for i in range(16, 32):
                material[i] = ack[11 + i] ^ server_hello[90 + i]
        digest = hashlib.md5(bytes(material)).digest()
        session_value = digest.hex().upper()
        rec.event(n, 'handshake', connect_type=connect_type, session_value=session_value)
        # -- terminal manager: connect type 1 with a "tcmgr" script (vdc_tcmgr.py) --
        if connect_type == 1 and 'tcmgr' in self.script:
            vdc_tcmgr.serve(self.script, rec.event, n, sock, read_exact, Rc4(digest), Rc4(digest))
            return
        # -- end of the terminal manager --

        key_form = d.get('rc4_key', self.script.get('rc4_key', 'hex'))
        key = session_value.encode('ascii') if key_form == 'hex' else digest
        from_client = Rc4(key)
        to_client = Rc4(key)

        while True:
            head = read_exact(5)
            ssl_dlen = (head[3] << 8) | head[4]
            if head[:3] != bytes([23, 3, 1]) or ssl_dlen == 0:
                rec.event(n, 'error', what='bad record head', head_hex=head.hex())
                return
            body = from_client.process(read_exact(ssl_dlen))
            if len(body) < 20 or body[:4] != b'VDI\0':
                rec.event(n, 'error', what='bad message head', body_hex=body[:20].hex())
                return
            msg_type = int.from_bytes(body[6:8], 'big')
            fields = {
                'msg_type': msg_type,
                'ssl_dlen': ssl_dlen,
                'version': int.from_bytes(body[4:6], 'big'),
                'word2': int.from_bytes(body[8:10], 'big'),
                'word0': int.from_bytes(body[10:12], 'big'),
                'marker': int.from_bytes(body[12:16], 'big'),
                'dlen': int.from_bytes(body[16:20], 'big'),
                'payload_hex': body[20:].hex(),
            }
            req_problems = []
            if fields['version'] != 0x0100:
                req_problems.append('version')
            if fields['word2'] != 2 or fields['word0'] != 0 or fields['marker'] != 0xFFFFFFFF:
                req_problems.append('constants')
            if fields['dlen'] != ssl_dlen - 20:
                req_problems.append('dlen')
            payload = body[20:]
            if msg_type == MSG_DESKTOP_QUERY:
                if len(payload) != 56:
                    req_problems.append('payload length')
                else:
                    fields['resid'] = int.from_bytes(payload[0:4], 'big')
                    fields['twfid'] = payload[4:20].decode('latin-1')
                    fields['need_start'] = int.from_bytes(payload[20:24], 'big')
                    if payload[24:56] != bytes(32):
                        req_problems.append('tail not zero')
            elif msg_type in POWER_REQUESTS:
                if len(payload) != POWER_REQUESTS[msg_type][0]:
                    req_problems.append('payload length')
                else:
                    fields.update(power_request_fields(msg_type, payload))
            rec.event(n, 'request', problems=req_problems, **fields)

            if d.get('drop') == 'after_request':
                return
            if d.get('hold') == 'after_request':
                hold()
                return

            if msg_type == MSG_DESKTOP_QUERY and 'payload length' not in req_problems:
                state = d['state'] if 'state' in d else self.next_state()
                xml = d.get('xml', self.script.get('xml', DEFAULT_XML)).replace(
                    '{state}', str(state))
                reply_payload = bytes(4) + xml.encode('utf-8')
                reply_event = {'state': state}
            elif msg_type in POWER_REQUESTS and 'payload length' not in req_problems:
                key = POWER_REQUESTS[msg_type][1]
                if 'reply_payload_hex' in d:
                    reply_payload = bytes.fromhex(d['reply_payload_hex'])
                else:
                    reply_payload = power_reply_payload(
                        msg_type, d.get(key, self.script.get(key, {})))
                reply_event = {}
            elif self.script.get('echo'):
                reply_payload = payload
                reply_event = {}
            else:
                rec.event(n, 'error', what='no answer for message type 0x%04X' % msg_type)
                return

            if 'reply_body_hex' in d:
                plain = bytes.fromhex(d['reply_body_hex'])
            else:
                plain = (b'VDI\0' + (0x0100).to_bytes(2, 'big') + msg_type.to_bytes(2, 'big')
                         + (2).to_bytes(2, 'big') + (0).to_bytes(2, 'big')
                         + (0xFFFFFFFF).to_bytes(4, 'big')
                         + len(reply_payload).to_bytes(4, 'big') + reply_payload)
            encrypted = to_client.process(plain)
            if 'reply_head_hex' in d:
                reply_head = bytes.fromhex(d['reply_head_hex'])
            else:
                reply_head = bytes([23, 3, 1]) + len(plain).to_bytes(2, 'big')
            if 'delay_reply' in d:
                time.sleep(float(d['delay_reply']))
            # Recorded before sending, so a client that has the reply finds the record.
            if 'reply_truncate' in d:
                rec.event(n, 'reply', msg_type=msg_type, length=len(plain), truncated=True,
                          **reply_event)
                sock.sendall(reply_head + encrypted[:int(d['reply_truncate'])])
                return
            rec.event(n, 'reply', msg_type=msg_type, length=len(plain), **reply_event)
            sock.sendall(reply_head + encrypted)

    def serve_timequery(self, n, d, sock, read_exact, hold):
        rec = self.recorder
        script = dict(self.script.get('timequery') or {})
        script.update(d.get('timequery') or {})
        replies = script.get('replies') or {}
        used = {}
        while True:
            message = read_exact(28)
            if message[:4] != b'TIMQ':
                rec.event(n, 'error', what='not a TIMQ message', hex=message.hex())
                return
            msg_type = int.from_bytes(message[4:8], 'big')
            rec.event(n, 'timq', type=msg_type, clock=int.from_bytes(message[8:12], 'big'),
                      session=message[12:28].decode('latin-1'))
            answers_of_type = replies.get(str(msg_type))
            if answers_of_type is None:
                answer = TIMEQUERY_DEFAULTS.get(msg_type, {'type': 1, 'status': 1})
            elif isinstance(answers_of_type, list):
                k = used.get(msg_type, 0)
                used[msg_type] = k + 1
                answer = answers_of_type[min(k, len(answers_of_type) - 1)]
            else:
                answer = answers_of_type
            if answer.get('close'):
                return
            if answer.get('silent'):
                hold()
                return
            rec.event(n, 'ackq', type=int(answer.get('type', 1)), answers=msg_type)
            sock.sendall(ackq_reply(answer))


TIMEQUERY_DEFAULTS = {
    4: {'type': 5},
    3: {'type': 1, 'status': 1},
    1: {'type': 1, 'status': 1},
    2: {'type': 2},
    5: {'type': 6, 'text': '2026-12-13 08:00:00'},
}


def ackq_reply(answer):
    if 'raw_hex' in answer:
        return bytes.fromhex(answer['raw_hex'])
    text = answer.get('text', '').encode('utf-8')
    session = answer.get('session', '').encode('latin-1')[:16].ljust(16, b'\0')
    return (answer.get('magic', 'ACKQ').encode('latin-1')[:4]
            + int(answer.get('type', 1)).to_bytes(4, 'big') + bytes(4)
            + (int(answer.get('status', 0)) & 0xFFFFFFFF).to_bytes(4, 'big') + session + bytes(8)
            + int(answer.get('up', 0)).to_bytes(8, 'big') + int(answer.get('down', 0)).to_bytes(8, 'big')
            + int(answer.get('length', len(text))).to_bytes(4, 'big') + text)




def main():
    parser = argparse.ArgumentParser(description='Loopback VDC test server')
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--port-file')
    parser.add_argument('--script')
    parser.add_argument('--record')
    parser.add_argument('--portal-cert', help='certificate (PEM) of the portal side')
    parser.add_argument('--portal-key', help='its private key (PEM)')
    parser.add_argument('--portal-script', help="the portal's script (vdc_portal.py)")
    parser.add_argument('--portal-log', help="the portal's request log (JSON lines)")
    args = parser.parse_args()
    if bool(args.portal_cert) != bool(args.portal_key):
        sys.exit('vdc_peer: --portal-cert and --portal-key go together')

    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit('vdc_peer: only loopback addresses may be used')
    script = {}
    if args.script:
        with open(args.script, encoding='utf-8') as f:
            script = json.load(f)

    portal = None
    if args.portal_cert:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import vdc_portal
        portal = vdc_portal.Portal(args.portal_cert, args.portal_key, args.portal_script,
                                   args.portal_log)
        portal.context()  # fails early on an unusable certificate

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    family = socket.AF_INET6 if ':' in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    if args.port_file:
        tmp = args.port_file + '.tmp'
        with open(tmp, 'w', encoding='ascii') as f:
            f.write('%d\n' % port)
        os.rename(tmp, args.port_file)
    else:
        print(port, flush=True)

    peer = Peer(script, Recorder(args.record), portal)
    while True:
        sock, address = listener.accept()
        n = peer.next_conn()
        threading.Thread(target=peer.serve, args=(n, sock, address), daemon=True).start()


if __name__ == '__main__':
    main()
