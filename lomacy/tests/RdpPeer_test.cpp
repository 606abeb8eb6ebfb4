// The RDP test server against a client on the stock FreeRDP library: the
// coded screen, the private channels with chunked messages both ways, the
// record of what the client sends, the clipboard server and scripted closes.
#include <gtest/gtest.h>

#include "RdpTestClient.h"
#include "TestSupport.h"

using namespace std::string_literals;

namespace {

using lomacytest::RdpPeerProcess;
using lomacytest::RdpTestClient;

// The colour the server paints at (x, y), as 0xAARRGGBB.
uint32_t CodedColour(uint32_t x, uint32_t y) {
    // Red packs bits 8 to 11 of x into its low nibble and bits 8 to 11 of y into its high nibble;
    // green and blue are the low bytes of y and x. For (257, 258): red is 0x11, green 0x02, blue
    // 0x01, giving 0xFF110201.
    uint32_t red = ((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4);
    return 0xFF000000u | (red << 16) | ((y & 0xFF) << 8) | (x & 0xFF);
}

// Writes the low size bytes of value, most significant first, and drops any higher bits.
// Be(0x01020304, 4) gives 01 02 03 04, and Be(0xFFFFFFFE, 4) matches a script's i32:-2.
std::string Be(uint64_t value, int size) {
    std::string out;
    for (int i = size - 1; i >= 0; i--) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The frame the server writes on its channels: a 2-byte type, a 4-byte hwnd, a 4-byte body length,
// then the body, all big-endian. An empty body gives a 10-byte frame.
std::string ShellMessage(uint16_t type, uint32_t hwnd, const std::string& body) {
    return Be(type, 2) + Be(hwnd, 4) + Be(body.size(), 4) + body;
}

class RdpPeerTest : public ::testing::Test {
protected:
    // Starts the server in a fresh /peer folder with the script and only then connects the client
    // to the port the server reported. options is taken by value, so the caller's copy keeps its
    // own port.
    bool StartAndConnect(const std::string& script, RdpTestClient::Options options = {}) {
        if (!peer_.Start(root_.MakeDir("/peer"), script)) {
            return false;
        }
        options.port = peer_.port();
        return client_.Connect(options);
    }

    // Members are destroyed in reverse order, so the client disconnects before the server process
    // is stopped.
    testsupport::TempRoot root_;
    RdpPeerProcess peer_;
    RdpTestClient client_;
};

TEST_F(RdpPeerTest, TheScreenCarriesItsCoordinates) {
    RdpTestClient::Options options;
    options.width = 300;   // not a multiple of the tile size
    options.height = 270;  // rows beyond 255 use the high nibble
    ASSERT_TRUE(StartAndConnect("", options));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"screen\""));
    // The four corners, pairs on either side of 64 in each axis, and a point past 256 in both
    // axes, where both nibbles of red are set.
    const std::pair<int, int> points[] = {{0, 0},   {299, 0}, {0, 269},   {299, 269},
                                          {63, 64}, {64, 63}, {257, 258}, {150, 100}};
    // The last tile drawn is the bottom-right one.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return client_.Pixel(299, 269) == CodedColour(299, 269); }, 30000));
    for (const auto& p : points) {
        EXPECT_EQ(client_.Pixel(p.first, p.second), CodedColour(p.first, p.second))
            << p.first << "," << p.second;
    }
    // Exactly one connection was recorded, with the size that was asked for and the default
    // channels of Options in their order.
    auto connected = peer_.Lines("\"event\":\"connected\"");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find("\"width\":300,\"height\":270"), std::string::npos);
    EXPECT_NE(connected[0].find("\"joined\":[\"MvS2Cvc\",\"MvC2Svc\",\"MvPrS2C\",\"MvDUSB\"]"),
              std::string::npos)
        << connected[0];
}

