#!/usr/bin/env python3
"""Stand-in for the remote end of the clipboard virtual channel.

An implementation of the channel messages of its own (framing, slices sent
stop-and-wait, acknowledgements, reassembly, pings), so that a misreading of
the format cannot hide on both sides. It shares nothing with libsorrel.

The channel link is a stream socket inherited as --channel-fd, or the first
connection to the unix socket --channel-listen (a host of its own); each channel
message on it is preceded by its length as a little-endian u32 (how the test
host carries the virtual channel's message boundaries). The control link,
--control-fd, carries JSON lines: commands from the test, and a record of
everything that happened, as events, back to it.

Commands:
  {"cmd": "send", "size": n, "seed": s}   a payload of n pattern bytes
  {"cmd": "send", "hex": "..."}           a payload of those bytes
  {"cmd": "raw", "hex": "..."}            one channel message, as given
  {"cmd": "ping", "clock": t}             a ping carrying t as its mask
  {"cmd": "hold_acks", "on": true}        keep acknowledgements back ...
  {"cmd": "release_acks"}                 ... and send those kept back
  {"cmd": "quit"}
Operation records (carried one per payload: u32 type, u32 size, body):
  {"cmd": "formatlist", "serial": s, "items": [[id, tymed, "name"], ...]}
  {"cmd": "error", "type": t, "class": c, "code": n, "serial": s, "key": k,
   "detail": "hex"}                       an OPERATION_ERROR
  {"cmd": "clear"}                        an OPERATION_CLEAR_CLIPBOARD
  {"cmd": "request", "serial": s, "key": k, "format": f}   a data request
  {"cmd": "answer", "mode": m, ...}       how data requests are answered:
      "data" with "hex" (the data) or "size" and "seed" (pattern bytes), "error" with "class", "code", "detail",
      "short" (a response too short to carry its data), "hold" (kept back);
      acknowledged with an answer_set event; with "format", the answer to
      requests for that format id alone
  {"cmd": "release_answers"}              answer those kept back, per mode
  {"cmd": "files", "format": f, "entries": [{"name": "a/b", "dir": true} or
   {"name": n, "size": s, "seed": p}, ...], "generate": n,
   "fail": [index, ...], "zero": [index, ...], "hold_after": k}
                                          offers a tree: data requests for
      format f get its FILEGROUPDESCRIPTORW ("generate" adds n folders),
      stream requests get pattern bytes of the file from the offset asked,
      0 bytes past the first slice for a file in "zero", an error (class 2,
      code 5) for a file in "fail", and after k answered requests are kept
      back (release_answers)
Events: op (every payload received that holds an operation record, its
fields decoded: op, size, and per type serial, key, format, count, items,
err_type, err_class, err_code, for errors the first 16 detail bytes as hex,
for data and stream responses data_len, fnv and, up to 4096 bytes, the data
as hex, for stream responses the file index, for stream requests index,
requested and offset); ready; in (every message received, with its head and, for short
ones, its bytes); out (every message sent); payload (a whole payload
received: size and FNV-1a hash); connected (the host connected to
--channel-listen); send_done (a payload sent was acknowledged
in full); error.
"""

import argparse
import json
import socket
import struct
import sys
import threading

PING, ACK, SLICE, USERDATA = 0, 1, 2, 3
OP_ERROR, OP_FORMATLIST, OP_DATA_REQUEST, OP_DATA_RESPONSE, OP_CLEAR = 2, 3, 4, 5, 9
OP_STREAM_REQUEST, OP_STREAM_RESPONSE, OP_FREE_RESOURCE = 6, 7, 8
ERROR_BODY = 1044
FORMAT_ITEM = 76
SLICE_LIMIT = 263168
HEAD = struct.Struct("<III")


