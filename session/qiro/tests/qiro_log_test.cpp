// Tests the plug-in logger: where each QIRO_LOG statement goes (to the host callback when one is
// set, otherwise to a private, appended file under the test root), how the level flag filters both
// paths, how the file is opened, refused and closed, how fatal lines end the process, which ffmpeg
// lines are kept, and how flag files are read. QIRO_LOG_MODULE is defined before the header is
// included, and the host and file lines then carry "qiro_log_test" as their module. Host lines are
// captured by a variadic callback into a mutex-guarded vector. The fixture resets the callback,
// the open file, the level flag and the captured lines before and after each test, so cases cannot
// leak into each other.
#define QIRO_LOG_MODULE "qiro_log_test"
#include "qiro_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ForeignPlace.h"
#include "TestSupport.h"
#include "qiro_check.h"
#include "qiro_conf_file.h"
#include "qiro_manager.h"

namespace {

// The log under the test root: in the folder of the test's user.
const std::string kLogFile = "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/qiro_log";

// One call received by HostCallback; file holds the module name that QIRO_LOG passes in that
// position.
struct HostLine {
    int level;
    std::string file;
    std::string function;
    std::string text;
};

// HostCallback appends under this mutex and HostLines copies under it, so a reader never sees a
// half-pushed entry.
std::mutex g_hostMutex;
std::vector<HostLine> g_hostLines;

// Matches the host callback signature and formats the printf-style arguments into 512 bytes, where
// vsnprintf truncates longer text; the line number is dropped because no assertion checks it.
void HostCallback(int level, const char* file, const char* function, int line, const char* format,
                  ...) {
    (void)line;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_hostLines.push_back({level, file, function, text});
}

// Returns a copy, so callers inspect the lines without holding the lock.
std::vector<HostLine> HostLines() {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    return g_hostLines;
}

// QIRO_LOG records the enclosing function, so every line from here names "Emit"; the number keeps
// each message unique within a test.
void Emit(int level, int number) {
    QIRO_LOG(level, "message %d", number);
}

// Packs the arguments into a va_list as ffmpeg would hand them to its log callback, with a null
// context.
void FeedFfmpeg(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qiro_ffmpeg_log_callback(nullptr, level, format, args);
    va_end(args);
}

// Every test starts from a closed log, level 0 and no host callback, under a
// private root with the log folder in place.
class QiroLogTest : public testing::Test {
protected:
    // The logger's folders are made inside the temporary root, where LogPath expects the file to
    // appear.
    void SetUp() override {
        root_.MakeDir("/var/log/morvane/hastor");
        root_.MakeDir("/etc/morvane/hastor");
        Reset();
    }
    // Resetting here as well leaves the next test in the same closed state.
    void TearDown() override { Reset(); }
    // The callback is cleared before log_cleanup, so the closing line goes to the file rather than
    // to a stale callback.
    void Reset() {
        g_qiro_host_log_callback = nullptr;
        log_cleanup();
        g_log_level_flag = 0;
        std::lock_guard<std::mutex> lock(g_hostMutex);
        g_hostLines.clear();
    }
    std::string LogPath() const { return root_.path() + kLogFile; }
    std::string FileText() const { return testsupport::ReadFile(LogPath()); }

