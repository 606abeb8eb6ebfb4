// Handles the PDUs a presentation takes from its in queue and builds its replies.
// qiro_dispatch_message strips the display bit and routes each function to one handler, and
// handlers reply through qiro_send_pdu, which copies a small body into a new PDU on the out queue
// and marks display 1's replies with the display bit. Stream setup and remove create and destroy
// the host surface and the OpenGL state, either directly or by queuing the work to the manager's
// render thread. Each H.264 sample is checked against its own length, decoded and timed by the
// decode profile, then feeds two controls kept in the decoder: a frame-rate state machine driven
// by the in queue's backlog, and an error counter that asks for I-frames and finally calls the
// host.
#define QIRO_LOG_MODULE "qiro_presentation"
#include "qiro_protocol.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "qiro_check.h"
#include "qiro_dump.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_opengl_shader.h"
#include "qiro_render_process.h"
#include "qiro_pdu.h"
#include "qiro_profile.h"
#include "qiro_queue.h"

namespace {

// Microsecond clock for frame control; null selects gettimeofday.
std::atomic<uint64_t (*)()> g_clock{nullptr};

// memcpy reads a possibly unaligned field in host byte order.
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
    // The status changes only after qiro_frame_control has returned.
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
    // Seconds and microseconds combined into microseconds since the epoch.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void qiro_protocol_set_clock(uint64_t (*clock)()) {
    g_clock = clock;
}

bool qiro_sample_read(const uint8_t* body, uint32_t length, qiro_sample* sample) {
    // Rejects null input and bodies shorter than the fixed head before any field is read.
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
    // The first part follows the fixed head and the second follows the first directly.
    sample->first = body + QIRO_SAMPLE_HEAD;
    sample->first_length = first_length;
    const uint32_t second_length = payload - 16 - first_length;
    // A null second part tells the sample handler the stream is single-part.
    sample->second = second_length > 0 ? sample->first + first_length : nullptr;
    sample->second_length = second_length;
    return true;
}

bool qiro_send_pdu(qiro_presentation* presentation, uint32_t function, const void* body,
                   uint32_t length) {
    // Replies for display 1 carry the display bit; every other id sends the bare function.
    if (presentation->qiro_display_id == 1) {
        function |= QIRO_DISPLAY_BIT;
    }
    qiro_pdu* pdu = qiro_pdu_alloc(function, length);
    // Without an out queue the fresh PDU is freed; free of a null pointer does nothing.
    if (pdu == nullptr || presentation->out_queue == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_malloc reply_transport_pdu is NULL");
        free(pdu);
        return false;
    }
    if (length > 0) {
        memcpy(qiro_pdu_body(pdu), body, length);
    }
    // The out queue takes ownership of the PDU.
    qiro_enqueue(presentation->out_queue, pdu);
    return true;
}

void qiro_frame_control(qiro_decode* decode, uint8_t rate) {
    QIRO_CHECK(decode);
    const uint32_t value = rate;
    // The rate travels as a 4-byte word; requested_frame_rate is updated after it so the state
    // machine reads what was last asked for.
    QIRO_CHECK_TEXT(qiro_send_pdu(decode->presentation, QIRO_FN_FRAME_CONTROL, &value, 4),
                    "reply_decode_pdu");
    decode->requested_frame_rate = rate;
}

void decode_force_iframe(qiro_decode* decode) {
    QIRO_CHECK(decode);
    const uint32_t zero = 0;
    // The request carries a zero word as its body.
    QIRO_CHECK_TEXT(qiro_send_pdu(decode->presentation, QIRO_FN_FORCE_IFRAME, &zero, 4),
                    "reply_decode_pdu");
}

