/*
 * Reads the VDC's power and snapshot reply payloads into SnapshotReply after checking each field
 * against the bytes that arrived. It turns the snapshot replies into JSON objects through one
 * writer helper. The restore and status objects are held to 511 bytes by cutting the message and
 * writing the object again.
 */
#include "VmPowerReplies.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <functional>

#include "Torvin/BigEndian.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Util.h"

namespace {

// The restore and status texts fit 512-byte buffers with their terminator.
constexpr size_t kShortTextMax = 511;

// The text at offset: absent with a zero length field; refused when the field
// claims more than arrived.
bool ReadText(const uint8_t* payload, size_t length, size_t offset, uint64_t declared,
              const char* what, SnapshotReply& reply) {
    // hasText follows the length field alone, so a text whose first byte is zero still gives
    // hasText true with an empty text.
    reply.hasText = declared != 0;
    reply.text.clear();
    if (!reply.hasText) {
        return true;
    }
    // offset is tested first so that length - offset cannot wrap. E.g. with length 10 and offset
    // 6, a declared 4 passes and 5 is refused.
    if (offset > length || declared > length - offset) {
        MV_LOGE("%s text of %llu bytes is longer than the %zu bytes of the reply", what,
                static_cast<unsigned long long>(declared), length);
        return false;
    }
    const char* text = reinterpret_cast<const char*>(payload + offset);
    // The text ends at the first zero byte or the payload's end, not at the declared length.
    reply.text.assign(text, strnlen(text, length - offset));
    return true;
}

bool LongEnough(size_t length, size_t needed, const char* what) {
    if (length < needed) {
        MV_LOGE("%s reply of %zu bytes is shorter than its %zu-byte fields", what, length, needed);
        return false;
    }
    return true;
}

using Fill = std::function<void(rapidjson::Writer<rapidjson::StringBuffer>&)>;

std::string WriteObject(const Fill& fill) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    fill(writer);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An object whose "msg" is the message, cut until the whole text fits.
std::string ShortTextObject(const SnapshotReply& reply, bool withStatus) {
    std::string message = ValidUtf8(reply.text);
    for (;;) {
        std::string out = WriteObject([&](rapidjson::Writer<rapidjson::StringBuffer>& w) {
            w.Key("res");
            w.Uint(reply.result);
            if (withStatus) {
                w.Key("status");
                w.Uint(reply.status);
            }
            w.Key("msg");
            w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
        });
        // An empty message ends the loop, so the object is returned even if it stays over the
        // limit.
        if (out.size() <= kShortTextMax || message.empty()) {
            return out;
        }
        // E.g. a 530-byte object takes 19 bytes off the message. Escaped characters can keep the
        // next object too long, so the loop runs again.
        size_t excess = out.size() - kShortTextMax;
        message.resize(message.size() > excess ? message.size() - excess : 0);
        // Never end inside a character.
        while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80) {
            message.pop_back();
        }
        if (!message.empty() && (static_cast<unsigned char>(message.back()) & 0x80) != 0) {
            message.pop_back();
        }
    }
}

}  // namespace

bool ReadVmPowerReply(const uint8_t* payload, size_t length, int16_t& result) {
    if (!LongEnough(length, 2, "vm power")) {
        return false;
    }
    // Only the first two bytes are read, as a signed value; any further bytes are ignored.
    result = static_cast<int16_t>(torvin::GetBe16(payload));
    return true;
}

bool ReadSnapshotListReply(const uint8_t* payload, size_t length, SnapshotReply& reply) {
    if (!LongEnough(length, 6, "snapshot list")) {
        return false;
    }
    reply.result = torvin::GetBe16(payload);
    // The result takes bytes 0-1 and a four-byte text length bytes 2-5, so the text starts at byte
    // 6.
    return ReadText(payload, length, 6, torvin::GetBe32(payload + 2), "snapshot list", reply);
}

bool ReadSnapshotRestoreReply(const uint8_t* payload, size_t length, SnapshotReply& reply) {
    if (!LongEnough(length, 4, "snapshot restore")) {
        return false;
    }
    reply.result = torvin::GetBe16(payload);
    // Here the text length has two bytes, so the text starts at byte 4.
    return ReadText(payload, length, 4, torvin::GetBe16(payload + 2), "snapshot restore", reply);
}

bool ReadRestoreStatusReply(const uint8_t* payload, size_t length, SnapshotReply& reply) {
    if (!LongEnough(length, 6, "restore status")) {
        return false;
    }
    reply.result = torvin::GetBe16(payload);
    reply.status = torvin::GetBe16(payload + 2);
    // Result, status and a two-byte text length fill the six bytes before the text.
    return ReadText(payload, length, 6, torvin::GetBe16(payload + 4), "restore status", reply);
}

std::string FormatSnapshotList(const SnapshotReply& reply) {
    rapidjson::Document data;
    bool isJson = false;
    // The depth check runs before parsing, and the iterative flag keeps the parse off the call
    // stack; a skipped or failed parse leaves isJson false.
    if (reply.hasText && torvin::JsonFrameScanner::DepthWithinLimit(reply.text)) {
        data.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
            reply.text.c_str(), reply.text.size());
        isJson = !data.HasParseError();
    }
    if (reply.hasText && !isJson) {
        MV_LOGE("snapshot list data is no JSON, kept as text");
    }
    std::string text = ValidUtf8(reply.text);
    return WriteObject([&](rapidjson::Writer<rapidjson::StringBuffer>& w) {
        w.Key("res");
        w.Uint(reply.result);
        w.Key("data");
        if (isJson) {
            data.Accept(w);
        } else {
            w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        }
    });
}

std::string FormatSnapshotRestore(const SnapshotReply& reply) {
    return ShortTextObject(reply, false);
}

std::string FormatRestoreStatus(const SnapshotReply& reply) {
    return ShortTextObject(reply, true);
}
