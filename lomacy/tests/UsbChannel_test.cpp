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

// What FreeRDP's channel layer is to the plug-in: it keeps the callbacks and
// records the writes.
struct FakeChannelHost {
    PCHANNEL_INIT_EVENT_EX_FN initEvent = nullptr;
    PCHANNEL_OPEN_EVENT_EX_FN openEvent = nullptr;
    void* user = nullptr;
    std::vector<void*> writes;  // the user data of each write
    std::vector<std::string> written;
};
FakeChannelHost* g_host = nullptr;
char g_initHandle;
constexpr DWORD kOpenHandle = 7;

UINT VCAPITYPE FakeInit(LPVOID user, LPVOID, LPVOID, PCHANNEL_DEF, INT, ULONG,
                        PCHANNEL_INIT_EVENT_EX_FN initEvent) {
    g_host->user = user;
    g_host->initEvent = initEvent;
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE FakeOpen(LPVOID, LPDWORD openHandle, PCHAR, PCHANNEL_OPEN_EVENT_EX_FN openEvent) {
    *openHandle = kOpenHandle;
    g_host->openEvent = openEvent;
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE FakeClose(LPVOID, DWORD) {
    return CHANNEL_RC_OK;
}

UINT VCAPITYPE FakeWrite(LPVOID, DWORD, LPVOID data, ULONG length, LPVOID userData) {
    g_host->written.emplace_back(static_cast<const char*>(data), length);
    g_host->writes.push_back(userData);
    return CHANNEL_RC_OK;
}

class UsbChannelTest : public ::testing::Test {
protected:
    UsbChannelTest() {
        g_host = &host_;
        g_received.clear();
        xf_usb_set_receiver(Receive);
        points_.cbSize = sizeof points_;
        points_.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
        points_.pVirtualChannelInitEx = FakeInit;
        points_.pVirtualChannelOpenEx = FakeOpen;
        points_.pVirtualChannelCloseEx = FakeClose;
        points_.pVirtualChannelWriteEx = FakeWrite;
        points_.MagicNumber = FREERDP_CHANNEL_MAGIC_NUMBER;
    }
    ~UsbChannelTest() override {
        if (host_.initEvent != nullptr) {
            host_.initEvent(host_.user, &g_initHandle, CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
            host_.initEvent(host_.user, &g_initHandle, CHANNEL_EVENT_TERMINATED, nullptr, 0);
        }
        xf_usb_set_receiver(nullptr);
        g_host = nullptr;
    }

    void Connect() {
        ASSERT_TRUE(MvDUSB_VirtualChannelEntryEx(
            reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&points_), &g_initHandle));
        context_ = static_cast<UsbChannelContext*>(points_.pInterface);
        ASSERT_NE(context_, nullptr);
        host_.initEvent(host_.user, &g_initHandle, CHANNEL_EVENT_CONNECTED, nullptr, 0);
        ASSERT_NE(host_.openEvent, nullptr);
    }

    void Chunk(const std::string& bytes, UINT32 total, UINT32 flags) {
        host_.openEvent(host_.user, kOpenHandle, CHANNEL_EVENT_DATA_RECEIVED,
                        const_cast<char*>(bytes.data()), static_cast<UINT32>(bytes.size()), total,
                        flags);
    }

    FakeChannelHost host_;
    CHANNEL_ENTRY_POINTS_FREERDP_EX points_{};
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
    ASSERT_EQ(host_.written.size(), 2u);
    EXPECT_EQ(host_.written[0], std::string("\x01\x02\x03"));
    EXPECT_EQ(host_.written[1], std::string("\x09"));
    // The sanitizer's leak check sees a stream left behind.
    host_.openEvent(host_.user, kOpenHandle, CHANNEL_EVENT_WRITE_COMPLETE, host_.writes[0], 3, 3,
                    0);
    host_.openEvent(host_.user, kOpenHandle, CHANNEL_EVENT_WRITE_CANCELLED, host_.writes[1], 1, 1,
                    0);
    // Bad arguments are refused without writing.
    EXPECT_EQ(pellow_write(context_, nullptr, 3), 160);
    EXPECT_EQ(pellow_write(context_, first, -1), 160);
    EXPECT_EQ(host_.written.size(), 2u);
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
