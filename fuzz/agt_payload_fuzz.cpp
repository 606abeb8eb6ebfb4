// Runs every AGT payload decoder over arbitrary bytes, each from a block of
// exactly the input's size. The type check must agree with the decoder, and
// what a decoder accepts must survive encoding and decoding again.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Torvin/AgentProtocol.h"

namespace {

using namespace torvin;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Decodes the bytes as T and requires the decoder to accept exactly what CheckAgentPayload accepts
// for the type. An accepted value must encode to the fixed T::kSize bytes and decode again into a
// value equal under `same`, which compares the fields each payload carries.
template <typename T, typename Same>
void RoundTrip(uint16_t type, const uint8_t* p, size_t n, Same same) {
    T value;
    bool ok = T::Decode(p, n, value);
    // This agreement must hold for every input, including empty input passed as a null pointer.
    Check(ok == CheckAgentPayload(type, p, n));
    if (!ok) {
        return;
    }
    std::vector<uint8_t> encoded = value.Encode();
    Check(encoded.size() == T::kSize);
    T again;
    Check(T::Decode(encoded.data(), encoded.size(), again));
    Check(same(value, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap copy of exactly the input's size, so that ASan reports any decoder reading even one
    // byte past it; one byte is allocated when the input is empty.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        memcpy(block.get(), data, size);
    }
    // Empty input reaches the decoders as nullptr with length 0, never as a pointer to the spare
    // byte.
    const uint8_t* p = size == 0 ? nullptr : block.get();

    RoundTrip<AgentHelloReply>(AGT_MSG_HELLO_RES, p, size, [](const auto& a, const auto& b) {
        return a.heartbeatIntervalMs == b.heartbeatIntervalMs &&
               a.heartbeatTimeoutMs == b.heartbeatTimeoutMs;
    });
    RoundTrip<AgentBrowserType>(AGT_MSG_BROWSER_TYPE, p, size, [](const auto& a, const auto& b) {
        return a.browserType == b.browserType;
    });
    RoundTrip<AgentHardInfo>(AGT_MSG_HARD_INFO, p, size, [](const auto& a, const auto& b) {
        return a.sn == b.sn && a.mac == b.mac && a.realIp == b.realIp && a.realIpv6 == b.realIpv6;
    });
    RoundTrip<AgentStartSession>(
        AGT_MSG_START_REMOTE_SESSION, p, size, [](const auto& a, const auto& b) {
            return a.rcId == b.rcId && a.eventId == b.eventId && a.accessKey == b.accessKey;
        });
    RoundTrip<AgentStartResult>(AGT_MSG_START_SESSION_RES, p, size,
                                [](const auto& a, const auto& b) {
                                    return a.eventId == b.eventId && a.result == b.result;
                                });
    RoundTrip<AgentLogLevel>(AGT_MSG_LOG_LEVEL, p, size, [](const auto& a, const auto& b) {
        return a.level == b.level && a.module == b.module;
    });
    RoundTrip<AgentTwfidReport>(AGT_MSG_TWFID, p, size,
                                [](const auto& a, const auto& b) { return a.twfid == b.twfid; });
    RoundTrip<AgentKeyAuthResult>(AGT_MSG_KEY_AUTH_RES, p, size, [](const auto& a, const auto& b) {
        return a.passed == b.passed;
    });

    // For the text types, decoding must succeed exactly when the input is non-empty and holds a
    // NUL byte. For example, "ab\0c" (4 bytes) decodes, while "abc" does not.
    for (uint16_t type : {AGT_MSG_KEY_AUTH, AGT_MSG_RC_LIST, AGT_MSG_CONF_XML, AGT_MSG_ACK_DONE}) {
        std::string text;
        bool ok = DecodeAgentText(type, p, size, text);
        Check(ok == (size > 0 && memchr(p, 0, size) != nullptr));
        if (ok) {
            // The decoded text is shorter than the input and holds no NUL. Encoding it and
            // decoding again must give the same text.
            Check(text.size() < size && text.find('\0') == std::string::npos);
            std::vector<uint8_t> encoded = EncodeAgentText(text);
            std::string again;
            Check(DecodeAgentText(type, encoded.data(), encoded.size(), again) && again == text);
        }
    }
    return 0;
}
