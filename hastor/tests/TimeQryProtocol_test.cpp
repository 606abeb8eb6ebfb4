// The messages of the time-query link: the client's TIMQ message and the
// head of the VDC's ACKQ reply.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "TimeQryProtocol.h"
#include "Torvin/BigEndian.h"

namespace {

// Lays out an ACKQ head of kAckqHeadLength zero bytes: magic at 0, then big-endian type at 4,
// status at 12, a 16-byte session id at 16, upward and downward flux at 40 and 48, and payload
// length at 56. sessionId must hold at least 16 bytes.
std::string Head(const char* magic, uint32_t type, int32_t status, const std::string& sessionId,
                 uint64_t up, uint64_t down, uint32_t length) {
    std::string head(kAckqHeadLength, '\0');
    auto* p = reinterpret_cast<unsigned char*>(&head[0]);
    memcpy(p, magic, 4);
    torvin::PutBe32(p + 4, type);
    torvin::PutBe32(p + 12, static_cast<uint32_t>(status));
    memcpy(p + 16, sessionId.data(), 16);
    // Each 64-bit value goes out high word first, so 0x1122334455667788 becomes 11223344 then
    // 55667788.
    torvin::PutBe32(p + 40, static_cast<uint32_t>(up >> 32));
    torvin::PutBe32(p + 44, static_cast<uint32_t>(up));
    torvin::PutBe32(p + 48, static_cast<uint32_t>(down >> 32));
    torvin::PutBe32(p + 52, static_cast<uint32_t>(down));
    torvin::PutBe32(p + 56, length);
    return head;
}

}  // namespace

TEST(TimeQryProtocol, ClientMessageLayout) {
    uint8_t message[kTimqLength];
    // The message is 28 bytes: magic, type, the number in big-endian, then the session id cut to
    // 16 bytes, so "XYZ" never appears.
    BuildTimqMessage(TIMQ_CONNECT, 0x01020304, "0123456789abcdefXYZ", message);
    EXPECT_EQ(testsupport::HexText(std::string(reinterpret_cast<char*>(message), kTimqLength)),
              "54494D51000000040102030430313233343536373839616263646566");
    // A shorter id is padded with zero bytes up to its 16-byte slot at offset 12.
    BuildTimqMessage(TIMQ_QUERY, 7, "short", message);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(message + 12), 16),
              std::string("short") + std::string(11, '\0'));
}

TEST(TimeQryProtocol, ReplyHeads) {
    // The magic matches regardless of case. The payload length may reach 516 but not 517, so
    // 0xFFFFFFFF is refused as well.
    struct Case {
        const char* name;
        std::string head;
        bool accepted;
    } cases[] = {
        {"status", Head("ACKQ", 1, 5, "0123456789abcdef", 100, 200, 0), true},
        {"lower-case magic", Head("ackq", 2, 0, "0123456789abcdef", 1, 2, 12), true},
        {"mixed-case magic", Head("AcKq", 6, 0, "0123456789abcdef", 0, 0, 516), true},
        {"payload beyond the buffer", Head("ACKQ", 2, 0, "0123456789abcdef", 0, 0, 517), false},
        {"other magic", Head("TIMQ", 1, 5, "0123456789abcdef", 0, 0, 0), false},
        {"huge payload", Head("ACKQ", 2, 0, "0123456789abcdef", 0, 0, 0xFFFFFFFF), false},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        AckqHead head;
        EXPECT_EQ(ReadAckqHead(reinterpret_cast<const uint8_t*>(c.head.data()), head), c.accepted)
            << c.name;
        // Only refusals are checked for a log line.
        if (!c.accepted) {
            EXPECT_FALSE(log.All().empty()) << c.name;
        }
    }
    AckqHead head;
    std::string status = Head("ACKQ", 1, -12, "fedcba9876543210", 100, 0x1122334455667788, 3);
    ASSERT_TRUE(ReadAckqHead(reinterpret_cast<const uint8_t*>(status.data()), head));
    EXPECT_EQ(head.type, 1u);
    // The status is read back as signed, so -12 survives being written through an unsigned put.
    EXPECT_EQ(head.status, -12);
    EXPECT_EQ(head.newSessionId, "fedcba9876543210");
    EXPECT_EQ(head.fluxUp, 100u);
    EXPECT_EQ(head.fluxDown, 0x1122334455667788u);
    EXPECT_EQ(head.payloadLength, 3u);
    const uint8_t payload[] = {'a', 'b', 0, 'c'};
    // The text stops at the first zero byte or at the given length, whichever comes first: 4 bytes
    // give "ab", 1 byte gives "a".
    EXPECT_EQ(AckqPayloadText(payload, sizeof(payload)), "ab");
    EXPECT_EQ(AckqPayloadText(payload, 1), "a");
}
