#!/usr/bin/env python3
"""Stand-in for lomacy, the remote-application session program, for tests.

A test copies this file to <root>/usr/local/morvane/hastor/bin/lomacy (root =
MORVANE_ROOT) so that hastor starts it like the real program. Standard
library only; shares no code with the suite.

Command line, as lomacy takes it: one argument "-s <n> " (the number may also
follow as a separate argument). The stub serves
<root>/run/morvane/hastor/lomacy.sock.<n> (mode 0600), one connection at a
time, and takes one JSON value per connection:
  rapp_query_idle_state (with an id) -> {"jsonrpc":"2.0","id":<id>,
      "result":{"rapp_query_idle_state":<idle_state>}}
  rapp_log_off                       -> exits with <logoff_status>
  anything else (rapp_start_app ...) -> recorded, no answer

Files under <root>/lomacy-stub/:
  script.json  (optional) {"default": {...}, "<n>": {...}}, keys:
      "idle_state":    answer to rapp_query_idle_state (default "success")
      "exit_at_start": exit at once with this status, serving nothing
      "logoff_status": exit status after rapp_log_off (default 0)
      "exit_after":    exit after this many messages, with "exit_status"
      "exit_status":   (default 0)
  exit.<n>     written by a test: the stub exits with the number it holds
  events.jsonl appended, one JSON object a line:
      {"event":"start","seq":n,"pid":p,"argv":[...]}
      {"event":"message","seq":n,"pid":p,"text":...,"parsed":value or null}
      {"event":"exit","seq":n,"pid":p,"status":s}
The stub also exits (status 0) on SIGTERM and when its parent goes away.
"""

import json
import os
import signal
import socket
import stat
import sys
import time

MAX_MESSAGE = 4 * 1024 * 1024


def root():
    return os.environ.get('MORVANE_ROOT') or '/'


def stub_dir():
    return os.path.join(root(), 'lomacy-stub')


def record(event):
    os.makedirs(stub_dir(), exist_ok=True)
    line = json.dumps(event, sort_keys=True) + '\n'
    fd = os.open(os.path.join(stub_dir(), 'events.jsonl'),
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line.encode('utf-8'))
    finally:
        os.close(fd)


def sequence(argv):
    for i, arg in enumerate(argv):
        if arg.startswith('-s'):
            text = arg[2:].strip() or (argv[i + 1].strip() if i + 1 < len(argv) else '')
            return int(text)
    raise SystemExit('lomacy stub: no -s option')


def settings(seq):
    try:
        with open(os.path.join(stub_dir(), 'script.json'), encoding='utf-8') as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    merged = dict(script.get('default') or {})
    merged.update(script.get(str(seq)) or {})
    return merged


def read_message(conn):
    decoder = json.JSONDecoder()
    data = b''
    conn.settimeout(10)
    while len(data) < MAX_MESSAGE:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        try:
            value, _ = decoder.raw_decode(data.decode('utf-8').lstrip())
            return data, value
        except (ValueError, UnicodeDecodeError):
            continue
    return data, None


def name_process():
    # Named like the real program, so that a check of the process name finds it.
    try:
        import ctypes
        ctypes.CDLL(None).prctl(15, b'lomacy', 0, 0, 0)  # PR_SET_NAME
    except (OSError, AttributeError):
        pass


def main():
    name_process()
    seq = sequence(sys.argv[1:])
    pid = os.getpid()
    parent = os.getppid()
    record({'event': 'start', 'seq': seq, 'pid': pid, 'argv': sys.argv})

    def leave(status):
        record({'event': 'exit', 'seq': seq, 'pid': pid, 'status': status})
        os._exit(status)

    signal.signal(signal.SIGTERM, lambda *_: leave(0))
    conf = settings(seq)
    if 'exit_at_start' in conf:
        leave(int(conf['exit_at_start']))

    path = os.path.join(root(), 'run/morvane/hastor', 'lomacy.sock.%d' % seq)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        st = os.lstat(path)
        if stat.S_ISSOCK(st.st_mode) and st.st_uid == os.getuid():
            os.unlink(path)
    except FileNotFoundError:
        pass
    # The socket takes its name only once it listens: whoever sees the name
    # can connect.
    tmp = '%s.%d.tmp' % (path, pid)
    if os.path.lexists(tmp):
        os.unlink(tmp)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Bound under another name and moved into place once it listens: a
    # socket file that exists always takes connections.
    tmp = '%s.%d.tmp' % (path, pid)
    old_mask = os.umask(0o177)
    listener.bind(tmp)
    os.umask(old_mask)
    listener.listen(16)
    os.replace(tmp, path)
    listener.settimeout(0.05)

    exit_file = os.path.join(stub_dir(), 'exit.%d' % seq)
    messages = 0
    while True:
        if os.getppid() != parent:
            leave(0)
        try:
            with open(exit_file, encoding='ascii') as f:
                status = int(f.read().strip() or '0')
            os.unlink(exit_file)
            leave(status)
        except (OSError, ValueError):
            pass
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        with conn:
            data, value = read_message(conn)
            text = data.decode('utf-8', 'replace')
            record({'event': 'message', 'seq': seq, 'pid': pid, 'text': text, 'parsed': value})
            messages += 1
            conf = settings(seq)
            method = value.get('method') if isinstance(value, dict) else None
            if method == 'rapp_query_idle_state' and 'id' in value:
                answer = {'jsonrpc': '2.0', 'id': value['id'],
                          'result': {'rapp_query_idle_state': conf.get('idle_state', 'success')}}
                conn.sendall(json.dumps(answer).encode('utf-8'))
            elif method == 'rapp_log_off':
                leave(int(conf.get('logoff_status', 0)))
        if 'exit_after' in conf and messages >= int(conf['exit_after']):
            leave(int(conf.get('exit_status', 0)))


if __name__ == '__main__':
    main()
