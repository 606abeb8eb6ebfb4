/*
 * Tests the camera message layer. A reader rebuilds messages from input split at any point; each
 * message is a 12-byte head, with a little-endian body length at bytes 4 to 7, followed by the
 * body. A classifier turns a message's type and body length into a client event, and a gathering
 * sender joins parts under one head. The Reader fixture feeds bytes in pieces of a chosen size,
 * gathers each finished message through Collect, and resets the reader after each test. The later
 * tests drive a whole client through ClientHarness and check its log and the messages it sends
 * back.
 */
#include <gtest/gtest.h>

#include "CameraTestUtil.h"
#include "uvc_cli_msg.h"

using namespace vistreltest;

namespace {

struct Collected {
    std::vector<std::vector<uint8_t>> messages;
};

// Called once per whole message, with head and body together; user is the Collected to append to.
void Collect(void* user, const uint8_t* msg, uint32_t length) {
    static_cast<Collected*>(user)->messages.emplace_back(msg, msg + length);
}

class Reader : public ::testing::Test {
protected:
    ~Reader() override { uvc_cli_msg_reader_reset(&reader_); }
    // A piece of 0 means all bytes in one call; otherwise the bytes go in slices of that size, the
    // last one shorter.
    void Feed(const std::vector<uint8_t>& bytes, size_t piece = 0) {
        if (piece == 0) {
            piece = bytes.size();
        }
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            uvc_cli_msg_reader_feed(&reader_, bytes.data() + at, static_cast<int32_t>(n), Collect,
                                    &got_);
        }
    }
    uvc_cli_msg_reader reader_{};
    Collected got_;
};

TEST_F(Reader, MessagesSplitAnywhereArriveWholeAndInOrder) {
    std::vector<uint8_t> a = Message(110, 0, ProbeBody(1, 2));
    std::vector<uint8_t> b = Message(118, 9);
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // Piece sizes from single bytes up to the whole stream put the cuts inside heads, on head
    // edges and across the join of the two messages.
    for (size_t piece : {1, 5, 12, 13, 51, 52, 64}) {
        SCOPED_TRACE(piece);
        got_.messages.clear();
        Feed(stream, piece);
        ASSERT_EQ(got_.messages.size(), 2u);
        EXPECT_EQ(got_.messages[0], a);
        EXPECT_EQ(got_.messages[1], b);
        // A head_len of 0 after each run shows no partial head is left behind.
        EXPECT_EQ(reader_.head_len, 0u);
    }
}

TEST_F(Reader, EmptyBodyIsDeliveredWithItsHead) {
    std::vector<uint8_t> m = Message(108, 0);
    // Eleven bytes are one short of the 12-byte head, so nothing is delivered. The last byte then
    // completes an empty-bodied message at once.
    Feed(std::vector<uint8_t>(m.begin(), m.begin() + 11));
    EXPECT_TRUE(got_.messages.empty());
    Feed(std::vector<uint8_t>(m.begin() + 11, m.end()));
    ASSERT_EQ(got_.messages.size(), 1u);
}

TEST_F(Reader, BadTypeDropsTheRestOfItsChunkOnly) {
    // 100 and 122 lie just outside the named types 101 to 121; 0 and all ones lie far outside
    // them.
    for (uint32_t bad : {100u, 122u, 0u, 0xffffffffu}) {
        SCOPED_TRACE(bad);
        got_.messages.clear();
        std::vector<uint8_t> chunk = Message(bad, 0, {1, 2, 3});
        std::vector<uint8_t> lost = Message(108, 0);
        chunk.insert(chunk.end(), lost.begin(), lost.end());
        Feed(chunk);
        EXPECT_TRUE(got_.messages.empty());
        // A message in a later feed is read normally, so only the rest of the bad chunk is lost.
        Feed(Message(118, 3));
        ASSERT_EQ(got_.messages.size(), 1u);
        EXPECT_EQ(got_.messages[0], Message(118, 3));
    }
}

TEST_F(Reader, OversizedBodyIsRefusedBeforeAllocation) {
    std::vector<uint8_t> head = Message(116, 1);
    // Bytes 4 and 5 are the low bytes of the little-endian body length: 0x1009 = 4105, one past
    // the largest accepted body of 8 + 4096 = 4104.
    head[4] = 0x09;  // 4105 bytes
    head[5] = 0x10;
    Feed(head);
    // msg stays null, so the length is checked from the head before any body buffer is made.
    EXPECT_EQ(reader_.msg, nullptr);
    std::vector<uint8_t> huge = Message(107, 0);
    // Setting the top length byte asks for more than 4 GB.
    huge[7] = 0xff;
    Feed(huge);
    EXPECT_EQ(reader_.msg, nullptr);
    EXPECT_TRUE(got_.messages.empty());
    // The largest control request still fits.
    Feed(Message(116, 2, std::vector<uint8_t>(8 + 4096)), 1000);
    ASSERT_EQ(got_.messages.size(), 1u);
}

