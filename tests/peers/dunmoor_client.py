#!/usr/bin/env python3
"""A client standing in for the shortcut launcher dunmoor (standard library only).

It asks the agent for a key sign-in over $MORVANE_ROOT/run/morvane/hastor/ostrel.sock:
one AGT frame of type 9 whose payload is the VDC address and a zero byte
(12-byte head: "AGT\\0", version 1, reserved 0, type and length in host
order), then reads the agent's answer (16-byte head, type 10, payload "1" or
"0") and prints the payload, or "closed" / "timeout".

  dunmoor_client.py ADDRESS [SECONDS]

The agent takes the request only from the installed launcher program, so the
tests run this script with a copy of the Python interpreter installed under
that name.
"""

import os
import socket
import struct
import sys

TO_AGENT = struct.Struct("=4sBBHI")
FROM_AGENT = struct.Struct("=4sBBHII")


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    address = sys.argv[1].encode() + b"\x00"
    wait = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    path = os.environ.get("MORVANE_ROOT", "") + "/run/morvane/hastor/ostrel.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.sendall(TO_AGENT.pack(b"AGT\x00", 1, 0, 9, len(address)) + address)
    sock.settimeout(wait)
    try:
        head = read_exactly(sock, FROM_AGENT.size)
        if head is None:
            print("closed")
            return 0
        magic, _version, _reserved, msg_type, length, _word = FROM_AGENT.unpack(head)
        payload = read_exactly(sock, length) if length else b""
        if magic != b"AGT\x00" or msg_type != 10 or payload is None:
            print("bad frame type %d" % msg_type)
            return 1
        print(payload.decode("latin-1"))
    except socket.timeout:
        print("timeout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
