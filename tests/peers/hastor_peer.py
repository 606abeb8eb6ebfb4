#!/usr/bin/env python3
"""Test peer standing in for hastor on the agent's ostrel.sock.

Written from the AGT wire format alone (standard library only). The agent
starts it as its hastor program (through a small wrapper that execs it), so
it runs with the pid the agent recorded:

  hastor_peer.py --config FILE [hastor's options: -h H -p P -s S -l L -t T -a A]

It records its command line, connects to $MORVANE_ROOT/run/morvane/hastor/ostrel.sock,
says hello (1), acknowledges the hello reply (2), answers every start order
(0xF007) as the configuration says, and records every frame it receives.
It ends when the agent closes the link, or after it has sent its own logout.

Configuration (JSON; read at start):
  {
    "record": "/path/events.jsonl",     one JSON line per event (flushed at once)
    "tray_started": true,               send tray started (7) after "all_ack_done" (0xF00C)
    "heartbeat": true,                  send heartbeats (3) at the interval of the hello reply
    "default_result": 0,                result word for a start order without a script entry
    "starts": {"7": [STEP, ...]}        what to do on the start order for resource id 7
    "on_agent_logout": "exit" | "logout" | "stay"
        exit: close and end; logout: send logout (5), then close and end (default);
        stay: only record
  }
STEP: {"result": n} (answer with the order's event id), {"result": n, "event_id": m},
      {"tray": true} (send 7), {"sleep_ms": n}, {"ignore": true} (no answer),
      {"logout": true} (send logout (5), keep the link open),
      {"wait_file": "/path"} (go on once the file exists).

Record lines: {"event": "start", "pid": n, "argv": [...], "session_id": the session id
handed over in $MORVANE_SESSION_ID or null}, {"event": "connected"},
{"event": "frame", "type": n, "length": n, "payload_hex": "..."},
{"event": "order", "rc_id": n, "event_id": n, "access_key": "..."},
{"event": "sent", "type": n}, {"event": "closed"}, {"event": "error", "text": "..."}.
"""

import json
import os
import socket
import struct
import sys
import threading
import time

MAGIC = b"AGT\x00"
TO_AGENT = struct.Struct("=4sBBHI")      # 12 bytes, as clients send
FROM_AGENT = struct.Struct("=4sBBHII")   # 16 bytes, as the agent sends

HELLO, ACK, HEARTBEAT, LOGOUT, START_RES, TRAY = 1, 2, 3, 5, 6, 7
HELLO_RES, AGENT_LOGOUT, START_ORDER, ACK_DONE = 0xF001, 0xF005, 0xF007, 0xF00C


class Peer:
    def __init__(self, config):
        self.config = config
        self.record_file = open(config["record"], "a", buffering=1) if config.get("record") else None
        self.lock = threading.Lock()
        self.sock = None
        self.interval = None
        self.done = threading.Event()

    def record(self, event, **fields):
        entry = {"event": event, "pid": os.getpid(), "t": round(time.monotonic(), 4)}
        entry.update(fields)
        if self.record_file:
            with self.lock:
                self.record_file.write(json.dumps(entry) + "\n")
                self.record_file.flush()

    def send(self, msg_type, payload=b""):
        data = TO_AGENT.pack(MAGIC, 1, 0, msg_type, len(payload)) + payload
        with self.lock:
            try:
                self.sock.sendall(data)
            except OSError as e:
                if self.record_file:
                    self.record_file.write(json.dumps({"event": "error", "pid": os.getpid(),
                                                       "text": "send failed: %s" % e}) + "\n")
                return False
        self.record("sent", type=msg_type)
        return True

    def heartbeats(self):
        while not self.done.wait(self.interval / 1000.0):
            if not self.send(HEARTBEAT):
                return

    def on_order(self, payload):
        if len(payload) < 76:
            self.record("error", text="short start order")
            return
        rc_id, event_id = struct.unpack_from("=iI", payload)
        key = payload[8:72].split(b"\x00", 1)[0].decode(errors="replace")
        self.record("order", rc_id=rc_id, event_id=event_id, access_key=key)
        steps = self.config.get("starts", {}).get(str(rc_id))
        if steps is None:
            steps = [{"result": self.config.get("default_result", 0)}]
        for step in steps:
            if "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            elif "wait_file" in step:
                while not os.path.exists(step["wait_file"]) and not self.done.is_set():
                    time.sleep(0.02)
            elif step.get("logout"):
                self.send(LOGOUT)
            elif step.get("tray"):
                self.send(TRAY)
            elif step.get("ignore"):
                pass
            elif "result" in step:
                echo = step.get("event_id", event_id)
                self.send(START_RES, struct.pack("=II", echo & 0xFFFFFFFF,
                                                 step["result"] & 0xFFFFFFFF))

    def handle(self, msg_type, payload):
        if msg_type == HELLO_RES:
            interval, _timeout = struct.unpack_from("=qq", payload)
            self.send(ACK)
            if self.config.get("heartbeat") and self.interval is None and interval > 0:
                self.interval = interval
                threading.Thread(target=self.heartbeats, daemon=True).start()
        elif msg_type == ACK_DONE:
            if self.config.get("tray_started"):
                self.send(TRAY)
        elif msg_type == START_ORDER:
            # Answered on a thread of its own: a slow answer must not hold the reader.
            threading.Thread(target=self.on_order, args=(payload,), daemon=True).start()
        elif msg_type == AGENT_LOGOUT:
            what = self.config.get("on_agent_logout", "logout")
            if what == "logout":
                self.send(LOGOUT)
            if what in ("logout", "exit"):
                self.finish()

    def finish(self):
        self.done.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def run(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(path)
        except OSError as e:
            self.record("error", text="connect failed: %s" % e)
            return 1
        self.record("connected")
        self.send(HELLO)
        buf = b""
        while not self.done.is_set():
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while len(buf) >= FROM_AGENT.size:
                magic, version, _reserved, msg_type, length, _word = FROM_AGENT.unpack_from(buf)
                if magic != MAGIC or version != 1:
                    self.record("error", text="bad head from the agent")
                    return 1
                if len(buf) < FROM_AGENT.size + length:
                    break
                payload = buf[FROM_AGENT.size:FROM_AGENT.size + length]
                buf = buf[FROM_AGENT.size + length:]
                self.record("frame", type=msg_type, length=length, payload_hex=payload.hex())
                self.handle(msg_type, payload)
        self.done.set()
        self.record("closed")
        self.sock.close()
        return 0


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--config":
        sys.stderr.write("usage: hastor_peer.py --config FILE [hastor options]\n")
        return 2
    with open(args[1]) as f:
        config = json.load(f)
    peer = Peer(config)
    peer.record("start", argv=args[2:], session_id=os.environ.get("MORVANE_SESSION_ID"))
    root = os.environ.get("MORVANE_ROOT", "")
    return peer.run(root + "/run/morvane/hastor/ostrel.sock")


if __name__ == "__main__":
    sys.exit(main())
