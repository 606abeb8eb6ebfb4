#!/usr/bin/env python3
"""Stand-in for the camera service on the server, at the far end of one
camera's channel.

Written from the channel's message tables alone (12-byte little-endian heads
{type, body length, id}); it shares nothing with libvistrel. The channel is a
stream socket inherited as --channel-fd and carries the camera messages as
they are, with no framing of its own.

It plays one scripted session and exits 0 when every answer was as the
tables say, or 1 with the reason on stderr:
  mapping -> mapping_ack; device_info (the answer's exact length and layout);
  control requests (a standard read, a vendor request and SET_CONFIGURATION,
  which must be refused, and one with a wLength over the limit, which gets no
  answer); resolution sent one byte at a time; data_begin -> data_begin_ack
  and frames; data_end; a liveness check after which no frame may come; then
  it waits for unmapping.
The format and frame it asks for, the frame size and compress format it
expects, are given on the command line. With --save DIR each frame's encoded
bytes are written to DIR/frame-NNN.bin; with --perf at least one performance
report (checked, and answered) must come while the frames arrive.
"""

import argparse
import os
import socket
import struct
import sys

HEAD = struct.Struct("<III")

CHANNEL, MAPPING, MAPPING_ACK, UNMAPPING = 101, 103, 104, 105
DATA, DEVICE_INFO, DEVICE_INFO_ACK, RESOLUTION = 107, 108, 109, 110
DATA_BEGIN, DATA_BEGIN_ACK, DATA_END = 112, 113, 114
CONTROL, CONTROL_ACK, FAKE_CHECK, FAKE_CHECK_ACK = 116, 117, 118, 119
PERF, PERF_ACK = 120, 121
QUIRK_LEN = 40
INFO_LEN = 36


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


class Channel:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, kind, ident=0, body=b"", byte_by_byte=False):
        data = HEAD.pack(kind, len(body), ident) + body
        if byte_by_byte:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
        else:
            self.sock.sendall(data)

    def _fill(self, count):
        while len(self.buffer) < count:
            piece = self.sock.recv(65536)
            if not piece:
                raise Failure("channel closed")
            self.buffer += piece

    def receive(self):
        self._fill(HEAD.size)
        kind, length, ident = HEAD.unpack_from(self.buffer)
        self._fill(HEAD.size + length)
        body = self.buffer[HEAD.size:HEAD.size + length]
        self.buffer = self.buffer[HEAD.size + length:]
        return kind, ident, body

    def receive_skipping_frames(self):
        while True:
            kind, ident, body = self.receive()
            if kind not in (DATA, PERF):
                return kind, ident, body


def control(request_type, request, value, index, length, data=b""):
    return struct.pack("<BBHHH", request_type, request, value, index, length) + data


def check_device_info(body):
    expect(len(body) >= INFO_LEN + 18 + QUIRK_LEN, "device_info_ack too short: %d" % len(body))
    record = struct.unpack_from("<9I", body)
    config_len = record[6]
    expect(len(body) == INFO_LEN + 18 + config_len + QUIRK_LEN,
           "device_info_ack length %d, config %d" % (len(body), config_len))
    expect(record[0] == 1 and record[1] == 0 and record[3] == 0 and record[4] == 0,
           "information record %r" % (record,))
    expect(record[5] == 18 and record[7] == 0 and record[8] == QUIRK_LEN,
           "information record lengths %r" % (record,))
    expect(record[2] <= 5, "speed %d" % record[2])
    device = body[INFO_LEN:INFO_LEN + 18]
    expect(device[0] == 18 and device[1] == 1, "device descriptor head %r" % device[:2])
    if config_len:
        config = body[INFO_LEN + 18:INFO_LEN + 18 + config_len]
        expect(config[1] == 2, "configuration descriptor type %d" % config[1])
        total = struct.unpack_from("<H", config, 2)[0]
        expect(total == config_len, "wTotalLength %d against %d" % (total, config_len))
    return device


