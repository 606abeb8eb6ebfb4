"""SSL VPN service of the loopback VDC test server (vdc_peer.py).

The VDC answers the remote-application information request on its HTTPS port
too; vdc_peer.py hands a connection here when its first record is the SSL VPN
client hello (is_sslvpn_hello). Standard library only; shares no code with the
suite.

The exchange, as served here:
  client hello (82 bytes, fixed but for the 16 TWFID characters at 44..59)
    -> server hello (122 bytes, not examined by the client)
    -> client finishing block (43 bytes, fixed)
  then one request record:
    23 3 1 <len:be16> | masked from here on:
    header (26 bytes): "_@RemoteApp@" <type 0x1001:be16> <1:be16> <0:be16>
                       <0:be32> <body length 28+4n:be32>
    body: <0:be16> 3 3 <resid:be32> <twfid:16> <n:be32> <n resource ids:be32>
  and one reply of exactly 1755 bytes:
    23 3 1 <1750:be16> | masked: header (type 0x1002, body length 1724 unless
    scripted) and the 1724-byte application record:
      0 ResId be32, 4 Version, 5 MvLogonAvailable, 6 ErrorId be16,
      8 SvpnId be32, 12 ServerId be32, 16 ServerIp (4 bytes, network order),
      20 Port be16, 22 User[363], 385 Pwd[97], 482 AppPath[260],
      742 AppParam[720], 1462 AppDirectory[260], 1722 Ngs2port be16
  Masking: byte i of a masked span is XORed with MASK[i % 16], the index
  starting at 0 at offset 5 of each record.

Script: the "sslvpn" object of vdc_peer.py's script, every key optional:
  "reply":       fields of the application record (names as above, ServerIp
                 as dotted text); defaults in DEFAULT_REPLY, ResId defaults to
                 the requested resource id
  "by_resid":    {"<resid>": {fields}}: fields for requests of that resource
  "body_length": the reply header's body-length field (default 1724)
  "connections": directions per SSL VPN connection, in the order these
                 connections arrive (connections beyond the list get none):
      "drop":  "after_client_hello" | "after_finish" | "after_request"
      "hold":  "after_client_hello" | "after_request"   answer nothing
      "delay_server_hello": seconds   "delay_reply": seconds
      "server_hello_truncate": n      send n bytes of the server hello, close
      "reply":  fields for this connection; "body_length": as above
      "reply_truncate": n             send the first n reply bytes, close
      "reply_hex": the reply bytes to send as they stand

Recorded events (through vdc_peer.py's recorder, with "conn"):
  sslvpn_client_hello {twfid, hello_hex, problems}
  sslvpn_finish {problems}
  sslvpn_request {resid, twfid, count, ids, msg_type, body_length, length,
                  problems}
  sslvpn_reply {length, truncated}
"""

import socket
import struct
import threading
import time

HELLO_LEN = 82
SERVER_HELLO_LEN = 122
FINISH_LEN = 43
REPLY_LEN = 1755
INFO_LEN = 1724

HELLO_HEAD = bytes([0x16, 0x03, 0x01, 0x00, 0x4D, 0x01, 0x00, 0x00, 0x49, 0x03, 0x01])
HELLO_RANDOM = bytes([
    0x52, 0x41, 0x50, 0x50, 0x5E, 0x1B, 0xC7, 0x2A, 0x90, 0x3D, 0x6E, 0xF1, 0x08, 0xB4, 0x57,
    0xCE, 0x13, 0x7A, 0xE9, 0x64, 0x2F, 0xD0, 0x85, 0x4B, 0xA6, 0x39, 0xFC, 0x71, 0x0E, 0xC2,
    0x5D, 0x98])  # offsets 11..42
