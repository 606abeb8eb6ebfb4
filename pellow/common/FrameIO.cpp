/*
 * Turns JSON documents into frames of a fixed header plus compact JSON body on a bufferevent, and
 * turns a bufferevent's input back into documents for a handler. read_frames pulls bytes into a
 * MsgReadBuffer through its get_read_param and append pair until a frame is complete, parses the
 * body, resets the buffer, then calls the handler, so one buffer serves a connection frame after
 * frame across many read callbacks. The rest supports the message code: logging of connection
 * events, short printable excerpts of peer bodies for log lines, and type checks of body members.
 */
#include "FrameIO.h"

#include <event2/buffer.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "PellowLog.h"

namespace pellow {

// The header carries the serialized body's byte count and the opcode, e.g. a body {"a":1} makes a
// header of length 7 followed by those 7 bytes.
int write_frame(bufferevent* bev, uint32_t opcode, const rapidjson::Document& document) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    size_t msg_body_size = text.GetSize();
    assert(msg_body_size <= PELLOW_HEADER_LENGTH_MAX &&
           "msg_body_size <= PELLOW_HEADER_LENGTH_MAX");
    // Length goes in the first field and opcode in the second, which is how read_frames reads
    // header.length and header.opcode back.
    pellow_json_msg_header header{static_cast<uint32_t>(msg_body_size), opcode};
    int fd = static_cast<int>(bufferevent_getfd(bev));
    int result = 0;
    // Header and body go out together even when several threads send.
    bufferevent_lock(bev);
    // After a failed header write the body is not attempted; either failure gives the same error
    // code.
    if (bufferevent_write(bev, &header, sizeof(header)) != 0) {
        PELLOW_LOGE("bufferevent write msg header failed, fd=%d errno=%d (%s)", fd, errno,
                    strerror(errno));
        result = PELLOW_ERR_NO_CONNECTION;
    } else if (msg_body_size > 0 && bufferevent_write(bev, text.GetString(), msg_body_size) != 0) {
        PELLOW_LOGE("bufferevent write msg body failed, len=%zu, fd=%d errno=%d (%s)",
                    msg_body_size, fd, errno, strerror(errno));
        result = PELLOW_ERR_NO_CONNECTION;
    }
    // No return sits between lock and unlock, so both error paths still release the lock.
    bufferevent_unlock(bev);
    return result;
}

// Checks EOF, then ERROR, then TIMEOUT, and the first bit found decides the line, e.g. EOF|READING
// logs "connection closed". Events with none of the three bits, such as a bare
// BEV_EVENT_CONNECTED, return false.
bool log_connection_event(short events, int fd, const char* on_or_in, unsigned peer_uid) {
    if (events & BEV_EVENT_EOF) {
        PELLOW_LOGI_BOUNDED(peer_uid, "connection closed, fd=%d", fd);
    } else if (events & BEV_EVENT_ERROR) {
        PELLOW_LOGI_BOUNDED(peer_uid, "connection error occur %s %s, fd=%d, errno=%d(%s)", on_or_in,
                            (events & BEV_EVENT_READING) ? "reading" : "writing", fd, errno,
                            strerror(errno));
    } else if (events & BEV_EVENT_TIMEOUT) {
        PELLOW_LOGI_BOUNDED(peer_uid, "connection timeout, fd=%d", fd);
    } else {
        PELLOW_LOGI_BOUNDED(peer_uid, "unkown event, fd=%d event=%d", fd, events);
        return false;
    }
    return true;
}

// The iterative flag keeps nesting depth off the call stack; body must be zero-terminated, which
// MsgReadBuffer keeps after its bytes.
bool parse_body(const char* body, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseIterativeFlag>(body);
    return !document.HasParseError();
}

FrameReadResult read_frames(bufferevent* bev, MsgReadBuffer& buffer, const FrameHandler& on_msg,
                            OnUnparsable on_unparsable, unsigned peer_uid) {
    evbuffer* input = bufferevent_get_input(bev);
    int fd = static_cast<int>(bufferevent_getfd(bev));
    // A frame split across callbacks stays in buffer between calls, e.g. 5 header bytes now and 3
    // later; the input may empty before the frame completes.
    while (evbuffer_get_length(input) > 0) {
        try {
            // A frame already complete (a zero-length body right after its header) skips reading.
            if (!buffer.is_complete()) {
                uint8_t* where = nullptr;
                uint32_t wanted = 0;
                buffer.get_read_param(&where, &wanted);
                // Zero means the buffer could not grow; the partial frame stays in buffer and the
                // rest of the input stays unread.
                if (wanted == 0) {
                    return FrameReadResult::kNoRoom;
                }
                // Takes at most what fits now, e.g. for a header announcing 10000 bytes with
                // capacity 4096, the first pass takes 4088 body bytes, then the buffer grows to
                // 8192, then to 10008.
                int got = evbuffer_remove(input, where, wanted);
                if (got <= 0) {
                    return FrameReadResult::kDrained;
                }
                buffer.append(static_cast<uint32_t>(got));
            }
            if (!buffer.is_complete()) {
                continue;
            }
        } catch (const std::out_of_range&) {
            buffer.reset_for_new_msg();
            return FrameReadResult::kBrokenHeader;
        }
        // Copied out because the reset below may free or zero the memory header() points into.
        pellow_json_msg_header header = *buffer.header();
        rapidjson::Document document;
        bool parsed = parse_body(buffer.body(), document);
        // Parse copies strings into the document, so resetting before the handler runs leaves the
        // document intact.
        buffer.reset_for_new_msg();
        if (!parsed) {
            bool stop = on_unparsable == OnUnparsable::kStop;
            PELLOW_LOGE_BOUNDED(
                peer_uid, "parse msg failed, fd=%d, opcode=%u, length=%u, %s(%zu), %s", fd,
                header.opcode, header.length, rapidjson::GetParseError_En(document.GetParseError()),
                document.GetErrorOffset(), stop ? "close fd" : "ignore this msg");
            if (stop) {
                return FrameReadResult::kUnparsable;
            }
            continue;
        }
        // False means the connection was closed, so neither bev nor buffer is touched again.
        if (!on_msg(&header, document)) {
            return FrameReadResult::kStopped;
        }
    }
    return FrameReadResult::kDrained;
}

