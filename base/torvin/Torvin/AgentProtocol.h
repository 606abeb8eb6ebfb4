// The AGT protocol of ostrel.sock, shared by every program that speaks it: the
// frame head, the message types, the payload layouts, building frames and an
// incremental frame reader.
//
// A frame is a head followed by `length` payload bytes. All integers are in
// the host's byte order (every peer runs on the same machine). Frames sent to
// the agent (by hastor, fennig, pelgrim and the outside clients) carry the
// 12-byte head; frames sent by the agent carry 16 bytes (the 12 and a zero
// word). Each side reads exactly its peer's form.
//
// Every decode is given the payload and its length: a payload shorter than its
// type needs, or a text without its terminating zero inside the payload (or
// inside its field), is refused with a logged error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvin {

// The frame head; the agent's form adds a zero 32-bit word after it.
struct PAGENT_REQ_HEADER {
    char magic[4];     // "AGT" and a zero byte
    uint8_t version;   // kAgentVersion
    uint8_t reserved;  // 0
    uint16_t type;     // AgentMsgType
    uint32_t length;   // payload bytes, the head not counted
};
static_assert(sizeof(PAGENT_REQ_HEADER) == 12, "the AGT head has no padding");

constexpr char kAgentMagic[4] = {'A', 'G', 'T', '\0'};
constexpr uint8_t kAgentVersion = 1;
// Largest payload a frame may carry (10 MiB).
constexpr uint32_t kAgentMaxPayload = 0xA00000;

// The two forms of the head, by their size in bytes.
enum class AgentHead : uint8_t {
    kClient = 12,  // frames sent to the agent
    kAgent = 16,   // frames sent by the agent
};
constexpr size_t AgentHeadSize(AgentHead form) {
    return static_cast<size_t>(form);
}

enum AgentMsgType : uint16_t {
    // Sent to the agent (12-byte head).
    AGT_MSG_HELLO = 1,              // hastor; no payload
    AGT_MSG_HELLO_ACK = 2,          // hastor; no payload
    AGT_MSG_HEARTBEAT = 3,          // hastor; no payload
    AGT_MSG_TWFID = 4,              // AgentTwfidReport
    AGT_MSG_LOGOUT = 5,             // hastor; no payload
    AGT_MSG_START_SESSION_RES = 6,  // hastor; AgentStartResult
    AGT_MSG_TRAY_STARTED = 7,       // hastor; no payload
    AGT_MSG_TEST_RES = 8,           // payload not read
    AGT_MSG_KEY_AUTH = 9,           // dunmoor; the VDC address as text
    AGT_MSG_CONF_QUERY = 11,        // fennig; kAgentConfQuery without a zero (not read)
    AGT_MSG_PENDRA_LOGOUT = 13,     // the pendra client; no payload
    AGT_MSG_DOWNLOAD_ERROR = 14,    // pelgrim; no payload
    // Sent by the agent (16-byte head).
    AGT_MSG_KEY_AUTH_RES = 0x000A,          // AgentKeyAuthResult
    AGT_MSG_HELLO_RES = 0xF001,             // AgentHelloReply
    AGT_MSG_BROWSER_TYPE = 0xF002,          // AgentBrowserType
    AGT_MSG_HEARTBEAT_RES = 0xF003,         // no payload
    AGT_MSG_AGENT_LOGOUT = 0xF005,          // no payload
    AGT_MSG_HARD_INFO = 0xF006,             // AgentHardInfo
    AGT_MSG_START_REMOTE_SESSION = 0xF007,  // AgentStartSession
    AGT_MSG_RC_LIST = 0xF008,               // the resource list as text
    AGT_MSG_LOG_LEVEL = 0xF009,             // AgentLogLevel
    AGT_MSG_CONF_XML = 0xF00B,              // the configuration XML as text
    AGT_MSG_ACK_DONE = 0xF00C,              // kAgentAckDone as text
    AGT_MSG_NOT_PENDRA = 0xF00D,            // no payload
    AGT_MSG_VDC_LOGOUT = 0xF00F,            // no payload
};

// The payload of the configuration query (sent without a terminating zero).
constexpr char kAgentConfQuery[] = "get_conf_xml";
// The payload of the acknowledgement-done message (sent with its zero).
constexpr char kAgentAckDone[] = "all_ack_done";

// ---- Payloads ------------------------------------------------------------

// 0xF001: the heartbeat settings, in milliseconds.
struct AgentHelloReply {
    static constexpr size_t kSize = 16;
    int64_t heartbeatIntervalMs = 0;
    int64_t heartbeatTimeoutMs = 0;
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentHelloReply& out);
};

// 0xF002: the browser type the agent holds.
struct AgentBrowserType {
    static constexpr size_t kSize = 4;
    int32_t browserType = 0;
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentBrowserType& out);
};

// 0xF006: the terminal's hardware identity, four zero-filled fields, each
// zero-terminated inside its field.
struct AgentHardInfo {
    static constexpr size_t kSize = 96;
    static constexpr size_t kSnOffset = 0, kSnSize = 16;
    static constexpr size_t kMacOffset = 16, kMacSize = 18;
    static constexpr size_t kRealIpOffset = 34, kRealIpSize = 16;
    static constexpr size_t kRealIpv6Offset = 50, kRealIpv6Size = 46;
    std::string sn, mac, realIp, realIpv6;
    // Each value is cut to its field's size minus one.
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentHardInfo& out);
};

// 0xF007: open a resource. The access key may fill all 64 characters of its
// field; the 4 zero bytes after the field then terminate it.
struct AgentStartSession {
    static constexpr size_t kSize = 76;
    static constexpr size_t kAccessKeyOffset = 8, kAccessKeySize = 64;
    int32_t rcId = 0;  // -1 asks for the default resource
    uint32_t eventId = 0;
    std::string accessKey;  // empty outside UDM mode; cut to 64 characters
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentStartSession& out);
};