HELLO_SESSION_LENGTH = 0x20  # offset 43
HELLO_SESSION_TAIL = bytes(16)  # offsets 60..75
HELLO_TAIL = bytes([0x00, 0x02, 0x00, 0x04, 0x01, 0x00])  # offsets 76..81
FINISH = bytes([0x14, 0x03, 0x01, 0x00, 0x01, 0x01, 0x16, 0x03, 0x01, 0x00, 0x20,
                0xA7, 0x3C, 0x61, 0xD8, 0x0F, 0x95, 0x2E, 0xB3, 0x48, 0xCA, 0x7D, 0x16,
                0xE4, 0x59, 0x82, 0x3B, 0xF0, 0x6D, 0x24, 0x9E, 0xC1, 0x57, 0x0A, 0xBD,
                0x68, 0xF3, 0x12, 0x8F, 0x45, 0xDA, 0x33, 0x7E])
MASK = bytes([0x5A, 0xC3, 0x17, 0x8E, 0x64, 0xF9, 0x2B, 0xD0,
              0x71, 0x0C, 0xB5, 0x48, 0xE2, 0x9F, 0x36, 0xAD])
MAGIC = b'_@RemoteApp@'
MSG_REQUEST = 0x1001
MSG_REPLY = 0x1002

DEFAULT_REPLY = {
    'Version': 1,
    'MvLogonAvailable': 0,
    'ErrorId': 0,
    'SvpnId': 7,
    'ServerId': 101,
    'ServerIp': '127.0.0.1',
    'Port': 3389,
    'User': 'appuser',
    'Pwd': 'app-secret-pass',
    'AppPath': 'C:\\Program Files\\Editor\\editor.exe',
    'AppParam': '',
    'AppDirectory': 'C:\\Program Files\\Editor',
    'Ngs2port': 4433,
}

TEXT_FIELDS = (('User', 22, 363), ('Pwd', 385, 97), ('AppPath', 482, 260),
               ('AppParam', 742, 720), ('AppDirectory', 1462, 260))


def is_sslvpn_hello(hello):
    """True for the SSL VPN client hello (told from the VDC link's by its fixed bytes)."""
    return (len(hello) == HELLO_LEN and hello[0:11] == HELLO_HEAD
            and hello[43] == HELLO_SESSION_LENGTH and hello[76:82] == HELLO_TAIL)


def mask(data):
    return bytes(b ^ MASK[i % 16] for i, b in enumerate(data))


def build_reply(fields, body_length):
    info = bytearray(INFO_LEN)
    struct.pack_into('>I', info, 0, int(fields['ResId']) & 0xFFFFFFFF)
    info[4] = int(fields['Version']) & 0xFF
    info[5] = int(fields['MvLogonAvailable']) & 0xFF
    struct.pack_into('>H', info, 6, int(fields['ErrorId']) & 0xFFFF)
    struct.pack_into('>I', info, 8, int(fields['SvpnId']) & 0xFFFFFFFF)
    struct.pack_into('>I', info, 12, int(fields['ServerId']) & 0xFFFFFFFF)
    info[16:20] = socket.inet_aton(fields['ServerIp'])
    struct.pack_into('>H', info, 20, int(fields['Port']) & 0xFFFF)
    for name, offset, size in TEXT_FIELDS:
        # A text as long as its field is sent without a terminator.
        raw = fields[name].encode('utf-8')[:size]
        info[offset:offset + len(raw)] = raw
    struct.pack_into('>H', info, 1722, int(fields['Ngs2port']) & 0xFFFF)
    header = MAGIC + struct.pack('>HHHII', MSG_REPLY, 1, 0, 0, int(body_length) & 0xFFFFFFFF)
    body = header + bytes(info)
    return bytes([23, 3, 1]) + len(body).to_bytes(2, 'big') + mask(body)


