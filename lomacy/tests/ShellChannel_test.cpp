// The shell channel pair on a real RDP connection to the test server: the
// handshake the session answers to init-ready goes out in order, the
// controller's start follows the server's confirmation, and the result
// notice reaches hastor; messages the reader cannot hand on are dropped and
// the reader goes on; a server that closes mid-handshake ends the session.
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "xf_controller.h"
#include "xf_requests.h"
#include "xf_shell_channel.h"
#include "xf_shell_session.h"

namespace {

using lomacytest::RdpPeerProcess;
using lomacytest::RdpTestClient;

// Set once the write channel connects. The session's send function refuses to send while it is
// null. It is atomic because the channel callback and the test touch it from different threads.
std::atomic<ShellWriteContext*> g_write{nullptr};
// Lets the free channel callbacks reach the fixture's session; set in the constructor and cleared
// in the destructor.
std::atomic<XfShellSession*> g_session{nullptr};

// The reader's hand-on function; custom is the session that xf_shell_read_link was given.
void Dispatch(void* custom, const BYTE* message, size_t size) {
    static_cast<XfShellSession*>(custom)->handle_message(message, size);
}

// What the client context's connection events are to do.
void OnChannelConnected(void*, ChannelConnectedEventArgs* e) {
    if (strcmp(e->name, "MvC2Svc") == 0) {
        // MvC2Svc is the channel the session writes to, so its interface is a write context.
        auto* context = static_cast<ShellWriteContext*>(e->pInterface);
        xf_shell_write_link(context, g_session.load());
        g_session.load()->clear_app_info_recorder();
        // Published only after linking, so no send goes out on a half-linked channel.
        g_write = context;
    } else if (strcmp(e->name, "MvS2Cvc") == 0) {
        // The reader passes each message to the session through Dispatch.
        xf_shell_read_link(static_cast<ShellReadContext*>(e->pInterface), g_session.load(),
                           Dispatch);
    }
}

bool LoadShellChannels(rdpContext* context) {
    // Subscribed before loading, so the connected event of either channel cannot be missed.
    PubSub_SubscribeChannelConnected(context->pubSub, OnChannelConnected);
    // Both channels must load; if the first fails, the second is not tried.
    return freerdp_channels_client_load_ex(context->channels, context->settings,
                                           MvC2Svc_VirtualChannelEntryEx, nullptr) == 0 &&
           freerdp_channels_client_load_ex(context->channels, context->settings,
                                           MvS2Cvc_VirtualChannelEntryEx, nullptr) == 0;
}

class ShellChannelTest : public ::testing::Test {
protected:
    // The session's send function copies each message, refuses while no write channel is linked,
    // and counts a write as sent when it returns 0.
    ShellChannelTest()
        : session_(reinterpret_cast<xf_context*>(&fakeContext_), &settings_,
                   [](const BYTE* m, size_t n) {
                       ShellWriteContext* context = g_write.load();
                       if (context == nullptr) {
                           return false;
                       }
                       std::vector<BYTE> copy(m, m + n);  // converted in place when sent
                       return shell_virtual_channel_write(context, copy.data()) == 0;
                   }) {
        // The hastor socket directory must exist in the temporary root before the listener binds
        // in the tests.
        root_.MakeDir("/run/morvane/hastor");
        settings_.workWidth = 800;
        settings_.workHeight = 600;
        settings_.uksId = "uks-1";
        // Set before any connection, since OnChannelConnected dereferences it.
        g_session = &session_;
    }
    ~ShellChannelTest() override {
        // Disconnecting first means no channel callback can still run once the globals are
        // cleared.
        client_.Disconnect();
        g_write = nullptr;
        g_session = nullptr;
    }

    bool StartAndConnect(const std::string& script) {
        if (!peer_.Start(root_.MakeDir("/peer"), script)) {
            return false;
        }
        RdpTestClient::Options options;
        options.port = peer_.port();
        options.channels = {};
        // The client loads only the two shell channels, through LoadShellChannels.
        options.loadChannels = LoadShellChannels;
        return client_.Connect(options);
    }

    testsupport::TempRoot root_;
    int fakeContext_ = 0;
    xf_shell_settings settings_;
    XfShellSession session_;
    RdpPeerProcess peer_;
    RdpTestClient client_;
};

TEST_F(ShellChannelTest, HandshakeThenTheQueuedStartThenHastorHearsOfIt) {
    testsupport::RecordingListener hastor(xf_hastor_socket_path());
    ASSERT_TRUE(hastor.ok());
    xf_controller_hooks hooks;
    hooks.isOpenResource = [this] { return session_.xf_shell_is_open_resource(); };
    hooks.startRemoteApplication = [this](const std::shared_ptr<rapp_start_req>& r) {
        session_.start_remote_application(r);
    };
    ASSERT_TRUE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&fakeContext_), hooks));
    auto request = std::make_shared<rapp_start_req>();
    request->ResId = 5;
    request->AppPath = "C:\\Windows\\notepad.exe";
    // Queued before any connection; the session starts it only after the server's confirmation in
    // the script below.
    ASSERT_TRUE(xf_controller_mgr_start_rapp(request));

    // The server sends 0x00 and awaits 0xF04F, then sends 0x02 and awaits 0xF000, then answers
    // with 0x40 carrying 5, 1 and 0.
    ASSERT_TRUE(
        StartAndConnect("send MvS2Cvc 0x77 0\n"  // no handler: the reader goes on
                        "send MvS2Cvc 0x00 0\n"
                        "wait MvC2Svc 0xF04F\n"
                        "send MvS2Cvc 0x02 0\n"
                        "wait MvC2Svc 0xF000\n"
                        "send MvS2Cvc 0x40 0 u32:5 u32:1 u32:0\n"));
    ASSERT_TRUE(hastor.WaitFor(1, 30000));
    // res_id comes from the request's ResId 5, and uks_id from the settings.
    EXPECT_EQ(hastor.Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"vdi_ukey_app_add\","
              "\"params\":{\"uks_id\":\"uks-1\",\"res_id\":\"5\"}}");
    EXPECT_TRUE(session_.get_server_init_state());
    EXPECT_TRUE(shell_write_channel_is_open());
    auto received = peer_.Lines("\"event\":\"recv\"");
    // These are the decimal forms of 0xF003, 0xF001, 0xF041, 0xFFFF, 0xF04F and 0xF000, in the
    // order the peer must log them.
    const char* const types[] = {"\"type\":61443,", "\"type\":61441,", "\"type\":61505,",
                                 "\"type\":65535,", "\"type\":61519,", "\"type\":61440,"};
    ASSERT_EQ(received.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_NE(received[i].find(types[i]), std::string::npos) << received[i];
    }
    // The start message, the sixth one, carries a body of 1252 bytes.
    EXPECT_NE(received[5].find("\"length\":1252,"), std::string::npos);
    // The server's 0x40 answer for resource 5 leaves one running application recorded under that
    // id.
    EXPECT_EQ(session_.running_count(5), 1);
    EXPECT_TRUE(xf_controller_mgr_exit());
}

TEST_F(ShellChannelTest, AServerThatClosesDuringTheHandshakeEndsTheSession) {
    // The server closes right after the client's 0xF003, before the handshake completes.
    ASSERT_TRUE(StartAndConnect("send MvS2Cvc 0x00 0\nwait MvC2Svc 0xF003\nclose\n"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return client_.Ended(); }, 30000));
    EXPECT_TRUE(session_.get_server_init_state());
    // Even with the init state set, no resource counts as open after the close.
    EXPECT_FALSE(session_.xf_shell_is_open_resource());
}

}  // namespace
