// The plug-in's manager on its own: the fatal checks of its entry points,
// a start whose link cannot be made, and what the record is read for.
#include "qiro_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "QiroTestUtil.h"
#include "TestSupport.h"

namespace {

// A record towards an address where nothing listens, direct link.
QIRO_PLUGIN_CFG Record(const char* host) {
    QIRO_PLUGIN_CFG config;
    memset(&config, 0, sizeof(config));
    snprintf(config.server_host, sizeof(config.server_host), "%s", host);
    config.qiro_code_format = 0x102;  // only the low byte counts
    config.qiro_link_mode = 1;
    config.ad_dir_dect_time = 500;
    config.screen_num = 1;
    return config;
}

class QiroManagerTest : public testing::Test {
protected:
    void SetUp() override { root_.MakeDir("/var/log/morvane/hastor"); }
    testsupport::TempRoot root_;
};

using QiroManagerDeathTest = QiroManagerTest;

TEST_F(QiroManagerDeathTest, DisplayTwoAndALongProxyAddressEndTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QIRO_PLUGIN_CFG config = Record("127.38.9.1");
    EXPECT_EXIT(qiro_plugin_attach_display(&config, 2), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(qiro_plugin_deattach_display(2), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(qiro_plugin_attach_display(nullptr, 0), testing::ExitedWithCode(255), "");
    memcpy(config.ad_addr, "1234567890123456", 16);
    EXPECT_EXIT(qiro_plugin_init(&config), testing::ExitedWithCode(255), "");
}

TEST_F(QiroManagerTest, AStartWithoutALinkFailsAndAStopThenFreesTheManager) {
    qirotest::LogCatcher log;
    QIRO_PLUGIN_CFG config = Record("127.38.9.1");
    config.log_call_back = &qirotest::CatchLine;
    memcpy(config.ad_addr, "123456789012345", 15);  // 15 characters are allowed
    EXPECT_EQ(qiro_plugin_init(&config), -1);
    ASSERT_NE(_g_manager, nullptr);
    EXPECT_EQ(_g_manager->qiro_code_format, 2);
    EXPECT_EQ(_g_manager->transport, nullptr);
    EXPECT_EQ(log.Count("sizeof(QIRO_PLUGIN_CFG)[664]"), 1);
    EXPECT_EQ(log.Count("qiro manager init failed!"), 1);
    // Nothing to attach to; a second start is refused; the stop frees it all.
    EXPECT_EQ(qiro_plugin_attach_display(&config, 0), -1);
    EXPECT_EQ(qiro_plugin_init(&config), -1);
    EXPECT_EQ(log.Count("_g_manager = "), 1);
    EXPECT_EQ(qiro_plugin_send_data(nullptr, 0), -1);
    EXPECT_EQ(qiro_plugin_uninit(), 0);
    EXPECT_EQ(_g_manager, nullptr);
    EXPECT_EQ(qiro_plugin_uninit(), -1);
    EXPECT_EQ(qiro_plugin_deattach_display(0), -1);
}

}  // namespace
