// The kimbal program as corvel runs it: the corvel stand-in starts it with its
// --option pairs, owns its standard input and serves its control socket;
// stand-ins of hastor.sock and fennig.sock record what the bar sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EventFile.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "TestSupport.h"
#include "XSession.h"
#include "Torvin/ProcessSignal.h"

namespace {

class KimbalProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The bar outlives the stand-in in some tests: this process takes it
        // over then, to see how it ended.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(torvin::EnsureRunDir());
        root_.MakeDir("/run/morvane/hastor/spicec");
        // The installed bar, which the program corvel starts execs.
        const std::string libexec = root_.MakeDir("/usr/local/morvane/hastor/libexec");
        ASSERT_EQ(symlink(KIMBAL_BAR_BINARY, (libexec + "/kimbal").c_str()), 0);
    }
    void TearDown() override {
        if (barPid_ > 0 && waitpid(barPid_, nullptr, WNOHANG) == 0) {
            torvin::SignalChild(barPid_, SIGKILL);
            waitpid(barPid_, nullptr, 0);
        }
        corvel_.Kill();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Starts the stand-in with the bar as its child.
    void Start(const std::vector<std::string>& args, bool ignoreTerm = false,
               std::vector<std::pair<std::string, std::string>> environment = {
                   {"QT_QPA_PLATFORM", "offscreen"}}) {
        std::string list;
        for (const std::string& a : args) {
            list += (list.empty() ? "\"" : ",\"") + a + "\"";
        }
        root_.WriteFile("/corvel-stub.json", std::string("{\"ignore_term\":") +
                                                 (ignoreTerm ? "true" : "false") +
                                                 ",\"bar\":{\"program\":\"" KIMBAL_BINARY
                                                 "\",\"vmid\":\"17\",\"session_id\":\"" +
                                                 sessionId_ + "\",\"args\":[" + list + "]}}");
        ASSERT_TRUE(
            corvel_.Start({"/usr/bin/python3", MORVANE_PEERS_DIR "/corvel_stub.py"}, environment));
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return !Records("\"bar_started\"").empty(); }, 30000))
            << testsupport::ReadFile(root_.path() + "/corvel-stub.jsonl") << " exit "
            << corvel_.WaitExit(1000);
        std::string started = Records("\"bar_started\"")[0];
        barPid_ = std::stoi(started.substr(started.find("\"bar_pid\": ") + 11));
        ASSERT_TRUE(testsupport::WaitForUnixServer(barSocket_, 60000));
    }

    std::vector<std::string> Records(const std::string& has) const {
        return testsupport::EventFile(root_.path() + "/corvel-stub.jsonl").LinesWith(has);
    }

    void Control(const std::string& message) {
        EXPECT_EQ(testsupport::AskUnixSocket(corvelSocket_, message), "<closed>");
    }
    void Line(const std::string& line) {
        std::string escaped;
        for (char c : line) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        Control("{\"method\":\"stub_bar_line\",\"params\":{\"line\":\"" + escaped + "\"}}");
    }

    // The bar's exit status once it ended (recorded by the stand-in while it
    // was the parent, else seen here as the bar's new parent); -1 on time-out.
    int BarExit(int timeoutMs = 30000) {
        int result = -1;
        testsupport::WaitUntil(
            [&] {
                std::vector<std::string> recorded = Records("\"bar_exit\"");
                if (!recorded.empty()) {
                    const std::string& r = recorded[0];
                    result = std::stoi(r.substr(r.find("\"status\": ") + 10));
                    return true;
                }
                int status = 0;
                if (waitpid(barPid_, &status, WNOHANG) == barPid_) {
                    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    return true;
                }
                return false;
            },
            timeoutMs);
        if (result != -1)
            barPid_ = -1;
        return result;
    }

    testsupport::TempRoot root_;
    std::string barSocket_ = torvin::paths::Run("kimbal.sock");
    std::string corvelSocket_ = torvin::paths::Run("spicec/socket.[17]");
    testsupport::RecordingListener hastor_{torvin::paths::Run("hastor.sock")};
    testsupport::ChildProcess corvel_;
    pid_t barPid_ = -1;
    std::string sessionId_;  // handed over in the bar's environment when set
};

