// The USB virtual channel's frames: what a device channel sends, and hostile
// frames from the remote host refused with a logged error while the channel
// keeps serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PellowLog.h"
#include "TestSupport.h"
#include "VchannelTestSupport.h"
#include "VirtualChannel.h"

namespace {

using pellowtest::Sink;

// The frame header is 16 bytes, each field big-endian: version and opcode take two bytes each,
// then device, length and status four bytes each, as VcHeader builds it.
std::string Header(uint16_t version, uint16_t opcode, uint32_t device, uint32_t length,
                   uint32_t status) {
    return pellowtest::VcHeader(version, opcode, device, length, status);
}

// A device channel that reports device id 0x00010002 to the manager. It records what it reads, and
// how many times it is disconnected, for the tests to check.
class DeviceChannel : public pellow::VirtualChannel {
public:
    DeviceChannel(uint64_t id, std::shared_ptr<pellow::VirtualChannelManager> manager)
        : VirtualChannel(id, 30, std::move(manager)) {}
    uint32_t get_vchannel_device_id() override { return 0x00010002; }
    // Calls recv_data until it returns zero or less, so one call drains all that is queued. Each
    // piece's size is kept so a test can check how the data was split by the 4096-byte buffer.
    void on_read() override {
        uint8_t piece[4096];
        int n;
        while ((n = recv_data(piece, sizeof(piece))) > 0) {
            pieces.push_back(n);
            received.append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
        }
    }
    // Counts first, then defers to the base so the base's own disconnect handling still runs.
    void on_disconnected() override {
        ++disconnects;
        VirtualChannel::on_disconnected();
    }
    std::vector<int> pieces;
    std::string received;
    int disconnects = 0;
};

class VirtualChannelTest : public ::testing::Test {
protected:
    // Makes the log folder inside the temporary root, then starts the redir log that Log() reads
    // back. The channel gets id 7 and the sink as its write function. It is not registered here,
    // since registering is refused until the host has sent a ready frame.
    void SetUp() override {
        root.MakeDir("/var/log/morvane/hastor");
        pellow::log_init("redir");
        channel = std::make_shared<DeviceChannel>(7, manager);
        channel->register_wirte(&sink, Sink::Write);
    }
    // The client's stop: detaches every device, which ends the channels'
    // hold on the manager.
    void TearDown() override { manager->on_disconnected(); }
    void Feed(const std::string& frame) { pellowtest::Feed(*manager, frame); }
    std::string Log() { return pellowtest::RedirLog(root); }
    testsupport::TempRoot root;
    std::shared_ptr<pellow::VirtualChannelManager> manager =
        std::make_shared<pellow::VirtualChannelManager>();
    std::shared_ptr<DeviceChannel> channel;
    Sink sink;
};

// Before any ready frame, registering gives PELLOW_ERR_STATE, connecting gives PELLOW_ERR_FAILED,
// and sending gives PELLOW_ERR_NO_CONNECTION. After a ready frame of version 0x0200, connect and
// register succeed, and a second register of the same channel gives PELLOW_ERR_PARAM.
TEST_F(VirtualChannelTest, NothingIsAttachedBeforeTheChannelIsReady) {
    EXPECT_EQ(PELLOW_ERR_STATE, manager->register_channel(channel));
    EXPECT_EQ(PELLOW_ERR_FAILED, channel->try_connect());
    EXPECT_EQ(PELLOW_ERR_NO_CONNECTION, channel->send_data(pellow::USB_OP_REQ_KA, 0, nullptr, 0));
    Feed(Header(0x0200, pellow::USB_OP_VCHANNEL_READY, 0, 0, 0));  // any version
    EXPECT_EQ(0, channel->try_connect());
    EXPECT_EQ(0, manager->register_channel(channel));
    EXPECT_EQ(PELLOW_ERR_PARAM, manager->register_channel(channel));
}

// The version of the ready frame (0x0111) is repeated in each frame sent. The device id comes from
// get_vchannel_device_id, the length field equals the body size, and send_data returns that body
// size (380, then 4).
TEST_F(VirtualChannelTest, FramesSentCarryTheHeaderAndBody) {
    Feed(Header(0x0111, pellow::USB_OP_VCHANNEL_READY, 0, 0, 0));
    std::string body(380, '\x5a');
    EXPECT_EQ(380, channel->send_data(pellow::USB_OP_REQ_CONN, 0,
                                      reinterpret_cast<const uint8_t*>(body.data()), 380));
    uint8_t reason[4] = {0, 0, 0, 1};
    EXPECT_EQ(4, channel->send_data(pellow::USB_OP_REQ_DISCONN, 0, reason, 4));
    ASSERT_EQ(2u, sink.frames.size());
    EXPECT_EQ(Header(0x0111, 0x81, 0x00010002, 380, 0) + body, sink.frames[0]);
    EXPECT_EQ(Header(0x0111, 0x84, 0x00010002, 4, 0) + std::string("\0\0\0\1", 4), sink.frames[1]);
}

// Each hostile frame must leave its text in the log and hand the channel nothing. For example,
// "short" is 15 bytes, one short of a header. "length says less" carries 101 bytes after a header
// claiming 100. The unknown device 0x00090009 is logged in decimal as 589833 (9*65536+9).
TEST_F(VirtualChannelTest, HostileFramesAreRefusedAndTheChannelKept) {
    Feed(Header(0x0111, pellow::USB_OP_VCHANNEL_READY, 0, 0, 0));
    ASSERT_EQ(0, manager->register_channel(channel));
    const uint32_t dev = 0x00010002;
    struct Case {
        const char* name;
        std::string frame;
        const char* logged;
    } cases[] = {
        {"short", Header(0x0111, 0x82, dev, 0, 0).substr(0, 15),
         "data_length is invalid, data_length=15"},
        {"length says less", Header(0x0111, 0x82, dev, 100, 0) + std::string(101, 'x'),
         "**ERROR** data length is invalid"},
        {"length says more", Header(0x0111, 0x82, dev, 0xffffffffu, 0) + "abc",
         "**ERROR** data length is invalid"},
        {"unknown type", Header(0x0111, 0x77, dev, 0, 0), "unkown massage opcode=119"},
        {"device never announced", Header(0x0111, 0x82, 0x00090009, 3, 0) + "abc",
         "channel not found, device_id=589833"},
        {"connect reply of an unknown device", Header(0x0111, 0x01, 0x00090009, 0, 5),
         "USB_OP_REP_CONN, device channel not found"},
        {"keep-alive of an unknown device", Header(0x0111, 0x03, 0x00090009, 0, 0),
         "USB_OP_REP_KA, device channel not found"},
    };
    // Log() rereads the whole file each time, so a case passes if its text appears anywhere,
    // including lines left by earlier cases.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Feed(item.frame);
        EXPECT_NE(std::string::npos, Log().find(item.logged));
        EXPECT_TRUE(channel->received.empty());
    }
    // A null pointer with length 4, and a negative length, go straight to handle_data. The test
    // only requires that the channel still takes the well-formed frame that follows.
    manager->handle_data(nullptr, 4);
    manager->handle_data(reinterpret_cast<const uint8_t*>("x"), -1);
    // The channel still takes a well-formed frame: 10,000 bytes handed on in
    // the pieces its reader asks for.
    std::string data(10000, 'd');
    Feed(Header(0x0111, 0x82, dev, 10000, 0) + data);
    EXPECT_EQ(data, channel->received);
    // 10000 = 4096 + 4096 + 1808, the split set by the reader's 4096-byte buffer.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808}), channel->pieces);
    Feed(Header(0x0111, 0x82, dev, 0, 0));  // exactly a header: nothing to hand on
    EXPECT_EQ(0, channel->disconnects);
    // A connect reply (opcode 0x01) carrying status 5 for the channel's own device disconnects it,
    // where the same reply for an unknown device only logged an error.
    Feed(Header(0x0111, 0x01, dev, 0, 5));  // the remote host refuses the device
    EXPECT_EQ(1, channel->disconnects);
}

