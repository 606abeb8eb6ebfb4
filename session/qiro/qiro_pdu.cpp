// Moves PDUs between the transport's socket and the in and out queues, one non-blocking step per
// call, with partial reads and writes carried across calls. On receive, pdu_reassemble fills the
// processor's 8-byte header, checks its limits, allocates a record sized from its length, fills
// the body, and then hands the record to the queue of the display named by the function id's
// display bit. On send, pdu_deliver takes one record from the out queue, writes its header and
// body until every byte has gone, and frees it. Each processor numbers its PDUs with its own
// sequence counter.
#define QIRO_LOG_MODULE "qiro_pdu"
#include "qiro_pdu.h"

#include <cstdlib>
#include <cstring>

#include "qiro_log.h"
#include "qiro_profile.h"
#include "qiro_transport.h"
#include "qiro_vorn.h"

namespace {

// Passed as the last argument of transport_recv for body reads; header reads pass 0 there.
constexpr uint32_t kBodyWaitMs = 10;

bool header_within_limits(const qiro_pdu_header& header) {
    // The display bit is masked before the function is compared, so 0x40000009 counts as function
    // 9 and is accepted.
    return header.length < QIRO_PDU_MAX_LENGTH && qiro_pdu_function(header) < QIRO_PDU_MAX_FUNCTION;
}

void reset_reassembly(reassembly_processor* processor) {
    // The record has already been queued or freed by the caller, so the processor only forgets it,
    // and the next step reads a fresh header.
    processor->pdu_delivering = nullptr;
    processor->body_missing = 0;
    processor->header_missing = QIRO_PDU_HEADER_LEN;
}

// The PDU is whole: it goes to its display's queue, or is dropped when it is
// video and the display is behind. A server that leaves more than the cap
// queued ends the link.
int hand_over(reassembly_processor* processor, qiro_transport* transport) {
    qiro_pdu* pdu = processor->pdu_delivering;
    const bool video = pdu_is_video(pdu);
    if (!video) {
        QIRO_LOG(QIRO_LOG_INFO, "is not h264 or h265 pdu [%d], 0x[%x]",
                 static_cast<int>(qiro_pdu_function(pdu->header)), pdu->header.function_id);
    }
    const uint32_t display = qiro_pdu_display(pdu->header);
    qiro_queue* queue = transport->in[display];
    int code = QIRO_STEP_DONE;
    // Only video is dropped by count, and a dropped video PDU is not an error. The byte cap
    // applies to every PDU, and going over it returns ERROR.
    if (video && qiro_queue_get_elements(queue) >= QIRO_IN_QUEUE_MAX_VIDEO) {
        QIRO_LOG(QIRO_LOG_WARN, "transport recv too many package,drop it, elements=%d",
                 static_cast<int>(qiro_queue_get_elements(queue)));
        free(pdu);
    } else if (qiro_queue_get_bytes(queue) + pdu->header.length > transport->in_queue_max_bytes) {
        QIRO_LOG(QIRO_LOG_ERROR, "in queue of display %d holds %llu bytes, refusing %u more",
                 static_cast<int>(display),
                 static_cast<unsigned long long>(qiro_queue_get_bytes(queue)), pdu->header.length);
        free(pdu);
        code = QIRO_STEP_ERROR;
    } else {
        qiro_enqueue(queue, pdu);
    }
    // Runs on every branch, so the processor never keeps a pointer to a record that was queued or
    // freed.
    reset_reassembly(processor);
    _profile_end(transport->network_profile);
    _profile_check_output(transport->network_profile, display);
    return code;
}

int pdu_reassemble_header(reassembly_processor* processor, qiro_transport* transport) {
    // The number of header bytes already read. For example, after 3 bytes, header_missing is 5 and
    // the next read goes to buffer + 3.
    const uint32_t have = QIRO_PDU_HEADER_LEN - processor->header_missing;
    auto* buffer = reinterpret_cast<uint8_t*>(&processor->header);
    int32_t got =
        qiro_vorn()->transport_recv(transport->sock, buffer + have, processor->header_missing, 0);
    if (got < 0) {
        return QIRO_STEP_ERROR;
    }
    if (static_cast<uint32_t>(got) < processor->header_missing) {
        processor->header_missing -= static_cast<uint32_t>(got);
        return QIRO_STEP_IN_PROGRESS;
    }
    processor->header_missing = 0;
    const qiro_pdu_header& header = processor->header;
    QIRO_LOG(QIRO_LOG_TRACE, "processor->header.function_id[%x]", header.function_id);
    if (!header_within_limits(header)) {
        QIRO_LOG(QIRO_LOG_ERROR, "processor->header.length[%d], processor->header.function_id[%d]",
                 static_cast<int>(header.length), static_cast<int>(header.function_id));
        return QIRO_STEP_ERROR;
    }
    qiro_pdu* pdu = qiro_pdu_alloc(header.function_id, header.length);
    if (pdu == nullptr) {
        // The length came from the server: a failure ends this link, not the host.
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc pdu_reassembing len[%d] failed",
                 static_cast<int>(header.length));
        return QIRO_STEP_ERROR;
    }
    // The sequence number is given when the header completes, so PDUs are numbered in arrival
    // order, including ones that are later dropped.
    pdu->sequence = processor->sequence++;
    processor->pdu_delivering = pdu;
    processor->body_missing = header.length;
    _profile_begin(transport->network_profile);
    // An empty body is handed over at once instead of waiting for another step that would read
    // zero bytes.
    if (header.length == 0) {
        return hand_over(processor, transport);
    }
    // DONE here only means the header is complete; the body is read on the following calls.
    return QIRO_STEP_DONE;
}

