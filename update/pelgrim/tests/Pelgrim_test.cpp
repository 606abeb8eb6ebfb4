// pelgrim's option table and pelgrim.sock's notices, offscreen.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PelgrimOptions.h"
#include "TestSupport.h"
#include "Torvin/FileLock.h"
#include "Torvin/Paths.h"
#include "UpdaterSocket.h"
#include "Torvin/ProcessSignal.h"

using pelgrim::Notice;
using pelgrim::Options;
using testsupport::LogCapture;

namespace {

// Each row parses one command line; where two window options are given the later one decides, as
// "-e 5 -i 0" against "-i 0 -e 5" shows, while the error code is kept either way.
TEST(PelgrimOptions, Table) {
    struct Case {
        std::vector<std::string> args;
        int windowType;
        int errorCode;
        int screen;
    } cases[] = {
        {{"pelgrim"}, pelgrim::kUpdateWindow, 0, 0},
        {{"pelgrim", "-e", "5", "-i", "0"}, pelgrim::kUpdateWindow, 5, 0},
        {{"pelgrim", "-i", "0", "-e", "5"}, pelgrim::kErrorWindow, 5, 0},
        {{"pelgrim", "-i"}, pelgrim::kInstallWindow, 0, 0},
        {{"pelgrim", "-i", "x"}, pelgrim::kUpdateWindow, 0, 0},
        {{"pelgrim", "-i", "3", "-s", "1"}, pelgrim::kKeySignInWindow, 0, 1},
        {{"pelgrim", "-s", "abc"}, pelgrim::kUpdateWindow, 0, 0},
        {{"pelgrim", "-e", "x"}, pelgrim::kErrorWindow, 0, 0},
        {{"pelgrim", "-s"}, pelgrim::kUpdateWindow, 0, 0},
    };
    // The joined arguments go into the trace so a failing row names itself, e.g. "pelgrim -i 3 -s
    // 1 ".
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        Options options = pelgrim::ParseOptions(c.args);
        EXPECT_EQ(options.windowType, c.windowType);
        EXPECT_EQ(options.errorCode, c.errorCode);
        // A "-s" with no value or with "abc" leaves screen 0; "-s 1" together with "-i 3" gives 1.
        EXPECT_EQ(pelgrim::ScreenNumber(options), c.screen);
    }
    Options options = pelgrim::ParseOptions(
        {"pelgrim", "-h", "vdc.example", "-p", "443", "-t", "pendra", "-h", "-p"});
    // A value is compared with the option names too: "-h" took "-p" as its value.
    EXPECT_EQ(options.server, "-p");
    // The second "-p" has nothing after it, so the port stays "443".
    EXPECT_EQ(options.port, "443");
    EXPECT_EQ(options.startType, "pendra");
}

