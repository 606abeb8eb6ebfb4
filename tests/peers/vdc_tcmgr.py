"""The terminal manager of the loopback VDC test server (used by vdc_peer.py).

A link opened with connect type 1 while the script has a "tcmgr" object is
the terminal manager's long connection: after the opening, one RC4 stream
per direction (keyed with the 16 digest bytes) carries messages with a
16-byte big-endian head:
  <version:2 = 0x0100> <cmd:2, bit 0x8000 = reply> <msgid:4> <size:4> <status:4>
followed by size bytes.

Messages of the client, recorded as "tcm" events (cmd, msgid, size, status and
the fields below):
  0 hello (109)       first (byte 32), serial, mac, version (bytes 105..108)
  1 logon (116)       local_ip, serial, mac, version
  20 client name      kind, name
  6 heartbeat (24)
  19 exception log    count, records_hex
  0x8008 file info    index, file_size        (type 0, direction 1)
  0x8008 file data    n, last, data_hex        (type 1); a whole file is also
                      recorded as a "tcm_file" event: index, size, chunks, data_hex
  2 stop (20)

Script, "tcmgr" (the n-th terminal-manager connection also takes the object
at "connections"[n] over it):
  "hello_reply":  {"netdet": bool, "exceptions": bool, "thresholds": [6 numbers],
                   "status": n, "msgid": n, "size": n (extra zero bytes up to
                   this body size, default 46)}
  "logon_reply":  {"vdc_version": n, "packages": n, "status": n}
  "client_name_reply": {"code": n, "name": text}, or null: no reply
  "heartbeats":   "answer" (default) | "silent" | "next_id" (answers with the
                  id after the right one)
  "actions":      list, run in order once the client has sent what "after"
                  names ("client_name" by default, "heartbeat" with "count":
                  k for its k-th heartbeat); each sends
                  "file_request": {"index", "start", "type", "direction", "msgid"}
                  or "message": {"cmd", "msgid", "size", "status", "version",
                                 "body_hex"} (size defaults to the body's length)
                  or "close": true (the server drops the link)
  "drop_after_logon": true    close right after the logon reply
"""

def u16(b, o):
    return int.from_bytes(b[o:o + 2], 'big')


def u32(b, o):
    return int.from_bytes(b[o:o + 4], 'big')


def head(cmd, msgid, size, status=0, version=0x0100):
    return (version.to_bytes(2, 'big') + (cmd & 0xFFFF).to_bytes(2, 'big')
            + (msgid & 0xFFFFFFFF).to_bytes(4, 'big') + (size & 0xFFFFFFFF).to_bytes(4, 'big')
            + (status & 0xFFFFFFFF).to_bytes(4, 'big'))


def fix_info(b):
    return {'serial': b[0:64].rstrip(b'\0').decode('latin-1'),
            'mac': ':'.join('%02x' % x for x in b[65:71]),
            'blank': b[71], 'version': u32(b, 72), 'zero': b[64]}


