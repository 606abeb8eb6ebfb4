/*
 * Runs one camera client: a context block holding the backend's private area, a pipe that carries
 * events to a dedicated thread, and the handlers those events reach. uvc_cli_init_backend builds
 * the context and pipe. uvc_cli_open opens the device, records its video interfaces and starts the
 * event thread; uvc_cli_close posts EXIT and joins that thread, and only then does uvc_cli_deinit
 * free everything. Events posted with uvc_cli_send_event are read back by uvc_cli_event_loop and
 * checked against the READY/STREAMING state before going to the probe, start, stop, control, info
 * and echo handlers, which reply through uvc_cli_msg_send(v). While streaming, frame_data_cb
 * checks, encodes, sends and paces each frame the backend delivers.
 */
#include "uvc_cli.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Morvane/WriteAll.h"
#include "camera_log.h"
#include "camera_device.h"
#include "uvc_encoder.h"

namespace {

// Empty or interrupted reads allowed per uvc_cli_recv_data call, counted over the whole call
// rather than consecutively, before it gives up with a short count.
constexpr int kIoAttempts = 100;
// epoll_wait timeout; when it expires the loop only re-tests running and exit_requested.
constexpr int kEpollWaitMs = 30000;
// libusb's "operation not supported", negated as the control result carries it.
constexpr uint32_t kRefusedControlError = 12;

// Size of the context rounded up to a multiple of 16, plus the backend's private size; for
// example, a 1000-byte context gives a head of 1008. uvc_cli_priv must use the same rounding to
// find the private area.
size_t ctx_block_size(const uvc_cli_backend* backend) {
    size_t head = (sizeof(uvc_cli_ctx) + 15) & ~static_cast<size_t>(15);
    return head + backend->ctx_priv_size;
}

// Reads all bytes from the pipe; a read cut short by a signal, an empty pipe,
// or one that read nothing counts as one attempt of a bounded number. -1 on
// any other error, else the bytes read.
ssize_t uvc_cli_recv_data(int fd, uint8_t* data, size_t length) {
    size_t done = 0;
    int attempts = 0;
    while (done < length) {
        ssize_t n = read(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || errno == EINTR || errno == EAGAIN) {
            if (++attempts >= kIoAttempts) {
                // Giving up returns the short count; callers compare it with the requested length
                // and treat a shortfall as failure.
                break;
            }
            continue;
        }
        // Any other read error fails the whole call, even after partial progress.
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// The event's data length, or -1 when the pipe could not be read.
int uvc_cli_recv_event(uvc_cli_ctx* ctx) {
    // Each event is a 12-byte header (event at 0, length at 8, as uvc_cli_send_event writes them)
    // followed by length data bytes, read into event_rbuf in two steps.
    ssize_t n = uvc_cli_recv_data(ctx->event_rfd, ctx->event_rbuf, UVC_CLI_EVENT_HEAD_LEN);
    if (n != static_cast<ssize_t>(UVC_CLI_EVENT_HEAD_LEN)) {
        CAM_ERROR("uvc client recv event header failed, errno:%d", errno);
        return -1;
    }
    uint32_t length = uvc_cli_get32(ctx->event_rbuf + 8);
    // The cap keeps header plus data within the UVC_CLI_EVENT_LEN_MAX bytes that event_rbuf was
    // allocated with.
    if (length > UVC_CLI_EVENT_DATA_MAX) {
        CAM_ERROR("uvc client recv event data failed, errno:%d", EMSGSIZE);
        return -1;
    }
    if (length > 0) {
        n = uvc_cli_recv_data(ctx->event_rfd, ctx->event_rbuf + UVC_CLI_EVENT_HEAD_LEN, length);
        if (n != static_cast<ssize_t>(length)) {
            CAM_ERROR("uvc client recv event data failed, errno:%d", errno);
            return -1;
        }
    }
    return static_cast<int>(length);
}

// Answers the START_MAPPING event that uvc_cli_open posts with a MAPPING message; it always
// returns 0.
int uvc_cli_do_start_mapping(uvc_cli_ctx* ctx) {
    CAM_INFO("send type_mapping");
    uvc_cli_msg_send(ctx, UVC_CLI_MSG_MAPPING, 0);
    return 0;
}

int uvc_cli_do_info(uvc_cli_ctx* ctx) {
    const uvc_cli_backend* b = ctx->backend;
    // A negative speed from the backend is reported as 0 rather than failing the reply.
    int speed = b->get_device_speed(ctx);
    if (speed < 0) {
        speed = 0;
    }
    // Zero-filled, so any bytes the backend leaves unwritten go out as 0.
    uint8_t device[18] = {};
    b->get_device_descriptor(ctx, device);
    const uint8_t* config = nullptr;
    int config_len = b->get_active_config_descriptor(ctx, &config);
    // A failed or empty configuration lookup still answers, with a zero-length configuration part.
    if (config_len < 0 || config == nullptr) {
        CAM_WARN("get active config descriptor failed, ret=%d, pvid=%04x:%04x", config_len,
                 ctx->usb_id.vendor, ctx->usb_id.product);
        config_len = 0;
    }
    // bcdUSB sits at offset 2 of the standard device descriptor and bMaxPacketSize0 at offset 7.
    uint16_t bcd_usb = uvc_cli_get16(device + 2);
    if ((ctx->quirk_flags & UVC_CLI_FLAG_FIX_TO_USB21) != 0 && bcd_usb >= 0x0300) {
        CAM_INFO(
            "UVC_CLI_FLAG_FIX_TO_USB21: fix usb3.x usb device to usb2.1, before fix "
            "bcdUSB=0x%04x, maxPacketSize=0x%02x, speed=%d",
            bcd_usb, device[7], speed);
        // Writes bcdUSB 0x0210 little-endian and a 64-byte endpoint 0 packet size, so a USB 3.x
        // device is presented as USB 2.1.
        device[2] = 0x10;
        device[3] = 0x02;
        device[7] = 64;
        speed = 3;
    }
    uint8_t info[36];
    // Nine little-endian words make up the 36-byte info header. Word 5 is the device descriptor
    // length (18), word 6 the configuration length and word 8 the quirk record length (40),
    // matching the parts that follow.
    const uint32_t fields[9] = {
        1, 0, static_cast<uint32_t>(speed), 0, 0, 18, static_cast<uint32_t>(config_len), 0, 40};
    for (int i = 0; i < 9; ++i) {
        uvc_cli_put32(info + 4 * i, fields[i]);
    }
    uint8_t quirk[40];
    // Reads the ten config words as one array starting at flag; the header's static_assert on the
    // 40-byte size backs this layout.
    const uint32_t* q = &ctx->quirk.flag;
    for (int i = 0; i < 10; ++i) {
        uvc_cli_put32(quirk + 4 * i, q[i]);
    }
    // Sent as one message: info header, device descriptor, configuration descriptor, quirk record.
    uvc_cli_iov parts[4] = {{info, sizeof(info)},
                            {device, sizeof(device)},
                            {config, static_cast<size_t>(config_len)},
                            {quirk, sizeof(quirk)}};
    uvc_cli_msg_sendv(ctx, UVC_CLI_MSG_DEVICE_INFO_ACK, 0, parts, 4);
    return 0;
}

int uvc_cli_do_probe(uvc_cli_ctx* ctx, const uint8_t* msg, uint32_t length) {
    // Computed before the length test; if length is below the header this wraps, but the first
    // condition rejects that case.
    uint32_t body_len = length - MESSAGE_HEAD_LEN;
    if (length < MESSAGE_HEAD_LEN || body_len != UVC_CLI_PROBE_LEN) {
        CAM_WARN("invalid probe message, len=0x%08x (expect %d)", body_len, UVC_CLI_PROBE_LEN);
        ctx->probed = 0;
        return -1;
    }
    const uint8_t* body = msg + MESSAGE_HEAD_LEN;
    // Body offsets as the log reads them: format index at 2, frame index at 3, frame interval at
    // 4, width at 36, height at 38.
    int format_index = body[2];
    int frame_index = body[3];
    CAM_INFO("camera init formatIndex:%d frameIndex:%d frameInterval:%d height:%d width:%d",
             format_index, frame_index, uvc_cli_get32(body + 4), uvc_cli_get16(body + 38),
             uvc_cli_get16(body + 36));
    // A repeat of the stored format and frame skips the backend. The stored record, including its
    // frame interval, stays the one from the earlier successful probe.
    if (ctx->probed && ctx->probe[2] == format_index && ctx->probe[3] == frame_index) {
        CAM_INFO("no need to probe again, the device has been set up with that configuration");
        return 0;
    }
    int ret = ctx->backend->probe(ctx, format_index, frame_index);
    if (ret < 0) {
        CAM_ERROR("%s probe failed, %d", ctx->backend->name, ret);
        // Any failed probe clears probed, so a later START is refused until a probe succeeds.
        ctx->probed = 0;
        return -1;
    }
    // The stored record later feeds uvc_cli_probe_fps for the encoder rate and the pacing.
    memcpy(ctx->probe, body, UVC_CLI_PROBE_LEN);
    ctx->probed = 1;
    return 0;
}

int uvc_cli_do_start(uvc_cli_ctx* ctx) {
    CAM_INFO("camera start streaming");
    // START also needs a successful probe; the READY check in event_accepted does not ensure one.
    if (!ctx->probed) {
        CAM_ERROR("uvc's configure had not inited:%d", -1);
        return -1;
    }
    const uvc_cli_backend* b = ctx->backend;
    int pix_fmt = b->get_probe_pixel_format(ctx);
    if (pix_fmt < 0) {
        CAM_ERROR("%s get_probe_pixel_format failed, ret=%d", b->name, pix_fmt);
        return -1;
    }
    int width = 0;
    int height = 0;
    int ret = b->get_probe_frame_size(ctx, &width, &height);
    if (ret < 0) {
        CAM_ERROR("%s get probe frame size failed, ret=%d", b->name, ret);
        return -1;
    }
    camera_global_config cfg{};
    // Fills the stream policy for this vendor/product pair; its avc_rate caps both the encoder
    // rate and the pacing below.
    camera_flow_optimize_cfg_for(ctx->usb_id.vendor, ctx->usb_id.product, &cfg);
    CAM_INFO("[vistrel cfg]avc_enable %d avc_hw %d avc_rate %d avc_bitrate %d",
             static_cast<int>(cfg.avc_enable), static_cast<int>(cfg.avc_hw),
             static_cast<int>(cfg.avc_rate), static_cast<int>(cfg.avc_bitrate));
    uvc_encoder_param param = uvc_cli_encoder_param(ctx, &cfg, width, height, pix_fmt);
    ctx->encoder = uvc_encoder_init(&param);
    if (ctx->encoder == nullptr) {
        CAM_ERROR("create encoder failed, width=%d height=%d, pix_fmt=%d", width, height, pix_fmt);
        return -1;
    }
    // Pacing and statistics restart with each stream.
    fps_ctrl_init(ctx, static_cast<int32_t>(cfg.avc_rate));
    perf_count_init(ctx);
    ret = b->start_streaming(ctx, frame_data_cb);
    if (ret < 0) {
        CAM_ERROR("%s start_streaming failed, ret=%d", b->name, ret);
        // On a backend failure the new encoder is released, so ctx->encoder stays null outside a
        // stream.
        uvc_encoder_deinit(ctx->encoder);
        ctx->encoder = nullptr;
        return -1;
    }
    // Acknowledged only after the backend has started; the caller then switches the state to
    // STREAMING.
    uvc_cli_msg_send(ctx, UVC_CLI_MSG_DATA_BEGIN_ACK, 0);
    return 0;
}

void uvc_cli_do_stop(uvc_cli_ctx* ctx) {
    CAM_INFO("camera stop streaming");
    // The backend is stopped before the encoder is released; with ctx->encoder null,
    // is_correct_frame_data rejects any later frame.
    ctx->backend->stop_streaming(ctx);
    uvc_encoder_deinit(ctx->encoder);
    ctx->encoder = nullptr;
}

int uvc_cli_do_cmd(uvc_cli_ctx* ctx, const uint8_t* msg, uint32_t length) {
    // The 32-bit word at offset 8 of the message header is the request id, echoed in every
    // CONTROL_ACK for this request.
    uint32_t id = uvc_cli_get32(msg + 8);
    uvc_cli_control control{};
    if (!uvc_cli_parse_control(msg + MESSAGE_HEAD_LEN, length - MESSAGE_HEAD_LEN, &control)) {
        return -1;
    }
    uint8_t request_type = control.request_type;
    uint8_t request = control.request;
    uint16_t value = control.value;
    uint16_t index = control.index;
    uint16_t w_length = control.length;
    // Bit 7 of bmRequestType set means device-to-host: the camera's answer is read into ctrl_buf.
    // Otherwise the data carried in the message is sent.
    bool to_host = (request_type & 0x80) != 0;
    CAM_DEBUG(
        "control_msg: id=0x%08x request_type=0x%02x, request=0x%02x, value=0x%04x, "
        "index=0x%04x, length=0x%04x",
        id, request_type, request, value, index, w_length);
    uint8_t result[12];
    // A refused request still gets a CONTROL_ACK (status 0, error kRefusedControlError, no bytes)
    // and returns 0, so the loop does not log it as a failed event.
    if (!uvc_cli_control_allowed(ctx, request_type, request, index)) {
        CAM_ERROR(
            "id=0x%08x control request refused, request_type=0x%02x, request=0x%02x, "
            "index=0x%04x",
            id, request_type, request, index);
        uvc_cli_put32(result, 0);
        uvc_cli_put32(result + 4, kRefusedControlError);
        uvc_cli_put32(result + 8, 0);
        uvc_cli_iov parts[1] = {{result, sizeof(result)}};
        uvc_cli_msg_sendv(ctx, UVC_CLI_MSG_CONTROL_ACK, id, parts, 1);
        return 0;
    }
    uint8_t* data = to_host ? ctx->ctrl_buf : const_cast<uint8_t*>(control.data);
    int ret =
        ctx->backend->control_transfer(ctx, request_type, request, value, index, data, w_length);
    if (ret < 0) {
        CAM_ERROR("id=0x%08x control transfer failed, %d", id, ret);
    }
    // Bytes moved are clamped to wLength, which the parser limits to UVC_CLI_CTRL_DATA_MAX, so the
    // data part never exceeds ctrl_buf. For example, ret 300 with wLength 256 reports 256, and ret
    // -5 reports 0.
    uint32_t moved = ret < 0 ? 0 : static_cast<uint32_t>(ret);
    if (moved > w_length) {
        moved = w_length;
    }
    CAM_DEBUG("ctrl_xfer: id=0x%08x wLength=%d actual_transfer=%d", id, w_length, moved);
    // Reply header: success flag, the negated backend error (0 on success) and the byte count. The
    // data part follows; for host-to-device requests it is the moved part of the request's own
    // data.
    uvc_cli_put32(result, ret < 0 ? 0 : 1);
    uvc_cli_put32(result + 4, ret < 0 ? static_cast<uint32_t>(-ret) : 0);
    uvc_cli_put32(result + 8, moved);
    uvc_cli_iov parts[2] = {{result, sizeof(result)}, {data, moved}};
    uvc_cli_msg_sendv(ctx, UVC_CLI_MSG_CONTROL_ACK, id, parts, 2);
    return 0;
}

int uvc_cli_do_fake(uvc_cli_ctx* ctx, const uint8_t* msg, uint32_t length) {
    // FAKE carries only the header; the reply echoes the id at offset 8 without touching the
    // camera.
    if (length != MESSAGE_HEAD_LEN) {
        CAM_WARN("invalid fake message, len=0x%08x", length);
        return -1;
    }
    uvc_cli_msg_send(ctx, UVC_CLI_MSG_FAKE_CHECK_ACK, uvc_cli_get32(msg + 8));
    return 0;
}

// Which events each state takes: mapping, ready, exit and perf always; start, info and probe only
// in READY; stop only in STREAMING; control and fake in either of those two. NEW and ENDED take
// only the always-accepted events.
bool event_accepted(uint32_t event, int32_t state) {
    switch (event) {
        case UVC_CLI_START_MAPPING:
        case UVC_CLI_READY:
        case UVC_CLI_EXIT:
        case UVC_CLI_PERF:
            return true;
        case UVC_CLI_START:
        case UVC_CLI_INFO:
        case UVC_CLI_PROBE:
            return state == UVC_CLI_STATE_READY;
        case UVC_CLI_STOP:
            return state == UVC_CLI_STATE_STREAMING;
        case UVC_CLI_CMD:
        case UVC_CLI_FAKE:
            return state == UVC_CLI_STATE_READY || state == UVC_CLI_STATE_STREAMING;
        default:
            return false;
    }
}

// Dispatches one received event. A rejected event returns 0 after an info log, and a -1 is only
// logged by the loop. The state moves from READY to STREAMING only when start succeeds, back to
// READY on STOP, and to ENDED on EXIT.
int uvc_cli_deal_event(uvc_cli_ctx* ctx, uint32_t event, uint32_t length) {
    CAM_DEBUG("get event:(%d)%s", event, uvc_cli_event_name(event));
    if (!event_accepted(event, ctx->state)) {
        CAM_INFO("get unexpected event:(%d)%s", event, uvc_cli_event_name(event));
        return 0;
    }
    // Handlers get the event data, which begins with the message header that the CMD, FAKE and
    // PROBE handlers parse.
    const uint8_t* data = ctx->event_rbuf + UVC_CLI_EVENT_HEAD_LEN;
    switch (event) {
        case UVC_CLI_START_MAPPING:
            return uvc_cli_do_start_mapping(ctx);
        case UVC_CLI_READY:
            return 0;
        case UVC_CLI_START:
            if (uvc_cli_do_start(ctx) < 0) {
                return -1;
            }
            ctx->state = UVC_CLI_STATE_STREAMING;
            return 0;
        case UVC_CLI_STOP:
            uvc_cli_do_stop(ctx);
            ctx->state = UVC_CLI_STATE_READY;
            return 0;
        case UVC_CLI_EXIT:
            // EXIT is accepted in any state, so the stop runs even when no stream was started.
            uvc_cli_do_stop(ctx);
            ctx->state = UVC_CLI_STATE_ENDED;
            return 0;
        case UVC_CLI_CMD:
            // CMD and PROBE need at least a full message header before their handlers subtract it
            // from length.
            if (length < MESSAGE_HEAD_LEN) {
                return -1;
            }
            return uvc_cli_do_cmd(ctx, data, length);
        case UVC_CLI_INFO:
            return uvc_cli_do_info(ctx);
        case UVC_CLI_FAKE:
            return uvc_cli_do_fake(ctx, data, length);
        case UVC_CLI_PROBE:
            if (length < MESSAGE_HEAD_LEN) {
                return -1;
            }
            return uvc_cli_do_probe(ctx, data, length);
        // Reached by PERF, which event_accepted lets through but which has no case here; it is
        // logged and returns 0.
        default:
            CAM_ERROR("unexpected camera event:(%d)%s", event, uvc_cli_event_name(event));
            return 0;
    }
}

// Thread body started by uvc_cli_open: names the thread after the bus and device address, then
// runs the event loop until it returns.
void* event_thread(void* arg) {
    uvc_cli_ctx* ctx = static_cast<uvc_cli_ctx*>(arg);
    CAM_INFO("camera thread client:%p loop enter", arg);
    char name[20];
    // PR_SET_NAME keeps at most 15 characters of the name.
    snprintf(name, sizeof(name), "uvc_cli_%d:%d", ctx->usb_id.bus, ctx->usb_id.address);
    uvc_cli_set_thread_name(name);
    uvc_cli_event_loop(ctx);
    CAM_INFO("camera thread client:%p loop exit", arg);
    return nullptr;
}

}  // namespace

// Start of the backend's private area: the 16-byte-aligned offset past the context that
// ctx_block_size reserved. The two roundings must match.
extern "C" void* uvc_cli_priv(uvc_cli_ctx* ctx) {
    size_t head = (sizeof(uvc_cli_ctx) + 15) & ~static_cast<size_t>(15);
    return reinterpret_cast<uint8_t*>(ctx) + head;
}

const char* uvc_cli_event_name(uint32_t event) {
    static const char* const names[] = {
        "UVC_CLI_START_MAPPING", "UVC_CLI_READY", "UVC_CLI_START", "UVC_CLI_STOP",  "UVC_CLI_EXIT",
        "UVC_CLI_CMD",           "UVC_CLI_INFO",  "UVC_CLI_FAKE",  "UVC_CLI_PROBE", "UVC_CLI_PERF",
    };
    // Indexes the table by event number; anything above UVC_CLI_PERF gets the fallback name.
    return event <= UVC_CLI_PERF ? names[event] : "UVC_CLI_UNEXPECTED";
}

// Monotonic milliseconds, unaffected by wall-clock changes; used for pacing, encode timing and the
// statistics window.
uint64_t get_current_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void uvc_cli_set_thread_name(const char* name) {
    if (name == nullptr) {
        CAM_ERROR("invalid param, name %p", static_cast<const void*>(name));
        return;
    }
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

bool is_correct_frame_data(uvc_cli_ctx* ctx, const uint8_t*, size_t length) {
    // No encoder means no stream is running.
    if (ctx->encoder == nullptr) {
        return false;
    }
    const uvc_cli_backend* b = ctx->backend;
    int pix_fmt = b->get_probe_pixel_format(ctx);
    if (pix_fmt < 0) {
        CAM_ERROR("%s get_probe_pixel_format failed, ret=%d", b->name, pix_fmt);
        return false;
    }
    // MJPEG frames pass without a length check.
    if (pix_fmt == UVC_CLI_PIX_FMT_MJPEG) {
        return true;
    }
    if (pix_fmt != UVC_CLI_PIX_FMT_YUYV) {
        CAM_ERROR("not support pixel format %d", pix_fmt);
        return false;
    }
    int width = 0;
    int height = 0;
    int ret = b->get_probe_frame_size(ctx, &width, &height);
    if (ret < 0) {
        CAM_ERROR("%s get_probe_frame_size failed, ret=%d", b->name, ret);
        return false;
    }
    // YUYV must be exactly two bytes per pixel; for example, 640x480 needs 614400 bytes.
    size_t expect = static_cast<size_t>(width) * static_cast<size_t>(height) * 2;
    if (length != expect) {
        CAM_WARN("invalid yuyv frame data len=%zu, expect=%zu width=%d height=%d", length, expect,
                 width, height);
        return false;
    }
    return true;
}

// Backend frame callback. It returns 1 once the client is closing or exit was requested, and 0 in
// every other case, dropped frames included.
int frame_data_cb(uvc_cli_ctx* ctx, const uint8_t* data, size_t length) {
    if (ctx == nullptr || data == nullptr || length == 0) {
        CAM_ERROR("invalid param, ctx=%p data=%p length=%zu", static_cast<void*>(ctx),
                  static_cast<const void*>(data), length);
        return 0;
    }
    if (ctx->running != 1 || ctx->exit_requested) {
        return 1;
    }
    // The server hears of the stream (data_begin_ack) before its first frame:
    // frames the camera delivers before that are dropped.
    if (ctx->state != UVC_CLI_STATE_STREAMING) {
        return 0;
    }
    if (camera_dump_enabled()) {
        debug_dump_frame_data_to_file(get_frame_dump_file_suffix(ctx), data, length);
    }
    if (!is_correct_frame_data(ctx, data, length)) {
        return 0;
    }
    const uint8_t* encoded = nullptr;
    uint64_t begin = get_current_time();
    // Only the encode call is timed; the sum feeds the per-second statistics.
    int encoded_len = uvc_encoder_encode(ctx->encoder, data, length, &encoded);
    ctx->perf_encode_ms += static_cast<uint32_t>(get_current_time() - begin);
    if (encoded_len <= 0) {
        CAM_WARN("frame data encode failed, frame_data_len=%zu encoded_len=%d", length,
                 encoded_len);
        return 0;
    }
    uint8_t head[12];
    // DATA header: encoder format, raw frame length and encoded length, followed by the encoded
    // bytes.
    uvc_cli_put32(head, static_cast<uint32_t>(uvc_encoder_get_format(ctx->encoder)));
    uvc_cli_put32(head + 4, static_cast<uint32_t>(length));
    uvc_cli_put32(head + 8, static_cast<uint32_t>(encoded_len));
    uvc_cli_iov parts[2] = {{head, sizeof(head)}, {encoded, static_cast<size_t>(encoded_len)}};
    uvc_cli_msg_sendv(ctx, UVC_CLI_MSG_DATA, 0, parts, 2);
    // Pacing runs after the send, holding this backend callback until frame_interval has passed
    // since the previous send.
    fps_ctrl_wait(ctx);
    perf_count_update(ctx, static_cast<uint32_t>(encoded_len));
    return 0;
}

const char* uvc_cli_str_pix_fmt(int pix_fmt) {
    if (pix_fmt == UVC_CLI_PIX_FMT_YUYV) {
        return "yuyv";
    }
    return pix_fmt == UVC_CLI_PIX_FMT_MJPEG ? "mjpeg" : "unkown";
}

const char* uvc_str_compression_format(int format) {
    static const char* const names[] = {"raw",  "jpeg", "gray",  "binarization",
                                        "mjpg", "avc",  "avc_hw"};
    // Out-of-range formats give the unknown name.
    return format >= 0 && format < 7 ? names[format] : "unknown";
}

uint32_t uvc_cli_probe_fps(const uvc_cli_ctx* ctx) {
    uint32_t interval = uvc_cli_get32(ctx->probe + 4);
    // The probe frame interval is in 100 ns units, so 333333 gives 10000000/333333 = 30 fps. An
    // interval of 0 returns 10000000, which leaves the policy rate as the limit.
    return interval == 0 ? 10000000u : 10000000u / interval;
}

uvc_encoder_param uvc_cli_encoder_param(const uvc_cli_ctx* ctx, const camera_global_config* cfg,
                                        int width, int height, int pix_fmt) {
    uvc_encoder_param param{};
    // The rate is the lower of the probed and policy rates, at least 1; for example, a 30 fps
    // probe with avc_rate 15 gives 15.
    uint32_t rate = std::min(uvc_cli_probe_fps(ctx), cfg->avc_rate);
    param.rate = rate == 0 ? 1 : rate;
    CAM_INFO("send_rate=0x%08x", param.rate);
    // Format precedence: an MJPEG source always stays MJPEG. Then come a raw policy, AVC
    // (avc_enable or the AVC format), the hardware AVC policy, and gray or binarization; anything
    // else becomes JPEG.
    if (pix_fmt == UVC_CLI_PIX_FMT_MJPEG) {
        param.fmt = UVC_COMPRESS_MJPEG;
    } else if (cfg->compress_format == UVC_COMPRESS_RAW) {
        param.fmt = UVC_COMPRESS_RAW;
    } else if (cfg->avc_enable == 1 || cfg->compress_format == UVC_COMPRESS_AVC) {
        param.fmt = UVC_COMPRESS_AVC;
        param.hw = static_cast<int32_t>(cfg->avc_hw);
    } else if (cfg->compress_format == UVC_COMPRESS_AVC_HW) {
        // The policy names the hardware encoder itself.
        param.fmt = UVC_COMPRESS_AVC;
        param.hw = 1;
    } else if (cfg->compress_format == UVC_COMPRESS_GRAY ||
               cfg->compress_format == UVC_COMPRESS_BINARIZATION) {
        param.fmt = static_cast<int32_t>(cfg->compress_format);
    } else {
        param.fmt = UVC_COMPRESS_JPEG;
    }
    // Quality comes from avc_bitrate, clamped into 1..40.
    uint32_t qty = std::min(cfg->avc_bitrate, 40u);
    param.qty = qty == 0 ? 1 : qty;
    param.width = static_cast<uint32_t>(width);
    param.height = static_cast<uint32_t>(height);
    return param;
}

void fps_ctrl_init(uvc_cli_ctx* ctx, int32_t policy_fps) {
    ctx->dev_fps = uvc_cli_probe_fps(ctx);
    ctx->policy_fps = static_cast<uint32_t>(policy_fps);
    // The minimum is taken in 64 bits, so a negative or zero policy gives 1 fps. For example, 30
    // and 15 give 15 fps and a 66 ms interval (1000/15, truncated).
    int64_t fps = std::min<int64_t>(ctx->dev_fps, policy_fps);
    ctx->fps = fps < 1 ? 1 : static_cast<uint32_t>(fps);
    ctx->frame_interval = 1000 / ctx->fps;
    ctx->last_send_time = get_current_time();
    CAM_INFO("init frame rate ctrl, fps=%d MIN(dev_fps=%d, policy_fps=%d), frame_interval=%d ms",
             static_cast<int>(ctx->fps), static_cast<int>(ctx->dev_fps), policy_fps,
             static_cast<int>(ctx->frame_interval));
}

// Sleeps out whatever remains of frame_interval since the last send; nanosleep's remainder output
// lets an interrupted sleep resume with only the time left.
void fps_ctrl_wait(uvc_cli_ctx* ctx) {
    uint64_t now = get_current_time();
    uint64_t passed = now - ctx->last_send_time;
    if (passed < ctx->frame_interval) {
        uint64_t rest = ctx->frame_interval - passed;
        struct timespec ts {
            static_cast<time_t>(rest / 1000), static_cast<long>(rest % 1000) * 1000000
        };
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    // Taken after the sleep, so the next interval counts from the end of this wait.
    ctx->last_send_time = get_current_time();
}

void perf_count_init(uvc_cli_ctx* ctx) {
    ctx->perf_encode_ms = 0;
    ctx->perf_frames = 0;
    ctx->perf_bytes = 0;
    ctx->perf_window_start = get_current_time();
}

// Counts frames and encoded bytes. Once a second has passed since the window start, it logs rates,
// optionally sends a PERF message, and opens a new window.
void perf_count_update(uvc_cli_ctx* ctx, uint32_t encoded_len) {
    ctx->perf_frames++;
    ctx->perf_bytes += encoded_len;
    uint64_t now = get_current_time();
    if (now - ctx->perf_window_start < 1000) {
        return;
    }
    // perf_frames is at least 1 here, since it was just incremented; the guard keeps the divisions
    // below defined.
    uint32_t fps = ctx->perf_frames == 0 ? 1 : ctx->perf_frames;
    int pix_fmt = ctx->backend->get_probe_pixel_format(ctx);
    CAM_DEBUG("LP: [ctx=%p] %s %s fps=%d bps=%d B/s bpf=%d B/s etps=%d ms etpf(spf)=%d ms",
              static_cast<void*>(ctx), uvc_cli_str_pix_fmt(pix_fmt),
              uvc_str_compression_format(uvc_encoder_get_format(ctx->encoder)),
              static_cast<int>(fps), static_cast<int>(ctx->perf_bytes),
              static_cast<int>(ctx->perf_bytes / fps), static_cast<int>(ctx->perf_encode_ms),
              static_cast<int>(ctx->perf_encode_ms / fps));
    if (s_debug_enable) {
        // 32-byte PERF body: fps, bytes, encode ms per frame and a millisecond timestamp truncated
        // to 32 bits; the last 16 bytes stay zero.
        uint8_t body[32] = {};
        uvc_cli_put32(body, fps);
        uvc_cli_put32(body + 4, ctx->perf_bytes);
        uvc_cli_put32(body + 8, ctx->perf_encode_ms / fps);
        uvc_cli_put32(body + 12, static_cast<uint32_t>(get_current_time()));
        uvc_cli_iov parts[1] = {{body, sizeof(body)}};
        uvc_cli_msg_sendv(ctx, UVC_CLI_MSG_PERF, 0, parts, 1);
    }
    perf_count_init(ctx);
}

const char* get_frame_dump_file_suffix(uvc_cli_ctx* ctx) {
    int pix_fmt = ctx->backend->get_probe_pixel_format(ctx);
    // A failed lookup is logged and falls through to the unknown suffix.
    if (pix_fmt < 0) {
        CAM_ERROR("%s get_probe_pixel_format failed, ret=%d", ctx->backend->name, pix_fmt);
    }
    if (pix_fmt == UVC_CLI_PIX_FMT_YUYV) {
        return ".yuv";
    }
    if (pix_fmt == UVC_CLI_PIX_FMT_MJPEG) {
        return ".jpeg";
    }
    return ".unkown";
}

// The body is the 8-byte USB setup packet (bmRequestType, bRequest, wValue at 2, wIndex at 4,
// wLength at 6) plus data; out->data points into body. wLength is read only when all 8 bytes are
// present.
bool uvc_cli_parse_control(const uint8_t* body, uint32_t body_len, uvc_cli_control* out) {
    uint16_t w_length = body_len >= 8 ? uvc_cli_get16(body + 6) : 0;
    if (body_len < 8 || w_length > UVC_CLI_CTRL_DATA_MAX) {
        CAM_ERROR("invalid control message, len=0x%08x (expect >= %d), wLength=%d(MAX=%d)",
                  body_len, 8, w_length, UVC_CLI_CTRL_DATA_MAX);
        return false;
    }
    // Host-to-device requests must carry exactly wLength data bytes; for example, wLength 4 needs
    // body_len 12. Device-to-host bodies are checked only for the setup packet.
    if ((body[0] & 0x80) == 0 && body_len != 8u + w_length) {
        CAM_ERROR("invalid control message, data_len=%d != wLength=%d", body_len - 8, w_length);
        return false;
    }
    *out = {body[0], body[1], uvc_cli_get16(body + 2), uvc_cli_get16(body + 4), w_length, body + 8};
    return true;
}

uint32_t uvc_cli_find_video_interfaces(const uint8_t* config, int length, uint8_t* out,
                                       uint32_t max) {
    uint32_t count = 0;
    int at = 0;
    // Walks the descriptors by their bLength; a length below 2 or one running past the end stops
    // the walk.
    while (config != nullptr && at + 2 <= length) {
        int size = config[at];
        if (size < 2 || at + size > length) {
            break;
        }
        // Interface descriptor: bInterfaceNumber at 2, bInterfaceClass at 5.
        if (config[at + 1] == 4 && size >= 9 && config[at + 5] == 14) {
            uint8_t number = config[at + 2];
            bool known = false;
            for (uint32_t i = 0; i < count; ++i) {
                known = known || out[i] == number;
            }
            // Interfaces beyond max are dropped without a log.
            if (!known && count < max) {
                out[count++] = number;
            }
        }
        at += size;
    }
    return count;
}

// The server drives a camera, not the USB device: class requests to the
// camera's video interfaces and standard reads. Vendor requests and standard
// requests that change the device (SET_ADDRESS, SET_CONFIGURATION, ...) are
// refused.
bool uvc_cli_control_allowed(const uvc_cli_ctx* ctx, uint8_t request_type, uint8_t request,
                             uint16_t index) {
    // Bits 5-6 of bmRequestType give the type (0 standard, 1 class); bits 0-4 give the recipient
    // (1 interface).
    uint8_t type = (request_type >> 5) & 0x3;
    uint8_t recipient = request_type & 0x1f;
    if (type == 0) {
        // GET_STATUS, GET_DESCRIPTOR, GET_CONFIGURATION and GET_INTERFACE, allowed only in the
        // device-to-host direction.
        bool get = request == 0x00 || request == 0x06 || request == 0x08 || request == 0x0a;
        return (request_type & 0x80) != 0 && get;
    }
    if (type == 1 && recipient == 1) {
        // For interface recipients the low byte of wIndex is the interface number; it must be one
        // that uvc_cli_find_video_interfaces found at open.
        uint8_t number = static_cast<uint8_t>(index & 0xff);
        for (uint32_t i = 0; i < ctx->video_iface_count; ++i) {
            if (ctx->video_ifaces[i] == number) {
                return true;
            }
        }
    }
    return false;
}

uvc_cli_ctx* uvc_cli_init(libusb_context* usb_ctx, int backend_type) {
    // Only backend type 0, g_libuvc_backend, is accepted.
    if (backend_type != 0) {
        CAM_ERROR("invalid backend type %d", backend_type);
        return nullptr;
    }
    return uvc_cli_init_backend(usb_ctx, &g_libuvc_backend);
}

uvc_cli_ctx* uvc_cli_init_backend(libusb_context* usb_ctx, const uvc_cli_backend* backend) {
    if (backend == nullptr) {
        CAM_ERROR("invalid backend type %d", -1);
        return nullptr;
    }
    size_t size = ctx_block_size(backend);
    // calloc zeroes both the context and the backend's private area, so fields not set below start
    // at 0.
    uvc_cli_ctx* ctx = static_cast<uvc_cli_ctx*>(calloc(1, size));
    if (ctx == nullptr) {
        CAM_ERROR("allocate uvc_cli_ctx failed, size=%d", static_cast<int>(size));
        return nullptr;
    }
    ctx->backend = backend;
    ctx->usb_ctx = usb_ctx;
    // Set to -1 before the pipe exists, so uvc_cli_deinit on an early failure closes no
    // descriptor.
    ctx->event_wfd = -1;
    ctx->event_rfd = -1;
    ctx->event_len = UVC_CLI_EVENT_LEN_MAX;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        CAM_ERROR("pipe failed, errno=%d", errno);
        uvc_cli_deinit(ctx);
        return nullptr;
    }
    ctx->event_rfd = fds[0];
    ctx->event_wfd = fds[1];
    ctx->event_rbuf = static_cast<uint8_t*>(malloc(UVC_CLI_EVENT_LEN_MAX));
    if (ctx->event_rbuf == nullptr) {
        CAM_ERROR("allocate event rbuff failed, len:%d", UVC_CLI_EVENT_LEN_MAX);
        uvc_cli_deinit(ctx);
        return nullptr;
    }
    ctx->event_wbuf = static_cast<uint8_t*>(malloc(UVC_CLI_EVENT_LEN_MAX));
    if (ctx->event_wbuf == nullptr) {
        CAM_ERROR("allocate event wbuff failed, len:%d", UVC_CLI_EVENT_LEN_MAX);
        uvc_cli_deinit(ctx);
        return nullptr;
    }
    int ret = pthread_mutex_init(&ctx->send_lock, nullptr);
    if (ret != 0) {
        CAM_ERROR("pthread_mutex_init failed, msg_ctx.send_lock, %d errno %d %s", ret, errno,
                  strerror(errno));
        uvc_cli_deinit(ctx);
        return nullptr;
    }
    // Tells uvc_cli_deinit whether the mutex may be destroyed.
    ctx->send_lock_made = true;
    ret = backend->init(ctx, usb_ctx);
    if (ret < 0) {
        CAM_ERROR("%s init failed, libusb_context=%p ret=%d", backend->name,
                  static_cast<void*>(usb_ctx), ret);
        // Nothing of the backend's to end: free the rest without its deinit.
        ctx->backend = nullptr;
        uvc_cli_deinit(ctx);
        return nullptr;
    }
    CAM_INFO("backend %s initailized", backend->name);
    return ctx;
}

int uvc_cli_open(uvc_cli_ctx* ctx, libusb_device* udev, const usb_video_camera_config* quirk,
                 uint32_t quirk_flags) {
    if (ctx == nullptr || udev == nullptr) {
        CAM_ERROR("invalid param, ctx=%p udev=%p", static_cast<void*>(ctx),
                  static_cast<void*>(udev));
        return -1;
    }
    // Without a quirk record the earlier contents stay, which are zero after a fresh init.
    if (quirk != nullptr) {
        CAM_INFO("set quirk config of camera, flag:%x", quirk->flag);
        ctx->quirk = *quirk;
    }
    ctx->quirk_flags = quirk_flags;
    // usb_id is filled before open, so the failure log below can show vendor and product.
    ctx->backend->describe(ctx, udev, &ctx->usb_id);
    int ret = ctx->backend->open(ctx, udev);
    if (ret < 0) {
        CAM_ERROR("%s open failed, ret=%d, pvid=%04x:%04x", ctx->backend->name, ret,
                  ctx->usb_id.vendor, ctx->usb_id.product);
        return -2;
    }
    ctx->udev = udev;
    const uint8_t* config = nullptr;
    int config_len = ctx->backend->get_active_config_descriptor(ctx, &config);
    // Video interfaces are recorded on each open for uvc_cli_control_allowed, at most 32 (the size
    // of video_ifaces). With no descriptor the count is 0 and no class request is allowed.
    ctx->video_iface_count =
        config_len > 0 ? uvc_cli_find_video_interfaces(config, config_len, ctx->video_ifaces,
                                                       sizeof(ctx->video_ifaces))
                       : 0;
    // running must be set before the thread starts, because the event loop exits at once while it
    // is 0.
    ctx->running = 1;
    ret = pthread_create(&ctx->thread, nullptr, event_thread, ctx);
    if (ret != 0) {
        ctx->running = 0;
        CAM_ERROR("create event loop thread failed, ret=%d, errno=%d %s", ret, errno,
                  strerror(errno));
        CAM_ERROR("start_event_loop_thread failed, ret=%d, pvid=%04x:%04x", -1, ctx->usb_id.vendor,
                  ctx->usb_id.product);
        // On thread failure the device is closed again and -2 returned, as for an open failure.
        ctx->udev = nullptr;
        ctx->backend->close(ctx);
        return -2;
    }
    ctx->thread_started = true;
    // Posted after the thread exists; the pipe holds the event until the loop reads it, and
    // START_MAPPING is accepted in any state.
    uvc_cli_send_event(ctx, UVC_CLI_START_MAPPING, nullptr, 0);
    CAM_INFO("uvc_cli_open success, pvid=%04x:%04x backend=%s", ctx->usb_id.vendor,
             ctx->usb_id.product, ctx->backend->name);
    return 0;
}

void uvc_cli_close(uvc_cli_ctx* ctx) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, ctx=%p", static_cast<void*>(ctx));
        return;
    }
    CAM_INFO("uvc_cli_close, begin");
    // The server is told first. Then running is cleared and EXIT wakes the loop from epoll_wait,
    // so it sees the flag without waiting out the timeout.
    uvc_cli_msg_send(ctx, UVC_CLI_MSG_UNMAPPING, 0);
    ctx->running = 0;
    uvc_cli_send_event(ctx, UVC_CLI_EXIT, nullptr, 0);
    if (ctx->thread_started) {
        CAM_INFO("waiting for event loop thread to exit");
        // After the join no thread runs the event loop on ctx, so the backend can be closed.
        pthread_join(ctx->thread, nullptr);
        ctx->thread_started = false;
    }
    ctx->backend->close(ctx);
    ctx->udev = nullptr;
    CAM_INFO("uvc_cli_close, end");
}

// Handles partly built contexts, as used by uvc_cli_init_backend's failure paths. On an opened
// context, uvc_cli_close must have joined the thread first, since ctx is freed here.
void uvc_cli_deinit(uvc_cli_ctx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    CAM_INFO("uvc_cli_deinit %p", static_cast<void*>(ctx));
    if (ctx->backend != nullptr) {
        // A null backend means its init failed, so its deinit is skipped.
        ctx->backend->deinit(ctx);
    }
    free(ctx->event_rbuf);
    free(ctx->event_wbuf);
    if (ctx->event_rfd >= 0) {
        close(ctx->event_rfd);
    }
    if (ctx->event_wfd >= 0) {
        close(ctx->event_wfd);
    }
    uvc_cli_msg_reader_reset(&ctx->msg_ctx);
    free(ctx->send_buf);
    if (ctx->send_lock_made) {
        pthread_mutex_destroy(&ctx->send_lock);
    }
    free(ctx);
}

// Frames an event as a header (event, 0, length) plus data in event_wbuf and writes it to the pipe
// with one WriteAll; uvc_cli_recv_event parses the same layout.
int uvc_cli_send_event(uvc_cli_ctx* ctx, uint32_t event, const void* data, uint32_t length) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, ctx=%p", static_cast<void*>(ctx));
        return -1;
    }
    // The data cap matches uvc_cli_recv_event's, so every accepted event fits both buffers.
    if (length > UVC_CLI_EVENT_DATA_MAX || (length > 0 && data == nullptr)) {
        CAM_ERROR("uvc client post event:%d len:%u refused (max %u)", event, length,
                  UVC_CLI_EVENT_DATA_MAX);
        return -1;
    }
    if (ctx->event_wbuf == nullptr) {
        CAM_ERROR("event write buff is null");
        return -1;
    }
    uvc_cli_put32(ctx->event_wbuf, event);
    uvc_cli_put32(ctx->event_wbuf + 4, 0);
    uvc_cli_put32(ctx->event_wbuf + 8, length);
    if (length > 0) {
        memcpy(ctx->event_wbuf + UVC_CLI_EVENT_HEAD_LEN, data, length);
    }
    size_t total = UVC_CLI_EVENT_HEAD_LEN + length;
    if (!morvane::WriteAll(ctx->event_wfd, ctx->event_wbuf, total)) {
        CAM_ERROR("uvc client:%d post event:%d len:%d failed, errno:%d", ctx->event_wfd, event,
                  static_cast<int>(total), errno);
        return -1;
    }
    return 0;
}