// With another process holding the single-instance lock, only an error window other than 6 may
// start; when this process holds the lock, every window may.
TEST(PelgrimOptions, OneInstanceButErrorWindowsOtherThanSix) {
    testsupport::TempRoot root;
    root.MakeDir("/run/morvane/hastor");
    // The lock is held by another process.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The lock must sit in another process for IsLocked to fail below; the child reports through
    // the pipe and then waits in pause until it is killed.
    pid_t holder = fork();
    if (holder == 0) {
        torvin::FileLock lock(pelgrim::InstanceLockPath(), false);
        char byte = lock.IsLocked() ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    // Blocking here orders the steps: the checks below run only after the child holds the lock.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    torvin::FileLock mine(pelgrim::InstanceLockPath(), false);
    EXPECT_FALSE(mine.IsLocked());
    struct Case {
        std::vector<std::string> args;
        bool runs;
    } cases[] = {
        {{"pelgrim", "-h", "vdc", "-p", "443"}, false},
        {{"pelgrim", "-i", "1"}, false},
        {{"pelgrim", "-e", "3"}, true},
        {{"pelgrim", "-e", "6"}, false},
    };
    for (const Case& c : cases) {
        // mine never got the lock, so MayRun sees false: the update, installation and error-6 rows
        // are refused and error 3 runs.
        EXPECT_EQ(pelgrim::MayRun(mine.IsLocked(), pelgrim::ParseOptions(c.args)), c.runs)
            << c.args.back();
        EXPECT_TRUE(pelgrim::MayRun(true, pelgrim::ParseOptions(c.args)));
    }
    // Killing and reaping the holder ends its hold, which TryLock below confirms.
    torvin::SignalChild(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Once the other instance has ended, the lock is ours.
    EXPECT_TRUE(mine.TryLock(false));
}

class UpdaterSocketTest : public ::testing::Test {
protected:
    // Every notice handed on is recorded, so a case can count what reached the window.
    UpdaterSocketTest() : socket_([this](const Notice& notice) { notices_.push_back(notice); }) {}
    int Process(const std::string& text) {
        std::string reply;
        int result = socket_.ProcessMessage(text, reply);
        // Notifications get no answer, so the reply stays empty for accepted and refused messages
        // alike.
        EXPECT_EQ(reply, "");
        return result;
    }
    testsupport::TempRoot root_;
    std::vector<Notice> notices_;
    pelgrim::UpdaterSocket socket_;
};

// The first nine rows are one per method and pass, one of them with an id above 32 bits; the next
// four are refused by the dispatcher with -1; the last four reach Handle, return 0 and hand
// nothing on.
TEST_F(UpdaterSocketTest, EveryMethodOfTheTableAndItsChecks) {
    struct Case {
        std::string text;
        int result;
        bool handed;  // a notice reached the window
        const char* logged;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"client_inuse","params":{"status":1}})", 0, true, ""},
        {R"({"jsonrpc":"2.0","method":"check_space","params":{"status":0}})", 0, true, ""},
        {R"({"jsonrpc":"2.0","method":"wget_status","params":{"status":1}})", 0, true, ""},
        {R"({"jsonrpc":"2.0","id":4294967297,"method":"install_status","params":{"status":2}})", 0,
         true, ""},
        {R"({"jsonrpc":"2.0","method":"update_step"})", 0, true, ""},
        {R"({"jsonrpc":"2.0","method":"install_depend","params":{"status":0,"reason":"r"}})", 0,
         true, ""},
        {R"({"jsonrpc":"2.0","method":"import_browser_cert","params":{"status":1}})", 0, true, ""},
        {R"({"jsonrpc":"2.0","method":"auth_finish","params":{"status":1}})", 0, true, ""},
        {R"({"jsonrpc":"2.0","method":"install_dpkg_lock","params":{"status":"x"}})", 0, true, ""},
        {R"({"jsonrpc":"1.0","method":"check_space","params":{"status":1}})", -1, false,
         "json version is not match,recv:[1.0]"},
        {R"({"jsonrpc":"2.0","method":7})", -1, false, "json method is not string"},
        {R"({"jsonrpc":"2.0","method":"show"})", -1, false, "can not find handle for the [show]"},
        {R"({"jsonrpc":"2.0","method":"check_space"}{"jsonrpc":"2.0","method":"check_space"})", -1,
         false, "json object error."},
        {R"({"jsonrpc":"2.0","method":"check_space"})", 0, false,
         "local message params type is not object"},
        {R"({"jsonrpc":"2.0","method":"check_space","params":{}})", 0, false,
         "there are no objects in the local message"},
        {R"({"jsonrpc":"2.0","method":"check_space","params":{"status":"1"}})", 0, false,
         "status is not an integer"},
        {R"({"jsonrpc":"2.0","method":"install_depend","params":{"status":0}})", 0, false,
         "reason is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // Cleared for each row so the count checked below belongs to this message only.
        notices_.clear();
        EXPECT_EQ(Process(c.text), c.result);
        EXPECT_EQ(notices_.size(), c.handed ? 1u : 0u);
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
    }
    // The table counts notices only; this checks that the method and status are carried into the
    // Notice.
    Process(R"({"jsonrpc":"2.0","method":"install_status","params":{"status":2}})");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].method, "install_status");
    EXPECT_EQ(notices_[0].status, 2);
}

TEST_F(UpdaterSocketTest, NoticesArriveOverTheSocketOfOurOwnUser) {
    root_.MakeDir("/run/morvane/hastor");
    ASSERT_TRUE(socket_.Listen());
    struct stat st;
    ASSERT_EQ(stat(torvin::paths::Run("pelgrim.sock").c_str(), &st), 0);
    // Only the owner's permission bits are set on the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The sender runs on its own thread because the serving loop below runs on this one.
    std::thread sender([] {
        testsupport::AskUnixSocket(
            torvin::paths::Run("pelgrim.sock"),
            R"({"jsonrpc":"2.0","method":"wget_status","params":{"status":1}})", 5);
    });
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            // Each poll serves whatever connection is waiting and closes it after its one message.
            socket_.ServePending(20000, false);
            return !notices_.empty();
        },
        20000));
    sender.join();
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].method, "wget_status");
    EXPECT_EQ(notices_[0].status, 1);
}

}  // namespace
