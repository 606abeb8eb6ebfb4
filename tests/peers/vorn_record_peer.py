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

The VDC proxy's side, written from its wire format alone: a handshake that
imitates a TLS start (two fixed client blocks, checked by length, each
answered by a 5-byte head and a body), a 273-byte request whose last 216 bytes
are RC4 under the request key, then records with a 10-byte head (17 03 01,
length plus 5, flags: bit 7 RC4, low bits 0 none / 3 LZO1B / 5 zlib, two
spare bytes, u16 data length), one running RC4 state per direction keyed
with the session key. LZO1B comes from liblzo2 through ctypes.

  vdc-proxy --request-key HEX --session-key HEX --port-file PATH --info-file PATH
         Takes one connection, writes the target host and port of the request
         to the info file, then answers every record with records holding
         SHA-256 of its data followed by the data, cycling through plain,
         zlib, LZO1B and unencrypted records, each written in varied splits.
  vdc-make --session-key HEX --out PATH --records KIND:LEN[:DECLARED],...
         Writes records from the proxy (kinds none, plain, zlib, lzo, m4) of
         the pattern; DECLARED overrides the data length in the head.

The AD proxy's side: it installs the four key files of the client's key store
under the root given (three key parts of 64 hexadecimal digits and a line
end; the work key sealed with AES-256-CBC under PBKDF2-HMAC-SHA256 of the
parts' exclusive-or, 100000 rounds, with the IV in front and a zero byte
after), then checks each 44-byte handshake (head 02 00 000c, time, length 44,
body sealed under the work key) and answers with a 16-byte status.

  ad-proxy --root DIR --port-file PATH --info-file PATH --statuses V6,V4 --connections N
         Listens on ::1 and 127.0.0.1 (ports in the port file as "v6 v4"),
         answers each connection on ::1 with the first status and on
         127.0.0.1 with the second, appends "family host port" of every
         handshake to the info file, then echoes after status 0.

  ad-check --root DIR --message HEX --info-file PATH
         Reads the key store an ad-proxy run installed under the root and
         checks one handshake as the proxy would; over SDT it travels with
         each 4-byte word reversed and the head 01 01 000c. Appends
         "sdt host port" or "tcp host port" to the info file.
"""
import ctypes
import select
import argparse
import hashlib
import os
import socket
import struct
import sys
import time
import warnings
import zlib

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


def accept_one(port_file):
    """Listens on 127.0.0.1, publishes the port and takes one connection."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, port_file)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def serve(args, layer):
    conn = accept_one(args.port_file)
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


class Lzo1b:
    def __init__(self):
        self.lib = ctypes.CDLL("liblzo2.so.2")
        self.work = ctypes.create_string_buffer(16384 * 8 * 4)

    def compress(self, data):
        out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 64 + 3)
        out_len = ctypes.c_size_t(len(out))
        ret = self.lib.lzo1b_compress(data, ctypes.c_size_t(len(data)), out,
                                      ctypes.byref(out_len), self.work, -1)
        if ret != 0:
            raise RuntimeError("lzo1b_compress failed")
        return out.raw[:out_len.value]


class Rc4:
    def __init__(self, key):
        self.state = Cipher(algorithms.ARC4(key), mode=None).encryptor()

    def run(self, data):
        return self.state.update(data)


VDC_KINDS = {"none": (0x80, 0), "plain": (0x00, 0), "zlib": (0x80, 5), "lzo": (0x80, 3),
             "m4": (0x80, 4)}


class VdcRecords:
    def __init__(self, session_key):
        self.send_rc4 = Rc4(session_key)
        self.recv_rc4 = Rc4(session_key)
        self.lzo = Lzo1b()

    def seal(self, kind, data, declared=None):
        flags, method = VDC_KINDS[kind]
        body = data
        if method == 5:
            body = zlib.compress(data)
        elif method == 3:
            body = self.lzo.compress(data)
        if flags & 0x80:
            body = self.send_rc4.run(body)
        length = len(data) if declared is None else declared
        head = MAGIC + struct.pack(">HBHH", len(body) + 5, flags | method, 0, length)
        return head + body

    def read(self, conn):
        head = read_exact(conn, 10)
        if head is None:
            return None
        if head[:3] != MAGIC or head[5] != 0x80:
            raise ValueError("bad record head " + head.hex())
        total, _, _, data_len = struct.unpack(">HBHH", head[3:])
        body = read_exact(conn, total - 5)
        if body is None or len(body) != data_len:
            raise ValueError("record lengths disagree")
        return self.recv_rc4.run(body)


