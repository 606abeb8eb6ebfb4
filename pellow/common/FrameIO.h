// Both ends of the daemon socket write and read frames the same way: one
// header and its body appended under one hold of the connection's lock, and
// a read loop that reassembles frames from whatever the reads deliver.
#pragma once

#include <event2/bufferevent.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string>

#include "MsgReadBuffer.h"

namespace pellow {

// 0, or -997 when the header or body could not be appended.
int write_frame(bufferevent* bev, uint32_t opcode, const rapidjson::Document& document);

enum class FrameReadResult {
    kDrained,       // every input byte was taken
    kStopped,       // the frame handler asked to stop (the connection is gone)
    kBrokenHeader,  // a header announced more than the limit
    kNoRoom,        // the buffer could not grow for a frame
    kUnparsable,    // a body was not JSON and the reader was asked to stop there
};

// What the reader does after a frame whose body is not JSON (logged either
// way): drop it and read on, or stop there so that its owner closes the
// connection.
enum class OnUnparsable { kDrop, kStop };

// Called for each well-formed frame; returns false when the connection was
// closed and must not be touched again.
using FrameHandler = std::function<bool(pellow_json_msg_header*, rapidjson::Document&)>;

// peer_uid: the peer's, by which what is logged of its input is bounded (a
// client's peer is root's daemon, whose lines are not).
FrameReadResult read_frames(bufferevent* bev, MsgReadBuffer& buffer, const FrameHandler& on_msg,
                            OnUnparsable on_unparsable, unsigned peer_uid = 0);

// Logs a connection event of libevent (bounded by the peer's uid); true when
// it ends the connection (end of file, error or time-out). `on_or_in` is the
// word of the error text.
bool log_connection_event(short events, int fd, const char* on_or_in, unsigned peer_uid = 0);

// Parses a body as JSON without recursion, so that deep nesting cannot
// exhaust the stack.
bool parse_body(const char* body, rapidjson::Document& document);

// A peer's body for a log line: compact JSON with every character outside
// printable ASCII escaped, cut after max characters ("..." marks the cut), so
// that no frame, however long, makes a long line.
std::string body_excerpt(const rapidjson::Value& body, size_t max = 80);

// Member checks of incoming bodies.
enum class JsonType { kUint64, kInt, kString, kBool, kArray, kObject };
enum class FieldCheck { kOk, kMissing, kWrongType };
const char* json_type_name(JsonType type);
FieldCheck check_field(const rapidjson::Value& object, const char* name, JsonType type);

}  // namespace pellow