void qiro_reduce_or_increase_frame(qiro_decode* decode) {
    QIRO_CHECK(decode);
    const uint64_t now = qiro_protocol_now_us();
    // Runs at most once per QIRO_FC_INTERVAL_US; fc_has_run lets the first call through whatever
    // the clock reads.
    if (decode->fc_has_run && now - decode->fc_last_us < QIRO_FC_INTERVAL_US) {
        return;
    }
    decode->fc_has_run = true;
    decode->fc_last_us = now;
    qiro_presentation* presentation = decode->presentation;
    // The number of PDUs waiting in the in queue drives every decision below.
    const uint32_t n =
        presentation->in_queue != nullptr ? qiro_queue_get_elements(presentation->in_queue) : 0;
    // The configured rate, cut to 8 bits like the frame-control values.
    const uint8_t f = static_cast<uint8_t>(presentation->qiro_frame_rate);
    const uint8_t r = decode->requested_frame_rate;
    switch (decode->fc_status) {
        // Normal state: with at most 2 queued, a rate that differs from the configured one is
        // restored; at 11 or more the rate drops to four fifths, e.g. 30 becomes 24, and the state
        // moves to reducing.
        case 0:
            if (n <= 2 && r != f) {
                step(decode, n, 0, f);
            } else if (n >= 11) {
                step(decode, n, 1, static_cast<uint8_t>(f - f / 5));
            }
            break;
        // Reducing: a drained queue starts stepping up by one; 11 to 19 queued lowers by one and
        // 21 or more halves, both floored at 10, e.g. 24 halves to 12 and 18 to 10; 3 to 10 or
        // exactly 20 queued change nothing.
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
            // Increasing: once the requested rate reaches the configured one, the configured rate
            // is sent and the state returns to normal; otherwise a drained queue adds one and a
            // backlog of 11 or more steps down one and goes back to reducing.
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
    qiro_manager* manager =
        decode->presentation != nullptr ? decode->presentation->manager : nullptr;
    if (manager != nullptr) {
        const uint32_t reset = manager->error_reset.load();
        // error_reset is a generation counter in the manager; a change since this decoder last
        // looked means another decoder reached the error limit, so this one starts counting from
        // zero too.
        if (reset != decode->error_reset_seen) {
            decode->error_reset_seen = reset;
            decode->error_count = 0;
        }
    }
    // One good sample clears the count, so only consecutive failures add up.
    if (ok) {
        decode->error_count = 0;
        return;
    }
    ++decode->error_count;
    QIRO_LOG(QIRO_LOG_ERROR, "qiro_error_packget[%d]", decode->error_count);
    // Every third consecutive failure, at 3, 6 and 9, asks the server for an I-frame.
    if (decode->error_count % 3 == 0) {
        decode_force_iframe(decode);
    }
    // The 11th failure resets the count, bumps the shared generation and records the new value so
    // this decoder does not reset again on its own bump, then reports error 1 to the host.
    if (decode->error_count > 10) {
        decode->error_count = 0;
        if (manager != nullptr) {
            decode->error_reset_seen = manager->error_reset.fetch_add(1) + 1;
        }
        QIRO_LOG(QIRO_LOG_INFO, " ");
        if (manager != nullptr && manager->error_call_back != nullptr) {
            manager->error_call_back(1);
        } else {
            QIRO_LOG(QIRO_LOG_ERROR, "no host error callback for error 1");
        }
    }
}

namespace {

uint16_t read16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void put16(uint8_t* p, uint32_t v) {
    // Keeps the low 16 bits of the value.
    const uint16_t w = static_cast<uint16_t>(v);
    memcpy(p, &w, 2);
}

void put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4);
}

bool queued_rendering(qiro_presentation* presentation) {
    qiro_manager* manager = presentation->manager;
    // With queue rendering on and a render process present, OpenGL work is posted to that
    // process's thread instead of running on the presentation thread.
    return presentation->is_queue_render != 0 && manager != nullptr &&
           manager->render_process != nullptr;
}

tos::thread* render_thread(qiro_presentation* presentation) {
    // Called only after queued_rendering returned true, so manager and render process are
    // non-null.
    return presentation->manager->render_process->thread;
}

