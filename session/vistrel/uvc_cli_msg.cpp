/*
 * Frames and unframes the client's messages: a header of little-endian 32-bit type, body length
 * and id, followed by the body. Incoming bytes arrive in arbitrary chunks through uvc_cli_on_data
 * and are reassembled in ctx->msg_ctx by uvc_cli_msg_reader_feed. Each complete message passes to
 * uvc_cli_on_msg, where uvc_cli_msg_classify checks its length for its type; accepted ones are
 * forwarded with uvc_cli_send_event, and perf replies are logged instead. Outgoing messages are
 * built in a shared send buffer under send_lock and handed to the write callback installed by
 * uvc_cli_set_callbacks.
 */
#include "uvc_cli_msg.h"

#include <cstdlib>
#include <cstring>

#include "camera_log.h"
#include "uvc_cli.h"

namespace {

// A perf body is eight 32-bit fields, 8 × 4 = 32 bytes.
constexpr uint32_t kPerfLen = 32;

uint32_t now_ms32() {
    return static_cast<uint32_t>(get_current_time());
}

void uvc_cli_do_perf(uvc_cli_ctx* ctx, const uint8_t* body) {
    uint32_t f[8];
    for (int i = 0; i < 8; ++i) {
        f[i] = uvc_cli_get32(body + 4 * i);
    }
    // f[3] is compared with this side's millisecond clock truncated to 32 bits. The unsigned
    // subtraction gives the elapsed time even when the clock wraps in between.
    uint32_t send = now_ms32() - f[3];
    CAM_INFO(
        " RP: [ctx:%p] perf encode:{fps:%d Bps:%d B/s time:%d send:%d}decode:{fps: %d time : %d "
        "read : %d} drop: %d total : %d ms",
        static_cast<void*>(ctx), f[0], f[1], f[2], send, f[4], f[6], f[7], f[5],
        send + f[2] + f[6] + f[7]);
}

void on_msg_thunk(void* user, const uint8_t* msg, uint32_t length) {
    uvc_cli_on_msg(static_cast<uvc_cli_ctx*>(user), msg, length);
}

}  // namespace

const char* uvc_cli_msg_name(uint32_t type) {
    // Indexed by offset from UVC_CLI_MSG_CHANNEL, so the order of the names must follow the type
    // values.
    static const char* const names[] = {
        "channel",        "channel_ack", "mapping",        "mapping_ack",     "unmapping",
        "unmapping_ack",  "data",        "device_info",    "device_info_ack", "resolution",
        "resolution_ack", "data_begin",  "data_begin_ack", "data_end",        "data_end_ack",
        "control",        "control_ack", "fake_check",     "fake_check_ack",  "perf",
        "perf_ack",
    };
    if (type < UVC_CLI_MSG_CHANNEL || type > UVC_CLI_MSG_PERF_ACK) {
        return "unknown cmd";
    }
    return names[type - UVC_CLI_MSG_CHANNEL];
}

