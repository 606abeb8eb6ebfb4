#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"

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
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/startup_test.log");
    EXPECT_NE(log.find("first line at debug"), std::string::npos) << log;
    EXPECT_EQ(log.find("later debug line"), std::string::npos) << log;
    EXPECT_NE(log.find("later info line"), std::string::npos) << log;
    EXPECT_EQ(g_handings, 1);
    EXPECT_EQ(g_handed, &LogV);
}

namespace {

std::mutex g_recordsMutex;
std::vector<std::string> g_records;

void Record(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_recordsMutex);
    g_records.push_back(std::to_string(level) + " " + text);
}

}  // namespace

// A program whose log another facility writes gets libtorvin's records from
// its level up, and no file of libtorvin's.
TEST(LogStart, ThroughACallbackTheRecordsFromTheLevelUpReachIt) {
    testsupport::TempRoot root;
    g_handings = 0;
    torvin::StartLogThrough(Record, LOG_LEVEL_INFO, RecordSink);
    MV_LOGD("debug line");
    MV_LOGE("error line");
    ECGlobalSetLogCallback(nullptr, LOG_LEVEL_DEBUG);
    std::vector<std::string> records;
    {
        std::lock_guard<std::mutex> lock(g_recordsMutex);
        records.swap(g_records);
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("3 ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("error line"), std::string::npos) << records[0];
    EXPECT_EQ(g_handings, 1);
    EXPECT_EQ(g_handed, &LogV);
}

// Every log file of the suite is made one way, also the one another facility
// writes by name: the user's own, 0600, never through a link, in the user's
// own folder (0700) of the shared log folder (sticky, open to all).
TEST(LogStart, LogFilesAreTheUsersOwnAndNeverALink) {
    testsupport::TempRoot root;
    root.MakeDir("/var/log/morvane");
    const std::string shared = root.path() + "/var/log/morvane/hastor";
    const std::string dir = shared + "/" + std::to_string(geteuid());
    const std::string target = root.WriteFile("/elsewhere", "untouched", 0644);
    const struct {
        const char* name;
        std::function<void(const std::string& path)> before;
        bool made;
    } cases[] = {
        {"a new file in a new folder", [](const std::string&) {}, true},
        {"a file an earlier run left readable",
         [&](const std::string& path) {
             root.WriteFile(path.substr(root.path().size()), "old", 0644);
         },
         true},
        {"a link",
         [&](const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         false},
        {"another user's file",
         [&](const std::string& path) {
             root.WriteFile(path.substr(root.path().size()), "theirs", 0666);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         false},
        {"a folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "kit_" + std::to_string(n++) + ".log";
        const std::string path = dir + "/" + name;
        if (n > 1) {
            c.before(path);
        }
        const std::string made = torvin::PrepareLogFile(name);
        EXPECT_EQ(made, c.made ? path : std::string());
        struct stat st;
        ASSERT_EQ(lstat(shared.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        if (c.made) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    EXPECT_EQ(testsupport::ReadFile(target), "untouched");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((dir + "/kit_3.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}