int32_t qiro_roger(qiro_presentation*, const qiro_pdu* pdu) {
    // Only the length is checked; the 4-byte body is not read.
    if (pdu->header.length != 4) {
        QIRO_LOG(QIRO_LOG_ERROR, "raw_pdu->header.function_id[%d], raw_pdu->header.length[%d]",
                 pdu->header.function_id, pdu->header.length);
        return -1;
    }
    return 0;
}

int32_t qiro_capabilities_exchange(qiro_presentation* presentation, const qiro_pdu* pdu) {
    if (pdu->header.length != 26) {
        QIRO_LOG(QIRO_LOG_ERROR, "raw_pdu->header.function_id[%d], raw_pdu->header.length[%d]",
                 pdu->header.function_id, pdu->header.length);
        return -1;
    }
    // Frame control starts again from the configured rate.
    if (presentation->decode != nullptr) {
        presentation->decode->requested_frame_rate =
            static_cast<uint8_t>(presentation->qiro_frame_rate);
    }
    const uint32_t format = presentation->qiro_code_format;
    uint8_t body[26] = {};
    // The first word is 2 only for format 2 and the second is 1 only for format 1, so format 3,
    // for example, sends 1 and 2; bytes 8 to 11 stay zero.
    put32(body, format == 2 ? 2 : 1);
    put32(body + 4, format == 1 ? 1 : 2);
    put16(body + 12, presentation->qiro_average_bitrate);
    put16(body + 14, 30);
    // Only the low byte of the configured rate is sent.
    put16(body + 16, presentation->qiro_frame_rate & 0xFF);
    put16(body + 18, 1);
    put16(body + 20, 1);
    put16(body + 22, 4096);
    put16(body + 24, 2160);
    return qiro_send_pdu(presentation, QIRO_FN_CAPABILITIES_EXCHANGE, body, sizeof(body)) ? 0 : -1;
}