TEST_F(RdpPeerTest, ScriptedMessagesArriveWholeAndLongOnesInChunks) {
    // Fields as the script writes them: big-endian u16/u32/i32, little-endian
    // le32, a fixed-size text, a filled run.
    ASSERT_TRUE(
        StartAndConnect("send MvS2Cvc 0x00 0 u32:0x01020304\n"
                        "send MvS2Cvc 0x11 0x00ABCDEF i32:-2 le32:0x0A0B0C0D str:8:hi u16:7\n"
                        "send MvS2Cvc 0x13 5 fill:4000:0x5A   # beyond one 1600-byte chunk\n"
                        "send MvPrS2C 0x84 0 len=99 hex:00FF  # a length that does not match\n"));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return client_.Messages("MvS2Cvc").size() >= 3; }, 30000));
    auto shell = client_.Messages("MvS2Cvc");
    ASSERT_EQ(shell.size(), 3u);
    EXPECT_EQ(shell[0], ShellMessage(0x00, 0, Be(0x01020304, 4)));
    // i32:-2 becomes FFFFFFFE, le32 is reversed to 0D 0C 0B 0A, str:8:hi is padded with zero bytes
    // to 8, and u16:7 becomes 00 07.
    EXPECT_EQ(shell[1], ShellMessage(0x11, 0x00ABCDEF,
                                     Be(0xFFFFFFFE, 4) + std::string("\x0D\x0C\x0B\x0A", 4) +
                                         std::string("hi\0\0\0\0\0\0", 8) + Be(7, 2)));
    // The 4000-byte body makes a 4010-byte frame. The first two frames, 14 and 28 bytes, fit one
    // chunk each, which gives the 2 in the chunk count below.
    EXPECT_EQ(shell[2], ShellMessage(0x13, 5, std::string(4000, '\x5A')));
    // 10 + 4000 bytes need three chunks of at most 1600.
    EXPECT_GE(client_.Chunks("MvS2Cvc"), 2 + 3);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return client_.Messages("MvPrS2C").size() == 1; }, 30000));
    // len=99 writes 99 into the length field while only the two hex bytes follow, and the client
    // stores the bytes as received.
    EXPECT_EQ(client_.Messages("MvPrS2C")[0], Be(0x84, 2) + Be(0, 4) + Be(99, 4) + "\x00\xFF"s);
}

TEST_F(RdpPeerTest, RecordsWhatTheClientSendsAndWaitsForIt) {
    ASSERT_TRUE(
        StartAndConnect("wait MvC2Svc 0xF003\n"
                        "send MvS2Cvc 0x02 0\n"
                        "wait MvC2Svc 0xF000 2\n"
                        "send MvS2Cvc 0x40 9 u32:0\n"));
    // Send returns false until the client has opened MvC2Svc, so the send below is retried.
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"connected\""));
    // Nothing goes out before the client's first message.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return client_.Send("MvC2Svc", ShellMessage(0xF003, 0, std::string(2000, 'q'))); },
        30000));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return client_.Messages("MvS2Cvc").size() == 1; }, 30000));
    EXPECT_EQ(client_.Messages("MvS2Cvc")[0], ShellMessage(0x02, 0, ""));
    // Exactly one message was recorded: 0xF003 is 61443, and bytes counts the 10-byte header plus
    // the 2000-byte body.
    auto received = peer_.Lines("\"event\":\"recv\"");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("\"channel\":\"MvC2Svc\",\"type\":61443,\"hwnd\":0,"
                               "\"length\":2000,\"bytes\":2010"),
              std::string::npos)
        << received[0];
    EXPECT_NE(received[0].find("\"body\":\"" + testsupport::HexText(std::string(2000, 'q'))),
              std::string::npos);

    ASSERT_TRUE(client_.Send("MvC2Svc", ShellMessage(0xF000, 1, "a")));
    // The script's second wait needs two 0xF000 (61440) messages, so nothing more is sent after
    // the first one is recorded.
    ASSERT_TRUE(peer_.WaitFor("\"type\":61440", 1));
    EXPECT_EQ(client_.Messages("MvS2Cvc").size(), 1u);  // still waiting for the second
    ASSERT_TRUE(client_.Send("MvC2Svc", ShellMessage(0xF000, 2, "b")));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return client_.Messages("MvS2Cvc").size() == 2; }, 30000));
    EXPECT_EQ(client_.Messages("MvS2Cvc")[1], ShellMessage(0x40, 9, Be(0, 4)));
}

TEST_F(RdpPeerTest, RunsAClipboardServer) {
    ASSERT_TRUE(StartAndConnect(""));
    // The client's monitor-ready handler sends one capability set and then a one-format list, and
    // the server records each of them.
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"capabilities\""));
    ASSERT_TRUE(peer_.WaitFor("\"what\":\"format_list\",\"formats\":1"));
    EXPECT_NE(peer_.Lines("\"event\":\"connected\"")[0].find("\"cliprdr\":true"),
              std::string::npos);
}

TEST_F(RdpPeerTest, CloseEndsTheConnectionAndTheNextClientIsServed) {
    // The server sends one message and then closes, and the client's event thread sees the end.
    ASSERT_TRUE(StartAndConnect("send MvS2Cvc 0x00 0\nclose\n"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client_.Ended(); }, 30000));
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"closed\""));
    client_.Disconnect();

    RdpTestClient::Options options;
    options.port = peer_.port();
    options.channels = {"MvS2Cvc"};  // a client that joins one channel only
    ASSERT_TRUE(client_.Connect(options));
    // The second connected line, at index 1, belongs to the new client and lists only the one
    // channel it joined.
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"connected\"", 2));
    EXPECT_NE(peer_.Lines("\"event\":\"connected\"")[1].find("\"joined\":[\"MvS2Cvc\"]"),
              std::string::npos);
}

}  // namespace