// Little-endian: bytes 01 02 03 04 give 0x04030201.
uint32_t uvc_cli_get32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint16_t uvc_cli_get16(const uint8_t* b) {
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void uvc_cli_put32(uint8_t* b, uint32_t value) {
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
    b[2] = static_cast<uint8_t>(value >> 16);
    b[3] = static_cast<uint8_t>(value >> 24);
}

uvc_cli_msg_head uvc_cli_msg_read_head(const uint8_t* bytes) {
    return {uvc_cli_get32(bytes), uvc_cli_get32(bytes + 4), uvc_cli_get32(bytes + 8)};
}

void uvc_cli_msg_reader_reset(uvc_cli_msg_reader* reader) {
    free(reader->msg);
    reader->msg = nullptr;
    reader->msg_len = 0;
    reader->held = 0;
    reader->head_len = 0;
}

// head_len counts the header bytes gathered so far. Once the header is complete, msg is allocated
// for header plus body and held counts the bytes in it. A finished message is passed to handler,
// and the reader is reset. The loop then goes on, so one chunk may complete several messages, and
// a partial message waits for the next call.
void uvc_cli_msg_reader_feed(uvc_cli_msg_reader* reader, const uint8_t* data, int32_t length,
                             uvc_cli_msg_handler handler, void* user) {
    if (reader == nullptr || data == nullptr || length <= 0) {
        return;
    }
    uint32_t left = static_cast<uint32_t>(length);
    while (left > 0) {
        if (reader->head_len < MESSAGE_HEAD_LEN) {
            uint32_t take = MESSAGE_HEAD_LEN - reader->head_len;
            if (take > left) {
                take = left;
            }
            memcpy(reader->head + reader->head_len, data, take);
            reader->head_len += take;
            data += take;
            left -= take;
            if (reader->head_len < MESSAGE_HEAD_LEN) {
                return;
            }
        }
        uvc_cli_msg_head head = uvc_cli_msg_read_head(reader->head);
        if (reader->msg == nullptr) {
            // A type outside the known range, or an oversized body, drops the pending state and
            // the rest of this chunk. The reader then starts again at the next byte fed.
            if (head.type < UVC_CLI_MSG_CHANNEL || head.type > UVC_CLI_MSG_PERF_ACK) {
                CAM_ERROR("un expected data: %s", uvc_cli_msg_name(head.type));
                uvc_cli_msg_reader_reset(reader);
                return;
            }
            if (head.len > UVC_CLI_MSG_BODY_MAX) {
                CAM_ERROR("message %s too long, len=%u (max %u)", uvc_cli_msg_name(head.type),
                          head.len, UVC_CLI_MSG_BODY_MAX);
                uvc_cli_msg_reader_reset(reader);
                return;
            }
            // The header is copied into msg too, so handler receives the whole message with the
            // header first, as uvc_cli_on_msg expects.
            reader->msg_len = MESSAGE_HEAD_LEN + head.len;
            reader->msg = static_cast<uint8_t*>(malloc(reader->msg_len));
            if (reader->msg == nullptr) {
                CAM_ERROR("allocate message failed, %u bytes", reader->msg_len);
                uvc_cli_msg_reader_reset(reader);
                return;
            }
            memcpy(reader->msg, reader->head, MESSAGE_HEAD_LEN);
            reader->held = MESSAGE_HEAD_LEN;
        }
        uint32_t take = reader->msg_len - reader->held;
        if (take > left) {
            take = left;
        }
        memcpy(reader->msg + reader->held, data, take);
        reader->held += take;
        data += take;
        left -= take;
        if (reader->held < reader->msg_len) {
            return;
        }
        handler(user, reader->msg, reader->msg_len);
        // Frees the delivered message. Clearing head_len makes the next loop pass start a new
        // header.
        uvc_cli_msg_reader_reset(reader);
    }
}

// Returns the event to raise and whether the message goes with it, or event -1 for nothing. Most
// types must match an exact length, CONTROL is accepted at any length, and PERF_ACK never yields
// an event.
uvc_cli_msg_action uvc_cli_msg_classify(const uint8_t* msg, uint32_t length) {
    uvc_cli_msg_head head = uvc_cli_msg_read_head(msg);
    int len = static_cast<int>(length);
    switch (head.type) {
        case UVC_CLI_MSG_MAPPING_ACK:
            if (length == MESSAGE_HEAD_LEN + 4) {
                return {UVC_CLI_READY, false};
            }
            CAM_ERROR("unexpect map_rsp data length:%d", len);
            break;
        case UVC_CLI_MSG_DEVICE_INFO:
            if (length == MESSAGE_HEAD_LEN) {
                return {UVC_CLI_INFO, false};
            }
            CAM_ERROR("unexpect info_req data length:%d (expect %d)", len, MESSAGE_HEAD_LEN);
            break;
        case UVC_CLI_MSG_RESOLUTION:
            if (length == MESSAGE_HEAD_LEN + UVC_CLI_PROBE_LEN) {
                return {UVC_CLI_PROBE, true};
            }
            CAM_ERROR("unexpect probe length:%d", len);
            break;
        case UVC_CLI_MSG_DATA_BEGIN:
            if (length == MESSAGE_HEAD_LEN) {
                return {UVC_CLI_START, true};
            }
            CAM_ERROR("un expect start_req data length:%d", len);
            break;
        case UVC_CLI_MSG_DATA_END:
            if (length == MESSAGE_HEAD_LEN) {
                return {UVC_CLI_STOP, true};
            }
            CAM_ERROR("un expect stop_req data length:%d", len);
            break;
        case UVC_CLI_MSG_CONTROL:
            return {UVC_CLI_CMD, true};
        case UVC_CLI_MSG_FAKE_CHECK:
            if (length == MESSAGE_HEAD_LEN) {
                return {UVC_CLI_FAKE, true};
            }
            CAM_ERROR("un expect fake_req data length:%d", len);
            break;
        case UVC_CLI_MSG_PERF_ACK:
            if (length == MESSAGE_HEAD_LEN) {
                CAM_ERROR("un expect perf_rsp data length:%d", len);
            } else if (length != MESSAGE_HEAD_LEN + kPerfLen) {
                CAM_ERROR("invalid perf message, len %d expect %d", len,
                          MESSAGE_HEAD_LEN + kPerfLen);
            }
            break;
        default:
            CAM_WARN("Unexpected msg, type=0x%016X", head.type);
            break;
    }
    return {-1, false};
}

void uvc_cli_on_msg(uvc_cli_ctx* ctx, const uint8_t* msg, uint32_t length) {
    uvc_cli_msg_head head = uvc_cli_msg_read_head(msg);
    CAM_DEBUG("[recv msg]%s", uvc_cli_msg_name(head.type));
    uvc_cli_msg_action action = uvc_cli_msg_classify(msg, length);
    if (action.event >= 0) {
        uvc_cli_send_event(ctx, static_cast<uint32_t>(action.event),
                           action.with_data ? msg : nullptr, action.with_data ? length : 0);
    } else if (head.type == UVC_CLI_MSG_PERF_ACK && length == MESSAGE_HEAD_LEN + kPerfLen) {
        uvc_cli_do_perf(ctx, msg + MESSAGE_HEAD_LEN);
    }
}

int uvc_cli_set_callbacks(uvc_cli_ctx* ctx, const uvc_cli_callbacks* cbs) {
    if (ctx == nullptr || cbs == nullptr) {
        CAM_ERROR("invalid param, ctx:%p, cbs:%p", static_cast<void*>(ctx),
                  static_cast<const void*>(cbs));
        return -1;
    }
    // The callback set is copied by value, so the caller's struct need not outlive this call.
    ctx->cbs = *cbs;
    return 0;
}

void uvc_cli_msg_on_data(uvc_cli_ctx* ctx, const uint8_t* data, int32_t length) {
    if (ctx == nullptr || data == nullptr) {
        CAM_ERROR("invalid param, ctx=%p data=%p", static_cast<void*>(ctx),
                  static_cast<const void*>(data));
        return;
    }
    uvc_cli_msg_reader_feed(&ctx->msg_ctx, data, length, on_msg_thunk, ctx);
}

void uvc_cli_on_data(uvc_cli_ctx* ctx, const uint8_t* data, int32_t length) {
    uvc_cli_msg_on_data(ctx, data, length);
}

void uvc_cli_msg_sendv(uvc_cli_ctx* ctx, uint32_t type, uint32_t id, const uvc_cli_iov* parts,
                       int count) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, ctx=%p", static_cast<void*>(ctx));
        return;
    }
    // The body length is the sum of the parts. Example: parts of 4 and 8 bytes give a body of 12
    // and a total of the header plus 12.
    size_t body = 0;
    for (int i = 0; parts != nullptr && i < count; ++i) {
        body += parts[i].len;
    }
    size_t total = MESSAGE_HEAD_LEN + body;
    // The lock covers growing the shared buffer, filling it and the write callback. Concurrent
    // senders therefore never interleave inside send_buf, and the callback runs with the lock
    // held.
    pthread_mutex_lock(&ctx->send_lock);
    // The buffer only grows and is reused for later messages. On a failed realloc the old buffer
    // stays and nothing is sent.
    if (ctx->send_buf_size < total) {
        uint8_t* grown = static_cast<uint8_t*>(realloc(ctx->send_buf, total));
        if (grown == nullptr) {
            CAM_ERROR("reallocate send buffer failed, %zu", total);
            pthread_mutex_unlock(&ctx->send_lock);
            return;
        }
        ctx->send_buf = grown;
        ctx->send_buf_size = total;
    }
    uvc_cli_put32(ctx->send_buf, type);
    uvc_cli_put32(ctx->send_buf + 4, static_cast<uint32_t>(body));
    uvc_cli_put32(ctx->send_buf + 8, id);
    size_t at = MESSAGE_HEAD_LEN;
    for (int i = 0; parts != nullptr && i < count; ++i) {
        // Empty parts are skipped, so their base may be null.
        if (parts[i].len > 0) {
            memcpy(ctx->send_buf + at, parts[i].base, parts[i].len);
            at += parts[i].len;
        }
    }
    if (ctx->cbs.write != nullptr) {
        ctx->cbs.write(ctx->cbs.user, ctx->send_buf, static_cast<uint32_t>(total));
    }
    pthread_mutex_unlock(&ctx->send_lock);
}

void uvc_cli_msg_send(uvc_cli_ctx* ctx, uint32_t type, uint32_t id) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, ctx=%p", static_cast<void*>(ctx));
        return;
    }
    // A message with no body carries body length 0 in its header.
    uvc_cli_msg_sendv(ctx, type, id, nullptr, 0);
}