namespace {

// The first characters of a text, and whether more were wanted.
class BoundedText {
public:
    explicit BoundedText(size_t max) : max_(max) {}
    // False (and nothing more is kept) once max characters are there.
    bool room() {
        // Once cut, always cut. With max 3, put("abc") gives "abc" since the terminator is reached
        // before room() is asked again, but put("abcd") gives "abc...".
        cut_ = cut_ || text_.size() >= max_;
        return !cut_;
    }
    void put(const char* text) {
        for (; *text != '\0' && room(); ++text) {
            text_.push_back(*text);
        }
    }
    std::string result() const { return cut_ ? text_ + "..." : text_; }

private:
    size_t max_;
    std::string text_;
    bool cut_ = false;
};

// Iterates by GetStringLength, so embedded zero bytes are escaped rather than ending the string;
// each escape is four characters, e.g. a newline becomes \x0a, and a cut can fall inside one.
void put_string(const rapidjson::Value& value, BoundedText& out) {
    out.put("\"");
    const char* text = value.GetString();
    for (rapidjson::SizeType i = 0; i < value.GetStringLength() && out.room(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char piece[8] = {static_cast<char>(c), 0};
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            snprintf(piece, sizeof(piece), "\\x%02x", c);
        }
        out.put(piece);
    }
    out.put("\"");
}

// Each level of nesting writes a character before the next, so the walk
// goes no deeper than the excerpt is long, however deep the body.
void put_value(const rapidjson::Value& value, BoundedText& out) {
    char number[32] = {0};
    switch (value.GetType()) {
        case rapidjson::kNullType:
            return out.put("null");
        case rapidjson::kFalseType:
            return out.put("false");
        case rapidjson::kTrueType:
            return out.put("true");
        case rapidjson::kStringType:
            return put_string(value, out);
        case rapidjson::kNumberType:
            // Unsigned is tried first, so non-negative integers print as unsigned and only
            // negatives reach int64; anything else prints with %g, e.g. 3.14159265 as 3.14159.
            if (value.IsUint64()) {
                snprintf(number, sizeof(number), "%llu",
                         static_cast<unsigned long long>(value.GetUint64()));
            } else if (value.IsInt64()) {
                snprintf(number, sizeof(number), "%lld", static_cast<long long>(value.GetInt64()));
            } else {
                snprintf(number, sizeof(number), "%g", value.GetDouble());
            }
            return out.put(number);
        case rapidjson::kObjectType: {
            out.put("{");
            const char* separator = "";
            // Stops at the cut; the closing brace is still put, but put adds nothing once cut.
            for (auto it = value.MemberBegin(); it != value.MemberEnd() && out.room(); ++it) {
                out.put(separator);
                put_string(it->name, out);
                out.put(":");
                put_value(it->value, out);
                separator = ",";
            }
            return out.put("}");
        }
        case rapidjson::kArrayType: {
            out.put("[");
            const char* separator = "";
            for (auto it = value.Begin(); it != value.End() && out.room(); ++it) {
                out.put(separator);
                put_value(*it, out);
                separator = ",";
            }
            return out.put("]");
        }
    }
}

}  // namespace

std::string body_excerpt(const rapidjson::Value& body, size_t max) {
    BoundedText out(max);
    put_value(body, out);
    return out.result();
}

const char* json_type_name(JsonType type) {
    switch (type) {
        case JsonType::kUint64:
            return "uint64";
        case JsonType::kInt:
            return "int";
        case JsonType::kString:
            return "string";
        case JsonType::kBool:
            return "bool";
        case JsonType::kArray:
            return "array";
        case JsonType::kObject:
            return "object";
    }
    return "";
}

// A non-object counts as missing. kInt needs a value that fits int and kUint64 one that fits
// uint64, e.g. 5000000000 passes kUint64 but not kInt, and -1 the reverse.
FieldCheck check_field(const rapidjson::Value& object, const char* name, JsonType type) {
    if (!object.IsObject()) {
        return FieldCheck::kMissing;
    }
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        return FieldCheck::kMissing;
    }
    const rapidjson::Value& v = it->value;
    bool ok = false;
    switch (type) {
        case JsonType::kUint64:
            ok = v.IsUint64();
            break;
        case JsonType::kInt:
            ok = v.IsInt();
            break;
        case JsonType::kString:
            ok = v.IsString();
            break;
        case JsonType::kBool:
            ok = v.IsBool();
            break;
        case JsonType::kArray:
            ok = v.IsArray();
            break;
        case JsonType::kObject:
            ok = v.IsObject();
            break;
    }
    return ok ? FieldCheck::kOk : FieldCheck::kWrongType;
}

}  // namespace pellow
