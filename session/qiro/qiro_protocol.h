// The presentation's side of the stream protocol: the handlers of the
// server's PDUs, the video sample reader, flow control of the server's frame
// rate and the count of failed samples.
#pragma once

#include <cstdint>

#include "qiro_decode.h"
#include "qiro_presentation.h"

// The parts of one video sample body (function 9), all inside the body.
struct qiro_sample {
    uint32_t stream_identity;
    uint32_t quality_mode;
    const uint8_t* first;
    uint32_t first_length;
    const uint8_t* second;  // double 4:2:0 only, else null
    uint32_t second_length;
};

constexpr uint32_t QIRO_SAMPLE_HEAD = 28;
// Flow control acts at most once in this many microseconds per display.
constexpr uint64_t QIRO_FC_INTERVAL_US = 3000000;

// False when the lengths the sample gives do not lie within its body.
bool qiro_sample_read(const uint8_t* body, uint32_t length, qiro_sample* sample);

// Appends a PDU to the presentation's out queue, with display 1's bit.
bool qiro_send_pdu(qiro_presentation* presentation, uint32_t function, const void* body,
                   uint32_t length);
void qiro_frame_control(qiro_decode* decode, uint8_t rate);
void decode_force_iframe(qiro_decode* decode);
void qiro_reduce_or_increase_frame(qiro_decode* decode);
// Counts a sample's decode result: every third failure in a row asks for an
// I-frame, the eleventh reports error 1 to the host and starts the count anew.
void qiro_count_sample_result(qiro_decode* decode, bool ok);

struct qiro_pdu;
// Handles one PDU of the server for the display: the handler's result, 0 for
// functions that are ignored, -1 while the display is detached.
int32_t qiro_dispatch_message(qiro_presentation* presentation, qiro_pdu* pdu);
int32_t qiro_protocol_channel_register(qiro_presentation* presentation);

// Wall-clock microseconds; tests put their own clock in place (null: the real one).
uint64_t qiro_protocol_now_us();
void qiro_protocol_set_clock(uint64_t (*clock)());