// How long hastor lets a desktop take to become usable after a start order
// before it gives up and answers the start with its failure. The agent's
// wait for that answer is derived from it, so that the answer always comes
// inside the wait.
constexpr int32_t kDesktopStartLimitMs = 120 * 1000;
// How long hastor then gives the desktop program it started to fetch its
// session parameters; a desktop that never does is not an opened one. The
// agent's wait covers both.
constexpr int32_t kDesktopParamsWaitMs = 30 * 1000;

// 6: the outcome of a start, echoing the request's event id.
struct AgentStartResult {
    static constexpr size_t kSize = 8;
    uint32_t eventId = 0;
    int32_t result = 0;
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentStartResult& out);
};

// 0xF009: a log level for another module.
struct AgentLogLevel {
    static constexpr size_t kSize = 8;
    int32_t level = 0;
    int32_t module = 0;
    std::vector<uint8_t> Encode() const;
    static bool Decode(const void* payload, size_t length, AgentLogLevel& out);
};

// 4: a new session cookie, at most 16 characters and a zero byte.
struct AgentTwfidReport {
    static constexpr size_t kSize = 17;
    std::string twfid;  // cut to 16 characters
    // Always 17 bytes, zero-filled.
    std::vector<uint8_t> Encode() const;
    // Takes the text before the first zero, which must lie within the first
    // 17 bytes of the payload.
    static bool Decode(const void* payload, size_t length, AgentTwfidReport& out);
};

// 10: the key sign-in outcome, the character '1' or '0'.
struct AgentKeyAuthResult {
    static constexpr size_t kSize = 1;
    bool passed = false;
    std::vector<uint8_t> Encode() const;
    // Any character other than '1' reads as failed.
    static bool Decode(const void* payload, size_t length, AgentKeyAuthResult& out);
};

// Text payloads (types 9, 0xF008, 0xF00B, 0xF00C): the text and its zero byte.
std::vector<uint8_t> EncodeAgentText(const std::string& text);
// The text before the first zero byte, which must lie inside the payload.
// type only names the message in the log.
bool DecodeAgentText(uint16_t type, const void* payload, size_t length, std::string& text);

// The smallest payload a message type needs (0 for types without a payload,
// and for types this module does not know).
size_t AgentPayloadMinSize(uint16_t type);
// Checks a payload against its type's layout: the size, and the terminating
// zero of every text. Types without a payload and unknown types pass. Logs a
// refusal. Equivalent to the type's Decode, without the result.
bool CheckAgentPayload(uint16_t type, const void* payload, size_t length);

// ---- Frames ----------------------------------------------------------------

// Writes the head (AgentHeadSize(form) bytes) for a payload of length bytes.
void EncodeAgentHead(AgentHead form, uint16_t type, uint32_t length, uint8_t* out);

// Builds one whole frame into out (replacing its content). False, logged, for
// a missing payload with a length above 0 or a payload above kAgentMaxPayload.
bool BuildAgentFrame(AgentHead form, uint16_t type, const void* payload, size_t length,
                     std::vector<uint8_t>& out);

enum class AgentHeadStatus {
    kOk,
    kShort,       // fewer than 12 bytes given
    kBadMagic,    // "packet magic err"
    kBadVersion,  // version not 1, or reserved byte not 0: "packet version err"
    kBadLength,   // length above kAgentMaxPayload: "packet length err"
    kRefused,     // AgentFrameReader: the reader's head check refused the head
};

// Reads the first 12 bytes of a head into head and checks them: magic,
// version, reserved byte and length, in that order. A failed check is logged
// as a warning. The agent's zero word is not checked.
AgentHeadStatus ParseAgentHead(const void* data, size_t size, PAGENT_REQ_HEADER& head);

// One received frame.
struct AgentFrame {
    uint16_t type = 0;
    std::vector<uint8_t> payload;
};

// Cuts a byte stream into frames: bytes may arrive in any split, and a frame
// is handed out once all of it has arrived. A head that fails its checks ends
// the reader: from then on Next answers kBadFrame and the caller drops the
// connection. No memory is taken on the word of a length field: only the
// bytes that actually arrived are held.
class AgentFrameReader {
public:
    enum class Result { kFrame, kNeedMore, kBadFrame };

    // Judges a head (its type and payload length) as soon as it has arrived,
    // before any of its payload is waited for: false ends the reader with
    // kBadFrame and error() kRefused. Lets a server whose messages are small
    // refuse a long frame at once rather than at kAgentMaxPayload. Called
    // once for each head; the check logs its own refusal.
    typedef std::function<bool(uint16_t type, uint32_t length)> HeadCheck;

    // form: the head form the peer sends.
    explicit AgentFrameReader(AgentHead form, HeadCheck check = nullptr);

    // Appends received bytes (ignored once the reader has failed).
    void Feed(const void* data, size_t size);
    // The next whole frame, if any. Call until it answers kNeedMore.
    Result Next(AgentFrame& frame);

    // Bytes held that do not yet make a whole frame.
    size_t Buffered() const { return buffer_.size() - start_; }
    // Why the reader failed (kOk while it has not).
    AgentHeadStatus error() const { return error_; }
    AgentHead form() const { return form_; }

private:
    AgentHead form_;
    HeadCheck check_;
    bool headChecked_ = false;  // the head at start_ has passed check_
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;  // first byte not yet handed out
    AgentHeadStatus error_ = AgentHeadStatus::kOk;
};

}  // namespace torvin
