#!/usr/bin/env python3
"""A stand-in of the accelerated desktop stream's server, written from the PDU
format alone: an 8-byte header (u32 function id, bit 30 naming display 1, and
u32 body length, both little-endian as the server's host order) and the body.

Command:
  stream --address A --script PATH --record PATH --ready PATH
         Listens on A port 8888 (any 127.a.b.c needs no privilege), writes the
         ready file, takes one connection, runs the script, then keeps reading
         until the client closes. Every whole PDU the client sends is one JSON
         line of the record: function_id, length, sha256 of the body, and the
         sequence of its arrival.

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

PORT = 8888
DISPLAY_BIT = 0x40000000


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
            with self.cond:
                self.count += 1
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_count(self, n):
        with self.cond:
            while self.count < n and not self.closed:
                self.cond.wait(0.5)
        return self.count >= n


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
    args = parser.parse_args()
    return stream(args)


if __name__ == "__main__":
    sys.exit(main())
