/*
 * Tests the log handler end to end: each test opens a handler with ECLogInit on a file under a
 * temporary root, writes through the static LOG, MV_LOGW or LogWrite, and then reads the file
 * back. The checks cover the record format, the level filter, cutting of long records, a callback
 * that takes records in place of the file, rotation into a single backup, and the modes of the
 * folder and the file. Records go only to the first handler that holds the log, so each test opens
 * its own handler and reads the file right after writing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "TestSupport.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

using testsupport::ReadFile;
using testsupport::TempRoot;

namespace {

// Returns -1 when stat fails, so a missing file reads as -1 and an empty one as 0.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A handler whose log is the process log, torn down after each test.
class LogTest : public ::testing::Test {
protected:
    // root_ is constructed before SetUp runs, so UserLogDir already resolves under it. Only the
    // shared folder is made here; the folder below it, hastor and the uid folder, is left for
    // ECLogInit to create.
    void SetUp() override {
        path_ = torvin::paths::UserLogDir(geteuid()) + "/hastor.log";
        root_.MakeDir("/var/log/morvane");
    }
    TempRoot root_;
    std::string path_;
};

}  // namespace

// With level 1 set, levels 0 and -1 are dropped. Level 3 is written with [E], 9 with no tag at
// all, and 4 with [UNKNOWN]. MV_LOGW adds [W], the file name, the line and the function, which is
// TestBody here, and it ends the record with a newline although its format has none. regex_match
// anchors the whole file, so no other text may appear in it.
TEST_F(LogTest, LineFormatAndLevelFilter) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    handler.setLogLevel(1);
    ECLogHandler::LOG(0, "dropped\n");
    ECLogHandler::LOG(-1, "negative dropped\n");
    ECLogHandler::LOG(3, "error %d\n", 7);
    ECLogHandler::LOG(9, "clamped\n");
    ECLogHandler::LOG(4, "four\n");
    MV_LOGW("warn %s", "x");
    std::string text = ReadFile(path_);
    std::string pid = std::to_string(getpid());
    // The date and time to the millisecond, with no brackets around them.
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
    const std::string ids = R"(\[)" + pid + R"(:\d+\])";
    std::regex expected("^" + stamp + R"(\[E\])" + ids + "error 7\n" + stamp + ids + "clamped\n" +
                        stamp + R"(\[UNKNOWN\])" + ids + "four\n" + stamp + R"(\[W\])" + ids +
                        R"(\[LogFile_test\.cpp:\d+\]:TestBody:warn x)" + "\n$");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Of the 1500 x's only 1022 reach the file. Counting starts at the first x, after the record's
// prefix, and stops at the first other character.
TEST_F(LogTest, LongMessageIsCutTo1022Characters) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    std::string big(1500, 'x');
    ECLogHandler::LOG(1, "%s\n", big.c_str());
    ECLogHandler::LOG(1, "next\n");
    std::string text = ReadFile(path_);
    size_t start = text.find('x');
    ASSERT_NE(start, std::string::npos);
    size_t end = text.find_first_not_of('x', start);
    EXPECT_EQ(end - start, 1022u);
    // The cut message lost its newline: the next record continues the line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// While capture lives, made with level 1, records go to its callback instead of the file. Level 0
// is dropped, and level 7 arrives as "5:hello 5\n", with the level shown as 5 and no timestamp
// prefix.
TEST_F(LogTest, CallbackTakesRecordsInsteadOfFile) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    {
        testsupport::LogCapture capture(1);
        ECLogHandler::LOG(0, "below\n");
        ECLogHandler::LOG(7, "hello %d\n", 5);
        auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "5:hello 5\n");
    }
    // Records taken by the callback are not also written to the file, even after the capture ends.
    EXPECT_EQ(ReadFile(path_), "");
}

// ECLogInit refuses an empty path, and it refuses a second call on a handler that is already open.
TEST_F(LogTest, HandlerRules) {
    ECLogHandler first;
    EXPECT_FALSE(first.ECLogInit(""));
    ASSERT_TRUE(first.ECLogInit(path_.c_str()));
    EXPECT_FALSE(first.ECLogInit(path_.c_str()));
    // A second handler's log never receives LOG records.
    std::string other = root_.path() + "/other.log";
    ECLogHandler second;
    ASSERT_TRUE(second.ECLogInit(other.c_str()));
    ECLogHandler::LOG(3, "to first\n");
    EXPECT_NE(ReadFile(path_).find("to first"), std::string::npos);
    EXPECT_EQ(ReadFile(other), "");
    // With no process log, records are dropped quietly.
    first.ECLogUnInit();
    ECLogHandler::LOG(3, "nowhere\n");
    EXPECT_EQ(ReadFile(path_).find("nowhere"), std::string::npos);
}

// The handler's setLogLevel(0) and the global SetLogLevel(2) are both ignored, so level 1 still
// passes. After SetLogLevel(4), level 3 is dropped and level 5 is kept.
TEST_F(LogTest, SetLogLevelAcceptsOnlyThreeToFive) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    handler.setLogLevel(0);
    SetLogLevel(2);
    ECLogHandler::LOG(1, "still\n");
    SetLogLevel(4);
    ECLogHandler::LOG(3, "gone\n");
    ECLogHandler::LOG(5, "kept\n");
    std::string text = ReadFile(path_);
    EXPECT_NE(text.find("still"), std::string::npos);
    EXPECT_EQ(text.find("gone"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

// LogWrite puts a stamp to the second in brackets, writes [I] for level 1 although the level is 3,
// puts the pid and a number in parentheses, and adds no newline, which is why the regex ends right
// after the text.
TEST_F(LogTest, SecondFormsUseParenthesesAndSecondStamp) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    handler.setLogLevel(3);
    LogWrite(1, "json %s", "line");  // no level test for this form
    std::string text = ReadFile(path_);
    std::regex expected(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[I\]\()" +
                        std::to_string(getpid()) + R"(:\d+\)json line$)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A file that is already kLogFileLimit bytes long is renamed to the backup when the handler opens.
// The loop then fills the new file until fewer than 1100 bytes remain below the limit. The next
// record is expected not to fit, so the file rotates before that record is written: afterwards the
// file holds about one record and the backup holds the earlier content, which is no larger than
// the limit.
TEST_F(LogTest, RotatesAtFiveMegabytesIntoOneBackup) {
    std::string backup = torvin::paths::UserLogDir(geteuid()) + "/hastor.bak.log";
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.log",
                    std::string(kLogFileLimit, 'a'));
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.bak.log",
                    "old backup");
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    // A full file is moved aside at open, replacing the old backup.
    EXPECT_EQ(FileSize(backup), kLogFileLimit);
    EXPECT_EQ(FileSize(path_), 0);
    std::string chunk(1000, 'b');
    int64_t written = 0;
    while (written + 1100 <= kLogFileLimit) {
        ECLogHandler::LOG(1, "%s\n", chunk.c_str());
        written = FileSize(path_);
    }
    ECLogHandler::LOG(1, "%s\n", chunk.c_str());  // would pass the limit: rotate first
    EXPECT_LT(FileSize(path_), 2000);
    EXPECT_GT(FileSize(backup), kLogFileLimit - 2000);
    EXPECT_LE(FileSize(backup), kLogFileLimit);
}

// With no current file there is nothing to rotate, so the backup from an earlier run is left as it
// is.
TEST_F(LogTest, MissingFileKeepsItsBackup) {
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.bak.log",
                    "previous run");
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    EXPECT_EQ(ReadFile(torvin::paths::UserLogDir(geteuid()) + "/hastor.bak.log"), "previous run");
}

// The shared folder is exactly 01777, sticky and open to everyone, and the file has no write bit
// for group or others.
TEST_F(LogTest, FolderIsStickyAndFileNotWritableByOthers) {
    ECLogHandler handler;
    ASSERT_TRUE(handler.ECLogInit(path_.c_str()));
    ECLogHandler::LOG(1, "x\n");
    struct stat dir, file;
    ASSERT_EQ(stat((root_.path() + "/var/log/morvane/hastor").c_str(), &dir), 0);
    ASSERT_EQ(stat(path_.c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 07777, 01777);
    EXPECT_EQ(file.st_mode & 0022, 0);
}

// A new file and an existing 0644 file both end up 0600, so ECLogInit also tightens the mode of a
// file that already exists.
TEST_F(LogTest, OnlyTheOwnerReadsTheLog) {
    // A new file, and one an earlier run left readable by everybody.
    struct Case {
        const char* name;
        bool existsBefore;
    };
    for (const Case& c : {Case{"new.log", false}, Case{"old.log", true}}) {
        SCOPED_TRACE(c.name);
        std::string path = torvin::paths::UserLogDir(geteuid()) + "/" + c.name;
        if (c.existsBefore) {
            root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/" + c.name,
                            "earlier\n");
            // chmod sets exactly 0644 whatever the umask was when WriteFile created the file.
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        ECLogHandler handler;
        ASSERT_TRUE(handler.ECLogInit(path.c_str()));
        ECLogHandler::LOG(1, "user alice\n");
        struct stat file;
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, 0600);
    }
}

// BackupName puts ".bak" before the last dot in the whole path, even a dot in a folder name as in
// "/var/log.d/plain", and appends it when there is no dot. GetFN returns the text after the last
// slash, except that a trailing slash is kept, so "a/b/" gives "b/". It returns nullptr for
// nullptr.
TEST(LogNames, BackupNameAndGetFN) {
    struct Case {
        const char* path;
        const char* backup;
    } cases[] = {
        {"/var/log/morvane/hastor/hastor.log", "/var/log/morvane/hastor/hastor.bak.log"},
        {"/var/log/plain", "/var/log/plain.bak"},
        {"/var/log.d/plain", "/var/log.bak.d/plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogFile::BackupName(c.path), c.backup) << c.path;
    }
    EXPECT_STREQ(ECLogHandler::GetFN("src/main.cpp"), "main.cpp");
    EXPECT_STREQ(ECLogHandler::GetFN("a/b/"), "b/");
    EXPECT_STREQ(ECLogHandler::GetFN("plain"), "plain");
    EXPECT_EQ(ECLogHandler::GetFN(nullptr), nullptr);
}
