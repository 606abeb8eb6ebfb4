// lomacy's redirection client against a stand-in of pellowd on the daemon
// socket: the session connect with its channels and policy, map and unmap
// orders carried out over the USB/IP stand-in, and the results reported.
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ForeignServer.h"
#include "pellow/FakeUsbip.h"
#include "LibeventUtil.h"
#include "MapControlClient.h"
#include "PellowLog.h"
#include "pellow/PellowPeer.h"
#include "RedirClient.h"
#include "pellow/RedirTestSupport.h"
#include "TestSupport.h"
#include "VchannelTestSupport.h"

namespace {

constexpr uint32_t kVchannelId = 0x00010007;

using pellowtest::kDeviceId;
using pellowtest::MapInfos;
using pellowtest::Sink;
using pellowtest::TestRedirClient;

class RedirClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        pellowtest::SetUpRedirTest(root, fake);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = root.path() + "/run/morvane/hastor/vdi_pellowd.sock";
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, listen(listener, 4));

        rapidjson::Document policies;
        policies.Parse(
            R"({"white_list":[{"vid":1921,"pid":21863,"desc":"stick"}],"black_list":[]})");
        client =
            std::make_unique<TestRedirClient>("lomacy-1", PELLOW_REDIR_PROTOCOL_USBIP, policies);
        client->set_guard_interval_ms(100);
        channel = std::make_shared<pellow::UsbipChannel>(7, 30, client->get_manager(),
                                                         client->get_dispatch());
        channel->register_wirte(&sink, Sink::Write);
        channel->set_settle_ms(1);
        ASSERT_EQ(0, client->add_channel(channel));
    }
    void TearDown() override {
        client.reset();
        if (listener >= 0) {
            close(listener);
        }
        pellow::usbip::use_backend(nullptr);
    }
    // The next connection of the client to the stand-in, and its session connect.
    std::unique_ptr<pellowtest::PeerClient> Accept(rapidjson::Document& connect) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            return nullptr;
        }
        auto peer = std::make_unique<pellowtest::PeerClient>(
            accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        pellowtest::Frame frame;
        if (!peer->Receive(frame) || frame.opcode != PELLOW_MSG_SESSION_CONNECT) {
            return nullptr;
        }
        connect.Parse(frame.body.c_str());
        return peer;
    }
    void Order(pellowtest::PeerClient& peer, uint64_t device, bool redir) {
        std::string body = "{\"device_id\":" + std::to_string(device) +
                           ",\"channel_id\":7,\"redir\":" + (redir ? "true" : "false") + "}";
        ASSERT_TRUE(peer.Send(PELLOW_MSG_REDIR_CONTROL, body));
    }
    void ExpectResult(pellowtest::PeerClient& peer, uint64_t device, int status) {
        pellowtest::Frame frame;
        ASSERT_TRUE(peer.Receive(frame));
        EXPECT_EQ(PELLOW_MSG_REDIR_CONTROL_RESULT, frame.opcode);
        EXPECT_EQ("{\"device_id\":" + std::to_string(device) +
                      ",\"status\":" + std::to_string(status) + "}",
                  frame.body);
    }
    void Ready() {
        std::string ready(16, '\0');
        ready[0] = 0x01, ready[1] = 0x11, ready[3] = char(0x85);
        client->get_manager()->handle_data(reinterpret_cast<const uint8_t*>(ready.data()), 16);
    }
    std::string Log() { return pellowtest::RedirLog(root); }
    // pellowd on a scripted bus with one stick in place of the test's own
    // listener, this client connected to it, and a map-control client as
    // fennig's that reports the stick local.
    void StartWithPellowd(testsupport::ChildProcess& pellowd, MapInfos& infos,
                          pellow::MapControlClient& fennig) {
        close(listener);
        listener = -1;
        unlink((root.path() + "/run/morvane/hastor/vdi_pellowd.sock").c_str());
        std::string devices = root.WriteFile("/devices", "1 3.2 0781 5567 3 stick\n");
        ASSERT_TRUE(pellowd.Start({PELLOWD_FAKE_BINARY}, {{"PELLOWD_FAKE_DEVICES", devices}}));
        ASSERT_TRUE(
            testsupport::WaitForUnixServer(root.path() + "/run/morvane/hastor/vdi_pellowd.sock"));
        ASSERT_EQ(0, client->start());
        Ready();
        fennig.set_map_info_cb(&infos, MapInfos::Report);
        fennig.set_guard_interval_ms(100);
        fennig.set_query_interval_ms(200);
        ASSERT_EQ(0, fennig.start());
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return client->is_session_connected() && fennig.is_session_connected(); },
            20000));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return infos.Shows("\"map_status\":0"); }, 20000));
    }
    testsupport::TempRoot root;
    pellowtest::FakeUsbip fake;
    int listener = -1;
    std::unique_ptr<TestRedirClient> client;
    std::shared_ptr<pellow::UsbipChannel> channel;
    Sink sink;
};

