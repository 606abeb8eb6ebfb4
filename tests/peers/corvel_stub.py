#!/usr/bin/python3
"""Stand-in for the desktop-session program corvel, for the suite's tests.

Written from the interface alone (standard library only). A test installs it
as <root>/usr/local/morvane/hastor/bin/corvel (a symlink); hastor starts it
with no arguments and the inherited environment, where MORVANE_ROOT names the
test root. (The interpreter line names the interpreter directly, so that the
process is called "corvel" as the real program is.)

What it does:
  1. Asks hastor for its session parameters: connects to
     <root>/run/morvane/hastor/hastor.sock, writes
     {"jsonrpc":"2.0","id":1,"method":"get_session_params","params":{"pid":<own pid>}}
     and reads the answer up to one whole JSON value or the end of the stream.
  2. Serves its control socket <root>/run/morvane/hastor/spicec/socket.[<vmid>]
     (vmid: the "vmid" of the answer's result; without one, it serves
     nothing), mode 0600, only for its own user and root. Every connection
     carries one message (a JSON value, or a line), which is recorded.
  3. Tells the tray that the desktop is up, as the desktop program does once
     its session runs: {"jsonrpc":"2.0","id":1,"method":"end_progress"} to
     <root>/run/morvane/hastor/fennig.sock (one connection, the answer read
     and recorded; no tray there is recorded too). The tray closes its
     session progress window on it.
  4. Ends on SIGTERM (status 0), or on the control message
     {"method": "stub_exit", "params": {"status": N}} (status N).

Options come from the JSON file <root>/corvel-stub.json when it exists:
  "ignore_term": true     SIGTERM is recorded and otherwise ignored
  "exit_after_params": N  end with status N right after the parameters came
  "no_end_progress": true the tray is not told that the desktop is up
  "bar": {"program": P, "vmid": V, "args": [...], "session_id": S}
                          act as the session bar's parent instead of asking
                          hastor: serve socket.[V] and start P with the
                          --option pairs of "args", owning its standard input;
                          the session id S (optional) goes in the bar's
                          environment as MORVANE_SESSION_ID, never on its
                          command line, which every local user can read;
                          the bar lives on when the stand-in ends

Control messages for the bar, on the control socket:
  {"method": "stub_bar_line", "params": {"line": L}}  writes L and a line feed
                                                      to the bar's standard input
  {"method": "stub_bar_close_stdin"}                  closes it

Record: <root>/corvel-stub.jsonl, one JSON object a line, appended and
flushed at once, each with "event", "pid" and "time" (wall-clock seconds):
  start, params {"ok", "reply"}, listening {"path"},
  end_progress {"ok", "reply" or "error"}, message {"text"},
  refused {"uid"}, term, exit {"status"}, bar_started {"bar_pid"},
  bar_exit {"status"} (negative: the signal that ended it).
"""

import json
import os
import signal
import socket
import struct
import sys
import threading
import time

ROOT = os.environ.get("MORVANE_ROOT", "")
RUN_DIR = ROOT + "/run/morvane/hastor"
RECORD = ROOT + "/corvel-stub.jsonl"
OPTIONS = ROOT + "/corvel-stub.json"
READ_CAP = 1 << 20
IO_TIMEOUT = 10.0

# Re-entrant: a SIGTERM handler may run (and record) in the middle of a record
# of the main thread, and a dying parent may send SIGTERM more than once.
record_lock = threading.RLock()


def record(event, **fields):
    entry = {"event": event, "pid": os.getpid()}
    entry.update(fields)
    # Wall-clock seconds, for lining the records up with the suite's logs.
    entry["time"] = round(time.time(), 6)
    line = json.dumps(entry) + "\n"
    with record_lock:
        fd = os.open(RECORD, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)


def load_options():
    try:
        with open(OPTIONS, encoding="utf-8") as f:
            options = json.load(f)
        return options if isinstance(options, dict) else {}
    except (OSError, ValueError):
        return {}


def read_message(sock):
    """Bytes up to one whole JSON value, a newline, or the end of the stream."""
    data = b""
    decoder = json.JSONDecoder()
    while len(data) < READ_CAP:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            break
        try:
            decoder.raw_decode(data.decode("utf-8", "replace").strip())
            break
        except ValueError:
            continue
    return data.decode("utf-8", "replace")


