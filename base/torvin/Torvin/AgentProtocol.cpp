/*
 * Turns the AGT payload types into fixed-size byte layouts and back, builds whole frames, and cuts
 * a received byte stream into frames. Each Encode fills a zero-filled vector of its type's kSize
 * at fixed offsets. Each Decode first checks the length with CheckSize, then copies fields out
 * with memcpy, so a payload at any alignment can be read. CheckAgentPayload and
 * AgentPayloadMinSize pick the type's rule by switching on the message type. AgentFrameReader
 * holds received bytes, checks each head with ParseAgentHead and the optional HeadCheck, hands out
 * one frame once all its payload has arrived, and stops for good after the first bad head.
 */
#include "Torvin/AgentProtocol.h"

#include <cstring>
#include <utility>

#include "Torvin/LogFile.h"

namespace torvin {
namespace {

// Copies the value's bytes in host byte order with no alignment demand; the caller must have sized
// out so that offset plus sizeof(T) fits, which each Encode does by allocating kSize first.
template <typename T>
void PutAt(std::vector<uint8_t>& out, size_t offset, T value) {
    memcpy(out.data() + offset, &value, sizeof(value));
}

template <typename T>
T GetAt(const void* payload, size_t offset) {
    T value;
    memcpy(&value, static_cast<const uint8_t*>(payload) + offset, sizeof(value));
    return value;
}

// Copies at most limit characters of text into a zero-filled field.
void PutText(std::vector<uint8_t>& out, size_t offset, const std::string& text, size_t limit) {
    // No zero byte is written here: the terminator comes from the zero-filled vector. With a limit
    // of the field size minus one, a 20-character sn in its 16-byte field keeps bytes 0 to 14 and
    // leaves byte 15 zero.
    size_t n = text.size() < limit ? text.size() : limit;
    memcpy(out.data() + offset, text.data(), n);
}

// A null payload is logged with a length of 0, whatever length was passed.
bool CheckSize(uint16_t type, const void* payload, size_t length, size_t need) {
    if (payload == nullptr || length < need) {
        MV_LOGE("agt msg 0x%x payload too short: %zu of %zu bytes", static_cast<unsigned>(type),
                payload == nullptr ? 0 : length, need);
        return false;
    }
    return true;
}

// The text before the first zero of the size bytes at offset; false, logged,
// when the field holds no zero.
bool GetText(uint16_t type, const void* payload, size_t offset, size_t size, const char* field,
             std::string& out) {
    const char* start = static_cast<const char*>(payload) + offset;
    // memchr is bounded by size, so a field without a zero is never read past its end; the caller
    // must ensure offset plus size lies inside the checked length.
    const void* zero = memchr(start, '\0', size);
    if (zero == nullptr) {
        MV_LOGE("agt msg 0x%x %s without terminating zero", static_cast<unsigned>(type), field);
        return false;
    }
    out.assign(start, static_cast<const char*>(zero) - start);
    return true;
}

}  // namespace

// ---- Payloads ------------------------------------------------------------

std::vector<uint8_t> AgentHelloReply::Encode() const {
    // Two int64 fields at offsets 0 and 8 fill the 16 bytes.
    std::vector<uint8_t> out(kSize, 0);
    PutAt(out, 0, heartbeatIntervalMs);
    PutAt(out, 8, heartbeatTimeoutMs);
    return out;
}

bool AgentHelloReply::Decode(const void* payload, size_t length, AgentHelloReply& out) {
    if (!CheckSize(AGT_MSG_HELLO_RES, payload, length, kSize)) {
        return false;
    }
    out.heartbeatIntervalMs = GetAt<int64_t>(payload, 0);
    out.heartbeatTimeoutMs = GetAt<int64_t>(payload, 8);
    return true;
}

std::vector<uint8_t> AgentBrowserType::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    PutAt(out, 0, browserType);
    return out;
}

bool AgentBrowserType::Decode(const void* payload, size_t length, AgentBrowserType& out) {
    if (!CheckSize(AGT_MSG_BROWSER_TYPE, payload, length, kSize)) {
        return false;
    }
    out.browserType = GetAt<int32_t>(payload, 0);
    return true;
}

