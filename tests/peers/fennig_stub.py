#!/usr/bin/python3
"""Stand-in for the tray agent fennig, for tests of the programs around it.

Started by hastor as  fennig -h HOST -p PORT -s STARTTYPE -r HASTORPID, with the
session id in $MORVANE_SESSION_ID (or, given by hand, as -t SESSION).
It reports that it runs (has_started_tray on hastor.sock), serves fennig.sock
and answers the progress requests as a user who lets the session start would
(update_vm_state / update_rc_state: "success" when the state is ready), and
ends on SIGTERM or when its parent is no longer the hastor that started it.

Everything lives under $MORVANE_ROOT. With $FENNIG_STUB_RECORD set, every
message received on fennig.sock and the arguments are appended to that file
as JSON lines.
"""

import json
import os
import signal
import socket
import sys
import threading
import time

ROOT = os.environ.get("MORVANE_ROOT", "").rstrip("/")
RUN = ROOT + "/run/morvane/hastor"
RECORD = os.environ.get("FENNIG_STUB_RECORD")
lock = threading.Lock()


def record(entry):
    if not RECORD:
        return
    with lock, open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


def arg(flag):
    argv = sys.argv[1:]
    return argv[argv.index(flag) + 1] if flag in argv and argv.index(flag) + 1 < len(argv) else ""


def read_json(conn, limit=1 << 20):
    """One complete JSON value, or what arrived before the peer closed."""
    data = b""
    decoder = json.JSONDecoder()
    conn.settimeout(5)
    while len(data) < limit:
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        try:
            value, _ = decoder.raw_decode(data.decode("utf-8", "replace").lstrip())
            return value
        except ValueError:
            continue
    return None


def answer(message):
    method = message.get("method")
    params = message.get("params") or {}
    if method == "update_vm_state":
        ready = params.get("ret", -1) >= 0 and params.get("res_state") in (3, 4)
    elif method == "update_rc_state":
        ready = params.get("ret") == 0 and params.get("res_error") == 0
    else:
        return None
    result = "success" if ready else "failed"
    return {"jsonrpc": "2.0", "id": message.get("id"),
            "result": {"update_progress_state": result}}


def serve():
    path = RUN + "/fennig.sock"
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(8)
    while True:
        conn, _ = server.accept()
        with conn:
            message = read_json(conn)
            if not isinstance(message, dict):
                continue
            record({"event": "message", "message": message})
            reply = answer(message)
            if reply is not None:
                conn.sendall(json.dumps(reply, separators=(",", ":")).encode())


def report_started():
    path = RUN + "/hastor.sock"
    request = json.dumps({"jsonrpc": "2.0", "method": "has_started_tray"}).encode()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
                s.sendall(request)
                record({"event": "has_started_tray"})
                return
        except OSError:
            time.sleep(0.05)


def main():
    session = arg("-t") or os.environ.get("MORVANE_SESSION_ID", "")
    record({"event": "start", "argv": sys.argv[1:], "session_id": session})
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=serve, daemon=True).start()
    threading.Thread(target=report_started, daemon=True).start()
    parent = arg("-r")
    while True:
        time.sleep(0.1)
        if parent and str(os.getppid()) != parent:
            os._exit(0)


if __name__ == "__main__":
    main()