TEST_F(KimbalProgram, TalksToItsPeersAndEndsOnAnEmptyLine) {
    ASSERT_TRUE(hastor_.ok());
    Start({"--vmid", "17", "--title", "Win%2010", "--vuname", "alice", "--full_screen", "0",
           "--twfid", "secret-session-id"});
    // The last step of construction asks corvel for its USB devices.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !Records("tupal_bar_get_all_usb_devices").empty(); }, 30000));
    EXPECT_NE(Records(R"("text": "{\"method\":\"tupal_bar_get_all_usb_devices\"}\n")").size(), 0u);

    // kimbal.sock: a reply, a refusal without reply, a request that is not JSON.
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            barSocket_,
            R"({"jsonrpc":"2.0","id":7,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})"),
        R"({"jsonrpc":"2.0","id":7,"result":{"status":"success"}})");
    EXPECT_EQ(testsupport::AskUnixSocket(barSocket_, R"({"jsonrpc":"1.0","method":"reboot"})"),
              "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(barSocket_, "garbage"), "<closed>");
    {
        // A caller that is slow with its request holds only its own
        // connection: the next one is answered while it is still open.
        torvin::LocalConnection slow = torvin::LocalConnection::Connect(barSocket_);
        ASSERT_TRUE(slow.IsOpen());
        ASSERT_TRUE(slow.SendAll(R"({"jsonrpc":"2.0","id":8,"method":"vdi_sw)"));
        EXPECT_EQ(
            testsupport::AskUnixSocket(
                barSocket_,
                R"({"jsonrpc":"2.0","id":9,"method":"vdi_switch_rc","params":{"switch_rc_type":0}})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"status":"success"}})");
        struct pollfd state = {slow.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&state, 1, 0), 0) << "the slow caller was dropped first";
    }

    // fennig's usb_manage and the stdin line both ask hastor for the resources in use.
    EXPECT_EQ(testsupport::AskUnixSocket(barSocket_, R"({"jsonrpc":"2.0","method":"usb_manage"})"),
              "<closed>");
    Line(R"({"signal": "tupal_all_usb_devices"})");
    ASSERT_TRUE(hastor_.WaitFor(2));
    const std::string expect =
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"get_used_reses_info\",\"params\":{\"file_"
        "path\":\"" +
        barSocket_ + "\"}}";
    for (const std::string& m : hastor_.Messages()) {
        EXPECT_EQ(m, expect);
    }

    // Not full screen at start (--full_screen 0): the line asks corvel to maximise, once.
    Line(R"({"signal":"windows_full_screen"})");
    Line(R"({"signal":"windows_full_screen"})");
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !Records(R"({\"method\":\"windows_maximsize\"}\n)").empty(); }, 30000));

    Line("");
    EXPECT_EQ(BarExit(), 0);
    EXPECT_EQ(Records(R"({\"method\":\"windows_maximsize\"}\n)").size(), 1u);
    // The corvel stand-in is still there: the bar ended on its own.
    EXPECT_TRUE(Records("\"term\"").empty());
    // kimbal.sock went with the bar.
    EXPECT_NE(access(barSocket_.c_str(), F_OK), 0);
}

// Every stop signal ends the bar in order, as its signal socket pair does,
// and then as the signal's default action would: kimbal.sock goes with it,
// and corvel, which the bar leaves alone, learns how the bar ended.
TEST_F(KimbalProgram, EveryStopSignalEndsTheBarInOrderAndTakesKimbalSockWithIt) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        unlink((root_.path() + "/corvel-stub.jsonl").c_str());
        Start({"--vmid", "17"});
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(torvin::SignalDescendant(barPid_, signo));
        EXPECT_EQ(BarExit(), -signo);
        EXPECT_NE(access(barSocket_.c_str(), F_OK), 0);
        EXPECT_TRUE(Records("\"term\"").empty());
        Control(R"({"method":"stub_exit","params":{"status":0}})");
        EXPECT_EQ(corvel_.WaitExit(30000), 0);
    }
}

// What another local user reads of the running bar's command line: the
// session id is gone from it, whichever way it was handed over.
class HostileKimbalProgram : public KimbalProgram {
protected:
    // 0: read, no session id in it; 1: the session id is there; 2: unreadable.
    int WhatAnotherUserSees(const std::string& secret) {
        const std::string cmdline = "/proc/" + std::to_string(barPid_) + "/cmdline";
        return testsupport::RunAsOtherUser([&] {
            std::string text = testsupport::ReadFile(cmdline);
            if (text.find("--vmid") == std::string::npos) {
                return 2;
            }
            return text.find(secret) == std::string::npos ? 0 : 1;
        });
    }
};

TEST_F(HostileKimbalProgram, ASessionIdGivenOnTheCommandLineIsWipedFromIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    const std::string secret = "SID-line-5f1e2d3c4b5a6978";
    Start({"--vmid", "17", "--title", "Win", "--twfid", secret});
    EXPECT_EQ(WhatAnotherUserSees(secret), 0);
}