def send_split(conn, record, k):
    cuts = [[len(record)], [3, 10, len(record)], [1, 9, 11, len(record) - 1, len(record)],
            [10, 10 + (len(record) - 10) // 2, len(record)]][k % 4]
    start = 0
    for cut in cuts:
        if start < cut <= len(record):
            conn.sendall(record[start:cut])
            time.sleep(0.002)
            start = cut
    if start < len(record):
        conn.sendall(record[start:])


def vdc_proxy(args):
    request_key = bytes.fromhex(args.request_key)
    session_key = bytes.fromhex(args.session_key)
    conn = accept_one(args.port_file)
    for size in (102, 43):
        block = read_exact(conn, size)
        if block is None or block[0] not in (0x14, 0x16) or block[1:3] != b"\x03\x01":
            print("peer: bad fixed block", file=sys.stderr)
            return 1
        conn.sendall(b"\x16\x03\x01" + struct.pack(">H", 40) + bytes(40))
    request = read_exact(conn, 273)
    if request is None or request[:5] != MAGIC + struct.pack(">H", 268):
        print("peer: bad request head", file=sys.stderr)
        return 1
    if struct.unpack("<I", request[5:9])[0] != 512 or request[9:25] != request_key \
            or request[25:41] != session_key or request[41:57] != request_key:
        print("peer: bad request keys", file=sys.stderr)
        return 1
    clear = Rc4(request_key).run(request[57:])
    host = clear[:100].split(b"\0")[0].decode()
    port, = struct.unpack("<I", clear[100:104])
    word, = struct.unpack("<I", clear[204:208])
    if clear[208:216] != bytes(8):
        print("peer: request tail not zero", file=sys.stderr)
        return 1
    with open(args.info_file + ".tmp", "w") as f:
        f.write("%s %d %s %d" % (host, port, clear[104:204].hex().upper(), word))
    os.rename(args.info_file + ".tmp", args.info_file)
    conn.sendall(b"\x17\x03\x01" + struct.pack(">H", 8) + bytes(8))
    records = VdcRecords(session_key)
    kinds = ["none", "zlib", "lzo", "plain"]
    k = 0
    while True:
        data = records.read(conn)
        if data is None:
            return 0
        answer = hashlib.sha256(data).digest() + data
        at = 0
        while at < len(answer):
            size = [5000, 65535, 700, 1][k % 4]
            send_split(conn, records.seal(kinds[k % 4], answer[at:at + size]), k)
            at += size
            k += 1


def vdc_make(args):
    records = VdcRecords(bytes.fromhex(args.session_key))
    with open(args.out, "wb") as f:
        for k, item in enumerate(args.records.split(",")):
            parts = item.split(":")
            declared = int(parts[2]) if len(parts) > 2 else None
            f.write(records.seal(parts[0], pattern(int(parts[1]), k), declared))
    return 0


AD_SALT = bytes.fromhex("5be81c0a47d3f9926e04b7a1c58d3e60f29a4c7b1e85d03f6a92c4e7b10d58f3")
AD_FOLDER = "etc/morvane/hastor/4b9e13c5d2a86f07"
AD_FILES = ["e1a4b7093f6c2d85", "9c06f2b84e3b6a58", "5f8d31ae70b2c964", "a7e94c1b6d053f28"]
AD_WORDS = (0x4d564144, 0x00000001)


def install_keys(root):
    folder = os.path.join(root, AD_FOLDER)
    os.makedirs(folder, exist_ok=True)
    parts = [os.urandom(32) for _ in range(3)]
    for name, part in zip(AD_FILES, parts):
        with open(os.path.join(folder, name), "w") as f:
            f.write(part.hex() + "\n")
        os.chmod(os.path.join(folder, name), 0o644)
    mixed = bytes(a ^ b ^ c for a, b, c in zip(*parts))
    root_key = hashlib.pbkdf2_hmac("sha256", mixed, AD_SALT, 100000, 32)
    work_key, iv = os.urandom(32), os.urandom(16)
    enc = Cipher(algorithms.AES(root_key), modes.CBC(iv)).encryptor()
    sealed = enc.update(work_key) + enc.finalize()
    path = os.path.join(folder, AD_FILES[3])
    with open(path, "wb") as f:
        f.write((iv.hex() + sealed.hex()).encode() + b"\0")
    os.chmod(path, 0o600)
    return work_key, iv


def read_keys(root):
    folder = os.path.join(root, AD_FOLDER)
    parts = []
    for name in AD_FILES[:3]:
        with open(os.path.join(folder, name)) as f:
            parts.append(bytes.fromhex(f.read().strip()))
    mixed = bytes(a ^ b ^ c for a, b, c in zip(*parts))
    root_key = hashlib.pbkdf2_hmac("sha256", mixed, AD_SALT, 100000, 32)
    with open(os.path.join(folder, AD_FILES[3]), "rb") as f:
        text = f.read().rstrip(b"\0").decode()
    iv, sealed = bytes.fromhex(text[:32]), bytes.fromhex(text[32:])
    dec = Cipher(algorithms.AES(root_key), modes.CBC(iv)).decryptor()
    return dec.update(sealed) + dec.finalize(), iv


def ad_check(message, work_key, iv, head=b"\x02\x00\x00\x0c"):
    if len(message) != 44 or message[:4] != head:
        raise ValueError("bad handshake head " + message[:4].hex())
    stamp, total = struct.unpack(">II", message[4:12])
    if total != 44 or abs(stamp - time.time()) > 600:
        raise ValueError("bad handshake time or length")
    dec = Cipher(algorithms.AES(work_key), modes.CBC(iv)).decryptor()
    body = dec.update(message[12:]) + dec.finalize()
    word1, word2, port = struct.unpack(">I4xII", body[:16])
    if (word1, word2) != AD_WORDS or body[16:] != bytes(16):
        raise ValueError("bad handshake body")
    return socket.inet_ntoa(body[4:8]), port


def ad_proxy(args):
    work_key, iv = install_keys(args.root)
    statuses = [int(n) for n in args.statuses.split(",")]
    listeners = []
    for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((address, 0))
        listener.listen(4)
        listeners.append(listener)
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d %d" % (listeners[0].getsockname()[1], listeners[1].getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    for _ in range(args.connections):
        ready, _, _ = select.select(listeners, [], [])
        which = listeners.index(ready[0])
        conn, _ = ready[0].accept()
        message = read_exact(conn, 44)
        if message is None:
            conn.close()
            continue
        host, port = ad_check(message, work_key, iv)
        with open(args.info_file, "a") as f:
            f.write("%s %s %d\n" % (("v6", "v4")[which], host, port))
        status = statuses[which]
        if status == 99:
            conn.sendall(bytes(10))  # a short reply, then silence
            read_exact(conn, 1)
        else:
            conn.sendall(bytes(12) + struct.pack(">i", status))
        if status == 0:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        conn.close()
    return 0


def ad_check_one(args):
    work_key, iv = read_keys(args.root)
    message = bytes.fromhex(args.message)
    sdt = message[:4] == b"\x0c\x00\x01\x01"
    if sdt:
        message = b"".join(message[at:at + 4][::-1] for at in range(0, len(message), 4))
    host, port = ad_check(message, work_key, iv,
                          b"\x01\x01\x00\x0c" if sdt else b"\x02\x00\x00\x0c")
    with open(args.info_file, "a") as f:
        f.write("%s %s %d\n" % ("sdt" if sdt else "tcp", host, port))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command",
                        choices=["serve", "make", "vdc-proxy", "vdc-make", "ad-proxy", "ad-check"])
    parser.add_argument("--root")
    parser.add_argument("--statuses", default="0,0")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--method", type=int)
    parser.add_argument("--key-a")
    parser.add_argument("--key-b")
    parser.add_argument("--request-key")
    parser.add_argument("--session-key")
    parser.add_argument("--info-file")
    parser.add_argument("--message")
    parser.add_argument("--records", default="")
    parser.add_argument("--port-file")
    parser.add_argument("--out")
    parser.add_argument("--lengths", default="")
    args = parser.parse_args()
    if args.command == "vdc-proxy":
        return vdc_proxy(args)
    if args.command == "vdc-make":
        return vdc_make(args)
    if args.command == "ad-proxy":
        return ad_proxy(args)
    if args.command == "ad-check":
        return ad_check_one(args)
    layer = Layer(args.method, bytes.fromhex(args.key_a) + bytes.fromhex(args.key_b))
    if args.command == "serve":
        return serve(args, layer)
    return make(args, layer)


if __name__ == "__main__":
    sys.exit(main())