def fetch_params():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(IO_TIMEOUT)
    request = {"jsonrpc": "2.0", "id": 1, "method": "get_session_params",
               "params": {"pid": os.getpid()}}
    try:
        sock.connect(RUN_DIR + "/hastor.sock")
        sock.sendall(json.dumps(request, separators=(",", ":")).encode())
        reply = read_message(sock)
    except OSError as e:
        record("params", ok=False, error=str(e))
        return None
    finally:
        sock.close()
    try:
        value = json.loads(reply)
    except ValueError:
        record("params", ok=False, reply=reply)
        return None
    record("params", ok=True, reply=value)
    result = value.get("result") if isinstance(value, dict) else None
    return result if isinstance(result, dict) else None


def end_progress():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(IO_TIMEOUT)
    request = {"jsonrpc": "2.0", "id": 1, "method": "end_progress"}
    try:
        sock.connect(RUN_DIR + "/fennig.sock")
        sock.sendall(json.dumps(request, separators=(",", ":")).encode())
        reply = read_message(sock)
    except OSError as e:
        record("end_progress", ok=False, error=str(e))
        return
    finally:
        sock.close()
    record("end_progress", ok=True, reply=reply)


class Control:
    def __init__(self, vmid, on_exit):
        self.path = "%s/spicec/socket.[%s]" % (RUN_DIR, vmid)
        self.on_exit = on_exit
        self.bar = None
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        tmp = "%s.%d.tmp" % (self.path, os.getpid())
        if os.path.lexists(tmp):
            os.unlink(tmp)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(tmp)
        os.chmod(tmp, 0o600)
        self.listener.listen(8)
        os.replace(tmp, self.path)
        record("listening", path=self.path)
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                    struct.calcsize("3i"))
            _, uid, _ = struct.unpack("3i", creds)
            if uid not in (os.getuid(), 0):
                record("refused", uid=uid)
                conn.close()
                continue
            conn.settimeout(IO_TIMEOUT)
            text = read_message(conn)
            conn.close()
            record("message", text=text)
            try:
                value = json.loads(text)
            except ValueError:
                continue
            if not isinstance(value, dict):
                continue
            params = value.get("params") or {}
            if value.get("method") == "stub_exit":
                self.on_exit(int(params.get("status", 0)))
            elif value.get("method") == "stub_bar_line" and self.bar is not None:
                self.bar.write(str(params.get("line", "")))
            elif value.get("method") == "stub_bar_close_stdin" and self.bar is not None:
                self.bar.close_stdin()

    def close(self):
        try:
            if os.path.exists(self.path):
                os.unlink(self.path)
        except OSError:
            pass


class Bar:
    """The session bar as this program's child, its standard input a pipe."""

    def __init__(self, program, args, session_id=None):
        read_end, self.stdin = os.pipe()
        environment = dict(os.environ)
        if session_id:
            environment["MORVANE_SESSION_ID"] = str(session_id)
        os.set_inheritable(read_end, True)
        self.lock = threading.Lock()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.dup2(read_end, 0)
                os.execve(program, [program] + [str(a) for a in args], environment)
            finally:
                os._exit(127)
        os.close(read_end)
        record("bar_started", bar_pid=self.pid)
        threading.Thread(target=self.wait, daemon=True).start()

    def wait(self):
        _, status = os.waitpid(self.pid, 0)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        record("bar_exit", status=code)

    def write(self, line):
        with self.lock:
            if self.stdin is None:
                return
            try:
                os.write(self.stdin, (line + "\n").encode())
            except OSError:
                pass

    def close_stdin(self):
        with self.lock:
            if self.stdin is not None:
                os.close(self.stdin)
                self.stdin = None


def main():
    options = load_options()
    # Plain values, not an Event: the SIGTERM handler runs in the main thread,
    # possibly while that thread holds the lock an Event would take.
    done = [False]
    status = [0]

    def finish(code):
        status[0] = code
        done[0] = True

    def on_term(*_):
        record("term")
        if not options.get("ignore_term"):
            finish(0)

    signal.signal(signal.SIGTERM, on_term)
    record("start")
    bar = options.get("bar")
    if isinstance(bar, dict):
        control = Control(str(bar.get("vmid", "")), finish)
        control.bar = Bar(bar["program"], bar.get("args", []), bar.get("session_id"))
        while not done[0]:
            time.sleep(0.05)
        control.close()
        record("exit", status=status[0])
        # The bar is left running: it sees its parent change.
        os._exit(status[0])
    result = fetch_params()
    if "exit_after_params" in options:
        record("exit", status=int(options["exit_after_params"]))
        return int(options["exit_after_params"])
    control = None
    if result is not None and result.get("vmid"):
        control = Control(result["vmid"], finish)
        if not options.get("no_end_progress"):
            end_progress()
    while not done[0]:
        time.sleep(0.05)
    if control is not None:
        control.close()
    record("exit", status=status[0])
    return status[0]


if __name__ == "__main__":
    sys.exit(main())
