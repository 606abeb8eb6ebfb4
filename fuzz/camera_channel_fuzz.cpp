// Feeds arbitrary camera-channel bytes to the message reader, in chunks the
// input chooses (each preceded by a little-endian u16 length), and runs every
// complete message through the dispatch checks and, for control requests,
// the setup reader and the request filter. Whatever arrives, a delivered
// message is exactly its head plus its body, within the cap, and a control
// request's data lies inside what was received.
#include <cstdint>
#include <cstring>

#include "uvc_cli.h"
#include "uvc_cli_msg.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void OnMessage(void* user, const uint8_t* msg, uint32_t length) {
    uvc_cli_ctx* ctx = static_cast<uvc_cli_ctx*>(user);
    Check(length >= MESSAGE_HEAD_LEN);
    uvc_cli_msg_head head = uvc_cli_msg_read_head(msg);
    Check(head.len == length - MESSAGE_HEAD_LEN);
    Check(head.len <= UVC_CLI_MSG_BODY_MAX);
    Check(head.type >= UVC_CLI_MSG_CHANNEL && head.type <= UVC_CLI_MSG_PERF_ACK);
    uvc_cli_msg_action action = uvc_cli_msg_classify(msg, length);
    Check(action.event < 0 || length <= UVC_CLI_EVENT_DATA_MAX);
    if (action.event == UVC_CLI_CMD) {
        uvc_cli_control control{};
        if (uvc_cli_parse_control(msg + MESSAGE_HEAD_LEN, head.len, &control)) {
            Check(control.length <= UVC_CLI_CTRL_DATA_MAX);
            if ((control.request_type & 0x80) == 0) {
                Check(control.data + control.length == msg + length);
            }
            uvc_cli_control_allowed(ctx, control.request_type, control.request, control.index);
        }
    }
    // The same bytes read as a configuration descriptor.
    uint8_t found[8];
    Check(uvc_cli_find_video_interfaces(msg, static_cast<int>(length), found, 8) <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uvc_cli_ctx ctx = [] {
        uvc_cli_ctx c{};
        c.video_iface_count = 2;
        c.video_ifaces[0] = 0;
        c.video_ifaces[1] = 1;
        return c;
    }();
    uvc_cli_msg_reader reader{};
    size_t at = 0;
    while (at + 2 <= size) {
        size_t chunk = static_cast<size_t>(data[at] | data[at + 1] << 8);
        at += 2;
        if (chunk > size - at) {
            chunk = size - at;
        }
        uvc_cli_msg_reader_feed(&reader, data + at, static_cast<int32_t>(chunk), OnMessage, &ctx);
        at += chunk;
    }
    uvc_cli_msg_reader_reset(&reader);
    return 0;
}
