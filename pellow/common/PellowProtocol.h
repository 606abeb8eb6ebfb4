// What libpellow and pellowd share: the frame of the daemon socket, its
// opcodes, the result codes and the callback types of the library.
#pragma once

#include <cstddef>
#include <cstdint>

#define PELLOW_HEADER_LENGTH_MAX 8388600u

struct pellow_json_msg_header {
    uint32_t length;  // body bytes that follow, host byte order
    uint32_t opcode;
};
static_assert(sizeof(pellow_json_msg_header) == 8, "the frame header is 8 bytes");

enum pellow_msg_opcode : uint32_t {
    PELLOW_MSG_SESSION_CONNECT = 0,
    PELLOW_MSG_SESSION_CONNECT_RESULT = 1,
    PELLOW_MSG_MAP_INFO_QUERY = 500,
    PELLOW_MSG_MAP_INFO_QUERY_RESULT = 501,
    PELLOW_MSG_MAP_CONTROL = 502,
    PELLOW_MSG_MAP_CONTROL_RESULT = 503,
    PELLOW_MSG_REDIR_CONTROL = 1000,
    PELLOW_MSG_REDIR_CONTROL_RESULT = 1001,
};

enum pellow_session_type : int {
    PELLOW_SESSION_REDIR = 0,
    PELLOW_SESSION_MAP_CONTROL = 1,
};

enum pellow_result : int {
    PELLOW_OK = 0,
    PELLOW_ERR_FAILED = -1000,
    PELLOW_ERR_PARAM = -999,
    PELLOW_ERR_NOT_FOUND = -998,
    PELLOW_ERR_NO_CONNECTION = -997,
    PELLOW_ERR_NO_MEMORY = -996,
    PELLOW_ERR_THREAD = -994,
    PELLOW_ERR_PROTOCOL_INIT = -993,
    PELLOW_ERR_NO_PROTOCOL = -992,
    PELLOW_ERR_EVENT_BASE = -991,
    PELLOW_ERR_SOCKET = -990,
    PELLOW_ERR_CONNECT = -989,
    PELLOW_ERR_NOT_ALLOWED = -988,
    PELLOW_ERR_STATE = -987,
};

// The only redirection protocol a channel can have.
#define PELLOW_REDIR_PROTOCOL_USBIP 1u

typedef int (*libpellow_write_fn)(void* ctx, uint8_t* data, int len);
typedef void (*libpellow_map_info_fn)(void* ctx, const char* json, size_t len);

namespace pellow {

// The packed device id: byte 0 the bus, bytes 1..7 the ports from the root hub on.
inline uint64_t pack_device_id(uint8_t bus, const uint8_t* ports, int count) {
    uint64_t id = bus;
    for (int i = 0; i < count && i < 7; ++i) {
        id |= static_cast<uint64_t>(ports[i]) << (8 * (i + 1));
    }
    return id;
}

// The daemon's socket, under the installed run folder.
const char* const kAbortMarkerName = "pellowd_abort";
const char* const kLogConfigName = "pellow_log.config";

}  // namespace pellow