class TerminalManager:
    counter = 0

    def __init__(self, script, event, n, sock, read_exact, send_rc4, recv_rc4):
        self.event = event
        self.n = n
        self.sock = sock
        self.read_exact = read_exact
        self.send_rc4 = send_rc4
        self.recv_rc4 = recv_rc4
        config = dict(script.get('tcmgr') or {})
        k = TerminalManager.counter
        TerminalManager.counter += 1
        conns = config.get('connections') or []
        if k < len(conns):
            config.update(conns[k])
        self.config = config
        self.actions = list(config.get('actions') or [])
        self.heartbeats = 0
        self.file = None

    def send(self, data):
        self.sock.sendall(self.send_rc4.process(data))

    def read_message(self):
        h = self.recv_rc4.process(self.read_exact(16))
        size = u32(h, 8)
        if size > 1 << 20:
            raise ValueError('size %d' % size)
        body = self.recv_rc4.process(self.read_exact(size)) if size else b''
        return h, body

    def record(self, h, body):
        cmd = u16(h, 2)
        fields = {'cmd': cmd, 'version': u16(h, 0), 'msgid': u32(h, 4), 'size': u32(h, 8),
                  'status': u32(h, 12), 'length': 16 + len(body)}
        message = h + body
        if cmd == 0 and len(message) >= 109:
            fields.update(first=message[32], zero16=message[16:32] == bytes(16),
                          **fix_info(message[33:109]))
        elif cmd == 1 and len(message) >= 116:
            fields.update(local_ip='.'.join(str(x) for x in message[20:24]),
                          **fix_info(message[40:116]))
        elif cmd == 20 and len(message) >= 22:
            fields.update(kind=u16(message, 16), name=message[22:22 + u32(message, 18)]
                          .decode('latin-1'), name_length=u32(message, 18))
        elif cmd == 19 and len(message) >= 20:
            fields.update(count=u32(message, 16), records_hex=message[20:].hex())
        elif cmd == 0x8008 and len(message) >= 22:
            if message[16] == 0:
                fields.update(kind='info', index=u16(message, 18), file_size=u32(message, 22))
            else:
                n = u16(message, 18)
                fields.update(kind='data', n=n, last=message[17], data_hex=message[22:22 + n].hex(),
                              tail_zero=message[22 + n:] == bytes(4))
        self.event(self.n, 'tcm', **fields)
        return fields

    def reply_hello(self):
        r = self.config.get('hello_reply') or {}
        size = int(r.get('size', 46))
        body = bytearray(max(size, 46))
        if r.get('netdet'):
            body[34 - 16 + 3] = 2
        if r.get('exceptions'):
            body[38 - 16 + 3] = 2
        for i, t in enumerate(r.get('thresholds') or []):
            body[50 - 16 + 2 * i:52 - 16 + 2 * i] = int(t).to_bytes(2, 'big')
        body = bytes(body[:size])
        self.send(head(0x8000, int(r.get('msgid', 0)), size, int(r.get('status', 0))) + body)

    def reply_logon(self):
        r = self.config.get('logon_reply') or {}
        packages = int(r.get('packages', 0))
        body = bytearray(41)
        body[1:5] = int(r.get('vdc_version', 0x05900028)).to_bytes(4, 'little')
        body[5:9] = packages.to_bytes(4, 'big')
        body += bytes(68 * packages)
        self.send(head(0x8001, 0, len(body), int(r.get('status', 0))) + bytes(body))

    def reply_client_name(self):
        if 'client_name_reply' in self.config and self.config['client_name_reply'] is None:
            return
        r = self.config.get('client_name_reply') or {}
        name = r.get('name', '').encode('utf-8')
        body = bytes(2) + int(r.get('code', 0)).to_bytes(4, 'big') + len(name).to_bytes(4, 'big') + name
        self.send(head(0x8014, 0, len(body)) + body)

    def run_actions(self, after, count):
        while self.actions:
            a = self.actions[0]
            if a.get('after', 'client_name') != after or int(a.get('count', 1)) != count:
                return True
            self.actions.pop(0)
            self.event(self.n, 'tcm_action', action=a)
            if a.get('close'):
                return False
            if 'file_request' in a:
                f = a['file_request']
                body = (bytes([int(f.get('type', 0)), int(f.get('direction', 0))])
                        + int(f.get('index', 2)).to_bytes(2, 'big') + bytes(2)
                        + int(f.get('start', 0)).to_bytes(4, 'big'))
                self.send(head(8, int(f.get('msgid', 77)), len(body)) + body)
            if 'message' in a:
                m = a['message']
                body = bytes.fromhex(m.get('body_hex', ''))
                self.send(head(int(m.get('cmd', 0)), int(m.get('msgid', 0)),
                               int(m.get('size', len(body))), int(m.get('status', 0)),
                               int(m.get('version', 0x0100))) + body)
        return True

    def serve(self):
        h, body = self.read_message()
        self.record(h, body)
        if u16(h, 2) != 0:
            self.event(self.n, 'error', what='first terminal-manager message is not a hello')
            return
        self.reply_hello()
        h, body = self.read_message()
        self.record(h, body)
        if u16(h, 2) != 1:
            self.event(self.n, 'error', what='second terminal-manager message is not a logon')
            return
        self.reply_logon()
        if self.config.get('drop_after_logon'):
            return
        mode = self.config.get('heartbeats', 'answer')
        while True:
            h, body = self.read_message()
            f = self.record(h, body)
            cmd = f['cmd']
            if cmd == 20:
                self.reply_client_name()
                if f.get('kind') == 0 and not self.run_actions('client_name', 1):
                    return
            elif cmd == 6:
                self.heartbeats += 1
                if mode == 'answer':
                    self.send(head(0x8006, f['msgid'], 0))
                elif mode == 'next_id':
                    self.send(head(0x8006, f['msgid'] + 1, 0))
                if not self.run_actions('heartbeat', self.heartbeats):
                    return
            elif cmd == 19:
                self.send(head(0x8013, f['msgid'], 1) + bytes([f.get('count', 0) & 0xFF]))
            elif cmd == 0x8008:
                if f.get('kind') == 'info':
                    self.file = {'index': f['index'], 'size': f['file_size'], 'chunks': [],
                                 'data': b''}
                elif self.file is not None:
                    self.file['chunks'].append(f['n'])
                    self.file['data'] += bytes.fromhex(f['data_hex'])
                    if f['last']:
                        self.event(self.n, 'tcm_file', index=self.file['index'],
                                   size=self.file['size'], chunks=self.file['chunks'],
                                   data_hex=self.file['data'].hex())
                        self.file = None
            elif cmd == 2:
                return


def serve(script, event, n, sock, read_exact, send_rc4, recv_rc4):
    TerminalManager(script, event, n, sock, read_exact, send_rc4, recv_rc4).serve()
