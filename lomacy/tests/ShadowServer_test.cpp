// The connection lifecycle against an independent server: FreeRDP's shadow
// server on a private Xvfb, reached by the stock client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"

namespace {

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

class ShadowServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
        port_ = testsupport::FreeLoopbackPorts();
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(shadow_.Start({"freerdp-shadow-cli", "/port:" + std::to_string(port_),
                                   "/bind-address:127.0.0.1", "-auth", "/sec:tls"},
                                  x_.Environment()));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Listening(port_); }, 30000));
    }

    lomacytest::RdpTestClient::Options ClientOptions() const {
        lomacytest::RdpTestClient::Options options;
        options.port = port_;
        options.width = 640;
        options.height = 480;
        options.clipboard = false;
        options.channels = {};
        return options;
    }

    testsupport::TempRoot root_;  // the shadow server keeps its certificate in HOME
    testsupport::XSession x_;
    testsupport::ChildProcess shadow_;
    int port_ = 0;
};

TEST_F(ShadowServerTest, ConnectsAgainAfterADisconnectAndSeesTheServerEnd) {
    lomacytest::RdpTestClient client;
    ASSERT_TRUE(client.Connect(ClientOptions()));
    EXPECT_FALSE(client.Ended());
    client.Disconnect();

    ASSERT_TRUE(client.Connect(ClientOptions()));
    shadow_.Kill();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return client.Ended(); }, 30000));
}

TEST_F(ShadowServerTest, ARefusedConnectionReportsItsLastError) {
    testsupport::RefusingPort refusing;
    lomacytest::RdpTestClient::Options options = ClientOptions();
    options.port = refusing.port();
    lomacytest::RdpTestClient client;
    EXPECT_FALSE(client.Connect(options));
    // The stock library's non-blocking connect misses the refusal and fails at
    // its first write: the session's exit code comes from this last error.
    EXPECT_EQ(client.LastError(), static_cast<UINT32>(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED));
}

}  // namespace