// A server of another user that took the daemon's name while pellowd did not
// run is sent nothing: the client closes the connection once it sees whose
// server it reached.
TEST_F(RedirClientTest, HostileServerOfAnotherUserAtTheDaemonsNameGetsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    close(listener);
    listener = -1;
    const std::string path = root.path() + "/run/morvane/hastor/vdi_pellowd.sock";
    unlink(path.c_str());
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((root.path() + "/run/morvane/hastor").c_str(), 01777), 0);
    testsupport::ForeignServer other(path);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(0, client->start());
    EXPECT_EQ(other.Received(), 0);
    EXPECT_FALSE(client->is_session_connected());
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("runs as uid 65534, not as root: closed") != std::string::npos; },
        20000))
        << Log();
}

TEST_F(RedirClientTest, OrdersAreCarriedOutAndReported) {
    ASSERT_EQ(0, client->start());
    rapidjson::Document connect;
    auto peer = Accept(connect);
    ASSERT_TRUE(peer);
    EXPECT_STREQ("lomacy-1", connect["id"].GetString());
    EXPECT_EQ(0, connect["type"].GetInt());
    ASSERT_EQ(1u, connect["channels"].Size());
    EXPECT_EQ(7u, connect["channels"][0]["id"].GetUint64());
    EXPECT_EQ(1u, connect["channels"][0]["redir_protocol_type"].GetUint());
    EXPECT_EQ(30u, connect["channels"][0]["usb_speed_support"].GetUint64());
    EXPECT_FALSE(connect["channels"][0].HasMember("mapped_device_id"));
    EXPECT_EQ(1921u, connect["policies"]["white_list"][0]["vid"].GetUint());
    ASSERT_TRUE(peer->Send(PELLOW_MSG_SESSION_CONNECT_RESULT, "{\"status\":0}"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client->is_session_connected(); }, 20000));

    // Before the remote host is ready no order is carried out, and none answered.
    Order(*peer, kDeviceId, true);
    EXPECT_TRUE(peer->Silent(300));
    EXPECT_TRUE(sink.Frames().empty());

    Ready();
    Order(*peer, kDeviceId, true);
    ExpectResult(*peer, kDeviceId, 0);
    EXPECT_EQ((std::vector<std::string>{"info 1-3.2", "bind 1-3.2", "attach 1-3.2"}), fake.Calls());
    ASSERT_EQ(1u, sink.Frames().size());
    EXPECT_EQ(396u, sink.Frames()[0].size());
    EXPECT_EQ(char(0x81), sink.Frames()[0][3]);

    // Map orders already in effect, or for devices not on this machine, touch
    // nothing and get no answer.
    Order(*peer, kDeviceId, true);
    Order(*peer, 0x0501, true);  // not on this machine
    ASSERT_TRUE(
        peer->Send(PELLOW_MSG_REDIR_CONTROL, "{\"device_id\":1,\"channel_id\":7,\"redir\":1}"));
    EXPECT_TRUE(peer->Silent(300));
    EXPECT_EQ(3u, fake.Calls().size());
    EXPECT_NE(std::string::npos, Log().find("the field(redir) is not bool type"));

    // An unmap order is always answered, so that pellowd never waits on it: a
    // device no channel here carries is reported gone, whichever channel the
    // order named.
    Order(*peer, 0x0401, false);
    ExpectResult(*peer, 0x0401, 0);
    ASSERT_TRUE(peer->Send(PELLOW_MSG_REDIR_CONTROL,
                           "{\"device_id\":1025,\"channel_id\":99,\"redir\":false}"));
    ExpectResult(*peer, 0x0401, 0);
    // The device that is here, named on a channel that does not carry it:
    // reported as still here.
    ASSERT_TRUE(peer->Send(PELLOW_MSG_REDIR_CONTROL, "{\"device_id\":" + std::to_string(kDeviceId) +
                                                         ",\"channel_id\":99,\"redir\":false}"));
    ExpectResult(*peer, kDeviceId, -1000);
    EXPECT_TRUE(channel->is_attached());
    EXPECT_EQ(3u, fake.Calls().size());

    // pellowd goes away and comes back: the device was never interrupted and
    // is declared again.
    peer.reset();
    peer = Accept(connect);
    ASSERT_TRUE(peer);
    EXPECT_EQ(kDeviceId, connect["channels"][0]["mapped_device_id"].GetUint64());
    EXPECT_TRUE(channel->is_attached());

    Order(*peer, kDeviceId, false);
    ExpectResult(*peer, kDeviceId, 0);
    EXPECT_FALSE(channel->is_attached());
    EXPECT_EQ("unbind 1-3.2", fake.Calls().back());
}

TEST_F(RedirClientTest, StopDetachesEveryDeviceAndTellsPellowd) {
    ASSERT_EQ(0, client->start());
    EXPECT_EQ(PELLOW_ERR_STATE, client->start());
    EXPECT_EQ(PELLOW_ERR_STATE, client->add_channel(channel));
    rapidjson::Document connect;
    auto peer = Accept(connect);
    ASSERT_TRUE(peer);
    Ready();
    Order(*peer, kDeviceId, true);
    ExpectResult(*peer, kDeviceId, 0);
    client->stop();
    ExpectResult(*peer, kDeviceId, 0);
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_FALSE(channel->is_attached());
    EXPECT_FALSE(client->get_channel(7));
}