    testsupport::TempRoot root_;
};

TEST_F(QiroLogTest, EveryStatementFollowsTheRule) {
    struct Case {
        const char* name;
        bool callback;
        int flag;
        int level;
        int hostLevel;         // level the callback receives; -99: none
        const char* fileName;  // level name written to the file; null: nothing
    };
    // With a callback, the QIRO levels reach the host as -1, 0, 1, 2 and 3 and nothing goes to the
    // file. Flag 3 drops info but passes error on the host path. On the file path, flag 4 still
    // writes error while flag 3 drops info and flag 6 drops even fatal.
    const Case cases[] = {
        {"trace to the host", true, 0, QIRO_LOG_TRACE, -1, nullptr},
        {"debug to the host", true, 0, QIRO_LOG_DEBUG, 0, nullptr},
        {"info to the host", true, 0, QIRO_LOG_INFO, 1, nullptr},
        {"warning to the host", true, 0, QIRO_LOG_WARN, 2, nullptr},
        {"error to the host", true, 0, QIRO_LOG_ERROR, 3, nullptr},
        {"info below the host's filter", true, 3, QIRO_LOG_INFO, -99, nullptr},
        {"error above the host's filter", true, 3, QIRO_LOG_ERROR, 3, nullptr},
        {"trace to the file", false, 0, QIRO_LOG_TRACE, -99, "QIRO_LOG_TRACE"},
        {"debug to the file", false, 0, QIRO_LOG_DEBUG, -99, "QIRO_LOG_DEBUG"},
        {"warning to the file", false, 0, QIRO_LOG_WARN, -99, "QIRO_LOG_WARN"},
        {"error at the file's filter", false, 4, QIRO_LOG_ERROR, -99, "QIRO_LOG_ERROR"},
        {"info below the file's filter", false, 3, QIRO_LOG_INFO, -99, nullptr},
        {"fatal below the file's filter", false, 6, QIRO_LOG_FATAL, -99, nullptr},
    };
    // The file survives Reset and is appended on the next open, so each case needs a fresh number;
    // otherwise an older case's line would satisfy the search.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset closed the file at the end of the previous case, so every case opens it again.
        init_logger(0);
        g_qiro_host_log_callback = c.callback ? &HostCallback : nullptr;
        g_log_level_flag = c.flag;
        Emit(c.level, ++number);
        std::vector<HostLine> host = HostLines();
        std::string text = FileText();
        std::string message = "message " + std::to_string(number);
        if (c.hostLevel == -99) {
            EXPECT_TRUE(host.empty());
        } else {
            ASSERT_EQ(1u, host.size());
            EXPECT_EQ(c.hostLevel, host[0].level);
            EXPECT_EQ("qiro_log_test", host[0].file);
            EXPECT_EQ("Emit", host[0].function);
            EXPECT_EQ(message, host[0].text);
        }
        if (c.fileName == nullptr) {
            EXPECT_EQ(std::string::npos, text.find(message)) << text;
        } else {
            // Expected file line: date, time, (process id:digits), [level
            // name][module:function:line]: message and newline.
            std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" +
                            std::to_string(getpid()) + ":\\d+\\)\\[" + c.fileName +
                            "\\]\\[qiro_log_test:Emit:\\d+\\]: " + message + "\n");
            EXPECT_TRUE(std::regex_search(text, line)) << text;
        }
        Reset();
    }
}