int32_t qiro_surface_stream_setup(qiro_presentation* presentation, qiro_pdu* pdu) {
    if (pdu->header.length != 12) {
        QIRO_LOG(QIRO_LOG_ERROR, "header->function_id=[%d], header->length[%d]",
                 pdu->header.function_id, pdu->header.length);
        return -1;
    }
    // Body: stream identity at 0, bytes 4 to 7 unread, height at 8 and width at 10.
    const uint8_t* body = qiro_pdu_body(pdu);
    const uint32_t identity = read32(body);
    const uint32_t height = read16(body + 8);
    const uint32_t width = read16(body + 10);
    const uint8_t id = static_cast<uint8_t>(presentation->qiro_display_id);
    if (presentation->set_3d_vm_confirmed != nullptr) {
        presentation->set_3d_vm_confirmed();
    }
    QIRO_LOG(QIRO_LOG_INFO, "stream setup width=%d, height=%d", width, height);
    QIRO_LOG(QIRO_LOG_INFO, "old width=%d, height=%d, monitor %d*%d", presentation->qiro_width,
             presentation->qiro_height, presentation->monitor_width, presentation->monitor_height);
    int32_t ret = 0;
    // Without the callback the limits keep their earlier values, which start at 0.
    if (presentation->get_support_max_w_h != nullptr) {
        ret = presentation->get_support_max_w_h(id, &presentation->support_max_width,
                                                &presentation->support_max_height, width, height);
    }
    QIRO_LOG(QIRO_LOG_INFO, "get_support_max_w_h ret=%d, %d*%d", ret,
             presentation->support_max_width, presentation->support_max_height);
    // A stream larger than supported is marked so that samples are dropped until a later setup
    // fits; the host is asked to reinit after the reply below.
    presentation->wait_correct_res =
        width > presentation->support_max_width || height > presentation->support_max_height ? 1
                                                                                             : 0;
    // A surface already removed by stream remove is not destroyed again; otherwise a size change
    // destroys it and an unchanged size only updates the screen.
    if (presentation->surface_removed == 0) {
        if (width != presentation->qiro_width || height != presentation->qiro_height) {
            QIRO_LOG(QIRO_LOG_INFO,
                     "qiro stream size %ux%u is not equal pdu size %ux%u, destroy surface",
                     presentation->qiro_width, presentation->qiro_height, width, height);
            if (presentation->destroy_primary_surface != nullptr) {
                presentation->destroy_primary_surface(id);
            }
        } else {
            QIRO_LOG(QIRO_LOG_INFO, "qiro stream size is equal pdu size %ux%u, try update screen",
                     width, height);
            if (presentation->update_screen != nullptr) {
                presentation->update_screen(id, presentation->qiro_width,
                                            presentation->qiro_height);
            }
        }
    }
    // Compared against the old size, so this has to run before the new size is stored.
    if (presentation->opengl_inited != 0 &&
        (width != presentation->qiro_width || height != presentation->qiro_height)) {
        // The renderer makes its ring again for the new size.
        qiro_decode_drain_ring(presentation->decode);
    }
    presentation->qiro_width = width;
    presentation->qiro_height = height;
    if (presentation->create_primary_surface != nullptr) {
        presentation->create_primary_surface(id, width, height);
    }
    ret = 0;
    if (presentation->get_monitor_w_h != nullptr) {
        ret = presentation->get_monitor_w_h(id, &presentation->monitor_width,
                                            &presentation->monitor_height);
    }
    QIRO_LOG(QIRO_LOG_INFO, "display_id[%d], ret=%d , m_w*m_h=%d*%d", id, ret,
             presentation->monitor_width, presentation->monitor_height);
    // The first setup creates the whole OpenGL state, later ones only the textures.
    if (presentation->opengl_inited == 0) {
        if (queued_rendering(presentation)) {
            qiro_render_queue(render_thread(presentation), &qiro_opengl_init_apc, presentation);
        } else if (!qiro_opengl_init(presentation)) {
            QIRO_LOG(QIRO_LOG_ERROR, "qiro_opengl_init failed!");
            return -1;
        }
        // Marked as soon as the init is queued, before the render thread has run it, so a quick
        // second setup queues only texture work.
        presentation->opengl_inited = 1;
    } else if (queued_rendering(presentation)) {
        qiro_render_queue(render_thread(presentation), &qiro_opengl_init_texture_apc, presentation);
    } else {
        qiro_opengl_init_texture(presentation);
    }
    // Cleared so the next setup compares sizes and destroys the surface on a change.
    presentation->surface_removed = 0;
    uint8_t reply[8] = {};
    // The reply echoes the stream identity in an 8-byte body whose last four bytes are zero.
    put32(reply, identity);
    QIRO_LOG(QIRO_LOG_INFO, "reply function_id[%d]", QIRO_FN_SURFACE_STREAM_SETUP_REPLY);
    // A failed reply returns before the reinit notice and the cursor attach.
    if (!qiro_send_pdu(presentation, QIRO_FN_SURFACE_STREAM_SETUP_REPLY, reply, sizeof(reply))) {
        return -1;
    }
    if (presentation->wait_correct_res != 0 && presentation->notify_ReinitGuestDisplay != nullptr) {
        presentation->notify_ReinitGuestDisplay(0, 1);
    }
    if (presentation->attach_cursor_surface != nullptr) {
        presentation->attach_cursor_surface(id);
    }
    return 0;
}

