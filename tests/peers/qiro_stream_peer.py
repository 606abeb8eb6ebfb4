#!/usr/bin/env python3
"""A stand-in of the accelerated desktop stream's server, written from the PDU
format alone: an 8-byte header (u32 function id, bit 30 naming display 1, and
u32 body length, both little-endian as the server's host order) and the body.

Command:
  stream --address A --script PATH --record PATH --ready PATH
         [--vdc-proxy REQUEST_KEY_HEX:SESSION_KEY_HEX --vdc-info PATH]
         Listens on A port 8888 (any 127.a.b.c needs no privilege), writes the
         ready file, takes one connection, runs the script, then keeps reading
         until the client closes. Every whole PDU the client sends is one JSON
         line of the record: function_id, length, sha256 of the body, and the
         sequence of its arrival.
         With --vdc-proxy the peer is also the VDC proxy in front of the
         server, and the PDUs travel encrypted: the client's two fixed
         TLS-like blocks (102 and 43 bytes, 0x16 or 0x14 then 03 01), each
         answered with 16 03 01, length 40 and 40 zero bytes; the 273-byte
         request (17 03 01, big-endian 268, little-endian 512, request key,
         session key, request key, then 216 bytes RC4 under the request key:
         target host text in 100 bytes, little-endian port, a 100-byte block,
         a word and 8 zero bytes), whose target "host port" goes to the info
         file; the answer 17 03 01, length 8 and 8 zero bytes; then records
         both ways: 17 03 01, big-endian body length + 5, flags 0x80 (RC4),
         two spare bytes, big-endian data length, and the body RC4-encrypted
         with one running state per direction keyed with the session key.

The script is a JSON list of steps, run in order:
  {"pdu": {"function": F, "display": D, "length": L, "seed": S}, "split": "bytes"}
        one PDU whose body is the pattern (i * 31 + S) % 251; "split" "bytes"
        sends it one byte per write, "pieces" [cuts] at those offsets.
  {"header": {"function_id": F, "length": L}}   a header alone, as given.
  {"burst": {"count": N, "function": F, "display": D, "length": L}}
        N PDUs (seeds 0..N-1) in one write.
  {"hold_reading": true} / {"resume_reading": true}   stop and resume reading.
  {"wait_file": PATH}     waits until the file exists (the test's signal).
  {"wait_pdus": N}        waits until N client PDUs were recorded.
  {"close": true}         closes the connection and ends.

Stream steps (the server's side of the protocol; bodies in the server's order):
  {"wait_function": {"function": F, "display": D, "count": N}}
        waits until the client sent N PDUs of function F for display D.
  {"send": {"function": F, "display": D, "hex": H}}   one PDU with that body.
  {"roger": D} / {"capabilities": D}   the server's roger (4 bytes) and its
        capabilities (26 zero bytes) for display D.
  {"setup": {"display": D, "width": W, "height": H, "stream_identity": S}}
  {"remove": {"display": D, "stream_identity": S}}
  {"clip": {"path": P, "display": D, "quality_mode": Q, "stream_identity": S,
            "paced": bool, "corrupt": [indexes]}}
        the H.264 file cut into access units, one video sample each. After a
        force I-frame request of the client it goes on at the next IDR;
        "paced" waits 1/R s between samples, R the last rate the client asked
        with frame control (none yet: no wait); the access units at the
        indexes of "corrupt" are sent as garbage of the same length.
"""
import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

PORT = 8888
DISPLAY_BIT = 0x40000000
FRAME_CONTROL = 21
FORCE_IFRAME = 23


def raw_pdu(function, display, body):
    function_id = function | (DISPLAY_BIT if display else 0)
    return struct.pack("<II", function_id, len(body)) + body


def access_units(data):
    """Cuts an Annex B stream where each access unit begins: an access unit
    delimiter, a parameter set or SEI after a picture, or a slice whose
    first macroblock is 0 after a picture."""
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 4 > len(data):
            break
        begin = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append((begin, i + 3))
        i += 3
    units = []
    current = None
    seen_slice = False
    for n, (begin, nal) in enumerate(starts):
        kind = data[nal] & 0x1F
        is_slice = kind in (1, 5)
        first_mb_zero = is_slice and nal + 1 < len(data) and data[nal + 1] & 0x80
        new_unit = current is None or (seen_slice and (kind in (6, 7, 8, 9) or first_mb_zero))
        if new_unit:
            if current is not None:
                units.append(data[current:begin])
            current = begin
            seen_slice = False
        if is_slice:
            seen_slice = True
    if current is not None:
        units.append(data[current:])
    return units


def is_idr(unit):
    i = 0
    while True:
        i = unit.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(unit):
            return False
        if unit[i + 3] & 0x1F == 5:
            return True
        i += 3


