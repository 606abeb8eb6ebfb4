// The stream's PDUs: an 8-byte header and a body, read from the transport
// into one record each and written from the out queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qiro_queue.h"

// Bit of function_id that names display 1.
constexpr uint32_t QIRO_DISPLAY_BIT = 0x40000000;
// Limits of an incoming header: both bounds are exclusive.
constexpr uint32_t QIRO_PDU_MAX_LENGTH = 0x200000;
constexpr uint32_t QIRO_PDU_MAX_FUNCTION = 24;
constexpr uint32_t QIRO_PDU_HEADER_LEN = 8;
// Video PDUs beyond this many waiting for one display are dropped.
constexpr uint32_t QIRO_IN_QUEUE_MAX_VIDEO = 200;

enum qiro_function {
    QIRO_FN_CHANNEL_REGISTER = 1,
    QIRO_FN_ROGER = 2,
    QIRO_FN_CAPABILITIES_EXCHANGE = 3,
    QIRO_FN_SURFACE_STREAM_SETUP = 4,
    QIRO_FN_SURFACE_STREAM_SETUP_REPLY = 5,
    QIRO_FN_SURFACE_STREAM_REMOVE = 7,
    QIRO_FN_SAMPLE_H264 = 9,
    QIRO_FN_SAMPLE_OTHER = 10,
    QIRO_FN_FRAME_CONTROL = 21,
    QIRO_FN_FORCE_IFRAME = 23,
};

// Codes of one step, tested by bit.
enum {
    QIRO_STEP_IN_PROGRESS = 1,
    QIRO_STEP_DONE = 2,
    QIRO_STEP_ERROR = 4,
};

struct qiro_pdu_header {
    uint32_t function_id;
    uint32_t length;
};
static_assert(sizeof(qiro_pdu_header) == 8, "wire header");

// One block of QIRO_PDU_ALLOC_EXTRA + length bytes; the body follows the
// header (see qiro_pdu_body).
struct qiro_pdu {
    qiro_list_node node;
    uint32_t sequence;
    qiro_pdu_header header;
};
constexpr size_t QIRO_PDU_BODY_OFFSET = offsetof(qiro_pdu, header) + sizeof(qiro_pdu_header);
constexpr size_t QIRO_PDU_ALLOC_EXTRA = 32;
static_assert(QIRO_PDU_BODY_OFFSET <= QIRO_PDU_ALLOC_EXTRA, "record layout");

inline uint8_t* qiro_pdu_body(qiro_pdu* pdu) {
    return reinterpret_cast<uint8_t*>(pdu) + QIRO_PDU_BODY_OFFSET;
}
// The header and body as they go on the wire.
inline uint8_t* qiro_pdu_wire(qiro_pdu* pdu) {
    return reinterpret_cast<uint8_t*>(&pdu->header);
}
// A zeroed record for a body of `length` bytes with its header set, or null
// when the memory is not there.
qiro_pdu* qiro_pdu_alloc(uint32_t function_id, uint32_t length);
inline uint32_t qiro_pdu_function(const qiro_pdu_header& header) {
    return header.function_id & ~QIRO_DISPLAY_BIT;
}
inline uint32_t qiro_pdu_display(const qiro_pdu_header& header) {
    return (header.function_id & QIRO_DISPLAY_BIT) != 0 ? 1 : 0;
}
bool pdu_is_video(const qiro_pdu* pdu);

struct qiro_transport;

struct reassembly_processor {
    int fd;
    uint32_t sequence;
    qiro_pdu_header header;
    uint32_t header_missing;  // 8 while no PDU is begun
    qiro_pdu* pdu_delivering;
    uint32_t body_missing;
};

struct deliever_processor {
    int fd;
    uint32_t sequence;
    qiro_pdu* pdu_delivering;
    uint32_t bytes_left;
};

// One receive step: a code of QIRO_STEP_*.
int pdu_reassemble(reassembly_processor* processor, qiro_transport* transport);
// One send step from the transport's out queue: a code of QIRO_STEP_*.
int pdu_deliver(deliever_processor* processor, qiro_transport* transport);
