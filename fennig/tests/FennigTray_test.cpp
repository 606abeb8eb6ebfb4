// The tray icon under a real X server: with a tray host (trayer) and a
// notification daemon (dunst) the tray is found, and its menu opens from a
// right click and opens its windows; without a host the program says so and
// runs on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "XSession.h"
#include "Torvin/Paths.h"

namespace {

using testsupport::ChildProcess;

std::string WindowTree() {
    return torvin::SystemCommandRunner().Run({"/usr/bin/xwininfo", "-root", "-tree"}, true).output;
}

class FennigTray : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QT_QPA_PLATFORM");
        // Under Qt's X11 platform fennig meets the outside libraries'
        // findings that the tree's AddressSanitizer suppressions name
        // (xkbcommon's strndup over unterminated strings).
        const char* asan = getenv("ASAN_OPTIONS");
        oldAsan_ = asan ? asan : "";
        if (!oldAsan_.empty()) {
            setenv("ASAN_OPTIONS", (oldAsan_ + ":suppressions=" MORVANE_ASAN_SUPP).c_str(), 1);
        }
        runDir_ = root_.MakeDir("/run/morvane/hastor");
        root_.MakeDir("/var/log/morvane/hastor");
    }
    void TearDown() override {
        x_.Stop();
        unsetenv("DISPLAY");
        setenv("ASAN_OPTIONS", oldAsan_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    std::string Log() {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/fennig.log");
    }
    // Starts fennig on the harness's display and waits until it serves.
    void RunFennig(ChildProcess& fennig) {
        ASSERT_TRUE(fennig.Start(
            {FENNIG_BINARY, "-h", "vdc.example", "-p", "443", "-r", std::to_string(getpid())}));
        ASSERT_TRUE(testsupport::WaitForUnixServer(runDir_ + "/fennig.sock", 60000)) << Log();
    }

    // An X server with a window manager; fennig and the tools find it
    // through DISPLAY.
    bool StartX() {
        testsupport::XSession::Options options;
        options.compositor = false;
        if (!x_.Start(options)) {
            return false;
        }
        setenv("DISPLAY", x_.display().c_str(), 1);
        return true;
    }

    testsupport::XSession x_;
    testsupport::TempRoot root_;
    std::string runDir_;
    std::string oldAsan_;
};

TEST_F(FennigTray, TheTrayHostTakesTheIcon) {
    ASSERT_TRUE(StartX());
    ASSERT_TRUE(x_.StartClient(
        {"/usr/bin/trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200"}));
    ASSERT_TRUE(x_.StartClient({"/usr/bin/dunst"}));
    // trayer's panel window appears once it owns the tray selection.
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return WindowTree().find("\"panel\"") != std::string::npos; }, 30000));
    ChildProcess fennig;
    RunFennig(fennig);
    EXPECT_EQ(Log().find("not support system tray"), std::string::npos) << Log();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("tray icon shown") != std::string::npos; }, 30000))
        << Log();
}

TEST_F(FennigTray, WithoutATrayHostItRunsOnAndSaysSo) {
    ASSERT_TRUE(StartX());
    ChildProcess fennig;
    RunFennig(fennig);
    EXPECT_NE(Log().find("current system is not support system tray"), std::string::npos) << Log();
    fennig.Kill();
}

// The menu of the icon in trayer's panel: a right click opens it, System
// Settings > Client Name the client-name dialog, and its first item the
// message history.
TEST_F(FennigTray, TheIconsMenuOpensItsWindows) {
    ASSERT_TRUE(StartX());
    ASSERT_TRUE(x_.StartClient(
        {"/usr/bin/trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200"}));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return WindowTree().find("\"panel\"") != std::string::npos; }, 30000));
    ChildProcess fennig;
    RunFennig(fennig);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Log().find("tray icon shown") != std::string::npos; }, 30000))
        << Log();
    torvin::SystemCommandRunner runner;
    std::string geometry = runner
                               .Run({"/usr/bin/xdotool", "search", "--name", "^panel$",
                                     "getwindowgeometry", "--shell", "%1"},
                                    true)
                               .output;
    int x = 0, y = 0, height = 0;
    for (const char* key : {"X=", "Y=", "HEIGHT="}) {
        size_t at = geometry.find(std::string("\n") + key);
        at = at == std::string::npos ? geometry.find(key) : at + 1;
        ASSERT_NE(at, std::string::npos) << geometry;
        int value = atoi(geometry.c_str() + at + strlen(key));
        (key[0] == 'X' ? x : key[0] == 'Y' ? y : height) = value;
    }
    // fennig's windows on screen (the menu's popup among them).
    auto shown = [&] {
        std::string out =
            runner.Run({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "fennig"}, true)
                .output;
        return std::count(out.begin(), out.end(), '\n');
    };
    // A right click on the icon, then the keys once the menu is up.
    auto choose = [&](const std::vector<std::string>& keys) {
        long before = shown();
        runner.Run({"/usr/bin/xdotool", "mousemove", std::to_string(x + 10),
                    std::to_string(y + height / 2), "click", "3"},
                   false);
        if (!testsupport::WaitUntil([&] { return shown() > before; }, 30000)) {
            return false;
        }
        std::vector<std::string> argv = {"/usr/bin/xdotool", "key", "--delay", "100"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        runner.Run(argv, false);
        return true;
    };
    ASSERT_TRUE(choose({"Down", "Down", "Down", "Right", "Down", "Return"})) << WindowTree();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return WindowTree().find("\"Basics\"") != std::string::npos; }, 30000))
        << WindowTree();
    ASSERT_TRUE(choose({"Down", "Return"})) << WindowTree();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return WindowTree().find("\"System Messages\"") != std::string::npos; }, 30000))
        << WindowTree();
    fennig.Kill();
}

}  // namespace