def sample_body(stream_identity, quality_mode, unit):
    # identity, unused, payload length (from offset 12), the part's 16-byte
    # head with the quality mode and the part length, then the part.
    return struct.pack("<IIIIIII", stream_identity, 0, 16 + len(unit), 0, quality_mode, 0,
                       len(unit)) + unit


def send_clip(conn, clip, recorder):
    with open(clip["path"], "rb") as f:
        units = access_units(f.read())
    display = clip.get("display", 0)
    corrupt = set(clip.get("corrupt", []))
    with recorder.cond:
        seen_requests = recorder.iframe_requests[display]
    index = 0
    while index < len(units):
        with recorder.cond:
            requests = recorder.iframe_requests[display]
            rate = recorder.rate[display]
        if requests != seen_requests and clip.get("jump", True):
            seen_requests = requests
            following = [k for k in range(index, len(units)) if is_idr(units[k])]
            if not following:
                break
            index = following[0]
        unit = units[index]
        if index in corrupt:
            unit = bytes((k * 7 + 3) % 256 for k in range(len(unit)))
        body = sample_body(clip.get("stream_identity", 1), clip.get("quality_mode", 1), unit)
        conn.sendall(raw_pdu(9, display, body))
        index += 1
        if clip.get("paced") and rate > 0:
            time.sleep(1.0 / rate)


def pattern(size, seed):
    return bytes((i * 31 + seed) % 251 for i in range(size))


def make_pdu(fields, seed=None):
    function_id = fields["function"] | (DISPLAY_BIT if fields.get("display", 0) else 0)
    body = pattern(fields.get("length", 0), fields.get("seed", 0) if seed is None else seed)
    return struct.pack("<II", function_id, len(body)) + body


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


class Recorder:
    """Reads the client's PDUs on its own thread and records each one."""

    def __init__(self, conn, path):
        self.conn = conn
        self.path = path
        self.count = 0
        self.functions = {}
        self.rate = {0: 0, 1: 0}
        self.iframe_requests = {0: 0, 1: 0}
        self.cond = threading.Condition()
        self.reading = threading.Event()
        self.reading.set()
        self.closed = False
        open(path, "w").close()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read_exact(self, size):
        data = bytearray()
        while len(data) < size:
            self.reading.wait()
            try:
                piece = self.conn.recv(min(size - len(data), 65536))
            except OSError:
                return None
            if not piece:
                return None
            data.extend(piece)
        return bytes(data)

    def run(self):
        while True:
            header = self.read_exact(8)
            if header is None:
                break
            function_id, length = struct.unpack("<II", header)
            body = self.read_exact(length) if length else b""
            if body is None:
                break
            line = {"sequence": self.count, "function_id": function_id, "length": length,
                    "sha256": hashlib.sha256(body).hexdigest()}
            with open(self.path, "a") as f:
                f.write(json.dumps(line) + "\n")
            display = 1 if function_id & DISPLAY_BIT else 0
            function = function_id & ~DISPLAY_BIT
            with self.cond:
                key = (function, display)
                self.functions[key] = self.functions.get(key, 0) + 1
                if function == FRAME_CONTROL and length >= 4:
                    self.rate[display] = struct.unpack("<I", body[:4])[0] & 0xff
                if function == FORCE_IFRAME:
                    self.iframe_requests[display] += 1
                self.count += 1
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_function(self, function, display, n):
        with self.cond:
            while self.functions.get((function, display), 0) < n and not self.closed:
                self.cond.wait(0.5)
            return self.functions.get((function, display), 0) >= n

    def wait_count(self, n):
        with self.cond:
            while self.count < n and not self.closed:
                self.cond.wait(0.5)
        return self.count >= n


RECORD_MAGIC = b"\x17\x03\x01"
# The most data one record of the peer carries; the client's may be larger.
RECORD_DATA_MAX = 16000


def rc4(key):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor()


def recv_exact(sock, size):
    data = bytearray()
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            return None
        data.extend(piece)
    return bytes(data)


