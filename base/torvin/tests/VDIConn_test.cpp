#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Torvin/VDIConn.h"

TEST(ResolveHost, NumericAddresses) {
    struct Case {
        const char* host;
        int family;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"::1", 1, "::1"},
        {"0:0:0:0:0:0:0:1", 1, "::1"},
    };
    for (const auto& c : cases) {
        char out[46] = {0};
        EXPECT_EQ(resolveHost(c.host, out, sizeof(out)), c.family) << c.host;
        EXPECT_STREQ(out, c.text) << c.host;
    }
}

TEST(ResolveHost, RefusesBadArguments) {
    testsupport::LogCapture capture;
    char out[46];
    EXPECT_EQ(resolveHost("", out, sizeof(out)), -1);
    EXPECT_EQ(resolveHost(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(resolveHost("127.0.0.1", nullptr, 46), -1);
    EXPECT_EQ(resolveHost("127.0.0.1", out, 0), -1);
    EXPECT_TRUE(capture.Contains("resolve_host parameter error"));
    // Too small for the text: the conversion fails.
    char tiny[4];
    EXPECT_EQ(resolveHost("127.0.0.1", tiny, sizeof(tiny)), -1);
    EXPECT_EQ(resolveHost("host.invalid", out, sizeof(out)), -1);
    EXPECT_TRUE(capture.Contains("getaddrinfo error for host: host.invalid"));
}