std::vector<uint8_t> AgentHardInfo::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    PutText(out, kSnOffset, sn, kSnSize - 1);
    PutText(out, kMacOffset, mac, kMacSize - 1);
    PutText(out, kRealIpOffset, realIp, kRealIpSize - 1);
    PutText(out, kRealIpv6Offset, realIpv6, kRealIpv6Size - 1);
    return out;
}

bool AgentHardInfo::Decode(const void* payload, size_t length, AgentHardInfo& out) {
    if (!CheckSize(AGT_MSG_HARD_INFO, payload, length, kSize)) {
        return false;
    }
    // Decoding into a local leaves out untouched when any of the four fields is refused.
    AgentHardInfo info;
    if (!GetText(AGT_MSG_HARD_INFO, payload, kSnOffset, kSnSize, "sn", info.sn) ||
        !GetText(AGT_MSG_HARD_INFO, payload, kMacOffset, kMacSize, "mac", info.mac) ||
        !GetText(AGT_MSG_HARD_INFO, payload, kRealIpOffset, kRealIpSize, "real_ip", info.realIp) ||
        !GetText(AGT_MSG_HARD_INFO, payload, kRealIpv6Offset, kRealIpv6Size, "real_ipv6",
                 info.realIpv6)) {
        return false;
    }
    out = std::move(info);
    return true;
}

std::vector<uint8_t> AgentStartSession::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    PutAt(out, 0, rcId);
    PutAt(out, 4, eventId);
    // The limit is the full 64 characters, not 63: a 64-character key fills bytes 8 to 71, and
    // bytes 72 to 75 stay zero.
    PutText(out, kAccessKeyOffset, accessKey, kAccessKeySize);
    return out;
}

bool AgentStartSession::Decode(const void* payload, size_t length, AgentStartSession& out) {
    if (!CheckSize(AGT_MSG_START_REMOTE_SESSION, payload, length, kSize)) {
        return false;
    }
    // A key of all 64 characters ends at the first of the zero bytes after it.
    std::string key;
    // Searching 65 bytes from offset 8 ends at byte 73, inside the 76 bytes CheckSize has already
    // confirmed.
    if (!GetText(AGT_MSG_START_REMOTE_SESSION, payload, kAccessKeyOffset, kAccessKeySize + 1,
                 "access key", key)) {
        return false;
    }
    // The integers are stored only after the key passed, so a refused payload changes nothing in
    // out.
    out.rcId = GetAt<int32_t>(payload, 0);
    out.eventId = GetAt<uint32_t>(payload, 4);
    out.accessKey = std::move(key);
    return true;
}

std::vector<uint8_t> AgentStartResult::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    PutAt(out, 0, eventId);
    PutAt(out, 4, result);
    return out;
}

bool AgentStartResult::Decode(const void* payload, size_t length, AgentStartResult& out) {
    if (!CheckSize(AGT_MSG_START_SESSION_RES, payload, length, kSize)) {
        return false;
    }
    out.eventId = GetAt<uint32_t>(payload, 0);
    out.result = GetAt<int32_t>(payload, 4);
    return true;
}

std::vector<uint8_t> AgentLogLevel::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    PutAt(out, 0, level);
    PutAt(out, 4, module);
    return out;
}

bool AgentLogLevel::Decode(const void* payload, size_t length, AgentLogLevel& out) {
    if (!CheckSize(AGT_MSG_LOG_LEVEL, payload, length, kSize)) {
        return false;
    }
    out.level = GetAt<int32_t>(payload, 0);
    out.module = GetAt<int32_t>(payload, 4);
    return true;
}

std::vector<uint8_t> AgentTwfidReport::Encode() const {
    std::vector<uint8_t> out(kSize, 0);
    // A limit of 16 always leaves byte 16, the last of the 17, zero.
    PutText(out, 0, twfid, kSize - 1);
    return out;
}

bool AgentTwfidReport::Decode(const void* payload, size_t length, AgentTwfidReport& out) {
    // One byte is enough here; the zero must lie within min(length, 17) bytes, so a 10-byte
    // payload with its zero at byte 9 passes, while a 20-byte payload whose first zero is at byte
    // 18 is refused.
    if (!CheckSize(AGT_MSG_TWFID, payload, length, 1)) {
        return false;
    }
    return GetText(AGT_MSG_TWFID, payload, 0, length < kSize ? length : kSize, "twfid", out.twfid);
}

std::vector<uint8_t> AgentKeyAuthResult::Encode() const {
    // One ASCII character and no terminating zero, matching kSize of 1.
    return std::vector<uint8_t>(1, passed ? '1' : '0');
}