int32_t qiro_surface_stream_remove(qiro_presentation* presentation, qiro_pdu* pdu) {
    // Body: the stream identity only.
    if (pdu->header.length != 4) {
        QIRO_LOG(QIRO_LOG_ERROR, "header->function_id =[%d], header->length[%d]",
                 pdu->header.function_id, pdu->header.length);
        return -1;
    }
    const uint32_t identity = read32(qiro_pdu_body(pdu));
    QIRO_LOG(QIRO_LOG_INFO, "stream remove, stream_identity[%u]", identity);
    // The all-ones identity tears down all OpenGL state after draining the decoder's ring; any
    // other identity frees only the textures.
    if (identity == 0xFFFFFFFFu) {
        QIRO_LOG(QIRO_LOG_INFO, "qiro_opengl_uninit");
        qiro_decode_drain_ring(presentation->decode);
        if (queued_rendering(presentation)) {
            qiro_render_queue(render_thread(presentation), &qiro_opengl_uninit_apc, presentation);
        } else if (!qiro_opengl_uninit(presentation)) {
            QIRO_LOG(QIRO_LOG_ERROR, "qiro_opengl_uninit failed!");
            return -1;
        }
        // Cleared so the next setup runs the full OpenGL init again.
        presentation->opengl_inited = 0;
    } else if (queued_rendering(presentation)) {
        qiro_render_queue(render_thread(presentation), &qiro_opengl_uninit_texture_apc,
                          presentation);
    } else {
        qiro_opengl_uninit_texture(presentation);
    }
    if (presentation->destroy_primary_surface != nullptr) {
        presentation->destroy_primary_surface(static_cast<uint8_t>(presentation->qiro_display_id));
    }
    // Tells the next setup the surface is already gone.
    presentation->surface_removed = 1;
    return 0;
}

int32_t qiro_sample_h264(qiro_presentation* presentation, qiro_pdu* pdu) {
    qiro_decode* decode = presentation->decode;
    if (decode == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: no decoder, sample dropped",
                 presentation->qiro_display_id);
        return -1;
    }
    // Recorded before any check, so even a dropped sample updates the sequence.
    decode->sequence = pdu->sequence;
    if (qiro_pdu_function(pdu->header) != QIRO_FN_SAMPLE_H264) {
        QIRO_LOG(QIRO_LOG_ERROR, "the raw pdu of function id is not h264, id=%d",
                 pdu->header.function_id);
        return -1;
    }
    // Set by stream setup while the stream exceeds the supported size.
    if (presentation->wait_correct_res != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "wait_correct_res[%d] drop h264!", presentation->wait_correct_res);
        return -1;
    }
    qiro_sample sample = {};
    // The handler returns 0 here, yet the sample still counts toward the error limit.
    if (!qiro_sample_read(qiro_pdu_body(pdu), pdu->header.length, &sample)) {
        // Part lengths come from the server: a sample whose parts do not
        // lie within it counts as a failed one.
        QIRO_LOG(QIRO_LOG_ERROR, "qiro_display_id[%d]: sample of %u bytes with parts beyond it",
                 presentation->qiro_display_id, pdu->header.length);
        qiro_count_sample_result(decode, false);
        return 0;
    }
    QIRO_LOG(QIRO_LOG_DEBUG, "stream_identity[%u], quality_mode[%u]", sample.stream_identity,
             sample.quality_mode);
    // Two parts select format 3 whatever quality_mode says; one part uses quality_mode as format,
    // and 0 is dropped without counting as an error.
    if (sample.second != nullptr) {
        decode->qiro_code_format = 3;
        presentation->qiro_code_format = 3;
    } else if (sample.quality_mode == 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "quality_mode[%d] drop h264!", sample.quality_mode);
        return -1;
    } else {
        decode->qiro_code_format = static_cast<uint8_t>(sample.quality_mode);
        presentation->qiro_code_format = sample.quality_mode;
    }
    qiro_dump_h264_sample(decode, pdu);
    _profile_begin(presentation->decode_profile);
    int32_t ret = 0;
    // Format 2 decodes as 4:4:4, 1 as 4:2:0 and 3 as two 4:2:0 parts; any other format decodes
    // nothing and leaves ret at 0, which counts as success.
    switch (decode->qiro_code_format) {
        case 2:
            ret = qiro_video_codec_decode_444(decode, sample.first, sample.first_length);
            break;
        case 1:
            ret = qiro_video_codec_decode_420(decode, sample.first, sample.first_length);
            break;
        case 3: {
            // The payload from the first part's head on, as the server sent it.
            const uint8_t* package = sample.first - 16;
            // Equals the payload length from the sample head: for payload 88 with parts of 50 and
            // 22 bytes, 16 + 50 + 22 = 88.
            const uint32_t total = 16 + sample.first_length + sample.second_length;
            // The debug switch selects the single-threaded path; by default the multi-threaded one
            // runs.
            ret = presentation->debug_no_help_thread_vaapi != 0
                      ? qiro_video_codec_decode_double_420(decode, package, total)
                      : qiro_video_codec_decode_double_420_mul_thread(decode, package, total);
            break;
        }
        default:
            QIRO_LOG(QIRO_LOG_INFO, "decode->qiro_code_format[%d]", decode->qiro_code_format);
            break;
    }
    // The profile times only the decoding call.
    _profile_end(presentation->decode_profile);
    _profile_check_output(presentation->decode_profile, presentation->qiro_display_id);
    // Frame control runs after each decoded sample, limited by its own interval.
    qiro_reduce_or_increase_frame(decode);
    qiro_count_sample_result(decode, ret == 0);
    return 0;
}

}  // namespace