// Each tick sends one keep-alive request (opcode 0x83, empty body), so 19 ticks leave 19 frames.
// The reply fed at tick 10 restarts the count: ticks 11 to 30 make 20, so tick 30 drops the
// channel, removes it from the manager and logs its id 7.
TEST_F(VirtualChannelTest, TheKeepAliveDropsASilentDeviceOnTheTwentiethTick) {
    Feed(Header(0x0111, pellow::USB_OP_VCHANNEL_READY, 0, 0, 0));
    ASSERT_EQ(0, manager->register_channel(channel));
    for (int tick = 1; tick <= 19; ++tick) {
        manager->heartbeat_tick();
        if (tick == 10) {
            Feed(Header(0x0111, pellow::USB_OP_REP_KA, 0x00010002, 0, 0));
        }
    }
    EXPECT_EQ(0, channel->disconnects);
    EXPECT_EQ(19u, sink.frames.size());
    EXPECT_EQ(Header(0x0111, 0x83, 0x00010002, 0, 0), sink.frames[0]);
    for (int tick = 20; tick <= 29; ++tick) {
        manager->heartbeat_tick();
    }
    EXPECT_EQ(0, channel->disconnects);
    manager->heartbeat_tick();
    EXPECT_EQ(1, channel->disconnects);  // the 20th tick after the reply at tick 10
    EXPECT_FALSE(manager->get_channel(0x00010002));
    EXPECT_NE(std::string::npos, Log().find("channel heartbeat was expired, id=7"));
}

}  // namespace