TEST_F(RedirClientTest, ChannelsAndProtocolsAreChecked) {
    EXPECT_EQ(PELLOW_ERR_PARAM, client->add_channel(channel));  // already there
    EXPECT_EQ(PELLOW_ERR_PARAM, client->add_channel(nullptr));
    rapidjson::Document none(rapidjson::kObjectType);
    TestRedirClient without("lomacy-2", 0, none);
    EXPECT_EQ(PELLOW_ERR_PROTOCOL_INIT, without.start());
    EXPECT_NE(std::string::npos, Log().find("no protocol specified"));
}

}  // namespace

namespace {

// lomacy's use of the C interface, from a C program: the session connect
// pellowd receives carries its twelve channels and the policy of its XML.
TEST_F(RedirClientTest, TheCInterfaceServesAProgramInC) {
    client.reset();
    const std::string marker = root.path() + "/done";
    testsupport::ChildProcess lomacy;
    ASSERT_TRUE(lomacy.Start({PELLOW_REDIR_C,
                              "<Conf><RemoteApp><USBDeviceMap><WhiteList><Dev ID=\"0951:1666\" "
                              "Desc=\"stick\"/></WhiteList><BlackList/></USBDeviceMap></RemoteApp>"
                              "</Conf>",
                              marker}));
    rapidjson::Document connect;
    auto peer = Accept(connect);
    ASSERT_TRUE(peer);
    EXPECT_STREQ("lomacy-c", connect["id"].GetString());
    ASSERT_EQ(12u, connect["channels"].Size());
    EXPECT_EQ(2385u, connect["policies"]["white_list"][0]["vid"].GetUint());
    EXPECT_EQ(5734u, connect["policies"]["white_list"][0]["pid"].GetUint());
    ASSERT_TRUE(peer->Send(PELLOW_MSG_SESSION_CONNECT_RESULT, "{\"status\":0}"));
    root.WriteFile("/done", "");
    EXPECT_EQ(0, lomacy.WaitExit(30000));
    EXPECT_TRUE(peer->WaitClosed());
}

}  // namespace

namespace {

// The whole path: pellowd on a scripted bus, a lomacy-side redirection
// client and a fennig-side map-control client. The map order ends in the
// device bound, attached and announced, and pellowd showing it mapped; the
// client's stop gives it back.
TEST_F(RedirClientTest, AMapOrderFromMapControlReachesTheRemoteHost) {
    testsupport::ChildProcess pellowd;
    MapInfos infos;
    pellow::MapControlClient fennig("fennig_mapping_controller");
    ASSERT_NO_FATAL_FAILURE(StartWithPellowd(pellowd, infos, fennig));

    ASSERT_TRUE(fennig.map_device_control(kDeviceId, "lomacy-1", true));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !sink.Frames().empty(); }, 20000));
    EXPECT_EQ((std::vector<std::string>{"info 1-3.2", "bind 1-3.2", "attach 1-3.2"}), fake.Calls());
    ASSERT_EQ(396u, sink.Frames()[0].size());
    EXPECT_EQ(char(0x81), sink.Frames()[0][3]);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return infos.Shows("\"map_status\":2,\"mapped_session_id\":\"lomacy-1\""); }, 20000));

    client->stop();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return infos.Shows("\"map_status\":0"); }, 20000));
    EXPECT_EQ("unbind 1-3.2", fake.Calls().back());
    fennig.stop();
}

}  // namespace

namespace {

// The kernel refuses to give the device back during an unmap: the device has
// left the session all the same, pellowd shows it local at once, and it can
// be mapped again.
TEST_F(RedirClientTest, ARefusedUnbindStillLeavesTheDeviceLocalInPellowd) {
    testsupport::ChildProcess pellowd;
    MapInfos infos;
    pellow::MapControlClient fennig("fennig_mapping_controller");
    ASSERT_NO_FATAL_FAILURE(StartWithPellowd(pellowd, infos, fennig));
    const std::string mapped = "\"map_status\":2,\"mapped_session_id\":\"lomacy-1\"";

    ASSERT_TRUE(fennig.map_device_control(kDeviceId, "lomacy-1", true));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return infos.Shows(mapped); }, 20000));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.fail_unbind = true;
    }
    ASSERT_TRUE(fennig.map_device_control(kDeviceId, "lomacy-1", false));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return infos.Shows("\"map_status\":0"); }, 20000));
    EXPECT_FALSE(channel->is_attached());
    EXPECT_EQ("unbind 1-3.2", fake.Calls().back());

    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.fail_unbind = false;
    }
    ASSERT_TRUE(fennig.map_device_control(kDeviceId, "lomacy-1", true));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return infos.Shows(mapped); }, 20000));
    EXPECT_TRUE(channel->is_attached());
    fennig.stop();
}

}  // namespace
