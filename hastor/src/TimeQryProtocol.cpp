/*
 * Encodes and decodes the time-query link's fixed-size messages using big-endian fields.
 * BuildTimqMessage fills the 28-byte request. ReadAckqHead checks the 60-byte reply head and
 * unpacks it, and AckqPayloadText turns the body that follows into text.
 */
#include "TimeQryProtocol.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Torvin/BigEndian.h"
#include "Torvin/LogFile.h"

namespace {

uint64_t GetBe64(const uint8_t* p) {
    // The high 32-bit word comes first, so bytes 00 00 00 01 00 00 00 02 give 0x100000002.
    return (static_cast<uint64_t>(torvin::GetBe32(p)) << 32) | torvin::GetBe32(p + 4);
}

}  // namespace

void BuildTimqMessage(uint32_t type, uint32_t clockSeconds, const std::string& sessionId,
                      uint8_t out[kTimqLength]) {
    // Zeroing first pads a session id shorter than 16 bytes; bytes 12 to 27 then fill exactly the
    // 28.
    memset(out, 0, kTimqLength);
    memcpy(out, "TIMQ", 4);
    torvin::PutBe32(out + 4, type);
    torvin::PutBe32(out + 8, clockSeconds);
    memcpy(out + 12, sessionId.data(), std::min<size_t>(sessionId.size(), 16));
}

bool ReadAckqHead(const uint8_t head[kAckqHeadLength], AckqHead& out) {
    static const char kMagic[] = "ACKQ";
    for (int i = 0; i < 4; ++i) {
        // Each byte is upper-cased before comparison, so "ackq" or "AcKq" pass as well.
        if (toupper(head[i]) != kMagic[i]) {
            char text[9];
            snprintf(text, sizeof(text), "%02X%02X%02X%02X", head[0], head[1], head[2], head[3]);
            MV_LOGE("[timeqry] client check msg head error, header:%s.", text);
            return false;
        }
    }
    out.type = torvin::GetBe32(head + 4);
    out.status = static_cast<int32_t>(torvin::GetBe32(head + 12));
    // All 16 bytes are taken as they are, zero bytes included.
    out.newSessionId.assign(reinterpret_cast<const char*>(head + 16), 16);
    out.fluxUp = GetBe64(head + 40);
    out.fluxDown = GetBe64(head + 48);
    out.payloadLength = torvin::GetBe32(head + 56);
    // This bound lets SendAndRecvMsg read the payload into its 516-byte buffer.
    if (out.payloadLength > kAckqPayloadMax) {
        MV_LOGE("[timeqry] reply payload of %u bytes is longer than the %zu the reply may carry",
                out.payloadLength, kAckqPayloadMax);
        return false;
    }
    return true;
}

std::string AckqPayloadText(const uint8_t* payload, size_t length) {
    const char* text = reinterpret_cast<const char*>(payload);
    // strnlen stops at length, so a payload without a zero byte is taken whole.
    return std::string(text, strnlen(text, length));
}