class VdcProxyConn:
    """The connection as the PDU code sees it, with the VDC proxy's encrypted
    records underneath: what is sent leaves as records, what is received is
    the data of the client's records."""

    def __init__(self, sock, request_key, session_key, info_path):
        self.sock = sock
        self.request_key = request_key
        self.session_key = session_key
        self.info_path = info_path
        self.pending = b""
        self.send_lock = threading.Lock()

    def handshake(self):
        for size in (102, 43):
            block = recv_exact(self.sock, size)
            if block is None or block[0] not in (0x14, 0x16) or block[1:3] != b"\x03\x01":
                raise ValueError("bad fixed block")
            self.sock.sendall(b"\x16\x03\x01" + struct.pack(">H", 40) + bytes(40))
        request = recv_exact(self.sock, 273)
        if request is None or request[:5] != RECORD_MAGIC + struct.pack(">H", 268):
            raise ValueError("bad request head")
        if struct.unpack("<I", request[5:9])[0] != 512 or request[9:25] != self.request_key \
                or request[25:41] != self.session_key or request[41:57] != self.request_key:
            raise ValueError("bad request keys")
        clear = rc4(self.request_key).update(request[57:])
        host = clear[:100].split(b"\0")[0].decode()
        port, = struct.unpack("<I", clear[100:104])
        write_atomic(self.info_path, "%s %d\n" % (host, port))
        self.sock.sendall(RECORD_MAGIC + struct.pack(">H", 8) + bytes(8))
        self.to_client = rc4(self.session_key)
        self.from_client = rc4(self.session_key)

    def sendall(self, data):
        with self.send_lock:
            out = bytearray()
            for at in range(0, len(data), RECORD_DATA_MAX):
                piece = data[at:at + RECORD_DATA_MAX]
                body = self.to_client.update(piece)
                out += RECORD_MAGIC + struct.pack(">HBHH", len(body) + 5, 0x80, 0, len(piece))
                out += body
            self.sock.sendall(bytes(out))

    def recv(self, size):
        if not self.pending:
            head = recv_exact(self.sock, 10)
            if head is None:
                return b""
            if head[:3] != RECORD_MAGIC or head[5] != 0x80:
                raise OSError("bad record head " + head.hex())
            total, _, _, data_len = struct.unpack(">HBHH", head[3:])
            body = recv_exact(self.sock, total - 5) if total > 5 else b""
            if body is None or len(body) != data_len:
                raise OSError("record lengths disagree")
            self.pending = self.from_client.update(body)
        piece, self.pending = self.pending[:size], self.pending[size:]
        return piece

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def close(self):
        self.sock.close()


def send_split(conn, data, cuts):
    start = 0
    for cut in cuts + [len(data)]:
        if cut > start:
            conn.sendall(data[start:cut])
            # Lets each piece leave on its own; the reader must assemble the
            # pieces whether or not they arrive apart.
            time.sleep(0.001)
            start = cut


def run_script(conn, steps, recorder):
    for step in steps:
        if "pdu" in step:
            data = make_pdu(step["pdu"])
            if step.get("split") == "bytes":
                send_split(conn, data, list(range(1, len(data))))
            elif "pieces" in step:
                send_split(conn, data, list(step["pieces"]))
            else:
                conn.sendall(data)
        elif "header" in step:
            h = step["header"]
            conn.sendall(struct.pack("<II", h["function_id"], h["length"]))
        elif "burst" in step:
            b = step["burst"]
            conn.sendall(b"".join(make_pdu(b, seed) for seed in range(b["count"])))
        elif step.get("hold_reading"):
            recorder.reading.clear()
        elif step.get("resume_reading"):
            recorder.reading.set()
        elif "wait_file" in step:
            while not os.path.exists(step["wait_file"]):
                time.sleep(0.01)
        elif "wait_pdus" in step:
            if not recorder.wait_count(step["wait_pdus"]):
                return False
        elif "wait_function" in step:
            w = step["wait_function"]
            if not recorder.wait_function(w["function"], w.get("display", 0), w.get("count", 1)):
                return False
        elif "send" in step:
            p = step["send"]
            conn.sendall(raw_pdu(p["function"], p.get("display", 0), bytes.fromhex(p["hex"])))
        elif "roger" in step:
            conn.sendall(raw_pdu(2, step["roger"], b"\x00" * 4))
        elif "capabilities" in step:
            conn.sendall(raw_pdu(3, step["capabilities"], b"\x00" * 26))
        elif "setup" in step:
            p = step["setup"]
            body = struct.pack("<IIHH", p.get("stream_identity", 1), 0, p["height"], p["width"])
            conn.sendall(raw_pdu(4, p.get("display", 0), body))
        elif "remove" in step:
            p = step["remove"]
            conn.sendall(raw_pdu(7, p.get("display", 0),
                                 struct.pack("<I", p.get("stream_identity", 1))))
        elif "clip" in step:
            send_clip(conn, step["clip"], recorder)
        elif step.get("close"):
            return False
        else:
            print("peer: unknown step", step, file=sys.stderr)
            return False
    return True


def stream(args):
    with open(args.script) as f:
        steps = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, PORT))
    listener.listen(1)
    write_atomic(args.ready, "listening\n")
    conn, _ = listener.accept()
    listener.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.vdc_proxy:
        request_key, session_key = (bytes.fromhex(k) for k in args.vdc_proxy.split(":"))
        conn = VdcProxyConn(conn, request_key, session_key, args.vdc_info)
        try:
            conn.handshake()
        except ValueError as error:
            print("peer:", error, file=sys.stderr)
            conn.close()
            return 1
    recorder = Recorder(conn, args.record)
    keep = run_script(conn, steps, recorder)
    if keep:
        recorder.reading.set()
        recorder.thread.join()
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["stream"])
    parser.add_argument("--address", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--vdc-proxy")
    parser.add_argument("--vdc-info")
    args = parser.parse_args()
    return stream(args)


if __name__ == "__main__":
    sys.exit(main())
