// The no-input watch on a folder of its own: reads of a file in it count as
// input, other events do not; after the time-out the tray is ended while a
// session runs (ordinary mode) or the VDC is logged out (UDM mode); a stop
// before the time-out ends nobody. Under the X harness, real pointer and
// key events from xdotool keep the clock from running out.
#include "InputWatch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentService.h"
#include "ClientState.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "StartSession.h"
#include "TestSupport.h"
#include "TupalClient.h"
#include "XSession.h"

// Last: its macros (None, Status, ...) must not reach the headers above.
#include <X11/Xlib.h>

using testsupport::WaitUntil;

namespace {

std::string Event(uint32_t mask, const std::string& name) {
    std::string record(16, '\0');
    uint32_t wd = 1;
    uint32_t length = static_cast<uint32_t>(name.size());
    memcpy(&record[0], &wd, 4);
    memcpy(&record[4], &mask, 4);
    memcpy(&record[12], &length, 4);
    return record + name;
}

TEST(InputWatchEvents, OnlyAReadOfAFileInTheFolderCounts) {
    struct Case {
        const char* what;
        std::string bytes;
        bool input;
    } cases[] = {
        {"read of event3", Event(IN_ACCESS, std::string("event3\0\0", 8)), true},
        {"read of the folder itself", Event(IN_ACCESS, ""), false},
        {"device plugged in", Event(IN_CREATE, std::string("event9\0\0", 8)), false},
        {"device opened and closed",
         Event(IN_OPEN, std::string("event3\0\0", 8)) +
             Event(IN_CLOSE_NOWRITE, std::string("event3\0\0", 8)),
         false},
        {"a read after an open", Event(IN_OPEN, "mice") + Event(IN_ACCESS, "mice"), true},
        {"a record cut off", Event(IN_ACCESS, std::string("event3\0\0", 8)).substr(0, 12), false},
        {"a name longer than the read", Event(IN_CREATE, "x").substr(0, 16) + "x", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        // An exact copy, so that a read past the end is seen by the sanitizer.
        std::vector<uint8_t> copy(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(InputWatch::HasInputEvent(copy.data(), copy.size()), c.input) << c.what;
    }
}

class NoInput : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.MakeDir("/dev/input");
        device_ = root_.WriteFile("/dev/input/event3", "input");
        watch_->SetWatchedFolderForTesting(folder_);
        ServiceManager::GetInstance()->ResetForTesting();
        AgentService::GetInstance()->ResetSessionForTesting();
        ASSERT_TRUE(tray_.Start({"sleep", "60"}));
        ClientState::GetInstance()->SetTrayPid(tray_.pid());
    }
    void TearDown() override {
        watch_->StopWatch();
        watch_->SetTimeout(0);
        watch_->SetWatchedFolderForTesting("");
        AgentService::GetInstance()->GetSessionPidRef() = -1;
        ClientState::GetInstance()->SetTrayPid(-1);
        ServiceManager::GetInstance()->ResetForTesting();
    }
    void ReadDevice() {
        std::ifstream in(device_);
        std::string text;
        in >> text;
    }
    // Whether the tray still runs; an ended one is left for WaitExit to reap.
    bool TrayAlive() {
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        return waitid(P_PID, static_cast<id_t>(tray_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == 0;
    }

    testsupport::TempRoot root_;
    std::string folder_;
    std::string device_;
    testsupport::ChildProcess tray_;
    InputWatch* watch_ = InputWatch::GetInstance();
};

TEST_F(NoInput, InputKeepsTheSessionAndTheTimeOutEndsTheTray) {
    AgentService::GetInstance()->GetSessionPidRef() = getpid();  // a desktop session runs
    watch_->SetTimeout(1);
    ASSERT_TRUE(watch_->StartWatch());
    // Input every 200 ms for three seconds: the time-out passes unnoticed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        ReadDevice();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(TrayAlive()) << "the tray ended while input came";
    testsupport::LogCapture log;
    // Now nothing: the tray gets SIGTERM once the time-out has passed.
    const int status = tray_.WaitExit(20000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("logout user success"); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return !watch_->IsRunning(); }, 20000));
    // A second start after the time-out watches again.
    ASSERT_TRUE(watch_->StartWatch());
    EXPECT_TRUE(watch_->IsRunning());
}

TEST_F(NoInput, WithoutASessionTheTimeOutOnlyLogs) {
    testsupport::LogCapture log;
    watch_->SetTimeout(1);
    ASSERT_TRUE(watch_->StartWatch());
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("normal quit"); }, 20000));
    EXPECT_TRUE(TrayAlive());
}