int32_t qiro_protocol_channel_register(qiro_presentation* presentation) {
    // Body: the 8-byte client identity, 0 without a manager, then 2 and 24, logged as version and
    // minor version, and four zero bytes.
    uint8_t body[16] = {};
    const uint64_t identity =
        presentation->manager != nullptr ? presentation->manager->client_identity : 0;
    memcpy(body, &identity, 8);
    put16(body + 8, 2);
    put16(body + 10, 24);
    if (!qiro_send_pdu(presentation, QIRO_FN_CHANNEL_REGISTER, body, sizeof(body))) {
        return -1;
    }
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_display_id[%d], function_id[%x], qiro_version[%d], minor_version[%d]",
             presentation->qiro_display_id, QIRO_FN_CHANNEL_REGISTER, 2, 24);
    return 0;
}

int32_t qiro_dispatch_message(qiro_presentation* presentation, qiro_pdu* pdu) {
    // Nothing is handled before the presentation is attached.
    if (presentation->is_attched == 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "is_attched[%d]=%d", presentation->qiro_display_id,
                 presentation->is_attched);
        return -1;
    }
    QIRO_LOG(QIRO_LOG_DEBUG, "function_id[%x], display bit[%d]", pdu->header.function_id,
             qiro_pdu_display(pdu->header));
    // Overwrites the header in place so each handler sees the bare function id without the display
    // bit.
    pdu->header.function_id = qiro_pdu_function(pdu->header);
    switch (pdu->header.function_id) {
        case QIRO_FN_CHANNEL_REGISTER:
            // A register request in the in queue, including one queued by
            // send_to_presentation_register, makes the presentation register again.
            return qiro_protocol_channel_register(presentation);
        case QIRO_FN_ROGER:
            return qiro_roger(presentation, pdu);
        case QIRO_FN_CAPABILITIES_EXCHANGE:
            return qiro_capabilities_exchange(presentation, pdu);
        case QIRO_FN_SURFACE_STREAM_SETUP:
            return qiro_surface_stream_setup(presentation, pdu);
        case QIRO_FN_SURFACE_STREAM_REMOVE:
            return qiro_surface_stream_remove(presentation, pdu);
        case QIRO_FN_SAMPLE_H264:
            return qiro_sample_h264(presentation, pdu);
        // Unknown functions are logged and reported as handled.
        default:
            QIRO_LOG(QIRO_LOG_INFO, "function_id[%d] ignored", pdu->header.function_id);
            return 0;
    }
}