def pattern(size, seed):
    # (seed + 31 i) mod 256 repeats every 256 bytes: built from one tile, so
    # that payloads of tens of MiB are made at once.
    tile = bytes((seed + i * 31) & 0xFF for i in range(256))
    return (tile * (size // 256 + 1))[:size]


def pattern_at(seed, offset, size):
    # The pattern repeats every 256 bytes: large files are cut from a tile.
    tile = pattern(256, seed)
    start = offset % 256
    return (tile * ((start + size) // 256 + 1))[start:start + size]


def file_list(entries):
    block = bytearray(struct.pack("<I", len(entries)))
    for entry in entries:
        record = bytearray(592)
        size = int(entry.get("size", 0))
        struct.pack_into("<I", record, 0, 0x4044)
        struct.pack_into("<I", record, 36, 0x10 if entry.get("dir") else 0x80)
        struct.pack_into("<II", record, 64, size >> 32, size & 0xFFFFFFFF)
        name = entry["name"].replace("/", "\\").encode("utf-16-le")[:518]
        record[72:72 + len(name)] = name
        block += record
    return bytes(block)


def fnv1a(data):
    value = 0x811C9DC5
    for byte in data:
        value ^= byte
        value = (value * 0x01000193) & 0xFFFFFFFF
    return value


class Peer:
    def __init__(self, channel, control):
        self.channel = channel
        self.control = control
        self.write_lock = threading.Lock()
        self.event_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.next_mask = 0
        self.outgoing = {}      # mask -> [payload, bytes sent]
        self.incoming = {}      # mask -> [announced size, bytearray]
        self.hold_acks = False
        self.held = []
        self.answer = {"mode": "hold"}
        self.answers = {}       # format id -> answer, before the general one
        self.held_requests = []
        self.files = None
        self.held_streams = []
        self.streams_answered = 0

    def event(self, **fields):
        line = (json.dumps(fields) + "\n").encode()
        with self.event_lock:
            self.control.sendall(line)

    def put(self, message, kind, mask):
        with self.write_lock:
            self.channel.sendall(struct.pack("<I", len(message)) + message)
        fields = {"ev": "out", "kind": kind, "mask": mask, "len": len(message)}
        if len(message) <= 64:
            fields["hex"] = message.hex()
        self.event(**fields)

    # ---- sending side ---------------------------------------------------

    def send_payload(self, payload):
        with self.state_lock:
            self.next_mask = (self.next_mask + 1) & 0xFFFFFFFF
            mask = self.next_mask
            if len(payload) > SLICE_LIMIT:
                self.outgoing[mask] = [payload, 0]
        if len(payload) <= SLICE_LIMIT:
            with self.state_lock:
                self.outgoing[mask] = [payload, len(payload)]
            self.put(HEAD.pack(USERDATA, mask, len(payload)) + payload, "userdata", mask)
        else:
            self.next_slice(mask)

    def next_slice(self, mask):
        with self.state_lock:
            entry = self.outgoing.get(mask)
            if entry is None:
                return
            payload, sent = entry
            if sent == len(payload):
                del self.outgoing[mask]
                done = True
            else:
                piece = payload[sent:sent + SLICE_LIMIT]
                entry[1] = sent + len(piece)
                done = False
        if done:
            self.event(ev="send_done", mask=mask)
            return
        body = struct.pack("<II", len(payload), len(piece)) + piece
        self.put(HEAD.pack(SLICE, mask, len(body)) + body, "slice", mask)

    # ---- receiving side -------------------------------------------------

    def ack(self, of_type, mask, holding):
        message = HEAD.pack(ACK, mask, 8) + struct.pack("<II", of_type, mask)
        with self.state_lock:
            # A release that came after the "in" event (the test saw it and
            # released at once) but before this point sends the ack now: it
            # would otherwise be kept back after the release emptied the list.
            if holding and self.hold_acks:
                self.held.append((message, mask))
                return
        self.put(message, "ack", mask)

    def release_acks(self):
        with self.state_lock:
            held, self.held = self.held, []
            self.hold_acks = False
        for message, mask in held:
            self.put(message, "ack", mask)

    def received(self, message):
        # Whether its acknowledgement is kept back is settled before the "in"
        # event goes out: a test that has seen the event knows.
        with self.state_lock:
            holding = self.hold_acks
        fields = {"ev": "in", "len": len(message)}
        if len(message) <= 64:
            fields["hex"] = message.hex()
        if len(message) < HEAD.size:
            self.event(**fields)
            self.event(ev="error", text="short message")
            return
        kind, mask, size = HEAD.unpack_from(message)
        fields.update(type=kind, mask=mask, size=size)
        body = message[HEAD.size:]
        if kind == ACK and len(body) >= 8:
            fields["ack_type"], fields["ack_mask"] = struct.unpack_from("<II", body)
        if kind == SLICE and len(body) >= 8:
            fields["all"], fields["slice"] = struct.unpack_from("<II", body)
        self.event(**fields)
        if size != len(body):
            self.event(ev="error", text="size %d, body %d" % (size, len(body)))
            return
        if kind == PING:
            self.ack(PING, mask, holding)
        elif kind == ACK:
            if size < 8:
                self.event(ev="error", text="short acknowledgement")
                return
            of_type, of_mask = struct.unpack_from("<II", body)
            if of_type == USERDATA:
                with self.state_lock:
                    known = self.outgoing.pop(of_mask, None) is not None
                if known:
                    self.event(ev="send_done", mask=of_mask)
            elif of_type == SLICE:
                self.next_slice(of_mask)
        elif kind == USERDATA:
            self.ack(USERDATA, mask, holding)
            self.event(ev="payload", mask=mask, size=len(body), fnv=fnv1a(body))
            self.operation(body)
        elif kind == SLICE:
            if size < 8:
                self.event(ev="error", text="short slice")
                return
            total, length = struct.unpack_from("<II", body)
            piece = body[8:8 + length]
            if length != len(body) - 8:
                self.event(ev="error", text="slice length %d, body %d" % (length, len(body) - 8))
                return
            self.ack(SLICE, mask, holding)
            with self.state_lock:
                entry = self.incoming.setdefault(mask, [total, bytearray()])
                entry[1] += piece
                whole = bytes(entry[1]) if len(entry[1]) >= entry[0] else None
                if whole is not None:
                    del self.incoming[mask]
            if whole is not None:
                if len(whole) != total:
                    self.event(ev="error", text="slices overran %d" % total)
                else:
                    self.event(ev="payload", mask=mask, size=len(whole), fnv=fnv1a(whole))
                    self.operation(whole)
        else:
            self.event(ev="error", text="unknown type %d" % kind)

    def read_channel(self):
        buffer = bytearray()
        while True:
            try:
                data = self.channel.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                self.event(ev="closed")
                return
            buffer += data
            while len(buffer) >= 4:
                (length,) = struct.unpack_from("<I", buffer)
                if len(buffer) < 4 + length:
                    break
                message = bytes(buffer[4:4 + length])
                del buffer[:4 + length]
                self.received(message)

    # ---- operation records ----------------------------------------------

    def operation(self, record):
        if len(record) < 8:
            return
        op, size = struct.unpack_from("<II", record)
        body = record[8:]
        fields = {"ev": "op", "op": op, "size": size}
        if size != len(body):
            self.event(ev="error", text="record size %d, body %d" % (size, len(body)))
            return
        if op == OP_FORMATLIST and size >= 8:
            serial, count = struct.unpack_from("<II", body)
            items = []
            for i in range(min(count, (size - 8) // FORMAT_ITEM)):
                at = 8 + FORMAT_ITEM * i
                fid, tymed, aspect = struct.unpack_from("<III", body, at)
                name = body[at + 12:at + 76].split(b"\0", 1)[0].decode("latin-1")
                items.append({"id": fid, "tymed": tymed, "aspect": aspect, "name": name})
            fields.update(serial=serial, count=count, items=items)
        elif op == OP_DATA_REQUEST and size == 12:
            serial, key, fmt = struct.unpack_from("<III", body)
            fields.update(serial=serial, key=key, format=fmt)
        elif op == OP_ERROR and size == ERROR_BODY:
            etype, eclass, ecode, serial, key = struct.unpack_from("<IIIII", body)
            fields.update(err_type=etype, err_class=eclass, err_code=ecode, serial=serial, key=key,
                          hex=body[20:36].hex())
        elif op == OP_STREAM_REQUEST and size == 28:
            serial, key, fmt, index, requested, low, high = struct.unpack_from("<IIIIIII", body)
            fields.update(serial=serial, key=key, format=fmt, index=index, requested=requested,
                          offset=low | high << 32)
        elif op == OP_FREE_RESOURCE and size == 4:
            fields.update(serial=struct.unpack_from("<I", body)[0])
        elif op == OP_STREAM_RESPONSE and size >= 20:
            serial, key, fmt, index, length = struct.unpack_from("<IIIII", body)
            data = body[20:]
            fields.update(serial=serial, key=key, format=fmt, index=index, data_len=length,
                          fnv=fnv1a(data))
            if len(data) <= 4096:
                fields["hex"] = data.hex()
        elif op == OP_DATA_RESPONSE and size >= 16:
            serial, key, fmt, length = struct.unpack_from("<IIII", body)
            data = body[16:]
            fields.update(serial=serial, key=key, format=fmt, data_len=length)
            if len(data) <= 1 << 20:    # the payload event hashes larger ones
                fields["fnv"] = fnv1a(data)
            if len(data) <= 4096:
                fields["hex"] = data.hex()
        self.event(**fields)
        if op == OP_STREAM_REQUEST and size == 28:
            with self.state_lock:
                files = self.files
                if files is None:
                    return
                if "hold_after" in files and self.streams_answered >= int(files["hold_after"]):
                    self.held_streams.append(fields)
                    return
                self.streams_answered += 1
            self.answer_stream(fields)
            return
        if op == OP_DATA_REQUEST and size == 12:
            with self.state_lock:
                files = self.files
                offered = files is not None and fmt == int(files["format"]) and \
                    fmt not in self.answers
            if offered:
                block = files["block"]
                self.send_operation(OP_DATA_RESPONSE,
                                    struct.pack("<IIII", serial, key, fmt, len(block)) + block)
                return
            with self.state_lock:
                if self.answers.get(fmt, self.answer)["mode"] == "hold":
                    self.held_requests.append((serial, key, fmt))
                    return
            self.answer_request(serial, key, fmt)

    def send_operation(self, op, body):
        self.send_payload(struct.pack("<II", op, len(body)) + body)

    def error_body(self, etype, eclass, ecode, serial, key, detail):
        detail = detail[:1024]
        return struct.pack("<IIIII", etype, eclass, ecode, serial, key) + detail + \
            bytes(1024 - len(detail))

    def answer_request(self, serial, key, fmt):
        with self.state_lock:
            answer = dict(self.answers.get(fmt, self.answer))
        mode = answer["mode"]
        if mode == "data":
            if "size" in answer:
                data = pattern(int(answer["size"]), int(answer.get("seed", 0)))
            else:
                data = bytes.fromhex(answer.get("hex", ""))
            self.send_operation(OP_DATA_RESPONSE,
                                struct.pack("<IIII", serial, key, fmt, len(data)) + data)
        elif mode == "error":
            self.send_operation(OP_ERROR, self.error_body(
                OP_DATA_REQUEST, int(answer.get("class", 0)), int(answer.get("code", 0)),
                serial, key, bytes.fromhex(answer.get("detail", ""))))
        elif mode == "short":
            self.send_operation(OP_DATA_RESPONSE, struct.pack("<II", serial, key))

    def release_answers(self):
        with self.state_lock:
            held, self.held_requests = self.held_requests, []
            streams, self.held_streams = self.held_streams, []
        for serial, key, fmt in held:
            self.answer_request(serial, key, fmt)
        for fields in streams:
            self.answer_stream(fields)

    def answer_stream(self, fields):
        files = self.files
        entries = files["entries"]
        index = fields["index"]
        head = (fields["serial"], fields["key"], fields["format"], index)
        if index >= len(entries) or index in files.get("fail", []):
            self.send_operation(OP_ERROR, self.error_body(
                OP_STREAM_REQUEST, 2, 5, fields["serial"], fields["key"], b""))
            return
        entry = entries[index]
        size = int(entry.get("size", 0))
        offset = min(fields["offset"], size)
        count = min(fields["requested"], size - offset)
        if offset > 0 and index in files.get("zero", []):
            count = 0
        data = pattern_at(int(entry.get("seed", 0)), offset, count)
        self.send_operation(OP_STREAM_RESPONSE, struct.pack("<IIIII", *head, len(data)) + data)

    # ---- control --------------------------------------------------------

    def command(self, request):
        cmd = request.get("cmd")
        if cmd == "send":
            if "hex" in request:
                payload = bytes.fromhex(request["hex"])
            else:
                payload = pattern(int(request["size"]), int(request.get("seed", 0)))
            self.send_payload(payload)
        elif cmd == "raw":
            self.put(bytes.fromhex(request["hex"]), "raw", 0)
        elif cmd == "ping":
            body = bytes.fromhex(request.get("body", ""))
            clock = int(request["clock"]) & 0xFFFFFFFF
            self.put(HEAD.pack(PING, clock, len(body)) + body, "ping", clock)
        elif cmd == "hold_acks":
            with self.state_lock:
                self.hold_acks = bool(request.get("on", True))
        elif cmd == "release_acks":
            self.release_acks()
        elif cmd == "formatlist":
            items = request.get("items", [])
            body = struct.pack("<II", int(request.get("serial", 0)), len(items))
            for fid, tymed, name in items:
                raw = name.encode("latin-1")[:64]
                body += struct.pack("<III", fid, tymed, 1) + raw + bytes(64 - len(raw))
            self.send_operation(OP_FORMATLIST, body)
        elif cmd == "error":
            self.send_operation(OP_ERROR, self.error_body(
                int(request.get("type", 2)), int(request.get("class", 0)),
                int(request.get("code", 0)), int(request.get("serial", 0)),
                int(request.get("key", 0)), bytes.fromhex(request.get("detail", ""))))
        elif cmd == "clear":
            self.send_operation(OP_CLEAR, b"")
        elif cmd == "request":
            self.send_operation(OP_DATA_REQUEST, struct.pack(
                "<III", int(request["serial"]), int(request["key"]), int(request["format"])))
        elif cmd == "answer":
            with self.state_lock:
                if "format" in request:
                    self.answers[int(request["format"])] = dict(request)
                else:
                    self.answer = dict(request)
            self.event(ev="answer_set", mode=request.get("mode", ""))
        elif cmd == "files":
            files = dict(request)
            entries = list(files.get("entries", []))
            entries += [{"name": "e%d" % i, "dir": True} for i in range(int(files.get("generate", 0)))]
            files["entries"] = entries
            files["block"] = file_list(entries)
            with self.state_lock:
                self.files = files
                self.streams_answered = 0
            self.event(ev="answer_set", mode="files")
        elif cmd == "release_answers":
            self.release_answers()
        elif cmd == "quit":
            return False
        else:
            self.event(ev="error", text="unknown command %r" % cmd)
        return True

    def run(self, listening=None):
        def serve():
            if listening is not None:
                self.channel, _ = listening.accept()
                self.event(ev="connected")
            self.read_channel()
        reader = threading.Thread(target=serve, daemon=True)
        reader.start()
        self.event(ev="ready")
        pending = b""
        while True:
            data = self.control.recv(65536)
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip() and not self.command(json.loads(line)):
                    return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--channel-fd", type=int)
    parser.add_argument("--channel-listen", help="a unix socket path the host connects to")
    parser.add_argument("--control-fd", type=int, required=True)
    args = parser.parse_args()
    control = socket.socket(fileno=args.control_fd)
    if args.channel_listen:
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listening.bind(args.channel_listen)
        listening.listen(1)
        Peer(None, control).run(listening)
    else:
        Peer(socket.socket(fileno=args.channel_fd), control).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