TEST_F(HostileKimbalProgram, TheCorvelStandInHandsTheSessionIdOverInTheEnvironment) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    const std::string secret = "SID-env-5f1e2d3c4b5a6978";
    sessionId_ = secret;
    Start({"--vmid", "17", "--title", "Win"});
    EXPECT_EQ(WhatAnotherUserSees(secret), 0);
}

TEST_F(KimbalProgram, EndOfInputThenParentGoneEndsWithZero) {
    Start({"--vmid", "17"});
    Control(R"({"method":"stub_bar_close_stdin"})");
    // The bar keeps serving after its input ended (a switch type that opens no
    // dialog: a dialog would hold the parent watch).
    EXPECT_EQ(
        testsupport::AskUnixSocket(
            barSocket_,
            R"({"jsonrpc":"2.0","id":1,"method":"vdi_switch_rc","params":{"switch_rc_type":9}})"),
        R"({"jsonrpc":"2.0","id":1,"result":{"status":"success"}})");
    Control(R"({"method":"stub_exit","params":{"status":0}})");
    EXPECT_EQ(corvel_.WaitExit(30000), 0);
    EXPECT_EQ(BarExit(), 0);
}

TEST_F(KimbalProgram, QuitRequestAsksCorvelToEndAndQuitsAtOnce) {
    Start({"--vmid", "17"}, /*ignoreTerm=*/true);
    EXPECT_EQ(
        testsupport::AskUnixSocket(barSocket_, R"({"jsonrpc":"2.0","method":"deal_client_quit"})"),
        "<closed>");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Records("\"term\"").empty(); }, 30000));
    // The bar ends right after the SIGTERM: corvel, which ignored it, is not
    // forced out and still serves its socket.
    EXPECT_EQ(BarExit(), 0);
    Control(R"({"method":"stub_exit","params":{"status":0}})");
    EXPECT_EQ(corvel_.WaitExit(30000), 0);
}

TEST_F(KimbalProgram, ShortcutOutStopsCorvelWithSigkillWhenItIgnoresSigterm) {
    Start({"--vmid", "17"}, /*ignoreTerm=*/true);
    // No policy asks for a password: the exit shortcut ends the session.
    Line("{\"signal\": \"connection2svr_shortcutout\"}");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Records("\"term\"").empty(); }, 30000));
    // SIGTERM was ignored: after its delay the bar kills its parent and ends.
    EXPECT_EQ(corvel_.WaitExit(60000), 128 + SIGKILL);
    EXPECT_EQ(BarExit(), 0);
}

// On a real X server: where the bar stands, how it hides and comes back
// under the pointer, and its close button ending the session through corvel.
TEST_F(KimbalProgram, OnXTheBarHidesShowsAndItsCloseButtonEndsTheSession) {
    testsupport::XSession x;
    ASSERT_TRUE(x.Start());
    ASSERT_EQ(x.Run({"xdotool", "mousemove", "5", "700"}).first, 0);
    std::vector<std::pair<std::string, std::string>> env = x.Environment();
    env.push_back({"QT_QPA_PLATFORM", "xcb"});
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back({"ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":suppressions=" MORVANE_ASAN_SUPP});
    Start({"--vmid", "17", "--vuname", "alice", "--title", "Win"}, false, env);

    // The bar's window and its place: X, Y of xdotool's geometry.
    std::string window;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            auto found =
                x.Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(barPid_)});
            window = found.second.substr(0, found.second.find('\n'));
            return found.first == 0 && !window.empty();
        },
        30000));
    auto place = [&] {
        std::string shell = x.Run({"xdotool", "getwindowgeometry", "--shell", window}).second;
        auto value = [&](const std::string& key) {
            size_t at = shell.find(key + "=");
            return at == std::string::npos ? -9999 : std::stoi(shell.substr(at + key.size() + 1));
        };
        return std::make_pair(value("X"), value("Y"));
    };
    const int centred = (1280 - 518) / 2;
    // At rest only the tab is on screen.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return place() == std::make_pair(centred, -44); }, 30000))
        << place().first << "," << place().second;
    // The pointer on the tab brings the bar down.
    ASSERT_EQ(x.Run({"xdotool", "mousemove", std::to_string(centred + 250), "0"}).first, 0);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return place() == std::make_pair(centred, 0); }, 30000))
        << place().first << "," << place().second;
    // Close: SIGTERM to corvel, which ends; the bar follows its parent.
    ASSERT_EQ(
        x.Run({"xdotool", "mousemove", std::to_string(centred + 490), "23", "click", "1"}).first,
        0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Records("\"term\"").empty(); }, 30000));
    EXPECT_EQ(corvel_.WaitExit(30000), 0);
    EXPECT_EQ(BarExit(), 0);
}

}  // namespace