class SslVpnService:
    def __init__(self, script, event):
        self.script = script.get('sslvpn') or {}
        self.event = event
        self.lock = threading.Lock()
        self.count = 0

    def directions(self):
        with self.lock:
            k = self.count
            self.count += 1
        conns = self.script.get('connections') or []
        return conns[k] if k < len(conns) else {}

    def reply_fields(self, d, resid):
        fields = dict(DEFAULT_REPLY)
        fields['ResId'] = resid
        fields.update(self.script.get('reply') or {})
        fields.update((self.script.get('by_resid') or {}).get(str(resid)) or {})
        fields.update(d.get('reply') or {})
        return fields

    def serve(self, n, sock, hello, read_exact, hold):
        event = self.event
        d = self.directions()
        problems = []
        if hello[44:60].count(0) != 0:
            problems.append('twfid has a zero byte')
        if hello[11:43] != HELLO_RANDOM:
            problems.append('random field')
        if hello[60:76] != HELLO_SESSION_TAIL:
            problems.append('session tail')
        event(n, 'sslvpn_client_hello', twfid=hello[44:60].decode('latin-1'),
              hello_hex=hello.hex(), problems=problems)
        if d.get('drop') == 'after_client_hello':
            return
        if d.get('hold') == 'after_client_hello':
            hold()
            return

        server_hello = (bytes([0x16, 0x03, 0x01, 0x00, 0x4A, 0x02, 0x00, 0x00, 0x46, 0x03, 0x01])
                        + bytes(range(32)) + bytes([0x20]) + hello[44:76]
                        + bytes([0x00, 0x04, 0x00])
                        + bytes([0x14, 0x03, 0x01, 0x00, 0x01, 0x01,
                                 0x16, 0x03, 0x01, 0x00, 0x20]) + bytes(range(32, 64)))
        assert len(server_hello) == SERVER_HELLO_LEN
        if 'delay_server_hello' in d:
            time.sleep(float(d['delay_server_hello']))
        if 'server_hello_truncate' in d:
            sock.sendall(server_hello[:int(d['server_hello_truncate'])])
            return
        sock.sendall(server_hello)

        finish = read_exact(FINISH_LEN)
        event(n, 'sslvpn_finish', problems=[] if finish == FINISH else ['finishing block'])
        if d.get('drop') == 'after_finish':
            return

        head = read_exact(5)
        length = (head[3] << 8) | head[4]
        record = head + read_exact(length)
        plain = head + mask(record[5:])
        req = {'length': len(record), 'problems': []}
        p = req['problems']
        if head[:3] != bytes([23, 3, 1]):
            p.append('record head')
        if len(plain) < 59 or plain[5:17] != MAGIC:
            p.append('magic')
        if len(plain) >= 59:
            msg_type, word14, word16, word18, body_length = struct.unpack_from(
                '>HHHII', plain, 17)
            body = plain[31:]
            count = struct.unpack_from('>I', body, 24)[0]
            req.update(msg_type=msg_type, body_length=body_length,
                       resid=struct.unpack_from('>i', body, 4)[0],
                       twfid=body[8:24].decode('latin-1'), count=count)
            if msg_type != MSG_REQUEST:
                p.append('message type')
            if (word14, word16, word18) != (1, 0, 0):
                p.append('header constants')
            if body[0:4] != bytes([0, 0, 3, 3]):
                p.append('body constants')
            if body_length != len(body) or len(body) != 28 + 4 * count:
                p.append('lengths')
            else:
                req['ids'] = [struct.unpack_from('>i', body, 28 + 4 * i)[0]
                              for i in range(count)]
        event(n, 'sslvpn_request', **req)
        if d.get('drop') == 'after_request':
            return
        if d.get('hold') == 'after_request':
            hold()
            return

        if 'reply_hex' in d:
            reply = bytes.fromhex(d['reply_hex'])
        else:
            fields = self.reply_fields(d, req.get('resid', 0))
            reply = build_reply(fields, d.get('body_length',
                                              self.script.get('body_length', INFO_LEN)))
        if 'delay_reply' in d:
            time.sleep(float(d['delay_reply']))
        truncated = 'reply_truncate' in d
        if truncated:
            reply = reply[:int(d['reply_truncate'])]
        # Recorded before sending, so a client that has the reply finds the record.
        event(n, 'sslvpn_reply', length=len(reply), truncated=truncated)
        sock.sendall(reply)
        if not truncated:
            # One request per connection: wait for the client to close.
            hold()


_service = None
_service_lock = threading.Lock()


def serve(script, event, n, sock, hello, read_exact, hold):
    """Serves one SSL VPN connection whose client hello has been read."""
    global _service
    with _service_lock:
        if _service is None:
            _service = SslVpnService(script, event)
        service = _service
    service.serve(n, sock, hello, read_exact, hold)