int pdu_reassemble_body(reassembly_processor* processor, qiro_transport* transport) {
    qiro_pdu* pdu = processor->pdu_delivering;
    // For example, with length 1000 and 400 bytes still missing, the read lands at body + 600.
    const uint32_t offset = pdu->header.length - processor->body_missing;
    int32_t got = qiro_vorn()->transport_recv(transport->sock, qiro_pdu_body(pdu) + offset,
                                              processor->body_missing, kBodyWaitMs);
    if (got < 0) {
        return QIRO_STEP_ERROR;
    }
    if (static_cast<uint32_t>(got) < processor->body_missing) {
        processor->body_missing -= static_cast<uint32_t>(got);
        return QIRO_STEP_IN_PROGRESS;
    }
    return hand_over(processor, transport);
}

}  // namespace

qiro_pdu* qiro_pdu_alloc(uint32_t function_id, uint32_t length) {
    // The size is computed in size_t, so adding the 32 bytes of header room to a large length
    // cannot wrap 32 bits. calloc leaves the body zeroed.
    auto* pdu = static_cast<qiro_pdu*>(calloc(1, QIRO_PDU_ALLOC_EXTRA + size_t{length}));
    if (pdu == nullptr) {
        return nullptr;
    }
    // The poison values mark a record that is not yet on any list.
    pdu->node.next = reinterpret_cast<qiro_list_node*>(QIRO_LIST_POISON_NEXT);
    pdu->node.prev = reinterpret_cast<qiro_list_node*>(QIRO_LIST_POISON_PREV);
    pdu->header.function_id = function_id;
    pdu->header.length = length;
    return pdu;
}

bool pdu_is_video(const qiro_pdu* pdu) {
    const uint32_t function = qiro_pdu_function(pdu->header);
    // Masking the display bit makes samples for either display count as video.
    return function == QIRO_FN_SAMPLE_H264 || function == QIRO_FN_SAMPLE_OTHER;
}

int pdu_reassemble(reassembly_processor* processor, qiro_transport* transport) {
    if (processor == nullptr || transport == nullptr || transport->sock == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "invalid params, processor:%p, transport:%p",
                 static_cast<void*>(processor), static_cast<void*>(transport));
        // Bad arguments report DONE with nothing read, not ERROR.
        return QIRO_STEP_DONE;
    }
    // reset_reassembly sets header_missing back to 8, so this is the test for whether a header is
    // still being read.
    if (processor->header_missing > 0) {
        return pdu_reassemble_header(processor, transport);
    }
    return pdu_reassemble_body(processor, transport);
}

int pdu_deliver(deliever_processor* processor, qiro_transport* transport) {
    if (processor == nullptr || transport == nullptr || transport->out == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR,
                 "invalid params, processor:%p, transport:%p, transport->out == NULL",
                 static_cast<void*>(processor), static_cast<void*>(transport));
        return QIRO_STEP_DONE;
    }
    // A new record is taken only once the previous one has been sent completely, so partial writes
    // resume on the same PDU.
    if (processor->pdu_delivering == nullptr) {
        qiro_pdu* pdu = qiro_dequeue(transport->out);
        if (pdu == nullptr) {
            return QIRO_STEP_DONE;
        }
        pdu->sequence = processor->sequence++;
        processor->pdu_delivering = pdu;
        // The header and the body go out together as one block of 8 + length bytes.
        processor->bytes_left = QIRO_PDU_HEADER_LEN + pdu->header.length;
    }
    qiro_pdu* pdu = processor->pdu_delivering;
    QIRO_LOG(QIRO_LOG_INFO, "send function_id[0x%x], length[%u]", pdu->header.function_id,
             pdu->header.length);
    const uint32_t total = QIRO_PDU_HEADER_LEN + pdu->header.length;
    int32_t sent = qiro_vorn()->transport_send(transport->sock,
                                               qiro_pdu_wire(pdu) + (total - processor->bytes_left),
                                               processor->bytes_left, 0);
    if (sent < 0) {
        return QIRO_STEP_ERROR;
    }
    if (static_cast<uint32_t>(sent) < processor->bytes_left) {
        processor->bytes_left -= static_cast<uint32_t>(sent);
        return QIRO_STEP_IN_PROGRESS;
    }
    // The record is freed only after its last byte has been accepted.
    free(pdu);
    processor->pdu_delivering = nullptr;
    processor->bytes_left = 0;
    return QIRO_STEP_DONE;
}
