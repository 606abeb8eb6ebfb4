#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "Torvin/LogStart.h"

namespace {

torvin::LogSink g_handed = nullptr;
int g_handings = 0;

void RecordSink(torvin::LogSink sink) {
    g_handed = sink;
    ++g_handings;
}

}  // namespace

// The program's first lines reach the file whatever level is set after them;
// from then on the level filters, and the library is handed the log.
TEST(LogStart, OpensTheFileRunsTheFirstLinesThenSetsTheLevelAndHandsOnTheLog) {
    testsupport::TempRoot root;
    root.MakeDir("/var/log/morvane/hastor");
    ECLogHandler& handler = torvin::StartLog("startup_test.log", LOG_LEVEL_INFO, RecordSink,
                                             [] { MV_LOGD("first line at debug"); });
    MV_LOGD("later debug line");
    MV_LOGI("later info line");
    EXPECT_EQ(handler.getLogLevel(), LOG_LEVEL_INFO);
    handler.setLogLevel(LOG_LEVEL_DEBUG);  // the other tests of this process log at debug
    handler.ECLogUnInit();
    const std::string log =
        testsupport::ReadFile(root.path() + "/var/log/morvane/hastor/startup_test.log");
    EXPECT_NE(log.find("first line at debug"), std::string::npos) << log;
    EXPECT_EQ(log.find("later debug line"), std::string::npos) << log;
    EXPECT_NE(log.find("later info line"), std::string::npos) << log;
    EXPECT_EQ(g_handings, 1);
    EXPECT_EQ(g_handed, &LogV);
}
