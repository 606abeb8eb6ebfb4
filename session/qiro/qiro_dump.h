// Debug dumps of a display's stream, each switched on in the flag file:
// the raw sample PDUs, the H.264 parts given to a decoder, the decoded
// pictures. Each is appended to its own file in the dump folder.
#pragma once

#include <cstdint>
#include <string>

struct AVFrame;
struct _qiro_decode;
struct qiro_pdu;

// The folder the dumps go to, ending in "/"; "/tmp/" unless a test sets it.
void qiro_set_dump_dir(const std::string& dir);
std::string qiro_dump_dir();

// The whole sample PDU, header and body as on the wire.
void qiro_dump_h264_sample(_qiro_decode* decode, qiro_pdu* pdu);
// One H.264 part: 0 a single part, 1 and 2 the halves of a double sample.
void qiro_dump_h264(_qiro_decode* decode, const uint8_t* data, uint32_t len, int part);
// The planes of one decoded picture (and of the second frame of a double
// picture), each width x height bytes from its start.
void qiro_dump_yuv(_qiro_decode* decode, const AVFrame* frame, const AVFrame* frame2);