// Runs on the event thread until running is cleared or exit_requested is set. The state becomes
// READY on entry. Each ready pipe yields one event per wakeup; a failed read ends the loop, while
// failed handlers are only logged.
void uvc_cli_event_loop(uvc_cli_ctx* ctx) {
    if (ctx == nullptr) {
        CAM_ERROR("invalid param, ctx=%p", static_cast<void*>(ctx));
        return;
    }
    int epfd = epoll_create(4);
    if (epfd < 0) {
        CAM_ERROR("uvc epoll fd create failed, size:%d errno:%d", 4, errno);
        return;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = ctx->event_rfd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, ctx->event_rfd, &ev) != 0) {
        CAM_ERROR("uvc epoll add fd:%d failed, errno:%d", ctx->event_rfd, errno);
        close(epfd);
        return;
    }
    ctx->exit_requested = 0;
    ctx->state = UVC_CLI_STATE_READY;
    while (ctx->running && !ctx->exit_requested) {
        struct epoll_event ready[4];
        // A timeout returns 0 and just re-tests the loop flags.
        int n = epoll_wait(epfd, ready, 4, kEpollWaitMs);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            CAM_ERROR("uvc epoll wait failed, errno:%d", errno);
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd != ctx->event_rfd) {
                continue;
            }
            int length = uvc_cli_recv_event(ctx);
            if (length < 0) {
                CAM_ERROR("uvc epoll recv event failed");
                // A failed or malformed read ends the loop.
                ctx->exit_requested = 1;
                break;
            }
            uint32_t event = uvc_cli_get32(ctx->event_rbuf);
            if (uvc_cli_deal_event(ctx, event, static_cast<uint32_t>(length)) < 0) {
                CAM_ERROR("uvc deal event:(%d) failed", event);
            }
        }
    }
    close(epfd);
    // A stream still running when the loop ends, for example after a read failure, is stopped and
    // the state set to ENDED.
    if (ctx->state == UVC_CLI_STATE_STREAMING) {
        uvc_cli_do_stop(ctx);
        ctx->state = UVC_CLI_STATE_ENDED;
    }
}