def run(channel, args):
    kind, ident, body = channel.receive()
    expect((kind, ident, body) == (MAPPING, 0, b""), "first message %d" % kind)
    channel.send(MAPPING_ACK, 0, b"\0\0\0\0")

    channel.send(DEVICE_INFO)
    kind, ident, body = channel.receive()
    expect(kind == DEVICE_INFO_ACK and ident == 0, "device_info answered by %d" % kind)
    device = check_device_info(body)

    # A standard read is carried out and answered with the bytes read.
    channel.send(CONTROL, 0x501, control(0x80, 6, 0x0100, 0, 18))
    kind, ident, body = channel.receive()
    expect(kind == CONTROL_ACK and ident == 0x501, "control answered by %d/%x" % (kind, ident))
    status, error, count = struct.unpack_from("<III", body)
    expect(status == 1 and error == 0 and count == 18 and body[12:] == device,
           "GET_DESCRIPTOR result %d %d %d" % (status, error, count))
    # Vendor requests and SET_CONFIGURATION never reach the camera.
    for ident, request in ((0x502, control(0x40, 1, 0, 0, 0)), (0x503, control(0, 9, 1, 0, 0))):
        channel.send(CONTROL, ident, request)
        kind, got, body = channel.receive()
        expect(kind == CONTROL_ACK and got == ident, "refusal answered by %d/%x" % (kind, got))
        status, error, count = struct.unpack_from("<III", body)
        expect(status == 0 and error != 0 and count == 0 and len(body) == 12,
               "refused request result %d %d %d" % (status, error, count))
    # Too long a request gets no answer at all: the liveness check comes first.
    channel.send(CONTROL, 0x504, control(0xA1, 0x81, 0x0200, 0x0100, 4097))
    channel.send(FAKE_CHECK, 0x505)
    kind, ident, body = channel.receive()
    expect((kind, ident, body) == (FAKE_CHECK_ACK, 0x505, b""),
           "after an oversized control: %d/%x" % (kind, ident))

    probe = bytearray(40)
    struct.pack_into("<HBBI", probe, 0, 0, args.format, args.frame, 333333)
    struct.pack_into("<HH", probe, 36, args.width, args.height)
    channel.send(RESOLUTION, 0, bytes(probe), byte_by_byte=True)
    channel.send(DATA_BEGIN)
    kind, ident, body = channel.receive()
    expect((kind, ident, body) == (DATA_BEGIN_ACK, 0, b""), "data_begin answered by %d" % kind)

    frames = 0
    reports = 0
    while frames < args.frames:
        kind, ident, body = channel.receive()
        if kind == PERF:
            # Frames, bytes, encode time per frame, send time, 16 zero bytes.
            expect(ident == 0 and len(body) == 32, "perf report of %d bytes" % len(body))
            fps, total, _, sent = struct.unpack_from("<IIII", body)
            expect(fps >= 1 and total > 0 and body[16:] == bytes(16),
                   "perf report %d %d %r" % (fps, total, body[16:]))
            channel.send(PERF_ACK, 0, struct.pack("<8I", fps, total, 0, sent, fps, 0, 0, 0))
            reports += 1
            continue
        expect(kind == DATA and ident == 0, "while streaming: %d" % kind)
        compress, origin, length = struct.unpack_from("<III", body)
        expect(length == len(body) - 12, "frame length %d in %d" % (length, len(body)))
        expect(origin == args.frame_bytes, "captured length %d" % origin)
        expect(compress == args.compress, "compress format %d" % compress)
        if args.save:
            with open(os.path.join(args.save, "frame-%03d.bin" % frames), "wb") as out:
                out.write(body[12:])
        frames += 1
    expect(not args.perf or reports > 0, "no performance report among %d frames" % frames)

    channel.send(DATA_END)
    channel.send(FAKE_CHECK, 0x506)
    kind, ident, body = channel.receive_skipping_frames()
    expect((kind, ident) == (FAKE_CHECK_ACK, 0x506), "after data_end: %d/%x" % (kind, ident))
    print("stopped", flush=True)

    kind, ident, body = channel.receive()
    expect((kind, ident, body) == (UNMAPPING, 0, b""), "last message %d" % kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--channel-fd", type=int, required=True)
    parser.add_argument("--format", type=int, default=1)
    parser.add_argument("--frame", type=int, default=1)
    parser.add_argument("--width", type=int, default=160)
    parser.add_argument("--height", type=int, default=120)
    parser.add_argument("--frame-bytes", type=int, default=160 * 120 * 2)
    parser.add_argument("--compress", type=int, default=0)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--save", default="")
    parser.add_argument("--perf", action="store_true")
    args = parser.parse_args()
    sock = socket.socket(fileno=args.channel_fd)
    try:
        run(Channel(sock), args)
    except Failure as failure:
        print("camera_peer: %s" % failure, file=sys.stderr, flush=True)
        return 1
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
