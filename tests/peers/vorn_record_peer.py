#!/usr/bin/env python3
"""A stand-in of the stream server's encrypted record layer, written from the
record format alone: a 13-byte header (17 03 01, flag 1, reserved 0, plaintext
length and body length as big-endian u32) and an AES-256 body whose key and IV
come from EVP_BytesToKey over SHA-256 of the 64 key-material bytes.

Commands:
  serve  --method M --key-a HEX --key-b HEX --port-file PATH
         Listens on 127.0.0.1, takes one connection and answers every record
         with records holding SHA-256 of its plaintext followed by the
         plaintext, each record sent in pieces (the header as 7 and 6 bytes).
  make   --method M --key-a HEX --key-b HEX --out PATH --lengths N,N,...
         Writes a stream of records whose plaintexts are the pattern
         (i * 31 + k) % 251 for record k.
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import time
import warnings

# CFB and OFB are what the server speaks, however old.
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

METHODS = {1: "cfb", 2: "ofb", 3: "ctr", 4: "cbc", 5: "gcm"}
MAX_PLAINTEXT = 65488
MAGIC = b"\x17\x03\x01"


def bytes_to_key(material, key_len, iv_len):
    """EVP_BytesToKey with SHA-256, no salt, one round."""
    out = b""
    block = b""
    while len(out) < key_len + iv_len:
        block = hashlib.sha256(block + material).digest()
        out += block
    return out[:key_len], out[key_len:key_len + iv_len]


class Layer:
    def __init__(self, method, material):
        self.method = METHODS[method]
        iv_len = 12 if self.method == "gcm" else 16
        self.key, self.iv = bytes_to_key(material, 32, iv_len)

    def _mode(self):
        return {
            "cfb": lambda: modes.CFB(self.iv),
            "ofb": lambda: modes.OFB(self.iv),
            "ctr": lambda: modes.CTR(self.iv),
            "cbc": lambda: modes.CBC(self.iv),
            "gcm": lambda: modes.GCM(self.iv),
        }[self.method]()

    def seal(self, plain):
        body = plain
        if self.method == "cbc" and len(plain) % 16:
            pad = 16 - len(plain) % 16
            body = plain + bytes([pad]) * pad
        enc = Cipher(algorithms.AES(self.key), self._mode()).encryptor()
        # Every record starts again from the same key and IV; GCM carries no tag.
        body = enc.update(body)
        header = MAGIC + b"\x01\x00" + struct.pack(">II", len(plain), len(body))
        return header + body

    def open(self, data_len, body):
        dec = Cipher(algorithms.AES(self.key), self._mode()).decryptor()
        plain = dec.update(body)
        if self.method == "cbc":
            pad = len(body) - data_len
            if len(body) % 16 or not 0 <= pad < 16 or plain[data_len:] != bytes([pad]) * pad:
                raise ValueError("bad CBC body")
        elif len(body) != data_len:
            raise ValueError("length fields disagree")
        return plain[:data_len]


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        piece = conn.recv(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def send_in_pieces(conn, record):
    cuts = [7, 13, 13 + max(1, (len(record) - 13) // 3), len(record)]
    start = 0
    for cut in cuts:
        if cut > start:
            conn.sendall(record[start:cut])
            # A short pause lets the pieces arrive apart; the reader must
            # assemble them whether or not they do.
            time.sleep(0.002)
            start = cut


def serve(args, layer):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        header = read_exact(conn, 13)
        if header is None:
            return 0
        if header[:3] != MAGIC or header[3] != 1:
            print("peer: bad header", header.hex(), file=sys.stderr)
            return 1
        data_len, body_len = struct.unpack(">II", header[5:])
        body = read_exact(conn, body_len)
        if body is None:
            return 1
        plain = layer.open(data_len, body)
        answer = hashlib.sha256(plain).digest() + plain
        for at in range(0, len(answer), MAX_PLAINTEXT):
            send_in_pieces(conn, layer.seal(answer[at:at + MAX_PLAINTEXT]))


def pattern(size, seed):
    return bytes((i * 31 + seed) % 251 for i in range(size))


def make(args, layer):
    lengths = [int(n) for n in args.lengths.split(",") if n]
    with open(args.out, "wb") as f:
        for k, n in enumerate(lengths):
            f.write(layer.seal(pattern(n, k)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["serve", "make"])
    parser.add_argument("--method", type=int, required=True)
    parser.add_argument("--key-a", required=True)
    parser.add_argument("--key-b", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--out")
    parser.add_argument("--lengths", default="")
    args = parser.parse_args()
    layer = Layer(args.method, bytes.fromhex(args.key_a) + bytes.fromhex(args.key_b))
    if args.command == "serve":
        return serve(args, layer)
    return make(args, layer)


if __name__ == "__main__":
    sys.exit(main())
