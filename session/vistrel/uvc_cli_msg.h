// The camera channel: 12-byte little-endian heads, their reassembly from
// arbitrary chunks, and the send path.
#pragma once

#include <cstddef>
#include <cstdint>

struct uvc_cli_ctx;

constexpr uint32_t MESSAGE_HEAD_LEN = 12;
// The largest message the server has reason to send is a control request
// with its full data; anything longer is refused before it is allocated.
constexpr uint32_t UVC_CLI_CTRL_DATA_MAX = 4096;
constexpr uint32_t UVC_CLI_MSG_BODY_MAX = 8 + UVC_CLI_CTRL_DATA_MAX;

enum uvc_cli_msg_type : uint32_t {
    UVC_CLI_MSG_CHANNEL = 101,
    UVC_CLI_MSG_CHANNEL_ACK = 102,
    UVC_CLI_MSG_MAPPING = 103,
    UVC_CLI_MSG_MAPPING_ACK = 104,
    UVC_CLI_MSG_UNMAPPING = 105,
    UVC_CLI_MSG_UNMAPPING_ACK = 106,
    UVC_CLI_MSG_DATA = 107,
    UVC_CLI_MSG_DEVICE_INFO = 108,
    UVC_CLI_MSG_DEVICE_INFO_ACK = 109,
    UVC_CLI_MSG_RESOLUTION = 110,
    UVC_CLI_MSG_RESOLUTION_ACK = 111,
    UVC_CLI_MSG_DATA_BEGIN = 112,
    UVC_CLI_MSG_DATA_BEGIN_ACK = 113,
    UVC_CLI_MSG_DATA_END = 114,
    UVC_CLI_MSG_DATA_END_ACK = 115,
    UVC_CLI_MSG_CONTROL = 116,
    UVC_CLI_MSG_CONTROL_ACK = 117,
    UVC_CLI_MSG_FAKE_CHECK = 118,
    UVC_CLI_MSG_FAKE_CHECK_ACK = 119,
    UVC_CLI_MSG_PERF = 120,
    UVC_CLI_MSG_PERF_ACK = 121,
};

struct uvc_cli_msg_head {
    uint32_t type;
    uint32_t len;
    uint32_t id;
};

// Reassembly state of one channel.
struct uvc_cli_msg_reader {
    uint8_t head[MESSAGE_HEAD_LEN];
    uint32_t head_len;
    uint8_t* msg;
    uint32_t msg_len;
    uint32_t held;
};

typedef void (*uvc_cli_msg_handler)(void* user, const uint8_t* msg, uint32_t length);

struct uvc_cli_iov {
    const void* base;
    size_t len;
};

struct uvc_cli_callbacks {
    uint64_t user;
    void (*write)(uint64_t user, const uint8_t* msg, uint32_t length);
};

const char* uvc_cli_msg_name(uint32_t type);
uint32_t uvc_cli_get32(const uint8_t* bytes);
uint16_t uvc_cli_get16(const uint8_t* bytes);
void uvc_cli_put32(uint8_t* bytes, uint32_t value);
uvc_cli_msg_head uvc_cli_msg_read_head(const uint8_t* bytes);

// Feeds channel bytes in; every complete message goes to the handler, which
// must not keep the pointer.
void uvc_cli_msg_reader_feed(uvc_cli_msg_reader* reader, const uint8_t* data, int32_t length,
                             uvc_cli_msg_handler handler, void* user);
void uvc_cli_msg_reader_reset(uvc_cli_msg_reader* reader);

// What a complete message asks of the client: an event number (the message
// travels with it when with_data is set), or -1 when it is only logged.
struct uvc_cli_msg_action {
    int event;
    bool with_data;
};
uvc_cli_msg_action uvc_cli_msg_classify(const uint8_t* msg, uint32_t length);

int uvc_cli_set_callbacks(uvc_cli_ctx* ctx, const uvc_cli_callbacks* cbs);
void uvc_cli_on_data(uvc_cli_ctx* ctx, const uint8_t* data, int32_t length);
void uvc_cli_msg_on_data(uvc_cli_ctx* ctx, const uint8_t* data, int32_t length);
void uvc_cli_msg_sendv(uvc_cli_ctx* ctx, uint32_t type, uint32_t id, const uvc_cli_iov* parts,
                       int count);
void uvc_cli_msg_send(uvc_cli_ctx* ctx, uint32_t type, uint32_t id);
void uvc_cli_on_msg(uvc_cli_ctx* ctx, const uint8_t* msg, uint32_t length);
