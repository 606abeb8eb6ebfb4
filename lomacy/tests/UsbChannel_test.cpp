// The USB channel: whole messages reach the receiver once, however many
// chunks carried them; chunks that disagree with their totals are refused
// and the channel goes on; libpellow's writes go out on the channel and
// their streams are freed however the write ends. Driven in-process through
// stand-in channel entry points, and over a real RDP connection to the test
// server, where the server's library cuts a long message into chunks.
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/event.h>
#include <gtest/gtest.h>
#include <winpr/stream.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FakeChannelHost.h"
#include "RdpTestClient.h"
#include "TestSupport.h"
#include "xf_usb.h"

namespace {

using lomacytest::RdpPeerProcess;
using lomacytest::RdpTestClient;

std::mutex g_mutex;
std::vector<std::string> g_received;

void Receive(void*, const char* data, int length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_received.emplace_back(data, static_cast<size_t>(length));
}

std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_received;
}

class UsbChannelTest : public ::testing::Test {
protected:
    UsbChannelTest() {
        g_received.clear();
        xf_usb_set_receiver(Receive);
    }
    ~UsbChannelTest() override { xf_usb_set_receiver(nullptr); }

    void Connect() {
        context_ = static_cast<UsbChannelContext*>(host_.Connect(MvDUSB_VirtualChannelEntryEx));
        ASSERT_NE(context_, nullptr);
    }
    void Chunk(const std::string& bytes, UINT32 total, UINT32 flags) {
        host_.Chunk(bytes, total, flags);
    }

    lomacytest::FakeChannelHost host_;
    UsbChannelContext* context_ = nullptr;
};

TEST_F(UsbChannelTest, AMessageInThreeChunksArrivesOnceWhole) {
    Connect();
    const std::string a(1600, 'a'), b(1600, 'b'), c(300, 'c');
    const UINT32 total = 3500;
    Chunk(a, total, CHANNEL_FLAG_FIRST);
    Chunk("", total, CHANNEL_FLAG_SUSPEND);  // a notice, not data
    Chunk(b, total, 0);
    Chunk(c, total, CHANNEL_FLAG_LAST);
    ASSERT_TRUE(testsupport::WaitUntil([] { return !Received().empty(); }, 30000));
    // The next whole message comes after it; nothing else came in between.
    Chunk("end", 3, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST);
    ASSERT_TRUE(testsupport::WaitUntil([] { return Received().size() >= 2; }, 30000));
    const std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a + b + c);
    EXPECT_EQ(got[1], "end");
}

TEST_F(UsbChannelTest, ChunksThatDisagreeWithTheirTotalsAreRefused) {
    Connect();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, UINT32>> chunks;  // bytes, flags
        UINT32 total;
    };
    const Case cases[] = {
        {"shorter than announced",
         {{std::string(10, 's'), CHANNEL_FLAG_FIRST}, {std::string(10, 's'), CHANNEL_FLAG_LAST}},
         30},
        {"longer than announced",
         {{std::string(10, 'l'), CHANNEL_FLAG_FIRST}, {std::string(10, 'l'), CHANNEL_FLAG_LAST}},
         15},
        {"a middle chunk without a first one", {{std::string(5, 'm'), CHANNEL_FLAG_LAST}}, 5},
        {"an absurd total that never fills",
         {{std::string(8, 'x'), CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST}},
         0xFFFFFFF0u},
    };
    for (const Case& c : cases) {
        for (const auto& chunk : c.chunks) {
            Chunk(chunk.first, c.total, chunk.second);
        }
    }
    // The channel goes on: the next good message is the only one delivered.
    Chunk("good", 4, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST);
    ASSERT_TRUE(testsupport::WaitUntil([] { return !Received().empty(); }, 30000));
    Chunk("after", 5, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST);
    ASSERT_TRUE(testsupport::WaitUntil([] { return Received().size() >= 2; }, 30000));
    EXPECT_EQ(Received(), (std::vector<std::string>{"good", "after"}));
}

TEST_F(UsbChannelTest, WritesGoOutAndTheirStreamsAreFreedHoweverTheyEnd) {
    Connect();
    unsigned char first[] = {1, 2, 3};
    unsigned char second[] = {9};
    EXPECT_EQ(pellow_write(context_, first, 3), 0);
    EXPECT_EQ(pellow_write(context_, second, 1), 0);
    ASSERT_EQ(host_.Written().size(), 2u);
    EXPECT_EQ(host_.Written()[0], std::string("\x01\x02\x03"));
    EXPECT_EQ(host_.Written()[1], std::string("\x09"));
    // The sanitizer's leak check sees a stream left behind.
    host_.EndWrite(0, CHANNEL_EVENT_WRITE_COMPLETE);
    host_.EndWrite(1, CHANNEL_EVENT_WRITE_CANCELLED);
    // Bad arguments are refused without writing.
    EXPECT_EQ(pellow_write(context_, nullptr, 3), 160);
    EXPECT_EQ(pellow_write(context_, first, -1), 160);
    EXPECT_EQ(host_.Written().size(), 2u);
}

// Over a real connection: the server's library cuts a long message into
// chunks of 1600 bytes, and the client's writes reach the server.
std::atomic<UsbChannelContext*> g_usb{nullptr};

void OnUsbConnected(void*, ChannelConnectedEventArgs* e) {
    if (strcmp(e->name, "MvDUSB") == 0) {
        g_usb = static_cast<UsbChannelContext*>(e->pInterface);
    }
}

bool LoadUsbChannel(rdpContext* context) {
    PubSub_SubscribeChannelConnected(context->pubSub, OnUsbConnected);
    return freerdp_channels_client_load_ex(context->channels, context->settings,
                                           MvDUSB_VirtualChannelEntryEx, nullptr) == 0;
}

TEST(UsbChannelOverRdp, ALongMessageArrivesOnceAndWritesReachTheServer) {
    testsupport::TempRoot root;
    g_received.clear();
    g_usb = nullptr;
    xf_usb_set_receiver(Receive);
    std::string message;
    for (int i = 0; i < 4000; i++) {
        message.push_back(static_cast<char>(i * 7));
    }
    RdpPeerProcess peer;
    ASSERT_TRUE(
        peer.Start(root.MakeDir("/peer"), "raw MvDUSB " + testsupport::HexText(message) + "\n"));
    RdpTestClient client;
    RdpTestClient::Options options;
    options.port = peer.port();
    options.channels = {};
    options.loadChannels = LoadUsbChannel;
    ASSERT_TRUE(client.Connect(options));
    ASSERT_TRUE(testsupport::WaitUntil([] { return !Received().empty(); }, 30000));
    ASSERT_TRUE(testsupport::WaitUntil([] { return g_usb.load() != nullptr; }, 30000));
    unsigned char frame[] = {0xF0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    EXPECT_EQ(pellow_write(g_usb.load(), frame, sizeof frame), 0);
    EXPECT_TRUE(peer.WaitFor("\"channel\":\"MvDUSB\",\"type\":61453", 1, 30000));
    client.Disconnect();
    const std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], message);
    xf_usb_set_receiver(nullptr);
}

}  // namespace
