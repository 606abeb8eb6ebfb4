#!/usr/bin/env python3
"""Test peer standing in for pelgrim's key sign-in window (standard library only).

The agent starts it as its pelgrim program (through a small wrapper that execs
it), with pelgrim's options:

  pelgrim_peer.py --record FILE [-h HOST -p PORT -i TYPE | -e CODE | ...]

It records its command line, listens on $MORVANE_ROOT/run/morvane/hastor/pelgrim.sock
(mode 0600) and records every message a client writes: a message is one
complete JSON value, read byte by byte until its braces balance (pelgrim's
socket carries no length prefix and no newline). It ends after an
"auth_finish" notification, or after 60 s.

Record lines (JSON, flushed at once): {"event": "start", "argv": [...]},
{"event": "listening"}, {"event": "message", "text": "..."} (the exact text),
{"event": "error", "text": "..."}.
"""

import json
import os
import socket
import sys
import time

LIFETIME = 60.0
MAX_MESSAGE = 4096


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--record":
        sys.stderr.write("usage: pelgrim_peer.py --record FILE [pelgrim options]\n")
        return 2
    record = open(args[1], "a", buffering=1)

    def note(**event):
        record.write(json.dumps(event, sort_keys=True) + "\n")

    note(event="start", argv=args[2:])
    if "-i" not in args:
        return 0  # an update or an error box: nothing to serve
    root = os.environ.get("MORVANE_ROOT", "")
    path = root + "/run/morvane/hastor/pelgrim.sock"
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    server.bind(path)
    os.umask(old)
    server.listen(4)
    note(event="listening")
    deadline = time.monotonic() + LIFETIME
    finished = False
    while not finished and time.monotonic() < deadline:
        server.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        text = b""
        depth = 0
        in_string = False
        escaped = False
        try:
            while True:
                byte = conn.recv(1)
                if not byte:
                    break
                text += byte
                c = byte.decode("latin-1")
                if in_string:
                    if escaped:
                        escaped = False
                    elif c == "\\":
                        escaped = True
                    elif c == '"':
                        in_string = False
                elif c == '"':
                    in_string = True
                elif c in "{[":
                    depth += 1
                elif c in "}]":
                    depth -= 1
                    if depth == 0:
                        message = text.decode("utf-8", "replace")
                        note(event="message", text=message)
                        text = b""
                        try:
                            if json.loads(message).get("method") == "auth_finish":
                                finished = True
                        except ValueError:
                            note(event="error", text="not JSON")
                if len(text) > MAX_MESSAGE:
                    note(event="error", text="message too long")
                    break
        except socket.timeout:
            pass
        conn.close()
    server.close()
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