// Three opens in turn: an existing file keeps its earlier content at offset 0; a missing file is
// created with mode 0600; a symbolic link in the file's place makes the open fail and leaves the
// link's target as it was.
TEST_F(QiroLogTest, FileIsPrivateAppendedAndNotFollowedThroughALink) {
    root_.WriteFile(kLogFile, "earlier line\n", 0600);
    init_logger(0);
    Emit(QIRO_LOG_INFO, 1);
    EXPECT_EQ(0, FileText().find("earlier line\n"));
    EXPECT_NE(std::string::npos, FileText().find("message 1"));
    Reset();

    // Removing the file makes the next init_logger create it, so the mode checked below is the one
    // the logger chose.
    ASSERT_EQ(0, unlink(LogPath().c_str()));
    init_logger(0);
    struct stat st;
    ASSERT_EQ(0, stat(LogPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    Reset();

    ASSERT_EQ(0, unlink(LogPath().c_str()));
    std::string target = root_.WriteFile("/elsewhere", "untouched\n");
    ASSERT_EQ(0, symlink(target.c_str(), LogPath().c_str()));
    // The failure is reported on stderr, because there is no log file to report it in.
    testing::internal::CaptureStderr();
    init_logger(0);
    Emit(QIRO_LOG_ERROR, 2);  // dropped: no file is open
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Failed to open log file " + LogPath())) << err;
    EXPECT_EQ("untouched\n", testsupport::ReadFile(target));
}

// With the shared parent folder gone, the open fails. Only the file path is lost: a callback set
// afterwards still receives lines.
TEST_F(QiroLogTest, AMissingFolderOnlyCostsTheFileLines) {
    std::string folder = root_.path() + "/var/log/morvane/hastor";
    // rmdir succeeds only on an empty folder, so this also confirms that SetUp left nothing inside
    // it.
    ASSERT_EQ(0, rmdir(folder.c_str()));
    testing::internal::CaptureStderr();
    init_logger(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Failed to open log file")) << err;
    Emit(QIRO_LOG_ERROR, 1);  // no file, no callback: dropped
    g_qiro_host_log_callback = &HostCallback;
    Emit(QIRO_LOG_ERROR, 2);
    ASSERT_EQ(1u, HostLines().size());
    EXPECT_EQ("message 2", HostLines()[0].text);
}

// Whatever another user puts in the place of the user's log folder or log
// file (root's log file lies in the shared log folder itself) is neither
// written nor waited on: the file lines are dropped and the plug-in goes on
// logging through the host.
TEST_F(QiroLogTest, HostileThingsInThePlaceOfTheLogAreNotWritten) {
    // Switching to the victim user and to root's own folders needs root privileges.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    constexpr uid_t kVictim = testsupport::kVictimUser;
    // Returns the shared log folder, in which each user's log lives in a folder named by its uid.
    const std::string shared = testsupport::ShareLogAndRunFolders(root_);
    const std::string victimFolder = shared + "/" + std::to_string(kVictim);
    // Each place names the owning user, the path and the folder holding that path, which is empty
    // where the place is itself a folder. Root's entries cover the case where the file sits in
    // root's own folder.
    const testsupport::OwnPlace places[] = {
        {"the user's log folder", kVictim, victimFolder, ""},
        {"the log file in the user's own folder", kVictim, victimFolder + "/qiro_log",
         victimFolder},
        {"root's log folder", 0, shared + "/0", ""},
        {"root's log file in root's own folder", 0, shared + "/0/qiro_log", shared + "/0"},
    };
    for (const testsupport::OwnPlace& place : places) {
        // Runs the check once for each foreign thing put at the place; Untouched then tells
        // whether the run left it as it was.
        testsupport::ForEachForeign(place, [&](const testsupport::ForeignPlace& foreign) {
            // The lambda reports through its return value: 0 only when stderr named the failed
            // open and the host received exactly "message 2".
            const int status = testsupport::RunAsUser(place.user, [] {
                testing::internal::CaptureStderr();
                init_logger(0);
                Emit(QIRO_LOG_ERROR, 1);
                g_qiro_host_log_callback = &HostCallback;
                Emit(QIRO_LOG_ERROR, 2);
                const std::string err = testing::internal::GetCapturedStderr();
                const std::vector<HostLine> host = HostLines();
                return err.find("Failed to open log file") != std::string::npos &&
                               host.size() == 1 && host[0].text == "message 2"
                           ? 0
                           : 1;
            });
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(foreign.Untouched());
        });
    }
    // With nothing in its way the user's log goes into a folder of the user's
    // own.
    EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                     [] {
                                         init_logger(0);
                                         Emit(QIRO_LOG_ERROR, 3);
                                         return 0;
                                     }),
              0);
    EXPECT_NE(testsupport::ReadFile(victimFolder + "/qiro_log").find("message 3"),
              std::string::npos);
    struct stat st;
    // lstat, not stat, so a link in the folder's place would show as a link instead of as its
    // target.
    ASSERT_EQ(lstat(victimFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A second init_logger keeps the first file and writes an INFO "already opened!" line into it from
// module qiro_log.
TEST_F(QiroLogTest, OpeningTwiceKeepsTheFirstFileAndClosingLogsLast) {
    init_logger(0);
    init_logger(0);
    EXPECT_TRUE(std::regex_search(
        FileText(),
        std::regex("\\[QIRO_LOG_INFO\\]\\[qiro_log:init_logger:\\d+\\]: already opened!\n")))
        << FileText();
    // With a host callback the closing line still goes to the file, because
    // the manager drops the callback before it closes the log.
    g_qiro_host_log_callback = nullptr;
    // Closing writes one INFO line with the file handle and s_is_change_file_id; the hex digits
    // vary from run to run.
    log_cleanup();
    EXPECT_TRUE(std::regex_search(
        FileText(),
        std::regex("\\[QIRO_LOG_INFO\\]\\[qiro_log:log_cleanup:\\d+\\]: fd\\[0x[0-9a-f]+\\], "
                   "s_is_change_file_id\\[0\\]\n")))
        << FileText();
    // With no open file and no callback, the line has nowhere to go.
    Emit(QIRO_LOG_ERROR, 9);  // after closing: dropped
    EXPECT_EQ(std::string::npos, FileText().find("message 9"));
}

using QiroLogDeathTest = QiroLogTest;

// Each EXPECT_EXIT block runs in a child process that must exit with code 255. The children append
// to the same file, so the parent can read their fatal lines afterwards.
TEST_F(QiroLogDeathTest, AFatalLineGoesToTheFileAndEndsTheProcessUnlessFiltered) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Despite a host callback, and from a failed check alike.
    EXPECT_EXIT(
        {
            init_logger(0);
            g_qiro_host_log_callback = &HostCallback;
            Emit(QIRO_LOG_FATAL, 71);
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            init_logger(0);
            qiro_default_debug(QIRO_LOG_FATAL, "qiro_log_test", "f", 1, "message %d", 72);
        },
        testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            init_logger(0);
            QIRO_CHECK_TEXT(false, "message 73");
        },
        testing::ExitedWithCode(255), "");
    const std::string text = FileText();
    for (const char* expected : {"[QIRO_LOG_FATAL][qiro_log_test:", "]: message 71\n",
                                 "]: message 72\n", "]: assertion `message 73' failed\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // Above fatal lines the filter drops them and the process goes on; an
    // entry point then refuses what its check refused.
    init_logger(0);
    // At flag 6 fatal lines are filtered out, so none of the three statements below ends the
    // process.
    g_log_level_flag = 6;
    Emit(QIRO_LOG_FATAL, 74);
    qiro_default_debug(QIRO_LOG_FATAL, "qiro_log_test", "f", 1, "message %d", 75);
    QIRO_CHECK_TEXT(false, "message 76");
    // Display 2 fails its check, and the entry point returns -1 without writing the check's text.
    EXPECT_EQ(-1, qiro_plugin_attach_display(nullptr, 2));
    EXPECT_EQ(-1, qiro_plugin_deattach_display(2));
    const std::string after = FileText();
    for (const char* dropped : {"message 74", "message 75", "message 76", "display_id < 2"}) {
        EXPECT_EQ(after.find(dropped), std::string::npos) << dropped;
    }
}

// Each malformed call (null function, null format, level 9) is replaced by an ERROR line from
// qiro_default_debug that names the bad argument and the level passed; the level 2 in the INFO
// calls' refusals is QIRO_LOG_INFO's own value.
TEST_F(QiroLogTest, BadStatementsAreRefusedInTheFile) {
    init_logger(0);
    qiro_default_debug(QIRO_LOG_INFO, "qiro_log_test", nullptr, 1, "%s", "x");
    qiro_default_debug(QIRO_LOG_INFO, "qiro_log_test", "f", 2, nullptr);
    qiro_default_debug(9, "qiro_log_test", "f", 3, "out of range");
    std::string text = FileText();
    for (const char* refusal : {"function, level 2", "format, level 2", "level, level 9"}) {
        std::regex line(
            "\\d\\d:\\d\\d:\\d\\d \\(\\d+:\\d+\\)\\[QIRO_LOG_ERROR\\]\\[qiro_log:"
            "qiro_default_debug:\\d+\\]: refused a log line \\(" +
            std::string(refusal) + "\\)\n");
        EXPECT_TRUE(std::regex_search(text, line)) << refusal << "\n" << text;
    }
}

// ffmpeg's numeric levels: 0, 16 and 40 are written, while 48 (its debug) and 56 are dropped,
// whatever the callback or the flag. The module's header line ends in a newline and the text keeps
// its own, giving the doubled newline.
TEST_F(QiroLogTest, FfmpegMessagesAboveItsDebugLevelGoToTheFile) {
    struct Case {
        int level;
        bool written;
    };
    const Case cases[] = {{0, true}, {16, true}, {40, true}, {48, false}, {56, false}};
    init_logger(0);
    g_qiro_host_log_callback = &HostCallback;  // not consulted
    g_log_level_flag = 5;                      // not consulted
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // ffmpeg texts end in their own newline, which the logger keeps.
        FeedFfmpeg(c.level, "ffmpeg says %d\n", c.level);
        std::string expected = "[" + std::to_string(c.level) + "] [qiro_ffmpeg]: ffmpeg says " +
                               std::to_string(c.level) + "\n\n";
        EXPECT_EQ(c.written, FileText().find(expected) != std::string::npos) << FileText();
    }
    EXPECT_TRUE(HostLines().empty());
}

// The level flag is read from log_level_flag in section [log_level]. Blanks and carriage returns
// are trimmed, values of zero, below zero or not a number leave the level unchanged, a key that
// merely begins with the name still matches, and values beyond int are capped at 2147483647.
TEST_F(QiroLogTest, LevelFlagIsReadFromTheFlagFile) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        int before;
        int after;
    };
    const Case cases[] = {
        {"no flag file", nullptr, 0, 0},
        {"a level", "[log_level]\nlog_level_flag=3\n", 0, 3},
        {"blanks and carriage returns around", "[log_level]\r\n  log_level_flag =  4 \r\n", 0, 4},
        {"zero leaves the level", "[log_level]\nlog_level_flag=0\n", 2, 2},
        {"negative leaves the level", "[log_level]\nlog_level_flag=-3\n", 2, 2},
        {"not a number", "[log_level]\nlog_level_flag=high\n", 0, 0},
        {"another section", "[qiro_frame_rate]\nlog_level_flag=3\n", 0, 0},
        {"a longer key matches by its beginning", "[log_level]\nlog_level_flag_x=5\n", 0, 5},
        {"huge values are capped", "[log_level]\nlog_level_flag=99999999999\n", 0, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = qiro_flag_file_path();
        EXPECT_EQ(root_.path() + "/etc/morvane/hastor/qiro_file_flags.ini", path);
        // Each case starts from no flag file, so a previous case's file cannot be read; the unlink
        // may fail harmlessly when there is none.
        unlink(path.c_str());
        if (c.content != nullptr) {
            root_.WriteFile("/etc/morvane/hastor/qiro_file_flags.ini", c.content);
        }
        g_log_level_flag = c.before;
        qiro_conf_log_level(path.c_str());
        EXPECT_EQ(c.after, g_log_level_flag.load());
    }
}

// config_file_get returns the full length of the value found, even when the copy is truncated, and
// 0 when nothing is found. The key matches by its beginning, so "is_print_fps" hits
// "is_print_fps_in_files" first. A header with leading blanks does not open a section, so
// "frame_rate=30" still belongs to [qiro_debug_print_fps].
TEST(QiroConfFileTest, LookupsFollowTheReaderRules) {
    testsupport::TempRoot root;
    std::string path = root.WriteFile("/flags.ini",
                                      "# comment\n"
                                      "[qiro_debug_print_fps]\n"
                                      "is_print_fps_in_files=1\n"
                                      "is_print_fps=0\n"
                                      "  [qiro_frame_rate]\n"
                                      "frame_rate=30\n"
                                      "[qiro_frame_rate]\n"
                                      "frame_rate0=20\n"
                                      " = 9\n"
                                      "#frame_rate=1\n"
                                      "[long]\n"
                                      "value=0123456789012345678901234567890123456789\n");
    struct Case {
        const char* name;
        const char* section;
        const char* key;
        int size;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"prefix match finds the first line", "qiro_debug_print_fps", "is_print_fps", 64, 1, "1"},
        {"a header with leading blanks is no header", "qiro_debug_print_fps", "frame_rate", 64, 2,
         "30"},
        {"exact section", "qiro_frame_rate", "frame_rate", 64, 2, "20"},
        {"missing key", "qiro_frame_rate", "bitrate", 64, 0, ""},
        {"missing section", "none", "frame_rate", 64, 0, ""},
        {"truncated to the size", "long", "value", 16, 40, "012345678901234"},
        {"size one", "long", "value", 1, 40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char value[64];
        // Filling with 'z' shows whether the reader wrote a terminator: a missing one would break
        // EXPECT_STREQ.
        memset(value, 'z', sizeof(value));
        EXPECT_EQ(c.result, config_file_get(path.c_str(), c.section, c.key, value, c.size));
        EXPECT_STREQ(c.value, value);
    }
    // Size 0 and a null buffer return 0 and write nothing; a missing file also returns 0 but
    // empties the buffer.
    char value[8] = "kept";
    EXPECT_EQ(0, config_file_get(path.c_str(), "long", "value", value, 0));
    EXPECT_STREQ("kept", value);
    EXPECT_EQ(0, config_file_get(path.c_str(), "long", "value", nullptr, 8));
    EXPECT_EQ(0, config_file_get((root.path() + "/missing").c_str(), "long", "value", value, 8));
    EXPECT_STREQ("", value);
}

}  // namespace
