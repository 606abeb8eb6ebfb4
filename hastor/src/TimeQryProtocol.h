// The messages of the time-query link: the client's 28-byte TIMQ message and
// the VDC's ACKQ reply (a 60-byte head and at most 516 payload bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kTimqLength = 28;
constexpr size_t kAckqHeadLength = 60;
// The room the reply buffer leaves for a payload.
constexpr size_t kAckqPayloadMax = 516;

// What the client sends: 1 update, 2 new session, 3 regular query, 4 connect,
// 5 VDC time.
enum TimqType : uint32_t {
    TIMQ_UPDATE = 1,
    TIMQ_NEW_SESSION = 2,
    TIMQ_QUERY = 3,
    TIMQ_CONNECT = 4,
    TIMQ_VDC_TIME = 5,
};

// "TIMQ", the type, the clock in seconds and the first 16 characters of the
// session id (zero-padded when shorter).
void BuildTimqMessage(uint32_t type, uint32_t clockSeconds, const std::string& sessionId,
                      uint8_t out[kTimqLength]);

struct AckqHead {
    uint32_t type = 0;
    int32_t status = 0;        // type 1
    std::string newSessionId;  // type 4: the 16 bytes at offset 16
    uint64_t fluxUp = 0;       // types 1 and 2
    uint64_t fluxDown = 0;
    uint32_t payloadLength = 0;
};

// Reads a reply head: false (logged) when the magic is not "ACKQ" in any
// letter case or the payload would not fit the reply buffer.
bool ReadAckqHead(const uint8_t head[kAckqHeadLength], AckqHead& out);

// The text of a payload: up to its first zero byte.
std::string AckqPayloadText(const uint8_t* payload, size_t length);
