/*
 * Tests the agent frame protocol end to end. It covers head encoding in the 12-byte client and
 * 16-byte agent forms, the limits BuildAgentFrame enforces, and the per-type payload decoders with
 * their minimum sizes and zero-terminated texts. It also covers AgentFrameReader, which
 * reassembles frames fed in arbitrary pieces and fails for good on a bad head. The reader tests
 * run once per head form through a parameterised suite. The last group spawns the ostrel Python
 * peer listening on a socket in a temporary folder, drives a session over ECSocketClient, and
 * checks the peer's JSON-lines record.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/ECSocketClient.h"
#include "Torvin/ProcessSignal.h"

// posix_spawnp below hands this environment to the peer, so python3 sees the same PATH and
// variables as the test.
extern char** environ;

namespace {

using namespace torvin;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// EXPECT rather than ASSERT, so a refused build is reported while the helper still returns
// whatever out holds and the calling test goes on.
Bytes Frame(AgentHead form, uint16_t type, const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(BuildAgentFrame(form, type, payload.data(), payload.size(), out));
    return out;
}

// Joins frames into one stream in the given order, to feed several frames or a frame split at any
// point.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- Head layout ------------------------------------------------------------

TEST(AgentProtocol, HeadLayoutOfBothForms) {
    // The buffer is prefilled with 0xEE, so bytes the encoder does not write stay visible and can
    // be checked at index 12 onwards.
    uint8_t head[16];
    memset(head, 0xEE, sizeof(head));
    EncodeAgentHead(AgentHead::kClient, 0x1234, 0x0A0B0C0D, head);
    uint16_t type = 0x1234;
    uint32_t length = 0x0A0B0C0D;
    // Magic "AGT" with a zero fourth byte, version 1 and reserved 0. The type and length are then
    // copied in host byte order, so the expected head is right on either endianness.
    uint8_t expected[12] = {'A', 'G', 'T', 0, 1, 0};
    memcpy(expected + 6, &type, 2);  // host byte order
    memcpy(expected + 8, &length, 4);
    EXPECT_EQ(0, memcmp(head, expected, 12));
    EXPECT_EQ(head[12], 0xEE);  // the client form writes 12 bytes only

    EncodeAgentHead(AgentHead::kAgent, 0x1234, 0x0A0B0C0D, head);
    EXPECT_EQ(0, memcmp(head, expected, 12));
    // The agent form adds four zero bytes after the common 12-byte head, which makes a 16-byte
    // head.
    EXPECT_EQ(Bytes(head + 12, head + 16), Bytes(4, 0));

    // These offsets pin the packed head struct: magic in bytes 0–3, version at 4, reserved at 5, a
    // 16-bit type at 6 and a 32-bit length at 8.
    EXPECT_EQ(offsetof(PAGENT_REQ_HEADER, version), 4u);
    EXPECT_EQ(offsetof(PAGENT_REQ_HEADER, reserved), 5u);
    EXPECT_EQ(offsetof(PAGENT_REQ_HEADER, type), 6u);
    EXPECT_EQ(offsetof(PAGENT_REQ_HEADER, length), 8u);
}

TEST(AgentProtocol, BuildFrameChecksItsPayload) {
    testsupport::LogCapture log;
    Bytes out = {9, 9};
    // A null payload with a non-zero length is refused and logged as "missing payload". A null
    // payload with length 0 is a valid bare head.
    EXPECT_FALSE(BuildAgentFrame(AgentHead::kClient, AGT_MSG_START_SESSION_RES, nullptr, 5, out));
    // A bare head: no payload, length 0 (pelgrim's download-error notice).
    ASSERT_TRUE(BuildAgentFrame(AgentHead::kClient, AGT_MSG_DOWNLOAD_ERROR, nullptr, 0, out));
    EXPECT_EQ(out.size(), 12u);
    ASSERT_TRUE(BuildAgentFrame(AgentHead::kAgent, AGT_MSG_HEARTBEAT_RES, nullptr, 0, out));
    EXPECT_EQ(out.size(), 16u);

    // One byte over kAgentMaxPayload is refused. Exactly the limit gives an agent-form frame of 16
    // + kAgentMaxPayload bytes.
    Bytes big(kAgentMaxPayload + 1, 'x');
    EXPECT_FALSE(BuildAgentFrame(AgentHead::kAgent, AGT_MSG_RC_LIST, big.data(), big.size(), out));
    ASSERT_TRUE(
        BuildAgentFrame(AgentHead::kAgent, AGT_MSG_RC_LIST, big.data(), big.size() - 1, out));
    EXPECT_EQ(out.size(), 16u + kAgentMaxPayload);
    EXPECT_TRUE(log.Contains("missing payload"));
    EXPECT_TRUE(log.Contains("above the limit"));
}

// ---- Payloads -------------------------------------------------------------

// One message type: a good payload and what it decodes to, and payloads
// whose text has no terminating zero where it must have one.
struct PayloadCase {
    const char* name;
    uint16_t type;
    Bytes good;
    std::string decoded;  // the decoder's result, summarised
    // Payloads of full size in which a text that must carry a zero byte carries none. This can be
    // one fixed field filled to its end, or a plain text sent without its terminator.
    std::vector<Bytes> missingZero;
};

// Runs the type's decoder; the summary of the result, or "refused".
std::string Decode(uint16_t type, const uint8_t* p, size_t n) {
    // Each fixed-layout type goes through its own Decode and is summarised as a string. Every
    // other type, unknown ones included, goes through DecodeAgentText. Any refusal breaks out of
    // the switch and yields "refused".
    switch (type) {
        case AGT_MSG_HELLO_RES: {
            AgentHelloReply m;
            if (!AgentHelloReply::Decode(p, n, m))
                break;
            return std::to_string(m.heartbeatIntervalMs) + "/" +
                   std::to_string(m.heartbeatTimeoutMs);
        }
        case AGT_MSG_BROWSER_TYPE: {
            AgentBrowserType m;
            if (!AgentBrowserType::Decode(p, n, m))
                break;
            return std::to_string(m.browserType);
        }
        case AGT_MSG_HARD_INFO: {
            AgentHardInfo m;
            if (!AgentHardInfo::Decode(p, n, m))
                break;
            return m.sn + "|" + m.mac + "|" + m.realIp + "|" + m.realIpv6;
        }
        case AGT_MSG_START_REMOTE_SESSION: {
            AgentStartSession m;
            if (!AgentStartSession::Decode(p, n, m))
                break;
            return std::to_string(m.rcId) + "/" + std::to_string(m.eventId) + "/" + m.accessKey;
        }
        case AGT_MSG_START_SESSION_RES: {
            AgentStartResult m;
            if (!AgentStartResult::Decode(p, n, m))
                break;
            return std::to_string(m.eventId) + "/" + std::to_string(m.result);
        }
        case AGT_MSG_LOG_LEVEL: {
            AgentLogLevel m;
            if (!AgentLogLevel::Decode(p, n, m))
                break;
            return std::to_string(m.level) + "/" + std::to_string(m.module);
        }
        case AGT_MSG_TWFID: {
            AgentTwfidReport m;
            if (!AgentTwfidReport::Decode(p, n, m))
                break;
            return m.twfid;
        }
        case AGT_MSG_KEY_AUTH_RES: {
            AgentKeyAuthResult m;
            if (!AgentKeyAuthResult::Decode(p, n, m))
                break;
            return m.passed ? "passed" : "failed";
        }
        default: {
            std::string text;
            if (!DecodeAgentText(type, p, n, text))
                break;
            return text;
        }
    }
    return "refused";
}

// Decodes from a heap block of exactly n bytes, so that a read past the
// payload is caught by the address sanitizer.
std::string DecodeExact(uint16_t type, const Bytes& payload, size_t n) {
    // For n of 0 the decoders get a null pointer, as for a frame without payload. Otherwise they
    // get a block sized exactly n, so reading even one byte past it is a heap overflow the
    // sanitizer reports.
    std::unique_ptr<uint8_t[]> block(new uint8_t[n == 0 ? 1 : n]);
    memcpy(block.get(), payload.data(), n);
    std::string result = Decode(type, n == 0 ? nullptr : block.get(), n);
    // CheckAgentPayload must accept exactly the payloads its type's decoder accepts. Each call
    // here checks the two against each other.
    bool checked = CheckAgentPayload(type, n == 0 ? nullptr : block.get(), n);
    EXPECT_EQ(checked, result != "refused")
        << "CheckAgentPayload disagrees for 0x" << std::hex << type;
    return result;
}

Bytes Filled(size_t n, uint8_t value) {
    return Bytes(n, value);
}

std::vector<PayloadCase> PayloadCases() {
    AgentHardInfo hard;
    hard.sn = "SN-0001";
    hard.mac = "00:11:22:33:44:55";
    hard.realIp = "10.1.2.3";
    hard.realIpv6 = "fe80::1";
    std::vector<Bytes> hardNoZero;
    // The four hardware text fields as the encoder lays them out: 16 bytes at 0, 18 at 16, 16 at
    // 34 and 46 at 50. That ends at byte 96.
    const size_t offsets[] = {0, 16, 34, 50}, sizes[] = {16, 18, 16, 46};
    for (int i = 0; i < 4; ++i) {
        Bytes bad = hard.Encode();
        // Filling one whole field with 'Z' removes its only zero, so that field alone lacks a
        // terminator while the others stay good.
        memset(bad.data() + offsets[i], 'Z', sizes[i]);  // a field filled to its end
        hardNoZero.push_back(bad);
    }
    AgentStartSession start;
    start.rcId = -1;
    start.eventId = 77;
    start.accessKey = "key-1";
    Bytes startNoZero = start.Encode();
    // The access key starts at byte 8, after the two 4-byte ids. Its 64 bytes and the 4 zero bytes
    // after them are all overwritten, because those trailing zeros would otherwise end a
    // full-length key (see FixedFieldsAreCutToFit).
    memset(startNoZero.data() + 8, 'K', 68);  // key and the 4 bytes after it

    AgentHelloReply hello;
    hello.heartbeatIntervalMs = 5000;
    hello.heartbeatTimeoutMs = 15001000;
    AgentBrowserType browser;
    browser.browserType = 2;
    AgentStartResult result;
    result.eventId = 77;
    result.result = 3;
    AgentLogLevel level;
    level.level = 0;
    level.module = 4;
    AgentTwfidReport twfid;
    twfid.twfid = "0123456789abcdef";
    AgentKeyAuthResult key;
    key.passed = true;

    // For plain texts, the good payload is EncodeAgentText's output with its zero, and the bad one
    // is the same characters without it. For twfid, the bad payload is its 17-byte layout filled
    // with non-zero bytes.
    return {
        {"hello reply", AGT_MSG_HELLO_RES, hello.Encode(), "5000/15001000", {}},
        {"browser type", AGT_MSG_BROWSER_TYPE, browser.Encode(), "2", {}},
        {"hardware identity", AGT_MSG_HARD_INFO, hard.Encode(),
         "SN-0001|00:11:22:33:44:55|10.1.2.3|fe80::1", hardNoZero},
        {"start remote session",
         AGT_MSG_START_REMOTE_SESSION,
         start.Encode(),
         "-1/77/key-1",
         {startNoZero}},
        {"start result", AGT_MSG_START_SESSION_RES, result.Encode(), "77/3", {}},
        {"log level", AGT_MSG_LOG_LEVEL, level.Encode(), "0/4", {}},
        {"twfid", AGT_MSG_TWFID, twfid.Encode(), "0123456789abcdef", {Filled(17, 'T')}},
        {"key sign-in result", AGT_MSG_KEY_AUTH_RES, key.Encode(), "passed", {}},
        {"key sign-in request",
         AGT_MSG_KEY_AUTH,
         EncodeAgentText("vdc.example:443"),
         "vdc.example:443",
         {ToBytes("vdc.example:443")}},
        {"resource list",
         AGT_MSG_RC_LIST,
         EncodeAgentText("<Resource/>"),
         "<Resource/>",
         {ToBytes("<Resource/>")}},
        {"configuration",
         AGT_MSG_CONF_XML,
         EncodeAgentText("<Conf a='1'/>"),
         "<Conf a='1'/>",
         {ToBytes("<Conf a='1'/>")}},
    };
}

TEST(AgentPayload, EveryTypeDecodesItsGoodPayload) {
    for (const PayloadCase& c : PayloadCases()) {
        SCOPED_TRACE(c.name);
        // Written as an equality with max, this checks that each good payload is at least
        // AgentPayloadMinSize bytes long.
        EXPECT_EQ(c.good.size(), std::max<size_t>(AgentPayloadMinSize(c.type), c.good.size()));
        EXPECT_EQ(DecodeExact(c.type, c.good, c.good.size()), c.decoded);
        // Extra bytes after the layout are not an error.
        Bytes longer = c.good;
        longer.push_back('x');
        EXPECT_EQ(DecodeExact(c.type, longer, longer.size()), c.decoded);
    }
}

TEST(AgentPayload, EveryTypeRefusesAShortPayload) {
    for (const PayloadCase& c : PayloadCases()) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        size_t need = AgentPayloadMinSize(c.type);
        ASSERT_GT(need, 0u);
        // Both one byte under the minimum and an empty payload are refused, and every type in the
        // table has a non-zero minimum.
        EXPECT_EQ(DecodeExact(c.type, c.good, need - 1), "refused");
        EXPECT_EQ(DecodeExact(c.type, c.good, 0), "refused");
        bool errorRecord = false;
        for (const std::string& line : log.Lines()) {
            // An error record is a captured line with the "3:" prefix that also names the short
            // payload. Another level, or another message, does not count.
            errorRecord |=
                line.rfind("3:", 0) == 0 && line.find("payload too short") != std::string::npos;
        }
        EXPECT_TRUE(errorRecord) << "refusals are logged as errors: " << log.All();
    }
}

TEST(AgentPayload, TextsWithoutTheirZeroAreRefused) {
    for (const PayloadCase& c : PayloadCases()) {
        SCOPED_TRACE(c.name);
        for (const Bytes& bad : c.missingZero) {
            testsupport::LogCapture log;
            EXPECT_EQ(DecodeExact(c.type, bad, bad.size()), "refused");
            EXPECT_TRUE(log.Contains("without terminating zero")) << log.All();
        }
    }
}

TEST(AgentPayload, TextEndsAtItsFirstZero) {
    // The length counts the zero; bytes after it are not part of the text.
    Bytes payload = ToBytes(std::string("abc\0def\0", 8));
    EXPECT_EQ(DecodeExact(AGT_MSG_RC_LIST, payload, payload.size()), "abc");
    // An empty text is a text (the handler decides what it means).
    EXPECT_EQ(DecodeExact(AGT_MSG_CONF_XML, Bytes{0}, 1), "");
    // The acknowledgement-done text decodes, but is not required to.
    std::string done;
    // "all_ack_done" is 12 characters, so its encoding with the zero is 13 bytes. ACK_DONE still
    // passes with no payload at all, because its minimum size is 0.
    Bytes ack = EncodeAgentText(kAgentAckDone);
    EXPECT_EQ(ack.size(), 13u);
    ASSERT_TRUE(DecodeAgentText(AGT_MSG_ACK_DONE, ack.data(), ack.size(), done));
    EXPECT_EQ(done, "all_ack_done");
    EXPECT_TRUE(CheckAgentPayload(AGT_MSG_ACK_DONE, nullptr, 0));
}

TEST(AgentPayload, TypesWithoutPayloadAndUnknownTypesPass) {
    // These types have a minimum payload of 0, as does 0x7777. An empty, null payload therefore
    // passes CheckAgentPayload for each of them.
    for (uint16_t type : std::initializer_list<uint16_t>{
             AGT_MSG_HELLO, AGT_MSG_HELLO_ACK, AGT_MSG_HEARTBEAT, AGT_MSG_LOGOUT,
             AGT_MSG_TRAY_STARTED, AGT_MSG_TEST_RES, AGT_MSG_CONF_QUERY, AGT_MSG_PENDRA_LOGOUT,
             AGT_MSG_DOWNLOAD_ERROR, AGT_MSG_HEARTBEAT_RES, AGT_MSG_AGENT_LOGOUT,
             AGT_MSG_NOT_PENDRA, AGT_MSG_VDC_LOGOUT, AGT_MSG_ACK_DONE,
             static_cast<uint16_t>(0x7777)}) {
        EXPECT_EQ(AgentPayloadMinSize(type), 0u) << type;
        EXPECT_TRUE(CheckAgentPayload(type, nullptr, 0)) << type;
    }
}

// The encoder cuts each hardware field to its size minus one, keeping a zero. For example, 40 's'
// in the 16-byte sn field come back as 15.
TEST(AgentPayload, FixedFieldsAreCutToFit) {
    AgentHardInfo hard;
    hard.sn = std::string(40, 's');
    hard.mac = std::string(40, 'm');
    hard.realIp = std::string(40, 'i');
    hard.realIpv6 = std::string(80, '6');
    Bytes encoded = hard.Encode();
    ASSERT_EQ(encoded.size(), AgentHardInfo::kSize);
    AgentHardInfo back;
    ASSERT_TRUE(AgentHardInfo::Decode(encoded.data(), encoded.size(), back));
    EXPECT_EQ(back.sn, std::string(15, 's'));
    EXPECT_EQ(back.mac, std::string(17, 'm'));
    EXPECT_EQ(back.realIp, std::string(15, 'i'));
    EXPECT_EQ(back.realIpv6, std::string(45, '6'));

    // The access key may fill its 64 characters; the zero bytes after it end it.
    AgentStartSession start;
    start.rcId = 12;
    // A 64-character key fills its field exactly, and the four zero bytes after it end it. A
    // 70-character key is cut to 64.
    start.accessKey = std::string(64, 'k');
    encoded = start.Encode();
    ASSERT_EQ(encoded.size(), AgentStartSession::kSize);
    EXPECT_EQ(Bytes(encoded.end() - 4, encoded.end()), Bytes(4, 0));
    AgentStartSession startBack;
    ASSERT_TRUE(AgentStartSession::Decode(encoded.data(), encoded.size(), startBack));
    EXPECT_EQ(startBack.accessKey, std::string(64, 'k'));
    start.accessKey = std::string(70, 'k');
    encoded = start.Encode();
    ASSERT_TRUE(AgentStartSession::Decode(encoded.data(), encoded.size(), startBack));
    EXPECT_EQ(startBack.accessKey, std::string(64, 'k'));

    AgentTwfidReport twfid;
    twfid.twfid = std::string(30, 'w');
    encoded = twfid.Encode();
    // The twfid payload is 17 bytes: 16 characters plus a zero. 30 'w' therefore decode as 16.
    ASSERT_EQ(encoded.size(), 17u);
    AgentTwfidReport twfidBack;
    ASSERT_TRUE(AgentTwfidReport::Decode(encoded.data(), encoded.size(), twfidBack));
    EXPECT_EQ(twfidBack.twfid, std::string(16, 'w'));
    // A shorter text with its zero is taken as it is.
    Bytes shortText = ToBytes(std::string("abcd\0", 5));
    ASSERT_TRUE(AgentTwfidReport::Decode(shortText.data(), shortText.size(), twfidBack));
    EXPECT_EQ(twfidBack.twfid, "abcd");

    AgentKeyAuthResult failed;
    // A default result (not passed) encodes as the single byte '0'. A byte that is not the
    // encoder's pass value, here 'x', decodes as failed rather than being refused.
    EXPECT_EQ(failed.Encode(), Bytes{'0'});
    Bytes other{'x'};
    ASSERT_TRUE(AgentKeyAuthResult::Decode(other.data(), 1, failed));
    EXPECT_FALSE(failed.passed);
}

// ---- Frame reader --------------------------------------------------------

struct Got {
    uint16_t type;
    Bytes payload;
    bool operator==(const Got& o) const { return type == o.type && payload == o.payload; }
};

// Feeds the bytes in pieces of the given sizes (the rest in one piece) and
// collects the frames handed out, with the number of pieces fed before each.
std::vector<Got> FeedPieces(AgentFrameReader& reader, const Bytes& bytes,
                            const std::vector<size_t>& sizes, std::vector<size_t>* when = nullptr) {
    std::vector<Got> frames;
    // Pieces beyond the listed sizes are replaced by one piece holding the rest. Each size is
    // clamped to what remains, so a list that overshoots the stream's end is harmless.
    size_t offset = 0, piece = 0;
    while (offset < bytes.size()) {
        size_t n = piece < sizes.size() ? sizes[piece] : bytes.size() - offset;
        n = std::min(n, bytes.size() - offset);
        reader.Feed(bytes.data() + offset, n);
        offset += n;
        ++piece;
        AgentFrame frame;
        // Every complete frame is drained after each piece. when records how many pieces had been
        // fed when each frame came out.
        while (reader.Next(frame) == AgentFrameReader::Result::kFrame) {
            frames.push_back({frame.type, frame.payload});
            if (when) {
                when->push_back(piece);
            }
        }
    }
    return frames;
}

class FrameReaderForms : public ::testing::TestWithParam<AgentHead> {};

TEST_P(FrameReaderForms, AFrameSplitByteByByteIsHandedOutOnceWhenWhole) {
    AgentHead form = GetParam();
    Bytes frame = Frame(form, AGT_MSG_CONF_XML, EncodeAgentText("<Conf/>"));
    AgentFrameReader reader(form);
    std::vector<size_t> when;
    std::vector<Got> got = FeedPieces(reader, frame, std::vector<size_t>(frame.size(), 1), &when);
    ASSERT_EQ(got.size(), 1u);
    // Fed one byte at a time, the frame comes out only with its last byte, never early and never
    // twice.
    EXPECT_EQ(when[0], frame.size());  // only after the last byte
    EXPECT_EQ(got[0], (Got{AGT_MSG_CONF_XML, EncodeAgentText("<Conf/>")}));
    EXPECT_EQ(reader.Buffered(), 0u);
}

TEST_P(FrameReaderForms, TwoAndAHalfFramesInOneRead) {
    AgentHead form = GetParam();
    Bytes first = Frame(form, AGT_MSG_HELLO_RES, AgentHelloReply{}.Encode());
    Bytes second = Frame(form, AGT_MSG_HEARTBEAT_RES, {});
    Bytes third = Frame(form, AGT_MSG_RC_LIST, EncodeAgentText("<R/>"));
    Bytes all = Concat({first, second, third});
    // The cut falls after the first two frames plus the third frame's head and 2 payload bytes.
    // Exactly those head + 2 bytes must stay buffered.
    size_t cut = first.size() + second.size() + AgentHeadSize(form) + 2;

    AgentFrameReader reader(form);
    reader.Feed(all.data(), cut);
    AgentFrame frame;
    ASSERT_EQ(reader.Next(frame), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(frame.type, AGT_MSG_HELLO_RES);
    // An encoded hello reply is 16 bytes, even when all its values are defaults.
    EXPECT_EQ(frame.payload.size(), 16u);
    ASSERT_EQ(reader.Next(frame), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(frame.type, AGT_MSG_HEARTBEAT_RES);
    EXPECT_TRUE(frame.payload.empty());
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kNeedMore);
    EXPECT_EQ(reader.Buffered(), AgentHeadSize(form) + 2);
    reader.Feed(all.data() + cut, all.size() - cut);
    ASSERT_EQ(reader.Next(frame), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(frame.type, AGT_MSG_RC_LIST);
    EXPECT_EQ(frame.payload, EncodeAgentText("<R/>"));
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kNeedMore);
}

TEST_P(FrameReaderForms, RandomSplitsOfAStreamYieldTheSameFrames) {
    AgentHead form = GetParam();
    std::mt19937 random(99);
    std::vector<Got> sent;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        // About one frame in three has an empty payload; the rest carry 0–299 random bytes. Types
        // are random 16-bit values, because a reader without a head check does not judge types.
        // Seed 99 makes the stream reproducible.
        Bytes payload(random() % 3 == 0 ? 0 : random() % 300);
        for (auto& b : payload) {
            b = static_cast<uint8_t>(random());
        }
        uint16_t type = static_cast<uint16_t>(random());
        sent.push_back({type, payload});
        Bytes frame = Frame(form, type, payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (int round = 0; round < 5; ++round) {
        std::vector<size_t> sizes;
        for (size_t total = 0; total < stream.size();) {
            // Round 0 feeds pieces of 1–3 bytes, which splits nearly every head. The later rounds
            // use pieces of up to 700 bytes, which cut several frames at once.
            size_t n = 1 + random() % (round == 0 ? 3 : 700);
            sizes.push_back(n);
            total += n;
        }
        AgentFrameReader reader(form);
        EXPECT_EQ(FeedPieces(reader, stream, sizes), sent) << "round " << round;
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

TEST_P(FrameReaderForms, HeadCheckJudgesEachHeadOnceBeforeItsPayload) {
    AgentHead form = GetParam();
    std::vector<std::pair<uint16_t, uint32_t>> asked;
    // The head check gets each head's type and payload length and accepts lengths up to 8. The
    // 8-byte start result passes; the 9-byte key request is refused.
    AgentFrameReader reader(form, [&](uint16_t type, uint32_t length) {
        asked.emplace_back(type, length);
        return length <= 8;
    });
    Bytes small = Frame(form, AGT_MSG_START_SESSION_RES, AgentStartResult{}.Encode());
    Bytes large = Frame(form, AGT_MSG_KEY_AUTH, Bytes(9, 'a'));
    Bytes all = Concat({small, large});
    AgentFrame frame;
    // The small frame's head alone: judged once, however often Next is asked.
    reader.Feed(all.data(), AgentHeadSize(form));
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kNeedMore);
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kNeedMore);
    reader.Feed(all.data() + AgentHeadSize(form), small.size() - AgentHeadSize(form));
    ASSERT_EQ(reader.Next(frame), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(frame.type, AGT_MSG_START_SESSION_RES);
    // The long frame is refused on its head, none of its payload having come.
    reader.Feed(all.data() + small.size(), AgentHeadSize(form));
    // The refusal comes as soon as the head is complete, before any payload byte. The reader then
    // stays failed even once the 9 payload bytes arrive.
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kBadFrame);
    EXPECT_EQ(reader.error(), AgentHeadStatus::kRefused);
    reader.Feed(all.data() + small.size() + AgentHeadSize(form), 9);
    EXPECT_EQ(reader.Next(frame), AgentFrameReader::Result::kBadFrame);
    std::vector<std::pair<uint16_t, uint32_t>> expected = {{AGT_MSG_START_SESSION_RES, 8u},
                                                           {AGT_MSG_KEY_AUTH, 9u}};
    EXPECT_EQ(asked, expected);
}

TEST_P(FrameReaderForms, PayloadOfExactlyTheLimitIsAccepted) {
    AgentHead form = GetParam();
    Bytes payload(kAgentMaxPayload, 'p');
    // One full-size payload at kAgentMaxPayload bytes; its first 1000 bytes alone leave the reader
    // waiting.
    payload.back() = 0;
    Bytes frame = Frame(form, AGT_MSG_RC_LIST, payload);
    AgentFrameReader reader(form);
    AgentFrame got;
    reader.Feed(frame.data(), 1000);
    EXPECT_EQ(reader.Next(got), AgentFrameReader::Result::kNeedMore);
    reader.Feed(frame.data() + 1000, frame.size() - 1000);
    ASSERT_EQ(reader.Next(got), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(got.payload.size(), kAgentMaxPayload);
}

// A head that breaks one rule, the log line it gives and the status.
struct BadHeadCase {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* log;
    AgentHeadStatus status;
};

TEST_P(FrameReaderForms, BadHeadsEndTheReaderBeforeThePayloadArrives) {
    AgentHead form = GetParam();
    // Overwrites the 4-byte length at offset 8 in host byte order.
    auto setLength = [](uint32_t length) {
        return [length](Bytes& f) { memcpy(f.data() + 8, &length, 4); };
    };
    const BadHeadCase cases[] = {
        {"magic byte 0", [](Bytes& f) { f[0] = 'a'; }, "packet magic err",
         AgentHeadStatus::kBadMagic},
        {"magic byte 2", [](Bytes& f) { f[2] = 'X'; }, "packet magic err",
         AgentHeadStatus::kBadMagic},
        {"AGT and a non-zero fourth byte", [](Bytes& f) { f[3] = '!'; }, "packet magic err",
         AgentHeadStatus::kBadMagic},
        {"version 0", [](Bytes& f) { f[4] = 0; }, "packet version err",
         AgentHeadStatus::kBadVersion},
        {"version 7", [](Bytes& f) { f[4] = 7; }, "packet version err",
         AgentHeadStatus::kBadVersion},
        {"reserved byte 1", [](Bytes& f) { f[5] = 1; }, "packet version err",
         AgentHeadStatus::kBadVersion},
        {"length 0xA00001", setLength(0xA00001), "packet length err", AgentHeadStatus::kBadLength},
        {"length 0xFFFFFFFF", setLength(0xFFFFFFFF), "packet length err",
         AgentHeadStatus::kBadLength},
    };
    for (const BadHeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        // A valid client-form frame, fed only after the failure, to show that no later input
        // revives the reader.
        Bytes good = Frame(AgentHead::kClient, AGT_MSG_HEARTBEAT, {});
        Bytes frame = Frame(form, AGT_MSG_HELLO_RES, AgentHelloReply{}.Encode());
        c.spoil(frame);
        Bytes stream = Concat({Frame(form, AGT_MSG_HEARTBEAT_RES, {}), frame});
        AgentFrameReader reader(form);
        // A good frame first, then only the bad head: refused at once.
        size_t upToHead = AgentHeadSize(form) + AgentHeadSize(form);
        reader.Feed(stream.data(), upToHead);
        AgentFrame got;
        ASSERT_EQ(reader.Next(got), AgentFrameReader::Result::kFrame);
        EXPECT_EQ(reader.Next(got), AgentFrameReader::Result::kBadFrame);
        EXPECT_EQ(reader.error(), c.status);
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        // It stays failed, whatever follows.
        reader.Feed(stream.data() + upToHead, stream.size() - upToHead);
        reader.Feed(good.data(), good.size());
        EXPECT_EQ(reader.Next(got), AgentFrameReader::Result::kBadFrame);
    }
}

TEST_P(FrameReaderForms, ABareHeadIsAWholeFrame) {
    AgentHead form = GetParam();
    Bytes frame = Frame(form, AGT_MSG_DOWNLOAD_ERROR, {});
    AgentFrameReader reader(form);
    reader.Feed(frame.data(), frame.size() - 1);
    AgentFrame got;
    EXPECT_EQ(reader.Next(got), AgentFrameReader::Result::kNeedMore);
    reader.Feed(frame.data() + frame.size() - 1, 1);
    ASSERT_EQ(reader.Next(got), AgentFrameReader::Result::kFrame);
    EXPECT_EQ(got.type, AGT_MSG_DOWNLOAD_ERROR);
    EXPECT_TRUE(got.payload.empty());
}

// Names the two instances "Client" and "Agent", so each reader test is reported once per head
// form.
INSTANTIATE_TEST_SUITE_P(BothHeads, FrameReaderForms,
                         ::testing::Values(AgentHead::kClient, AgentHead::kAgent),
                         [](const ::testing::TestParamInfo<AgentHead>& info) {
                             return info.param == AgentHead::kClient ? std::string("Client")
                                                                     : std::string("Agent");
                         });

TEST(AgentFrameReader, TheAgentsZeroWordIsNotChecked) {
    Bytes frame = Frame(AgentHead::kAgent, AGT_MSG_HEARTBEAT_RES, {});
    // Byte 12 is the first of the agent form's four trailing bytes. A non-zero value there still
    // yields a frame.
    frame[12] = 0x55;
    AgentFrameReader reader(AgentHead::kAgent);
    reader.Feed(frame.data(), frame.size());
    AgentFrame got;
    EXPECT_EQ(reader.Next(got), AgentFrameReader::Result::kFrame);
}

TEST(AgentFrameReader, ParseHeadNeedsTwelveBytes) {
    Bytes frame = Frame(AgentHead::kClient, AGT_MSG_HELLO, {});
    PAGENT_REQ_HEADER head;
    // ParseAgentHead needs only the common 12 bytes. Fewer, or a null buffer, gives kShort.
    EXPECT_EQ(ParseAgentHead(frame.data(), 11, head), AgentHeadStatus::kShort);
    EXPECT_EQ(ParseAgentHead(nullptr, 12, head), AgentHeadStatus::kShort);
    ASSERT_EQ(ParseAgentHead(frame.data(), 12, head), AgentHeadStatus::kOk);
    EXPECT_EQ(head.type, AGT_MSG_HELLO);
    EXPECT_EQ(head.length, 0u);
}

// ---- Against the ostrel test peer -------------------------------------------

// From the build's own record of the peers' folder: __FILE__ is relative when
// the compiler runs under a cache that rewrites paths.
std::string PeerScript() {
    return std::string(MORVANE_PEERS_DIR) + "/ostrel_peer.py";
}

// The peer as a child process, stopped at the end of the scope.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"python3", PeerScript()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // posix_spawnp looks python3 up on PATH. If the spawn fails, pid_ stays -1, which Started
        // reports as false.
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            // SIGTERM, then a blocking waitpid, so the peer is reaped before the scope ends and
            // leaves no zombie.
            torvin::SignalChild(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A client of the peer: frames out with the client head, in with the agent's.
class PeerLink {
public:
    // The peer answers in the agent form, so incoming bytes go through a reader built for the
    // 16-byte head.
    explicit PeerLink(const std::string& path) : client_(path, false, 2000) {}
    bool Connect() { return client_.Connect(); }
    bool Send(uint16_t type, const Bytes& payload = {}) {
        Bytes frame = Frame(AgentHead::kClient, type, payload);
        return client_.SendData(frame.data(), frame.size(), 0) ==
               static_cast<ssize_t>(frame.size());
    }
    // The next frame within 5 s; type 0 when none came or the link closed.
    AgentFrame Next() {
        AgentFrame frame;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (reader_.Next(frame) == AgentFrameReader::Result::kFrame) {
                return frame;
            }
            // Waits up to 100 ms for data between attempts to take a buffered frame. A failed wait
            // or receive ends the loop early.
            if (client_.CheckReadable(100) < 0) {
                break;
            }
            unsigned char buffer[4096];
            ssize_t n = client_.RecvData(buffer, sizeof(buffer), 0);
            if (n < 0) {
                break;
            }
            reader_.Feed(buffer, static_cast<size_t>(n));
        }
        // A default frame stands for no frame: the callers test for type 0.
        return AgentFrame{};
    }
    bool IsOpen() const { return client_.IsOpen(); }

private:
    ECSocketClient client_;
    AgentFrameReader reader_{AgentHead::kAgent};
};

class OstrelPeer : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& extra, const std::string& script = "") {
        // Socket and record file live inside the temporary root, so each test gets its own paths.
        socket_ = root_.path() + "/ostrel.sock";
        record_ = root_.path() + "/record.jsonl";
        std::vector<std::string> args = {socket_, "--record", record_};
        if (!script.empty()) {
            args.push_back("--script");
            args.push_back(root_.WriteFile("/script.json", script));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        peer_.reset(new PeerProcess(args));
        ASSERT_TRUE(peer_->Started());
        struct stat st;
        // python3 and its imports start slowly on a busy machine.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }, 60000))
            << "the peer did not listen";
        // The peer's listening socket must allow only its owner to read and write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    testsupport::EventFile Record() const { return testsupport::EventFile(record_); }
    // Whether a record line holds text.
    bool Recorded(const std::string& text) const { return !Record().LinesWith(text).empty(); }

    testsupport::TempRoot root_;
    std::string socket_;
    std::string record_;
    std::unique_ptr<PeerProcess> peer_;
};

TEST_F(OstrelPeer, SpeaksTheSessionLink) {
    // The script acts between the peer's normal replies. On awaited frame types, it sends a
    // start-session request one byte at a time with 1 ms gaps, then two frames in a single send,
    // and finally closes the link.
    Start({"--hb-interval", "200", "--hb-timeout", "1000", "--browser-type", "3", "--rc-list",
           "<Resource/>", "--conf-xml", "<Conf/>", "--sn", "SN9", "--mac", "aa:bb"},
          R"([{"wait": "frame", "type": 3},
              {"send": {"type": "0xF007",
                        "start_session": {"rc_id": 42, "event_id": 7, "access_key": "K"}},
               "bytewise": true, "gap_ms": 1},
              {"wait": "frame", "type": 6},
              {"send": [{"type": "0xF00F"}, {"type": "0xF005"}]},
              {"wait": "frame", "type": 5},
              {"close": true}])");
    PeerLink link(socket_);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.Send(AGT_MSG_HELLO));
    AgentFrame frame = link.Next();
    ASSERT_EQ(frame.type, AGT_MSG_HELLO_RES);
    AgentHelloReply hello;
    ASSERT_TRUE(AgentHelloReply::Decode(frame.payload.data(), frame.payload.size(), hello));
    EXPECT_EQ(hello.heartbeatIntervalMs, 200);
    EXPECT_EQ(hello.heartbeatTimeoutMs, 1000);

    ASSERT_TRUE(link.Send(AGT_MSG_HELLO_ACK));
    // After HELLO_ACK, the peer must answer in exactly this order, and every payload must pass its
    // type's check.
    const uint16_t order[] = {AGT_MSG_BROWSER_TYPE, AGT_MSG_HARD_INFO, AGT_MSG_RC_LIST,
                              AGT_MSG_CONF_XML, AGT_MSG_ACK_DONE};
    std::vector<AgentFrame> answers;
    for (uint16_t type : order) {
        answers.push_back(link.Next());
        ASSERT_EQ(answers.back().type, type);
        EXPECT_TRUE(
            CheckAgentPayload(type, answers.back().payload.data(), answers.back().payload.size()));
    }
    AgentBrowserType browser;
    ASSERT_TRUE(
        AgentBrowserType::Decode(answers[0].payload.data(), answers[0].payload.size(), browser));
    EXPECT_EQ(browser.browserType, 3);
    AgentHardInfo hard;
    ASSERT_TRUE(AgentHardInfo::Decode(answers[1].payload.data(), answers[1].payload.size(), hard));
    EXPECT_EQ(hard.sn, "SN9");
    EXPECT_EQ(hard.mac, "aa:bb");
    std::string text;
    ASSERT_TRUE(DecodeAgentText(AGT_MSG_RC_LIST, answers[2].payload.data(),
                                answers[2].payload.size(), text));
    EXPECT_EQ(text, "<Resource/>");
    EXPECT_EQ(answers[4].payload, EncodeAgentText(kAgentAckDone));

    ASSERT_TRUE(link.Send(AGT_MSG_HEARTBEAT));
    EXPECT_EQ(link.Next().type, AGT_MSG_HEARTBEAT_RES);

    // The byte-wise frame still arrives whole through the reader.
    frame = link.Next();  // written one byte at a time
    ASSERT_EQ(frame.type, AGT_MSG_START_REMOTE_SESSION);
    AgentStartSession start;
    ASSERT_TRUE(AgentStartSession::Decode(frame.payload.data(), frame.payload.size(), start));
    EXPECT_EQ(start.rcId, 42);
    EXPECT_EQ(start.eventId, 7u);
    EXPECT_EQ(start.accessKey, "K");
    AgentStartResult result;
    result.eventId = start.eventId;
    result.result = 0;
    ASSERT_TRUE(link.Send(AGT_MSG_START_SESSION_RES, result.Encode()));

    EXPECT_EQ(link.Next().type, AGT_MSG_VDC_LOGOUT);
    EXPECT_EQ(link.Next().type, AGT_MSG_AGENT_LOGOUT);
    ASSERT_TRUE(link.Send(AGT_MSG_LOGOUT));
    // Once the client sends LOGOUT, the script's close step ends the link, so Next returns type 0.
    EXPECT_EQ(link.Next().type, 0);  // the peer closes the link
    EXPECT_FALSE(link.IsOpen());

    // The record holds one JSON line per event. This line shows the peer saw the 8-byte start
    // result on connection 1.
    EXPECT_TRUE(Recorded(R"("event": "frame", "conn": 1, "type": 6, "length": 8)"))
        << Record().Text();
    EXPECT_TRUE(Recorded(R"("event_id": 7, "result": 0)"));
    EXPECT_TRUE(Recorded(R"("type": 5, "length": 0)"));
    // No wait step in the script timed out, so every awaited frame reached the peer.
    EXPECT_FALSE(Recorded("wait_timeout")) << Record().Text();
}

TEST_F(OstrelPeer, StopsAnsweringHeartbeatsWhenTold) {
    // The peer answers one heartbeat only. With --udm it sends no configuration document after the
    // hello.
    Start({"--answer-heartbeats", "1", "--udm", "--hb-interval", "100"});
    PeerLink link(socket_);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.Send(AGT_MSG_HELLO));
    ASSERT_EQ(link.Next().type, AGT_MSG_HELLO_RES);
    ASSERT_TRUE(link.Send(AGT_MSG_HELLO_ACK));
    // In UDM mode no configuration document.
    for (uint16_t type : std::initializer_list<uint16_t>{AGT_MSG_BROWSER_TYPE, AGT_MSG_HARD_INFO,
                                                         AGT_MSG_RC_LIST, AGT_MSG_ACK_DONE}) {
        ASSERT_EQ(link.Next().type, type);
    }
    ASSERT_TRUE(link.Send(AGT_MSG_HEARTBEAT));
    EXPECT_EQ(link.Next().type, AGT_MSG_HEARTBEAT_RES);
    ASSERT_TRUE(link.Send(AGT_MSG_HEARTBEAT));
    // The query payload is the kAgentConfQuery text as raw bytes. The peer still answers it with a
    // configuration frame after ignoring the heartbeat.
    ASSERT_TRUE(link.Send(AGT_MSG_CONF_QUERY, ToBytes(kAgentConfQuery)));
    // The second heartbeat goes unanswered; the query still gets its answer.
    EXPECT_EQ(link.Next().type, AGT_MSG_CONF_XML);
}

TEST_F(OstrelPeer, DropsAConnectionWithABadHead) {
    Start({});
    // Each case spoils one head byte: the fourth magic byte, the version, the reserved byte, or
    // length byte 10. On a little-endian host, byte 10 makes the length 0xA10000.
    const struct {
        size_t offset;
        uint8_t value;
        const char* log;
    } cases[] = {{3, '!', "packet magic err"},
                 {4, 2, "packet version err"},
                 {5, 1, "packet version err"},
                 {10, 0xA1, "packet length err"}};  // length 0xA10000
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        ECSocketClient client(socket_, true, 2000);
        ASSERT_TRUE(client.Connect());
        Bytes frame = Frame(AgentHead::kClient, AGT_MSG_HEARTBEAT, {});
        frame[c.offset] = c.value;
        ASSERT_EQ(client.SendData(frame.data(), frame.size(), 0), 12);
        unsigned char byte;
        // A receive of 0 bytes means the peer closed the connection without sending any frame
        // back.
        EXPECT_EQ(client.RecvData(&byte, 1, 0), 0);  // closed without an answer
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Recorded(c.log); }, 5000));
    }
    // An unknown type closes the connection too.
    ECSocketClient client(socket_, true, 2000);
    ASSERT_TRUE(client.Connect());
    // Type 12 is not handled by the peer, which logs it in hex as "c" and drops the connection.
    Bytes frame = Frame(AgentHead::kClient, 12, {});
    ASSERT_EQ(client.SendData(frame.data(), frame.size(), 0), 12);
    unsigned char byte;
    EXPECT_EQ(client.RecvData(&byte, 1, 0), 0);
    EXPECT_TRUE(Recorded("unknow msg type:c"));
}

}  // namespace
