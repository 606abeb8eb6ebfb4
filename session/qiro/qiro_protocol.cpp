#define QIRO_LOG_MODULE "qiro_presentation"
#include "qiro_protocol.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "qiro_check.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_pdu.h"
#include "qiro_queue.h"

namespace {

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint32_t read32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Logs a frame-control step and sends it.
void step(qiro_decode* decode, uint32_t elements, uint32_t to_status, uint8_t rate) {
    QIRO_LOG(QIRO_LOG_INFO, "id[%d]: elements=%d, current fc status=%d-->%d, frame rate=%d",
             decode->presentation->qiro_display_id, elements, decode->fc_status, to_status, rate);
    qiro_frame_control(decode, rate);
    decode->fc_status = to_status;
}

}  // namespace

uint64_t qiro_protocol_now_us() {
    uint64_t (*clock)() = g_clock.load();
    if (clock != nullptr) {
        return clock();
    }
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void qiro_protocol_set_clock(uint64_t (*clock)()) {
    g_clock = clock;
}

bool qiro_sample_read(const uint8_t* body, uint32_t length, qiro_sample* sample) {
    if (body == nullptr || sample == nullptr || length < QIRO_SAMPLE_HEAD) {
        return false;
    }
    const uint32_t payload = read32(body + 8);
    const uint32_t first_length = read32(body + 24);
    // The payload runs from offset 12; the first part's head takes 16 of it.
    if (payload > length - 12 || payload < 16 || first_length > payload - 16) {
        return false;
    }
    sample->stream_identity = read32(body);
    sample->quality_mode = read32(body + 16);
    sample->first = body + QIRO_SAMPLE_HEAD;
    sample->first_length = first_length;
    const uint32_t second_length = payload - 16 - first_length;
    sample->second = second_length > 0 ? sample->first + first_length : nullptr;
    sample->second_length = second_length;
    return true;
}

bool qiro_send_pdu(qiro_presentation* presentation, uint32_t function, const void* body,
                   uint32_t length) {
    if (presentation->qiro_display_id == 1) {
        function |= QIRO_DISPLAY_BIT;
    }
    qiro_pdu* pdu = qiro_pdu_alloc(function, length);
    if (pdu == nullptr || presentation->out_queue == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc reply_transport_pdu is NULL");
        free(pdu);
        return false;
    }
    if (length > 0) {
        memcpy(qiro_pdu_body(pdu), body, length);
    }
    qiro_enqueue(presentation->out_queue, pdu);
    return true;
}

void qiro_frame_control(qiro_decode* decode, uint8_t rate) {
    QIRO_CHECK(decode);
    const uint32_t value = rate;
    QIRO_CHECK_TEXT(qiro_send_pdu(decode->presentation, QIRO_FN_FRAME_CONTROL, &value, 4),
                    "reply_decode_pdu");
    decode->requested_frame_rate = rate;
}

void decode_force_iframe(qiro_decode* decode) {
    QIRO_CHECK(decode);
    const uint32_t zero = 0;
    QIRO_CHECK_TEXT(qiro_send_pdu(decode->presentation, QIRO_FN_FORCE_IFRAME, &zero, 4),
                    "reply_decode_pdu");
}

void qiro_reduce_or_increase_frame(qiro_decode* decode) {
    QIRO_CHECK(decode);
    const uint64_t now = qiro_protocol_now_us();
    if (decode->fc_has_run && now - decode->fc_last_us < QIRO_FC_INTERVAL_US) {
        return;
    }
    decode->fc_has_run = true;
    decode->fc_last_us = now;
    qiro_presentation* presentation = decode->presentation;
    const uint32_t n =
        presentation->in_queue != nullptr ? qiro_queue_get_elements(presentation->in_queue) : 0;
    const uint8_t f = static_cast<uint8_t>(presentation->qiro_frame_rate);
    const uint8_t r = decode->requested_frame_rate;
    switch (decode->fc_status) {
        case 0:
            if (n <= 2 && r != f) {
                step(decode, n, 0, f);
            } else if (n >= 11) {
                step(decode, n, 1, static_cast<uint8_t>(f - f / 5));
            }
            break;
        case 1:
            if (n <= 2) {
                step(decode, n, 2, static_cast<uint8_t>(r + 1));
            } else if (n >= 11 && n <= 19) {
                step(decode, n, 1, static_cast<uint8_t>(r - 1 < 10 ? 10 : r - 1));
            } else if (n >= 21) {
                step(decode, n, 1, static_cast<uint8_t>(r / 2 < 10 ? 10 : r / 2));
            }
            break;
        case 2:
            if (r >= f) {
                QIRO_LOG(QIRO_LOG_INFO,
                         "id[%d]: elements=%d, current fc status=%d-->%d, frame rate=%d, "
                         "qiro_frame_rate[%d]",
                         presentation->qiro_display_id, n, decode->fc_status, 0, f, f);
                qiro_frame_control(decode, f);
                decode->fc_status = 0;
            } else if (n <= 2) {
                step(decode, n, 2, static_cast<uint8_t>(r + 1));
            } else if (n >= 11) {
                step(decode, n, 1, static_cast<uint8_t>(r - 1));
            }
            break;
        default:
            QIRO_LOG(QIRO_LOG_ERROR, "id[%d]: error fc status %d", presentation->qiro_display_id,
                     decode->fc_status);
            break;
    }
}

void qiro_count_sample_result(qiro_decode* decode, bool ok) {
    QIRO_CHECK(decode);
    if (ok) {
        decode->error_count = 0;
        return;
    }
    ++decode->error_count;
    QIRO_LOG(QIRO_LOG_ERROR, "qiro_error_packget[%d]", decode->error_count);
    if (decode->error_count % 3 == 0) {
        decode_force_iframe(decode);
    }
    if (decode->error_count > 10) {
        // The other display's count is reset too once the manager lists its presentations.
        decode->error_count = 0;
        qiro_manager* manager = decode->presentation->manager;
        QIRO_LOG(QIRO_LOG_INFO, " ");
        if (manager != nullptr && manager->error_call_back != nullptr) {
            manager->error_call_back(1);
        } else {
            QIRO_LOG(QIRO_LOG_ERROR, "no host error callback for error 1");
        }
    }
}
