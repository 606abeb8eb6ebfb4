// The GUI tests' fixture itself: a private root and a real ostrel on demand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "QtFixture.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/Paths.h"

namespace {

class QtFixtureTest : public qttest::QtFixture {};

TEST_F(QtFixtureTest, PathsAndHomeArePrivate) {
    EXPECT_EQ(torvin::paths::Root(), root().path());
    EXPECT_EQ(std::string(getenv("HOME")), root().path() + "/home/user");
    EXPECT_EQ(std::string(getenv("QT_QPA_PLATFORM")), "offscreen");
}

TEST_F(QtFixtureTest, ARealOstrelAnswersOnLoopback) {
    const int port = StartOstrel(OSTREL_BINARY);
    ASSERT_GT(port, 0) << OstrelLog();
    ECHttpTlsOptions tls;
    // The certificate ostrel made for this user, in the user's own folder.
    tls.expectedCertFile = torvin::paths::AgentCertFile();
    std::string body;
    std::string err;
    long status = 0;
    ASSERT_EQ(ECHttpRequest::SendSynRequest(
                  "https://127.0.0.1:" + std::to_string(port) + "/CSAgent?op=CHECK_ALIVE", {}, 0,
                  30, body, status, err, &tls),
              0)
        << err;
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("CHECK_ALIVE"), std::string::npos) << body;
}

}  // namespace
