// A device carried over USB/IP on the virtual channel: the attach with its
// announcement, every failed step undone, the byte stream both ways and the
// detach, on a stand-in of the kernel's USB/IP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pellow/FakeUsbip.h"
#include "PellowLog.h"
#include "TestSupport.h"
#include "UsbipChannel.h"
#include "VchannelTestSupport.h"

namespace {

using pellowtest::Sink;

// Every frame in these tests carries 0x0111 as the first field of VcHeader; only opcode, device,
// length and status change.
std::string Header(uint16_t opcode, uint32_t device, uint32_t length, uint32_t status = 0) {
    return pellowtest::VcHeader(0x0111, opcode, device, length, status);
}

// Keeps every device-change callback as (id, map, result) in the order it came, so a test can
// count them or check the latest.
struct Reports {
    std::vector<std::tuple<uint64_t, bool, int>> seen;
    static void Change(void* ctx, uint64_t id, bool map, int result) {
        static_cast<Reports*>(ctx)->seen.emplace_back(id, map, result);
    }
};

// Bus 1, ports 3 and 2: "1-3.2", known to USB/IP as bus 1, device 7.
constexpr uint64_t kDeviceId = 0x020301;
// Channels 7 and 8 both carry 1-3.2 under this id, so it follows the device, not the channel.
constexpr uint32_t kVchannelId = 0x00010007;

usbip_device_info Info() {
    usbip_device_info info{};
    snprintf(info.udev.path, sizeof(info.udev.path), "/sys/devices/pci0000:00/usb1/1-3/1-3.2");
    snprintf(info.udev.busid, sizeof(info.udev.busid), "1-3.2");
    info.udev.busnum = 1;
    info.udev.devnum = 7;
    info.udev.speed = 3;
    info.udev.idVendor = 0x0781;
    info.udev.idProduct = 0x5567;
    info.udev.bcdDevice = 0x0126;
    info.udev.bDeviceClass = 0;
    info.udev.bDeviceSubClass = 0;
    info.udev.bDeviceProtocol = 0;
    info.udev.bConfigurationValue = 1;
    info.udev.bNumConfigurations = 1;
    info.udev.bNumInterfaces = 2;
    info.uinf[0] = {0x08, 0x06, 0x50, 0};
    info.uinf[1] = {0x03, 0x01, 0x02, 0};
    return info;
}

// The announcement as the remote host reads it, written out by hand.
std::string ExpectedBody() {
    // 380 bytes: the path from offset 0, the busid from 256, and from 288 the numbers in
    // big-endian: busnum, devnum and speed in four bytes each, then vendor, product and bcdDevice
    // in two each, then the class bytes, configuration value, configuration count, interface count
    // and the first interface's class, subclass, protocol and pad; everything else stays zero.
    std::string body(380, '\0');
    std::string path = "/sys/devices/pci0000:00/usb1/1-3/1-3.2";
    body.replace(0, path.size(), path);
    body.replace(256, 5, "1-3.2");
    const unsigned char numbers[] = {0, 0, 0,    1,    0,    0,    0,    7,    0, 0,
                                     0, 3, 0x07, 0x81, 0x55, 0x67, 0x01, 0x26, 0, 0,
                                     0, 1, 1,    2,    0x08, 0x06, 0x50, 0};
    body.replace(288, sizeof(numbers), reinterpret_cast<const char*>(numbers), sizeof(numbers));
    return body;
}

std::shared_ptr<pellow::UsbDevice> Device(uint64_t id = kDeviceId) {
    libusb_device_descriptor desc{};
    desc.idVendor = 0x0781;
    desc.idProduct = 0x5567;
    return std::make_shared<pellow::UsbDevice>(id, 3, desc);
}

class UsbipChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.MakeDir("/var/log/morvane/hastor");
        pellow::log_init("redir");
        fake.AddDevice("1-3.2", Info());
        pellow::usbip::use_backend(&fake);
        ASSERT_EQ(0, usbip_init(dispatch.get(), pellow::UsbipDispatch::dispatch_data_cb,
                                pellow::UsbipDispatch::dispatch_error_cb));
        channel = NewChannel(7, &sink);
    }
    // on_disconnected detaches any channel still attached before the USB/IP layer is released and
    // the backend reset.
    void TearDown() override {
        manager->on_disconnected();
        usbip_release();
        pellow::usbip::use_backend(nullptr);
    }
    // Each channel reports device changes into the shared Reports, and writes its frames into the
    // given sink.
    std::shared_ptr<pellow::UsbipChannel> NewChannel(uint64_t id, Sink* to) {
        auto c = std::make_shared<pellow::UsbipChannel>(id, 30, manager, dispatch);
        c->register_wirte(to, Sink::Write);
        c->register_device_change_cb(&reports, Reports::Change);
        c->set_settle_ms(1);
        return c;
    }
    // Until this header reaches the manager, an attach gets as far as attach and is then undone,
    // as the not-ready case shows.
    void Ready() { Feed(Header(pellow::USB_OP_VCHANNEL_READY, 0, 0)); }
    void Feed(const std::string& frame) { pellowtest::Feed(*manager, frame); }
    std::string Log() { return pellowtest::RedirLog(root); }
    testsupport::TempRoot root;
    pellowtest::FakeUsbip fake;
    std::shared_ptr<pellow::VirtualChannelManager> manager =
        std::make_shared<pellow::VirtualChannelManager>();
    std::shared_ptr<pellow::UsbipDispatch> dispatch = std::make_shared<pellow::UsbipDispatch>();
    std::shared_ptr<pellow::UsbipChannel> channel;
    Sink sink;
    Reports reports;
};