bool AgentKeyAuthResult::Decode(const void* payload, size_t length, AgentKeyAuthResult& out) {
    if (!CheckSize(AGT_MSG_KEY_AUTH_RES, payload, length, kSize)) {
        return false;
    }
    // Only the character '1' means passed; a binary 1 or any other byte reads as failed.
    out.passed = *static_cast<const uint8_t*>(payload) == '1';
    return true;
}

std::vector<uint8_t> EncodeAgentText(const std::string& text) {
    // The appended zero is the terminator DecodeAgentText looks for; an empty text still gives a
    // one-byte payload.
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

bool DecodeAgentText(uint16_t type, const void* payload, size_t length, std::string& text) {
    if (!CheckSize(type, payload, length, 1)) {
        return false;
    }
    // The zero may lie anywhere within length; bytes after the first zero are ignored.
    return GetText(type, payload, 0, length, "text", text);
}

size_t AgentPayloadMinSize(uint16_t type) {
    switch (type) {
        case AGT_MSG_HELLO_RES:
            return AgentHelloReply::kSize;
        case AGT_MSG_BROWSER_TYPE:
            return AgentBrowserType::kSize;
        case AGT_MSG_HARD_INFO:
            return AgentHardInfo::kSize;
        case AGT_MSG_START_REMOTE_SESSION:
            return AgentStartSession::kSize;
        case AGT_MSG_START_SESSION_RES:
            return AgentStartResult::kSize;
        case AGT_MSG_LOG_LEVEL:
            return AgentLogLevel::kSize;
        case AGT_MSG_KEY_AUTH_RES:
            return AgentKeyAuthResult::kSize;
        case AGT_MSG_TWFID:
        case AGT_MSG_KEY_AUTH:
        case AGT_MSG_RC_LIST:
        case AGT_MSG_CONF_XML:
            // These text types need only their zero byte, so one byte is the least they carry.
            return 1;  // at least the terminating zero
        default:
            return 0;
    }
}

bool CheckAgentPayload(uint16_t type, const void* payload, size_t length) {
    switch (type) {
        case AGT_MSG_HELLO_RES: {
            AgentHelloReply m;
            // Each case decodes into a throwaway value only to run the type's checks.
            return AgentHelloReply::Decode(payload, length, m);
        }
        case AGT_MSG_BROWSER_TYPE: {
            AgentBrowserType m;
            return AgentBrowserType::Decode(payload, length, m);
        }
        case AGT_MSG_HARD_INFO: {
            AgentHardInfo m;
            return AgentHardInfo::Decode(payload, length, m);
        }
        case AGT_MSG_START_REMOTE_SESSION: {
            AgentStartSession m;
            return AgentStartSession::Decode(payload, length, m);
        }
        case AGT_MSG_START_SESSION_RES: {
            AgentStartResult m;
            return AgentStartResult::Decode(payload, length, m);
        }
        case AGT_MSG_LOG_LEVEL: {
            AgentLogLevel m;
            return AgentLogLevel::Decode(payload, length, m);
        }
        case AGT_MSG_KEY_AUTH_RES: {
            AgentKeyAuthResult m;
            return AgentKeyAuthResult::Decode(payload, length, m);
        }
        case AGT_MSG_TWFID: {
            AgentTwfidReport m;
            return AgentTwfidReport::Decode(payload, length, m);
        }
        case AGT_MSG_KEY_AUTH:
        case AGT_MSG_RC_LIST:
        case AGT_MSG_CONF_XML: {
            std::string text;
            return DecodeAgentText(type, payload, length, text);
        }
        default:
            // Types not listed above carry no layout this module checks, so they pass unread.
            return true;
    }
}

// ---- Frames ----------------------------------------------------------------

void EncodeAgentHead(AgentHead form, uint16_t type, uint32_t length, uint8_t* out) {
    // The head is built in an aligned struct and copied out, so out needs no alignment but must
    // hold AgentHeadSize(form) bytes.
    PAGENT_REQ_HEADER head;
    memcpy(head.magic, kAgentMagic, sizeof(head.magic));
    head.version = kAgentVersion;
    head.reserved = 0;
    head.type = type;
    head.length = length;
    memcpy(out, &head, sizeof(head));
    if (form == AgentHead::kAgent) {
        // The agent form writes the 4 bytes after the 12-byte head as zero.
        memset(out + sizeof(head), 0, AgentHeadSize(form) - sizeof(head));
    }
}

bool BuildAgentFrame(AgentHead form, uint16_t type, const void* payload, size_t length,
                     std::vector<uint8_t>& out) {
    // A null payload with length 0 is accepted and gives a head-only frame.
    if (payload == nullptr && length > 0) {
        MV_LOGE("agt frame 0x%x: missing payload of %zu bytes", static_cast<unsigned>(type),
                length);
        return false;
    }
    // This check comes before the cast to uint32_t below, so the head's length field can never be
    // truncated.
    if (length > kAgentMaxPayload) {
        MV_LOGE("agt frame 0x%x: payload of %zu bytes above the limit", static_cast<unsigned>(type),
                length);
        return false;
    }
    size_t headSize = AgentHeadSize(form);
    // Every byte of the resized vector is overwritten by the head and the payload, so its old
    // content does not leak into the frame.
    out.resize(headSize + length);
    EncodeAgentHead(form, type, static_cast<uint32_t>(length), out.data());
    if (length > 0) {
        memcpy(out.data() + headSize, payload, length);
    }
    return true;
}

AgentHeadStatus ParseAgentHead(const void* data, size_t size, PAGENT_REQ_HEADER& head) {
    // Only 12 bytes are read even for the agent form, whose trailing zero word is not looked at.
    if (data == nullptr || size < sizeof(PAGENT_REQ_HEADER)) {
        return AgentHeadStatus::kShort;
    }
    memcpy(&head, data, sizeof(head));
    if (memcmp(head.magic, kAgentMagic, sizeof(head.magic)) != 0) {
        MV_LOGW("packet magic err");
        return AgentHeadStatus::kBadMagic;
    }
    // A non-zero reserved byte is reported as a version error.
    if (head.version != kAgentVersion || head.reserved != 0) {
        MV_LOGW("packet version err");
        return AgentHeadStatus::kBadVersion;
    }
    if (head.length > kAgentMaxPayload) {
        MV_LOGW("packet length err");
        return AgentHeadStatus::kBadLength;
    }
    return AgentHeadStatus::kOk;
}

AgentFrameReader::AgentFrameReader(AgentHead form, HeadCheck check)
    : form_(form), check_(std::move(check)) {}

void AgentFrameReader::Feed(const void* data, size_t size) {
    // Once error_ is set the reader is finished, so further bytes are dropped rather than held.
    if (error_ != AgentHeadStatus::kOk || data == nullptr || size == 0) {
        return;
    }
    // Drop what was handed out before the held bytes grow further.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

AgentFrameReader::Result AgentFrameReader::Next(AgentFrame& frame) {
    if (error_ != AgentHeadStatus::kOk) {
        return Result::kBadFrame;
    }
    size_t headSize = AgentHeadSize(form_);
    size_t held = Buffered();
    // The whole head of the peer's form is awaited, 16 bytes for the agent, so its zero word is
    // consumed with the frame even though parsing reads only 12.
    if (held < headSize) {
        return Result::kNeedMore;
    }
    PAGENT_REQ_HEADER head;
    // held is at least headSize, which is at least 12, so kShort cannot come back here.
    AgentHeadStatus status = ParseAgentHead(buffer_.data() + start_, held, head);
    if (status != AgentHeadStatus::kOk) {
        error_ = status;
        return Result::kBadFrame;
    }
    // headChecked_ makes check_ run once per head, even when Next is called many times while the
    // payload is still arriving.
    if (check_ && !headChecked_) {
        if (!check_(head.type, head.length)) {
            error_ = AgentHeadStatus::kRefused;
            return Result::kBadFrame;
        }
        headChecked_ = true;
    }
    // held minus headSize cannot underflow, since held is at least headSize here.
    if (held - headSize < head.length) {
        return Result::kNeedMore;
    }
    const uint8_t* payload = buffer_.data() + start_ + headSize;
    frame.type = head.type;
    // The payload is copied out, so the frame stays valid after later Feed calls compact or grow
    // the buffer.
    frame.payload.assign(payload, payload + head.length);
    start_ += headSize + head.length;
    // Cleared so that the next head is judged by check_.
    headChecked_ = false;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return Result::kFrame;
}

}  // namespace torvin
