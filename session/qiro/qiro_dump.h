// Debug dumps of a display's stream, each switched on in the flag file:
// the raw sample PDUs, the H.264 parts given to a decoder, the decoded
// pictures. Each is appended to its own file in the user's log folder
// (qiro_open_own_file), under a name that tells the stream's size, format and
// display.
#pragma once

#include <cstdint>

struct AVFrame;
struct _qiro_decode;
struct qiro_pdu;

// The whole sample PDU, header and body as on the wire.
void qiro_dump_h264_sample(_qiro_decode* decode, qiro_pdu* pdu);
// One H.264 part: 0 a single part, 1 and 2 the halves of a double sample.
void qiro_dump_h264(_qiro_decode* decode, const uint8_t* data, uint32_t len, int part);
// The planes of one decoded picture (and of the second frame of a double
// picture), each width x height bytes from its start.
void qiro_dump_yuv(_qiro_decode* decode, const AVFrame* frame, const AVFrame* frame2);