TEST_F(UsbipChannelTest, AttachBindsAttachesAndAnnouncesTheDevice) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    EXPECT_EQ((std::vector<std::string>{"info 1-3.2", "bind 1-3.2", "attach 1-3.2"}), fake.Calls());
    EXPECT_TRUE(channel->is_attached());
    EXPECT_EQ(5, channel->get_usbip_fd());
    EXPECT_EQ(kVchannelId, channel->get_vchannel_device_id());
    EXPECT_EQ(channel, manager->get_channel(kVchannelId));
    ASSERT_EQ(1u, sink.Frames().size());
    // The announcement: 16-byte header with opcode 0x81 and length 380, then the body, 396 bytes
    // in all.
    EXPECT_EQ(Header(0x81, kVchannelId, 380) + ExpectedBody(), sink.Frames()[0]);
    EXPECT_EQ(396u, sink.Frames()[0].size());
    ASSERT_EQ(1u, reports.seen.size());
    EXPECT_EQ(std::make_tuple(kDeviceId, true, 0), reports.seen[0]);

    // A second device on a channel that already carries one is refused.
    EXPECT_FALSE(channel->attach(Device(0x0401)));
    // Refused with -1000 in the report, and the channel keeps its first device.
    EXPECT_EQ(std::make_tuple(uint64_t(0x0401), true, -1000), reports.seen.back());
    EXPECT_EQ(kDeviceId, channel->get_device()->get_id());
}