TEST_F(NoInput, AStopBeforeTheTimeOutEndsNobody) {
    AgentService::GetInstance()->GetSessionPidRef() = getpid();
    testsupport::LogCapture log;
    watch_->SetTimeout(30);
    ASSERT_TRUE(watch_->StartWatch());
    EXPECT_TRUE(watch_->IsRunning());
    watch_->StopWatch();
    EXPECT_FALSE(watch_->IsRunning());
    EXPECT_TRUE(log.Contains("uinit watch thread"));
    EXPECT_FALSE(log.Contains("logout user success"));
    EXPECT_TRUE(TrayAlive());
    // A time-out of 0 makes no watch at all.
    watch_->SetTimeout(0);
    ASSERT_TRUE(watch_->StartWatch());
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Close no input timeout event!"); }, 20000));
}

TEST_F(NoInput, InUdmModeTheTimeOutLogsOutOfTheVdcOnce) {
    ServiceManager::GetInstance()->SetUDMMode(true);
    TupalClient::GetInstance()->ResetCurVdc();
    testsupport::LogCapture log;
    watch_->SetTimeout(1);
    ASSERT_TRUE(watch_->StartWatch());
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("[UDM] LogoutSession begin"); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return !watch_->IsRunning(); }, 20000));
    EXPECT_TRUE(log.Contains("[UDM] no input timeout, logout vdc"));
    size_t logouts = 0;
    for (const std::string& line : log.Lines()) {
        logouts += line.find("[UDM] LogoutSession begin") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logouts, 1u);
    EXPECT_TRUE(TrayAlive());  // the tray is left to the logout
}

TEST_F(NoInput, TheSessionStartTakesTheConfiguredTimeOut) {
    AgentService::GetInstance()->GetSessionPidRef() = getpid();
    struct Case {
        const char* conf;
        int timeout;
        bool running;
    } cases[] = {
        {"<Conf><SpiceConf NoInputTimeout=\"120\"/></Conf>", 120, true},
        {"<Conf><SpiceConf NoInputTimeout=\"0\"/></Conf>", 0, false},
        {"<Conf><SpiceConf/></Conf>", 0, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(RcParser::GetInstance()->ParseConfXml(c.conf));
        StartNoInputWatch();
        EXPECT_EQ(watch_->GetTimeout(), c.timeout) << c.conf;
        EXPECT_EQ(watch_->IsRunning(), c.running) << c.conf;
        watch_->StopWatch();
    }
}

}  // namespace

// ---- real input under the X harness ------------------------------------------

namespace {

// The test's own view of input on an X display: pointer motion and key
// presses on the root window, each handed to the watch as input.
class XInputFeed {
public:
    XInputFeed(const std::string& display, InputWatch* watch) : watch_(watch) {
        x_ = XOpenDisplay(display.c_str());
        if (x_ == nullptr) {
            return;
        }
        XSelectInput(x_, DefaultRootWindow(x_), PointerMotionMask | KeyPressMask);
        XSync(x_, False);
        thread_ = std::thread([this] { Loop(); });
    }
    ~XInputFeed() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (x_ != nullptr) {
            XCloseDisplay(x_);
        }
    }
    bool ok() const { return x_ != nullptr; }
    int motions() const { return motions_.load(); }
    int keys() const { return keys_.load(); }

private:
    void Loop() {
        const int fd = ConnectionNumber(x_);
        while (!stop_) {
            while (XPending(x_) > 0) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type == MotionNotify) {
                    ++motions_;
                    watch_->NoteInput();
                } else if (event.type == KeyPress) {
                    ++keys_;
                    watch_->NoteInput();
                }
            }
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, 50);
        }
    }

    InputWatch* watch_;
    Display* x_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> motions_{0};
    std::atomic<int> keys_{0};
};

}  // namespace

TEST_F(NoInput, RealPointerAndKeyEventsUnderXKeepTheSession) {
    testsupport::XSession x;
    testsupport::XSession::Options options;
    options.windowManager = false;  // keys then go to the root window
    options.compositor = false;
    ASSERT_TRUE(x.Start(options));
    // The watched folder sees nothing here; the X events are the only input.
    XInputFeed feed(x.display(), watch_);
    ASSERT_TRUE(feed.ok());
    AgentService::GetInstance()->GetSessionPidRef() = getpid();
    watch_->SetTimeout(1);
    ASSERT_TRUE(watch_->StartWatch());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
        if (step % 4 == 3) {
            EXPECT_EQ(x.Run({"xdotool", "key", "a"}).first, 0);
        } else {
            EXPECT_EQ(x.Run({"xdotool", "mousemove", std::to_string(100 + step % 2 * 50),
                             std::to_string(100 + step % 3 * 40)})
                          .first,
                      0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(TrayAlive()) << "the tray ended while input came";
    EXPECT_GT(feed.motions(), 0);
    EXPECT_GT(feed.keys(), 0);
    // No more input: the time-out ends the tray.
    const int status = tray_.WaitExit(20000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}
