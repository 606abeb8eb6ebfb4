#!/usr/bin/env python3
"""Stand-in for the root supervisor wardeck on its unix socket, for tests.

Serves the JSON-RPC 2.0 method "hwfeature" (and answers any other method by
the same script) on wardeck.sock, one request per connection, one connection
at a time, as the supervisor does. Python standard library only.

Usage:
  wardeck_peer.py --socket PATH [--script SCRIPT.json] [--record REQUESTS.jsonl]
                  [--ready READY_FILE]

The socket folder is created when missing (mode 1777, as the run folder). The
ready file is written once the socket listens. SIGTERM ends the peer.

Script (JSON object, read again for every connection so that a test may
rewrite it while the peer runs; every key optional):
  "answers": list of answers by connection order, the last one repeating
             (default: one hardware result, see DEFAULT_RESULT)
An answer is an object with one of:
  "result": value        -> {"jsonrpc":"2.0","id":<request id>,"result":value}
  "error": {code, message} -> the same with "error"
  "raw": text            -> the text as it stands
  "close": true          -> close without answering
  "hold": seconds        -> wait that long, then close without answering
and optionally:
  "id": value            -> the id to answer with (null: leave "id" out)
  "jsonrpc": value       -> replaces "2.0"
  "delay": seconds       -> wait before answering

Recording: one JSON line per connection: {"request": text received,
"parsed": the JSON value or null}.
"""

import argparse
import json
import os
import signal
import socket
import sys
import time

DEFAULT_RESULT = {
    "sn": "SN-TEST-0001",
    "mac": "52:54:00:12:34:56",
    # The shapes wardeck reports: digest|MAC|key, and three digests in a row.
    "hardid": "9e107d9d372bb6826bd81d3542a419d6|52:54:00:12:34:56|morvane-test-host",
    "allhardid": "9E107D9D372BB6826BD81D3542A419D6" "E4D909C290D0FB1CA068FFADDF22CBD0"
                 "D41D8CD98F00B204E9800998ECF8427E",
    "clientip": "127.0.0.1",
}
MAX_REQUEST = 64 * 1024
READ_TIMEOUT = 5.0


def read_request(conn):
    """Reads until one whole JSON value has arrived, the peer closes, or time runs out."""
    conn.settimeout(READ_TIMEOUT)
    data = b""
    decoder = json.JSONDecoder()
    while len(data) < MAX_REQUEST:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        try:
            value, _ = decoder.raw_decode(data.decode("utf-8").lstrip())
            return data, value
        except (ValueError, UnicodeDecodeError):
            continue
    return data, None


def load_script(path):
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as err:
        sys.stderr.write("wardeck_peer: bad script %s: %s\n" % (path, err))
        return {}


def build_answer(answer, request):
    if "raw" in answer:
        return answer["raw"].encode("utf-8")
    reply = {"jsonrpc": answer.get("jsonrpc", "2.0")}
    if "id" in answer:
        if answer["id"] is not None:
            reply["id"] = answer["id"]
    elif isinstance(request, dict) and "id" in request:
        reply["id"] = request["id"]
    if "error" in answer:
        reply["error"] = answer["error"]
    else:
        reply["result"] = answer.get("result", DEFAULT_RESULT)
    return json.dumps(reply, separators=(",", ":")).encode("utf-8")


def serve(args):
    folder = os.path.dirname(args.socket)
    if folder and not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o1777)
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    os.chmod(args.socket, 0o666)
    server.listen(16)
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write("ready\n")
        os.rename(tmp, args.ready)

    count = 0
    while True:
        conn, _ = server.accept()
        with conn:
            raw, parsed = read_request(conn)
            if args.record:
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"request": raw.decode("utf-8", "replace"),
                                        "parsed": parsed}) + "\n")
            answers = load_script(args.script).get("answers") or [{}]
            answer = answers[min(count, len(answers) - 1)]
            count += 1
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("close"):
                continue
            if answer.get("hold"):
                time.sleep(float(answer["hold"]))
                continue
            try:
                conn.sendall(build_answer(answer, parsed))
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--ready")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    serve(args)


if __name__ == "__main__":
    main()