// Each step already done is undone in reverse: a refused attach leaves only an unbind, a failure
// after attach adds detach 5 before it; every case reports -1000, writes no frame and leaves the
// descriptor at -1.
TEST_F(UsbipChannelTest, EveryFailedAttachStepIsUndone) {
    struct Case {
        const char* name;
        bool ready;
        uint64_t id;
        bool fail_bind, fail_attach;
        int write_error;
        std::vector<std::string> calls;
    } cases[] = {
        {"unknown to USB/IP", true, 0x0501, false, false, 0, {"info 1-5"}},
        {"bind refused", true, kDeviceId, true, false, 0, {"info 1-3.2", "bind 1-3.2"}},
        {"attach refused",
         true,
         kDeviceId,
         false,
         true,
         0,
         {"info 1-3.2", "bind 1-3.2", "attach 1-3.2", "unbind 1-3.2"}},
        {"virtual channel not ready",
         false,
         kDeviceId,
         false,
         false,
         0,
         {"info 1-3.2", "bind 1-3.2", "attach 1-3.2", "detach 5", "unbind 1-3.2"}},
        {"announcement not sent",
         true,
         kDeviceId,
         false,
         false,
         -1,
         {"info 1-3.2", "bind 1-3.2", "attach 1-3.2", "detach 5", "unbind 1-3.2"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto m = std::make_shared<pellow::VirtualChannelManager>();
        if (item.ready) {
            m->on_connected();
        }
        Sink out;
        out.fail = item.write_error;
        Reports seen;
        auto c = std::make_shared<pellow::UsbipChannel>(9, 30, m, dispatch);
        c->register_wirte(&out, Sink::Write);
        c->register_device_change_cb(&seen, Reports::Change);
        c->set_settle_ms(1);
        fake.calls.clear();
        fake.fail_bind = item.fail_bind;
        fake.fail_attach = item.fail_attach;

        EXPECT_FALSE(c->attach(Device(item.id)));
        EXPECT_EQ(item.calls, fake.Calls());
        EXPECT_FALSE(c->is_attached());
        EXPECT_EQ(-1, c->get_usbip_fd());
        EXPECT_FALSE(m->get_channel(kVchannelId));
        EXPECT_TRUE(out.Frames().empty());
        ASSERT_EQ(1u, seen.seen.size());
        EXPECT_EQ(std::make_tuple(item.id, true, -1000), seen.seen[0]);
        // Nothing is left routed to the channel.
        pellow::usbip::emit_data(5, reinterpret_cast<const uint8_t*>("x"), 1);
        EXPECT_TRUE(out.Frames().empty());
        m->on_disconnected();
    }
    // Logged by the case whose sink refuses the announcement.
    EXPECT_NE(std::string::npos, Log().find("send USB_OP_REQ_CONN failed"));
}

TEST_F(UsbipChannelTest, TheByteStreamIsRelayedBothWays) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    std::string request(10000, 'r');
    // 10000 bytes go to descriptor 5 in pieces of at most 4096: 4096, 4096 and 10000 - 8192 =
    // 1808.
    Feed(Header(0x82, kVchannelId, 10000) + request);
    ASSERT_EQ(3u, fake.pieces.size());
    EXPECT_EQ(4096u, fake.pieces[0].data.size());
    EXPECT_EQ(4096u, fake.pieces[1].data.size());
    EXPECT_EQ(1808u, fake.pieces[2].data.size());
    EXPECT_EQ(request, fake.pieces[0].data + fake.pieces[1].data + fake.pieces[2].data);
    for (const auto& piece : fake.pieces) {
        EXPECT_EQ(5, piece.fd);
    }

    // Data on 5 becomes frame 1 with opcode 0x02, frame 0 being the announcement; data on 6 finds
    // no channel, is only logged and writes no frame.
    pellow::usbip::emit_data(5, reinterpret_cast<const uint8_t*>("reply"), 5);
    pellow::usbip::emit_data(6, reinterpret_cast<const uint8_t*>("lost"), 4);  // no such fd
    ASSERT_EQ(2u, sink.Frames().size());
    EXPECT_EQ(Header(0x02, kVchannelId, 5) + "reply", sink.Frames()[1]);
    EXPECT_NE(std::string::npos, Log().find("channel not found, fd=6"));

    // A failed send of the device's output is reported to the layer's caller.
    sink.fail = -1;
    // With the sink failing, handle_usbip_data returns a negative value.
    EXPECT_GT(0, channel->handle_usbip_data(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_NE(std::string::npos, Log().find("send USB_OP_REQ_DATA failed, length=1"));
    // An error from the layer is only logged; the device stays attached.
    pellow::usbip::emit_error(5, -32);
    EXPECT_NE(std::string::npos, Log().find("handle usbip err -32, device_id=0x20301"));
    EXPECT_TRUE(channel->is_attached());
}

// A detach ends the connection on descriptor 5 before the unbind, then sends opcode 0x84 with a
// four-byte body of 1 in big-endian, and removes the channel from the manager.
TEST_F(UsbipChannelTest, DetachEndsTheConnectionAndTellsTheRemoteHost) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    fake.calls.clear();
    EXPECT_TRUE(channel->detach(kDeviceId));
    EXPECT_EQ((std::vector<std::string>{"detach 5", "unbind 1-3.2"}), fake.Calls());
    ASSERT_EQ(2u, sink.Frames().size());
    EXPECT_EQ(Header(0x84, kVchannelId, 4) + std::string("\0\0\0\1", 4), sink.Frames()[1]);
    EXPECT_FALSE(channel->is_attached());
    EXPECT_EQ(-1, channel->get_usbip_fd());
    EXPECT_FALSE(manager->get_channel(kVchannelId));
    EXPECT_EQ(std::make_tuple(kDeviceId, false, 0), reports.seen.back());

    // Nothing attached: the detach is a success at once, with no USB/IP call.
    fake.calls.clear();
    EXPECT_TRUE(channel->detach(kDeviceId));
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_EQ(std::make_tuple(kDeviceId, false, 0), reports.seen.back());

    // A refused unbind is logged, but the channel has let the device go all
    // the same, and says so: a failure here would leave pellowd counting the
    // device as mapped to a channel that no longer carries it.
    ASSERT_TRUE(channel->attach(Device()));
    fake.fail_unbind = true;
    EXPECT_TRUE(channel->detach(kDeviceId));
    EXPECT_EQ(std::make_tuple(kDeviceId, false, 0), reports.seen.back());
    EXPECT_EQ(Header(0x84, kVchannelId, 4) + std::string("\0\0\0\1", 4), sink.Frames().back());
    EXPECT_FALSE(channel->is_attached());
    EXPECT_FALSE(manager->get_channel(kVchannelId));
    EXPECT_NE(std::string::npos, Log().find("usbip unbind failed, busid=1-3.2, ret=-16"));
}

TEST_F(UsbipChannelTest, AReusedDescriptorRoutesOnlyToItsNewChannel) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    ASSERT_TRUE(channel->detach(kDeviceId));
    Sink other;
    auto second = NewChannel(8, &other);
    ASSERT_TRUE(second->attach(Device()));
    ASSERT_EQ(5, second->get_usbip_fd());
    size_t before = sink.Frames().size();
    pellow::usbip::emit_data(5, reinterpret_cast<const uint8_t*>("new"), 3);
    EXPECT_EQ(before, sink.Frames().size());
    ASSERT_EQ(2u, other.Frames().size());
    EXPECT_EQ(Header(0x02, kVchannelId, 3) + "new", other.Frames()[1]);
}

// A frame with opcode 0x01 and status 0 keeps the device; a non-zero status, here 3, detaches it
// and reports the unmap with result 0.
TEST_F(UsbipChannelTest, ARefusalOrASilentRemoteHostDetachesTheDevice) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    Feed(Header(0x01, kVchannelId, 0, 0));  // accepted: the device stays
    EXPECT_TRUE(channel->is_attached());
    Feed(Header(0x01, kVchannelId, 0, 3));
    EXPECT_FALSE(channel->is_attached());
    EXPECT_EQ(std::make_tuple(kDeviceId, false, 0), reports.seen.back());

    ASSERT_TRUE(channel->attach(Device()));
    // Nineteen heartbeat ticks with nothing fed leave the device attached; the twentieth detaches
    // it.
    for (int tick = 0; tick < 19; ++tick) {
        manager->heartbeat_tick();
    }
    EXPECT_TRUE(channel->is_attached());
    manager->heartbeat_tick();
    EXPECT_FALSE(channel->is_attached());
    EXPECT_FALSE(manager->get_channel(kVchannelId));
    EXPECT_EQ(std::make_tuple(kDeviceId, false, 0), reports.seen.back());
}

// The second device, 1-4, gets devnum 9 and descriptor 6 so it differs from the first in both; one
// on_disconnected must then report exactly one unmap for each.
TEST_F(UsbipChannelTest, TheManagersStopDetachesEveryDeviceOnce) {
    Ready();
    ASSERT_TRUE(channel->attach(Device()));
    fake.AddDevice("1-4", Info());
    fake.devices["1-4"].udev.devnum = 9;
    fake.next_fd = 6;
    auto second = NewChannel(8, &sink);
    ASSERT_TRUE(second->attach(Device(0x0401)));
    reports.seen.clear();
    manager->on_disconnected();
    EXPECT_FALSE(channel->is_attached());
    EXPECT_FALSE(second->is_attached());
    ASSERT_EQ(2u, reports.seen.size());
    for (const auto& seen : reports.seen) {
        EXPECT_FALSE(std::get<1>(seen));
    }
}

}  // namespace
