#!/usr/bin/env python3
"""Test peer standing in for the local agent (ostrel) on ostrel.sock.

Serves the server side of the AGT session link on a unix socket, written from
the wire format alone (standard library only):

  ostrel_peer.py SOCKET_PATH [--record FILE] [--script FILE] [options]

  SOCKET_PATH       where to listen (e.g. <test root>/run/morvane/hastor/ostrel.sock).
                    The socket file appears only once the peer listens, mode 0600;
                    peers other than our own uid and root are refused.
  --record FILE     every event as one JSON line, flushed at once:
                    {"t": secs, "event": "connect"|"frame"|"error"|"close"|"sent"|..., "conn": n,
                     "type": n, "length": n, "payload_hex": "..."}   (frames received)
  --hb-interval MS  heartbeat interval sent in 0xF001 (default 5000)
  --hb-timeout MS   heartbeat time-out sent in 0xF001 (default 15001000)
  --browser-type N, --sn S, --mac S, --real-ip S, --real-ipv6 S
  --rc-list TEXT | --rc-list-file F, --conf-xml TEXT | --conf-xml-file F
  --udm             no 0xF00B in the answer to the acknowledgement
  --answer-heartbeats N   answer the first N heartbeats with 0xF003, then none
  --no-hello-reply  do not answer hello (1) with 0xF001
  --no-ack-reply    do not answer the acknowledgement (2)
  --close-after-ack close the link after the acknowledgement's answers
  --exit-on-close   exit once the link (the connection that said hello) closes

Automatic answers: 1 -> 0xF001 {i64 interval, i64 time-out}; 2 -> 0xF002 {i32},
0xF006 {sn[16] mac[18] real_ip[16] real_ipv6[46]}, 0xF008 text, 0xF00B text
(not with --udm), 0xF00C "all_ack_done"; 3 -> 0xF003; 11 -> 0xF00B; 13 -> 0xF00D;
9 -> 10 "0". Types 4-8 and 14 are recorded only. A head with a wrong magic,
version or reserved byte, or a length above 0xA00000, is logged ("packet magic
err", "packet version err", "packet length err"), recorded and the connection
is closed; so is an unknown type ("unknow msg type:%x").

A script (JSON) is either a list of steps or {"steps": [...], "heartbeats": N}.
Steps run in order, on the link (the last connection that said hello, or else
the last connection):
  {"wait": "connect"|"hello"|"close", "timeout_ms": 5000}
  {"wait": "frame", "type": 6, "count": 1, "timeout_ms": 5000}
      (count = total frames of that type received so far)
  {"sleep_ms": 100}
  {"send": FRAME}                        one frame, one write
  {"send": [FRAME, ...], "chunks": [n, ...] | "bytewise": true, "gap_ms": 2}
      the frames' bytes back to back, written in pieces of the sizes given
      (the rest in one last piece) or one byte at a time, gap_ms apart;
      without chunks, all frames in one write
  {"send_raw": "hex", "chunks"/"bytewise"/"gap_ms" as above}
  {"heartbeats": "stop"|"answer"}
  {"close": true}                        close the link
  {"exit": true}                         stop the peer
FRAME: {"type": 61447 | "0xF007", and one payload:
        "hex": "..." | "text": "..." (zero appended) | "raw_text": "..." (no zero) |
        "hello_reply": [interval, timeout] | "browser_type": n |
        "hardinfo": {"sn", "mac", "real_ip", "real_ipv6"} |
        "start_session": {"rc_id": n, "event_id": n, "access_key": "..."} |
        "log_level": [level, module],
        optional faults: "truncate": n (payload cut to n bytes), "length": n (length
        field), "magic": "hex", "version": n, "reserved": n, "word": n}
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

MAGIC = b"AGT\x00"
MAX_PAYLOAD = 0xA00000
CLIENT_HEAD = struct.Struct("=4sBBHI")  # 12 bytes, as clients send
AGENT_HEAD = struct.Struct("=4sBBHII")  # 16 bytes, as the agent sends

T_HELLO, T_ACK, T_HEARTBEAT, T_TWFID, T_LOGOUT = 1, 2, 3, 4, 5
T_START_RES, T_TRAY, T_TEST, T_KEY_AUTH, T_KEY_AUTH_RES = 6, 7, 8, 9, 10
T_CONF_QUERY, T_PENDRA_LOGOUT, T_DOWNLOAD_ERR = 11, 13, 14
T_HELLO_RES, T_BROWSER, T_HEARTBEAT_RES, T_LOGOUT_CMD = 0xF001, 0xF002, 0xF003, 0xF005
T_HARDINFO, T_START_SESSION, T_RC_LIST, T_LOG_LEVEL = 0xF006, 0xF007, 0xF008, 0xF009
T_CONF_XML, T_ACK_DONE, T_NOT_PENDRA, T_VDC_LOGOUT = 0xF00B, 0xF00C, 0xF00D, 0xF00F
RECORD_ONLY = {T_TWFID, T_LOGOUT, T_START_RES, T_TRAY, T_TEST, T_DOWNLOAD_ERR}


def field(text, size, limit=None):
    data = text.encode()[: (size - 1) if limit is None else limit]
    return data + b"\x00" * (size - len(data))


def payload_of(frame_desc):
    if "hex" in frame_desc:
        return bytes.fromhex(frame_desc["hex"])
    if "text" in frame_desc:
        return frame_desc["text"].encode() + b"\x00"
    if "raw_text" in frame_desc:
        return frame_desc["raw_text"].encode()
    if "hello_reply" in frame_desc:
        return struct.pack("=qq", *frame_desc["hello_reply"])
    if "browser_type" in frame_desc:
        return struct.pack("=i", frame_desc["browser_type"])
    if "hardinfo" in frame_desc:
        h = frame_desc["hardinfo"]
        return (field(h.get("sn", ""), 16) + field(h.get("mac", ""), 18)
                + field(h.get("real_ip", ""), 16) + field(h.get("real_ipv6", ""), 46))
    if "start_session" in frame_desc:
        s = frame_desc["start_session"]
        return (struct.pack("=iI", s.get("rc_id", -1), s.get("event_id", 0))
                + field(s.get("access_key", ""), 64, 64) + b"\x00" * 4)
    if "log_level" in frame_desc:
        return struct.pack("=ii", *frame_desc["log_level"])
    return b""


def frame_bytes(frame_desc):
    msg_type = frame_desc["type"]
    if isinstance(msg_type, str):
        msg_type = int(msg_type, 0)
    payload = payload_of(frame_desc)
    if "truncate" in frame_desc:
        payload = payload[: frame_desc["truncate"]]
    magic = bytes.fromhex(frame_desc["magic"]) if "magic" in frame_desc else MAGIC
    head = AGENT_HEAD.pack(magic, frame_desc.get("version", 1), frame_desc.get("reserved", 0), msg_type,
                           frame_desc.get("length", len(payload)), frame_desc.get("word", 0))
    return head + payload


class Peer:
    def __init__(self, args):
        self.args = args
        self.cond = threading.Condition()
        self.stop = threading.Event()
        self.start = time.monotonic()
        self.record_file = open(args.record, "a", buffering=1) if args.record else None
        self.record_lock = threading.Lock()
        self.conns = []
        self.link = None
        self.counts = {}
        self.heartbeats_answered = 0
        self.answer_heartbeats = True
        self.heartbeat_limit = args.answer_heartbeats
        self.next_id = 1
        self.listener = None

    # ---- recording -----------------------------------------------------
    def record(self, event, conn=None, **fields):
        entry = {"t": round(time.monotonic() - self.start, 4), "event": event}
        if conn is not None:
            entry["conn"] = conn.ident
        entry.update(fields)
        line = json.dumps(entry)
        if self.record_file:
            with self.record_lock:
                self.record_file.write(line + "\n")
                self.record_file.flush()
        if self.args.verbose:
            print(line, file=sys.stderr, flush=True)

    # ---- listening -----------------------------------------------------
    def listen(self):
        path = self.args.socket
        tmp = "%s.%d.tmp" % (path, os.getpid())
        if os.path.lexists(tmp):
            os.unlink(tmp)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(tmp)
        os.chmod(tmp, 0o600)
        s.listen(8)
        os.replace(tmp, path)  # the name appears only once we listen
        self.listener = s
        self.record("listening", path=path)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while not self.stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                    struct.calcsize("3i"))
            _, uid, _ = struct.unpack("3i", creds)
            if uid not in (os.getuid(), 0):
                self.record("refused", uid=uid)
                sock.close()
                continue
            conn = Conn(self, sock, self.next_id)
            self.next_id += 1
            with self.cond:
                self.conns.append(conn)
                self.cond.notify_all()
            self.record("connect", conn)
            threading.Thread(target=conn.read_loop, daemon=True).start()

    # ---- state ---------------------------------------------------------
    def current(self):
        with self.cond:
            if self.link is not None:
                return self.link
            return self.conns[-1] if self.conns else None

    def wait_for(self, predicate, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0 or self.stop.is_set():
                    return False
                self.cond.wait(min(left, 0.1))
        return True

    # ---- the agent's answers ---------------------------------------------
    def handle(self, conn, msg_type, payload):
        a = self.args
        if msg_type == T_HELLO:
            with self.cond:
                self.link = conn
                self.cond.notify_all()
            if not a.no_hello_reply:
                conn.send(T_HELLO_RES, struct.pack("=qq", a.hb_interval, a.hb_timeout))
        elif msg_type == T_ACK:
            conn.acked = True
            if a.no_ack_reply:
                return True
            conn.send(T_BROWSER, struct.pack("=i", a.browser_type))
            conn.send(T_HARDINFO, field(a.sn, 16) + field(a.mac, 18) + field(a.real_ip, 16)
                      + field(a.real_ipv6, 46))
            conn.send(T_RC_LIST, a.rc_list.encode() + b"\x00")
            if not a.udm:
                conn.send(T_CONF_XML, a.conf_xml.encode() + b"\x00")
            conn.send(T_ACK_DONE, b"all_ack_done\x00")
            if a.close_after_ack:
                conn.close("close after ack")
        elif msg_type == T_HEARTBEAT:
            with self.cond:
                answer = self.answer_heartbeats and (
                    self.heartbeat_limit is None
                    or self.heartbeats_answered < self.heartbeat_limit)
                if answer:
                    self.heartbeats_answered += 1
            if answer:
                conn.send(T_HEARTBEAT_RES, b"")
        elif msg_type == T_CONF_QUERY:
            conn.send(T_CONF_XML, a.conf_xml.encode() + b"\x00")
        elif msg_type == T_PENDRA_LOGOUT:
            conn.send(T_NOT_PENDRA, b"")
        elif msg_type == T_KEY_AUTH:
            conn.send(T_KEY_AUTH_RES, b"0")
        elif msg_type in RECORD_ONLY:
            pass
        else:
            self.record("error", conn, text="unknow msg type:%x" % msg_type)
            return False
        return True

    # ---- script --------------------------------------------------------
    def run_script(self, steps):
        for step in steps:
            if self.stop.is_set():
                return
            self.record("step", step=step)
            timeout = step.get("timeout_ms", 5000)
            if "wait" in step:
                what = step["wait"]
                if what == "connect":
                    ok = self.wait_for(lambda: bool(self.conns), timeout)
                elif what == "hello":
                    ok = self.wait_for(lambda: self.link is not None, timeout)
                elif what == "close":
                    ok = self.wait_for(lambda: self.link is not None and self.link.closed,
                                       timeout)
                elif what == "frame":
                    t = step["type"]
                    t = int(t, 0) if isinstance(t, str) else t
                    count = step.get("count", 1)
                    ok = self.wait_for(lambda: self.counts.get(t, 0) >= count, timeout)
                else:
                    raise ValueError("unknown wait: %r" % what)
                if not ok:
                    self.record("wait_timeout", step=step)
            elif "sleep_ms" in step:
                self.stop.wait(step["sleep_ms"] / 1000.0)
            elif "send" in step or "send_raw" in step:
                if "send_raw" in step:
                    data = bytes.fromhex(step["send_raw"])
                else:
                    frames = step["send"]
                    frames = frames if isinstance(frames, list) else [frames]
                    data = b"".join(frame_bytes(f) for f in frames)
                conn = self.current()
                if conn is None:
                    self.record("error", text="no connection to send on")
                    continue
                conn.write_pieces(data, pieces(data, step), step.get("gap_ms", 2))
            elif "heartbeats" in step:
                with self.cond:
                    self.answer_heartbeats = step["heartbeats"] == "answer"
                    self.heartbeat_limit = None
            elif step.get("close"):
                conn = self.current()
                if conn is not None:
                    conn.close("script")
            elif step.get("exit"):
                self.stop.set()
            else:
                raise ValueError("unknown step: %r" % step)


def pieces(data, step):
    if step.get("bytewise"):
        return [1] * len(data)
    chunks = list(step.get("chunks", []))
    if not chunks:
        return [len(data)]
    rest = len(data) - sum(chunks)
    return chunks + ([rest] if rest > 0 else [])


class Conn:
    def __init__(self, peer, sock, ident):
        self.peer = peer
        self.sock = sock
        self.ident = ident
        self.acked = False
        self.closed = False
        self.write_lock = threading.Lock()

    def send(self, msg_type, payload):
        data = AGENT_HEAD.pack(MAGIC, 1, 0, msg_type, len(payload), 0) + payload
        self.write_pieces(data, [len(data)], 0)
        self.peer.record("sent", self, type=msg_type, length=len(payload))

    def write_pieces(self, data, sizes, gap_ms):
        offset = 0
        with self.write_lock:
            for i, size in enumerate(sizes):
                if self.closed:
                    return
                try:
                    self.sock.sendall(data[offset:offset + size])
                except OSError as e:
                    self.peer.record("error", self, text="write failed: %s" % e)
                    return
                offset += size
                if gap_ms and i + 1 < len(sizes):
                    time.sleep(gap_ms / 1000.0)

    def close(self, why):
        with self.peer.cond:
            if self.closed:
                return
            self.closed = True
            self.peer.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.peer.record("close", self, why=why)
        if self.peer.args.exit_on_close and self is self.peer.link:
            self.peer.stop.set()

    def read_loop(self):
        buf = b""
        while not self.closed:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.close("peer closed")
                return
            buf += chunk
            while len(buf) >= CLIENT_HEAD.size:
                magic, version, reserved, msg_type, length = CLIENT_HEAD.unpack_from(buf)
                error = None
                if magic != MAGIC:
                    error = "packet magic err"
                elif version != 1 or reserved != 0:
                    error = "packet version err"
                elif length > MAX_PAYLOAD:
                    error = "packet length err"
                if error:
                    self.peer.record("error", self, text=error)
                    self.close(error)
                    return
                if len(buf) < CLIENT_HEAD.size + length:
                    break
                payload = buf[CLIENT_HEAD.size:CLIENT_HEAD.size + length]
                buf = buf[CLIENT_HEAD.size + length:]
                fields = {}
                if msg_type == T_START_RES and len(payload) >= 8:
                    fields["event_id"], fields["result"] = struct.unpack_from("=Ii", payload)
                self.peer.record("frame", self, type=msg_type, length=length,
                                 payload_hex=payload.hex(), **fields)
                # The automatic answer goes out before a script waiting for
                # this frame is woken.
                ok = self.peer.handle(self, msg_type, payload)
                with self.peer.cond:
                    self.peer.counts[msg_type] = self.peer.counts.get(msg_type, 0) + 1
                    self.peer.cond.notify_all()
                if not ok:
                    self.close("process message failed,close this socket")
                    return


def read_text(text, path):
    if path:
        with open(path, encoding="utf-8") as f:
            return f.read()
    return text


def main():
    p = argparse.ArgumentParser(description="ostrel.sock test peer")
    p.add_argument("socket")
    p.add_argument("--record")
    p.add_argument("--script")
    p.add_argument("--hb-interval", type=int, default=5000)
    p.add_argument("--hb-timeout", type=int, default=15001000)
    p.add_argument("--browser-type", type=int, default=0)
    p.add_argument("--sn", default="SN0123456789")
    p.add_argument("--mac", default="00:11:22:33:44:55")
    p.add_argument("--real-ip", default="192.0.2.10")
    p.add_argument("--real-ipv6", default="")
    p.add_argument("--rc-list", default="")
    p.add_argument("--rc-list-file")
    p.add_argument("--conf-xml", default="")
    p.add_argument("--conf-xml-file")
    p.add_argument("--udm", action="store_true")
    p.add_argument("--answer-heartbeats", type=int)
    p.add_argument("--no-hello-reply", action="store_true")
    p.add_argument("--no-ack-reply", action="store_true")
    p.add_argument("--close-after-ack", action="store_true")
    p.add_argument("--exit-on-close", action="store_true")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    args.rc_list = read_text(args.rc_list, args.rc_list_file)
    args.conf_xml = read_text(args.conf_xml, args.conf_xml_file)

    steps = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
        if isinstance(script, dict):
            if "heartbeats" in script:
                args.answer_heartbeats = script["heartbeats"]
            steps = script.get("steps", [])
        else:
            steps = script

    peer = Peer(args)
    # The handler only notes the signal: it runs in the main thread between
    # two steps of whatever that thread does, and setting an Event there can
    # deadlock on the lock the main thread's own wait on that Event holds.
    signalled = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: signalled.append(True))
    peer.listen()
    print("listening", flush=True)
    if steps:
        threading.Thread(target=peer.run_script, args=(steps,), daemon=True).start()
    while not signalled and not peer.stop.is_set():
        time.sleep(0.1)
    peer.stop.set()
    peer.record("exit")
    try:
        os.unlink(args.socket)
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
