// A device mapped the way fennig's device manager maps it reaches lomacy's
// USB channel: pellowd on a scripted bus, the map order through libpellow's
// map-control interface, and a redirection client whose device channel
// writes through pellow_write into the MvDUSB plug-in, which takes the
// remote host's frames in through its own chunk reassembly. The kernel's
// USB/IP is the libpellow tests' stand-in.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeChannelHost.h"
#include "pellow/RedirTestSupport.h"
#include "TestSupport.h"
#include "UsbipChannel.h"
#include "libpellow.h"
#include "xf_usb.h"

namespace {

using pellowtest::kDeviceId;
using pellowtest::MapInfos;
using pellowtest::TestRedirClient;

TestRedirClient* g_client = nullptr;

void ToClient(void*, const char* data, int length) {
    g_client->get_manager()->handle_data(reinterpret_cast<const uint8_t*>(data),
                                         static_cast<size_t>(length));
}

TEST(UsbMapping, ADeviceMappedThroughPellowdReachesTheUsbChannel) {
    testsupport::TempRoot root;
    pellowtest::FakeUsbip fake;
    pellowtest::SetUpRedirTest(root, fake);
    const std::string socket = root.path() + "/run/morvane/hastor/vdi_pellowd.sock";

    const std::string devices = root.WriteFile("/devices", "1 3.2 0781 5567 3 stick\n");
    testsupport::ChildProcess pellowd;
    ASSERT_TRUE(pellowd.Start({PELLOWD_FAKE_BINARY}, {{"PELLOWD_FAKE_DEVICES", devices}}));
    ASSERT_TRUE(testsupport::WaitForUnixServer(socket));

    lomacytest::FakeChannelHost host;
    auto* usb = static_cast<UsbChannelContext*>(host.Connect(MvDUSB_VirtualChannelEntryEx));
    ASSERT_NE(usb, nullptr);

    rapidjson::Document policies;
    policies.Parse(R"({"white_list":[{"vid":1921,"pid":21863,"desc":"stick"}],"black_list":[]})");
    auto client = std::make_unique<TestRedirClient>("lomacy-1", 1, policies);
    client->set_guard_interval_ms(100);
    auto channel = std::make_shared<pellow::UsbipChannel>(7, 0x1E, client->get_manager(),
                                                          client->get_dispatch());
    channel->register_wirte(usb, pellow_write);
    channel->set_settle_ms(1);
    ASSERT_EQ(0, client->add_channel(channel));
    g_client = client.get();
    xf_usb_set_receiver(ToClient);
    ASSERT_EQ(0, client->start());
    // The remote host's ready frame comes in through the channel in two chunks.
    std::string ready(16, '\0');
    ready[0] = 0x01, ready[1] = 0x11, ready[3] = char(0x85);
    host.Chunk(ready.substr(0, 6), 16, CHANNEL_FLAG_FIRST);
    host.Chunk(ready.substr(6), 16, CHANNEL_FLAG_LAST);

    // fennig's side, through libpellow's C interface.
    MapInfos infos;
    void* fennig =
        libpellow_map_control_open("fennig_mapping_controller", MapInfos::Report, &infos);
    ASSERT_NE(fennig, nullptr);
    ASSERT_EQ(0, libpellow_map_control_start(fennig));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return infos.Shows("\"map_status\":0"); }, 30000));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client->is_session_connected(); }, 30000));
    ASSERT_EQ(0, libpellow_map_device(fennig, kDeviceId, "lomacy-1", 1));

    // The device's announcement goes out on lomacy's channel.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Written().empty(); }, 30000));
    EXPECT_EQ((std::vector<std::string>{"info 1-3.2", "bind 1-3.2", "attach 1-3.2"}), fake.Calls());
    ASSERT_EQ(396u, host.Written()[0].size());
    EXPECT_EQ(char(0x81), host.Written()[0][3]);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return infos.Shows("\"map_status\":2,\"mapped_session_id\":\"lomacy-1\""); }, 30000));
    for (size_t i = 0; i < host.Written().size(); i++) {
        host.EndWrite(i, CHANNEL_EVENT_WRITE_COMPLETE);
    }

    client->stop();
    libpellow_map_control_stop(fennig);
    libpellow_map_control_close(fennig);
    xf_usb_set_receiver(nullptr);
    g_client = nullptr;
    client.reset();
    pellow::usbip::use_backend(nullptr);
}

}  // namespace