TEST(CameraMessages, ClassifyByTypeAndLength) {
    struct Case {
        uint32_t type;
        size_t body;
        int event;
    };
    // Most types need one exact body length: 104 needs 4, 110 needs 40, and 108, 112, 114 and 118
    // need 0. Type 116 takes any length up to 4104. Types 121, 101, 106 and 109 give no event at
    // any length tried.
    const Case cases[] = {
        {104, 4, UVC_CLI_READY},
        {104, 0, -1},
        {108, 0, UVC_CLI_INFO},
        {108, 1, -1},
        {110, 40, UVC_CLI_PROBE},
        {110, 39, -1},
        {110, 41, -1},
        {112, 0, UVC_CLI_START},
        {112, 4, -1},
        {114, 0, UVC_CLI_STOP},
        {114, 2, -1},
        {116, 0, UVC_CLI_CMD},
        {116, 4104, UVC_CLI_CMD},
        {118, 0, UVC_CLI_FAKE},
        {118, 4, -1},
        {121, 32, -1},
        {121, 0, -1},
        {101, 0, -1},
        {106, 0, -1},
        {109, 0, -1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = Message(c.type, 0, std::vector<uint8_t>(c.body));
        uvc_cli_msg_action action = uvc_cli_msg_classify(m.data(), static_cast<uint32_t>(m.size()));
        EXPECT_EQ(action.event, c.event) << c.type << "/" << c.body;
    }
}

TEST(CameraMessages, NamesOfTypes) {
    EXPECT_STREQ(uvc_cli_msg_name(101), "channel");
    EXPECT_STREQ(uvc_cli_msg_name(109), "device_info_ack");
    EXPECT_STREQ(uvc_cli_msg_name(121), "perf_ack");
    EXPECT_STREQ(uvc_cli_msg_name(100), "unknown cmd");
    EXPECT_STREQ(uvc_cli_msg_name(122), "unknown cmd");
}

TEST(CameraMessages, ByteByByteThroughTheClient) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    // Fed one byte at a time; the type 119 reply carries the same 0x77 as the request.
    h.Feed(Message(118, 0x77), 1);
    ASSERT_GE(h.WaitFor(119, 0x77), 0);
    // A resolution one byte short is refused and posts nothing.
    CameraLogOn log;
    // 39 body bytes plus the 12-byte head make the 51 the log reports, one short of a probe's 52.
    h.Feed(Message(110, 0, std::vector<uint8_t>(39)), 1);
    ASSERT_TRUE(h.Settle(1));
    EXPECT_TRUE(log.LogHas("unexpect probe length:51"));
    // With no probe taken, the pixel format is still -2.
    EXPECT_EQ(h.camera.PixelFormat(), -2);
}

TEST(CameraMessages, SendGathersPartsUnderOneHead) {
    ClientHarness h;
    FakeCamera& camera = h.camera;
    (void)camera;
    ASSERT_TRUE(h.Open());
    // Waits for the client's type 103 message before sending anything of its own.
    ASSERT_GE(h.WaitFor(103), 0);
    const uint8_t a[3] = {1, 2, 3};
    const uint8_t b[2] = {4, 5};
    // The empty middle part adds nothing; the parts are joined in order under one head.
    uvc_cli_iov parts[3] = {{a, 3}, {nullptr, 0}, {b, 2}};
    uvc_cli_msg_sendv(h.ctx(), 120, 0, parts, 3);
    int at = h.WaitFor(120);
    ASSERT_GE(at, 0);
    EXPECT_EQ(h.Sent()[at].body, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // A null part list with a non-zero count still sends a type 113 message.
    uvc_cli_msg_sendv(h.ctx(), 113, 0, nullptr, 5);
    ASSERT_GE(h.WaitFor(113), 0);
}

}  // namespace

namespace {

TEST(CameraMessages, PerformanceAnswerIsLoggedOnTheCallingThread) {
    CameraLogOn log;
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    std::vector<uint8_t> answer(32);
    // Eight 32-bit fields, written little-endian. The log shows their order: encode fps, bytes per
    // second, time and send, then decode fps, drop, decode time and read.
    const uint32_t fields[8] = {25, 4000, 3, 0, 24, 1, 2, 5};
    for (int f = 0; f < 8; ++f) {
        for (int i = 0; i < 4; ++i) {
            answer[4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
        }
    }
    h.Send(121, 0, answer);
    // Logged before the call returns: no event is involved.
    EXPECT_TRUE(log.LogHas("perf encode:{fps:25 Bps:4000 B/s time:3 send:"));
    EXPECT_TRUE(log.LogHas("decode:{fps: 24 time : 2 read : 5} drop: 1 total : "));
    // One byte short: 31 + 12 = 43 against the 44 expected, so it is only logged.
    h.Send(121, 0, std::vector<uint8_t>(31));
    EXPECT_TRUE(log.LogHas("invalid perf message, len 43 expect 44"));
    // Nothing of type 120 is sent in reply to either answer.
    EXPECT_EQ(h.Count(120), 0u);
}

}  // namespace
