// pelgrim's windows, offscreen: the update window with a wardeck stand-in on
// wardeck.sock, the installation window, the error window's texts and the key
// sign-in window, each driven through pelgrim.sock; and the program itself.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ForeignServer.h"
#include "QtFixture.h"
#include "PelgrimMain.h"
#include "PelgrimOptions.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "TupalUpdate.h"

using pelgrim::TupalUpdate;

namespace {

// Checks existence only, through access with F_OK; no permission is tested.
bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Writes one notice on a fresh connection and closes it, as every sender does.
bool Notify(const std::string& text) {
    // Returns false when nothing listens at pelgrim.sock, so a window that stopped serving shows
    // up in the callers' asserts.
    testsupport::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = torvin::paths::Run("pelgrim.sock");
    // At most size-1 bytes are copied, so the zeroed address keeps its last byte as the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    // Nothing is read back, since pelgrim answers no notice.
    return testsupport::WriteFull(fd.fd, text.data(), text.size());
}

std::string Step(const std::string& method, const std::string& status) {
    // The status is pasted in raw as JSON, so callers pass "1" for a number or "\"x\"" for a
    // string; Step("check_space", "1") yields params {"status":1}.
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"status":)" + status + "}}";
}

class PelgrimWindowTest : public qttest::QtFixture {
protected:
    // Shortens every wait but the silence one, records each ending status in place of ending the
    // event loop, and starts the window only once pelgrim.sock is served, since every notice below
    // needs it.
    void Open(const std::vector<std::string>& args, int silenceMs = 600000, int keyStepMs = 1) {
        TupalUpdate::Timing timing;
        timing.animateStepMs = 1;
        timing.keyAuthStepMs = keyStepMs;
        timing.restartPauseMs = 50;
        timing.wardeckSilenceMs = silenceMs;
        window_.reset(new TupalUpdate(pelgrim::ParseOptions(args), false, timing));
        // Replaces the default ending, which would end the test's event loop, with a record of the
        // status.
        window_->SetFinishHandler([this](int status) { statuses_.push_back(status); });
        ASSERT_TRUE(window_->listening());
        window_->StartUpdate();
    }
    // Listens where wardeck does, as wardeck does (every local user).
    void StartWardeck() {
        // kAnyLocalUser lets pelgrim, running as the test's user, connect as it would to wardeck.
        ASSERT_TRUE(
            wardeck_.Listen(torvin::paths::Run("wardeck.sock"), torvin::PeerPolicy::kAnyLocalUser));
    }
    // Waits for pelgrim's connection and reads its one JSON request; returns empty when no
    // connection came, which the caller's comparison then reports.
    std::string WardeckRequest() {
        torvin::LocalConnection connection;
        EXPECT_TRUE(qttest::WaitFor(
            [&] { return wardeck_.Accept(connection, 0) == torvin::SocketStatus::kOk; }));
        std::string text;
        if (connection.IsOpen()) {
            connection.ReadJsonOrClose(text);
        }
        return text;
    }
    bool Finished() {
        // True once at least one ending has been recorded; false if the wait ran out first.
        return qttest::WaitFor([&] { return !statuses_.empty(); });
    }
    int value() const { return window_->progress()->value(); }
    QString label() const { return window_->progress()->labelText(); }
    bool WaitValue(int v) {
        return qttest::WaitFor([&] { return window_->progress()->value() == v; });
    }
    // The box shown last, once it is there.
    QMessageBox* Box() {
        // Returns null when no box appeared in time, which each caller asserts against.
        qttest::WaitFor([&] { return window_->messageBox() != nullptr; });
        return window_->messageBox();
    }
    void PressOk() {
        QMessageBox* box = Box();
        ASSERT_NE(box, nullptr);
        // Every box here has a single button, and clicking it is what ends a failed or refused
        // window.
        ASSERT_EQ(box->buttons().size(), 1);
        box->buttons()[0]->click();
    }

    torvin::LocalListener wardeck_;
    std::unique_ptr<TupalUpdate> window_;
    std::vector<int> statuses_;
};

// Runs the whole successful update twice, once per start type, with a fresh marker and a fresh
// wardeck listener each time.
TEST_F(PelgrimWindowTest, UpdateWindowFollowsWardeckToTheRestartOfTheLoginClient) {
    for (const std::string startType : {"web", "pendra"}) {
        SCOPED_TRACE(startType);
        statuses_.clear();
        // The quorin script writes this file when run, so the test can tell whether the login
        // client was restarted.
        const std::string started = root().path() + "/quorin-started-" + startType;
        root().WriteFile("/usr/local/morvane/hastor/bin/quorin",
                         "#!/bin/sh\necho started > '" + started + "'\n", 0755);
        // The update marker, which success removes and failure keeps.
        root().WriteFile("/run/morvane/hastor/is_updating", "");
        StartWardeck();
        // Here the start type only decides whether quorin runs after completion.
        Open({"pelgrim", "-h", "vdc.example", "-p", "443", "-t", startType});
        EXPECT_EQ(
            WardeckRequest(),
            R"({"jsonrpc":"2.0","method":"do_update","params":{"vdc":"vdc.example","port":"443"}})");
        // The animation climbs to 35 and holds there until the steps arrive.
        ASSERT_TRUE(WaitValue(35));
        EXPECT_EQ(label(), "Downloading and updating necessary VDI components");
        EXPECT_EQ(window_->progress()->windowTitle(), "Update client components..");
        // The dialog's title and fixed 620 by 80 size are part of the update window's look.
        EXPECT_EQ(window_->progress()->size(), QSize(620, 80));
        ASSERT_TRUE(Notify(Step("client_inuse", "1")));
        // The first three steps succeed without moving the value, which stays at 35; only the
        // label changes once the download is reported done.
        ASSERT_TRUE(Notify(Step("check_space", "1")));
        ASSERT_TRUE(Notify(Step("wget_status", "1")));
        ASSERT_TRUE(qttest::WaitFor([&] {
            return label() == "Automatic download completed. Updating client components...";
        }));
        EXPECT_EQ(value(), 35);
        ASSERT_TRUE(Notify(Step("install_status", "1")));
        // A successful install_status takes the value to 99 before completion removes the marker
        // and ends the window.
        ASSERT_TRUE(WaitValue(99));
        EXPECT_EQ(label(), "Installation is completed. Please log in again upon page redirection.");
        EXPECT_FALSE(FileExists(torvin::paths::Run("is_updating")));
        ASSERT_TRUE(Finished());
        // A completed update also ends with 1, the same status as a failure.
        EXPECT_EQ(statuses_, std::vector<int>{1});
        EXPECT_FALSE(window_->progress()->isVisible());  // 100 resets and hides it
        // The pendra start never runs quorin; the web start runs it after the restart pause.
        if (startType == "pendra") {
            EXPECT_FALSE(FileExists(started));
        } else {
            // WaitUntil gives the script up to 20 seconds to write its file.
            EXPECT_TRUE(testsupport::WaitUntil([&] { return FileExists(started); }, 20000));
        }
        EXPECT_EQ(window_->messageBox(), nullptr);
        // Destroying the window frees pelgrim.sock and closing wardeck_ frees wardeck.sock, so the
        // next round can listen on both again.
        window_.reset();
        wardeck_.Close();
    }
}

TEST_F(PelgrimWindowTest, EachFailedStepShowsItsBoxAndEndsWithOne) {
    // One failing step per row: each shows a warning box titled "Prompt" with its own text, and
    // the window ends only through the OK button, with 1.
    struct Case {
        const char* startType;
        const char* method;
        const char* status;
        const char* text;
        bool agentTold;  // the download failure reaches ostrel in the pendra scene
    } cases[] = {
        {"web", "client_inuse", "0", "Failed to update VDI components because the hastor is inuse.",
         false},
        {"web", "check_space", "0",
         "Failed to update VDI components because the remaining disk space of root partition is "
         "less than 200MB.",
         false},
        {"web", "wget_status", "0",
         "Failed to download client components. Please check network connection and contact the "
         "administrator.",
         false},
        {"pendra", "wget_status", "0",
         "Failed to download client components. Please check network connection and contact the "
         "administrator.",
         true},
        {"web", "install_status", "0",
         "Failed to install client components. Please contact administrator.", false},
        {"web", "install_status", "2",
         "System busy with other package tasks. Please try again later.", false},
        {"web", "install_dpkg_lock", "\"x\"",
         "The installation program is occupied, please reinstall it.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.startType) + " " + c.method + " " + c.status);
        statuses_.clear();
        root().WriteFile("/run/morvane/hastor/is_updating", "");
        torvin::LocalListener agent;
        // Listening in every row lets the test see both that the pendra download failure connects
        // and that no other row does.
        ASSERT_TRUE(agent.Listen(torvin::paths::Run("ostrel.sock")));
        StartWardeck();
        Open({"pelgrim", "-h", "vdc.example", "-p", "443", "-t", c.startType});
        // Read only so that the window sees its request taken; the text itself is checked in the
        // test above.
        WardeckRequest();
        ASSERT_TRUE(WaitValue(35));
        // Status 0 fails most methods; install_status also fails with 2, and install_dpkg_lock
        // fails here with a status that is a string.
        ASSERT_TRUE(Notify(Step(c.method, c.status)));
        QMessageBox* box = Box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), c.text);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->windowTitle(), "Prompt");
        // Plain text, so the box never interprets markup in its text.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        torvin::LocalConnection connection;
        if (c.agentTold) {
            ASSERT_TRUE(qttest::WaitFor(
                [&] { return agent.Accept(connection, 0) == torvin::SocketStatus::kOk; }));
            unsigned char head[12];
            // The first 12 bytes of the connection are compared bytewise with an expected header
            // of the same struct type.
            ASSERT_TRUE(testsupport::ReadFull(connection.fd(), head, sizeof(head)));
            torvin::PAGENT_REQ_HEADER expected{{'A', 'G', 'T', '\0'}, 1, 0, 14, 0};
            EXPECT_EQ(std::memcmp(head, &expected, sizeof(head)), 0);
        } else {
            // A zero wait returns kTimeout at once when nobody has connected.
            EXPECT_EQ(agent.Accept(connection, 0), torvin::SocketStatus::kTimeout);
        }
        // The failure does not end pelgrim by itself; the status list stays empty until the button
        // is pressed.
        EXPECT_TRUE(statuses_.empty());  // the box waits for the user
        PressOk();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(statuses_, std::vector<int>{1});
        // Unlike a completion, a failure leaves is_updating in place.
        EXPECT_TRUE(FileExists(torvin::paths::Run("is_updating")));
        window_.reset();
        wardeck_.Close();
    }
}

// Both halves end in the installation failure box rather than in a window that stays at 35.
TEST_F(PelgrimWindowTest, AWardeckThatDoesNotAnswerEndsInAFailureNotAtThirtyFive) {
    // Nothing listens on wardeck.sock.
    Open({"pelgrim", "-h", "vdc.example", "-p", "443"});
    QMessageBox* box = Box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Failed to install client components. Please contact administrator.");
    PressOk();
    ASSERT_TRUE(Finished());
    window_.reset();
    // wardeck takes the request and then stays silent: the wait between two
    // steps ends, and each step begins it again.
    statuses_.clear();
    StartWardeck();
    // A 1.5 second silence wait keeps the second half short.
    Open({"pelgrim", "-h", "vdc.example", "-p", "443"}, 1500);
    WardeckRequest();
    // This step restarts the silence wait, so no box is shown right after the value reaches 35.
    ASSERT_TRUE(Notify(Step("client_inuse", "1")));
    ASSERT_TRUE(WaitValue(35));
    EXPECT_EQ(window_->messageBox(), nullptr);
    // Box waits until 1.5 seconds pass with no further step, which turns the window into the same
    // installation failure.
    box = Box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Failed to install client components. Please contact administrator.");
}

TEST_F(PelgrimWindowTest, UpdateStepsRaiseTheValueByTens) {
    StartWardeck();
    Open({"pelgrim"});
    // Without -h and -p the request is still sent, with empty texts.
    EXPECT_EQ(WardeckRequest(),
              R"({"jsonrpc":"2.0","method":"do_update","params":{"vdc":"","port":""}})");
    ASSERT_TRUE(WaitValue(35));
    // The first update_step lifts 35 to 40 and each one after adds ten: 40, 50, 60.
    for (int expected : {40, 50, 60}) {
        ASSERT_TRUE(Notify(R"({"jsonrpc":"2.0","method":"update_step"})"));
        EXPECT_TRUE(WaitValue(expected));
    }
    // The counter starts at 4 and three steps take it to 7.
    EXPECT_EQ(window_->stepCounter(), 7);
}

// The two rows differ only in the system description; each walks the installation through its
// three steps to 100.
TEST_F(PelgrimWindowTest, InstallationWindowFollowsThePackageInstallation) {
    struct Case {
        const char* osRelease;
        const char* last;
    } cases[] = {
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n",
         "The client installation is completed and takes effect after restarting the system"},
        {"ID=debian\nVERSION_ID=\"12\"\n",
         "Installation is completed. It is recommended to restart the system to complete the "
         "update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease);
        statuses_.clear();
        // The system description picks the closing label only; every other text and value is the
        // same in both rows.
        root().WriteFile("/etc/os-release", c.osRelease);
        Open({"pelgrim", "-i"});
        // The installation animation holds at 69 until the first step arrives.
        ASSERT_TRUE(WaitValue(69));
        EXPECT_EQ(label(), "Installing necessary VDI components,Do not power off");
        ASSERT_TRUE(Notify(Step("install_depend", "1")));
        ASSERT_TRUE(WaitValue(80));
        EXPECT_EQ(
            label(),
            "Installation of client system dependencies complete. Updating client components");
        ASSERT_TRUE(Notify(Step("import_browser_cert", "1")));
        ASSERT_TRUE(WaitValue(90));
        EXPECT_EQ(label(), "Import browser certificate complete. Updating client components");
        // install_status 5 counts as completion here and brings the value to 100.
        ASSERT_TRUE(Notify(Step("install_status", "5")));
        ASSERT_TRUE(WaitValue(100));
        EXPECT_EQ(label(), c.last);
        // The window stays at 100 until the user closes it, which ends with 0.
        EXPECT_TRUE(window_->progress()->isVisible());
        EXPECT_TRUE(statuses_.empty());
        window_->progress()->close();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(statuses_, std::vector<int>{0});
        // Destroyed for each row, so the next Open can serve pelgrim.sock again.
        window_.reset();
    }
    // A failed step shows its reason after the text.
    statuses_.clear();
    // "-i 1" opens the installation window as well, here only to fail it.
    Open({"pelgrim", "-i", "1"});
    ASSERT_TRUE(Notify(
        R"({"jsonrpc":"2.0","method":"import_browser_cert","params":{"status":0,"reason":"<b>nss</b>"}})"));
    QMessageBox* box = Box();
    ASSERT_NE(box, nullptr);
    // The reason is appended to the text as received, tags included and with no space before it.
    EXPECT_EQ(box->text(),
              "Failed to import client browser certificate required by the VDI,please cotanct the "
              "administrator to install<b>nss</b>");
    PressOk();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(statuses_, std::vector<int>{1});
}

// Codes 9 and -1 still show a box, with an empty text, and end with 1 like the others.
TEST_F(PelgrimWindowTest, ErrorWindowShowsTheTextOfItsCode) {
    struct Case {
        int code;
        bool script;
        const char* text;
    } cases[] = {
        {3, true, "You cannot open unauthorized applications !"},
        // Whether the start script is there does not change the language.
        {3, false, "You cannot open unauthorized applications !"},
        {4, true,
         "The file is not in the user directory of the current system, and you cannot open it "
         "through a remote application !"},
        {6, true,
         "The current version client does not support automatic downgrade to a lower version "
         "client. To downgrade, please install the client manually."},
        {6, false,
         "The current version client does not support automatic downgrade to a lower version "
         "client. To downgrade, please install the client manually."},
        {7, true, "The policy has been updated, Please log in to the Hastor again to take effect!"},
        {9, true, ""},
        {-1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.script ? " with the script" : ""));
        statuses_.clear();
        // The script's path under the test root, removed in the rows that run without it.
        const std::string script = torvin::paths::Etc("start_pelgrim.sh");
        if (c.script) {
            root().WriteFile("/etc/morvane/hastor/start_pelgrim.sh", "#!/bin/sh\n", 0755);
        } else {
            unlink(script.c_str());
        }
        Open({"pelgrim", "-e", std::to_string(c.code)});
        // The error window opens no progress dialog, only its box.
        EXPECT_EQ(window_->progress(), nullptr);
        QMessageBox* box = Box();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->buttons()[0]->text(), "OK");
        // No minimize button, and kept above other windows.
        EXPECT_FALSE(box->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
        PressOk();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(statuses_, std::vector<int>{1});
        window_.reset();
    }
}

// Two runs: a success read once the animation is over, then a failure after notices that must not
// end the window.
TEST_F(PelgrimWindowTest, KeySignInWindowEndsWithTheOutcome) {
    // Success: a left-over update marker goes, the window ends with 0.
    root().WriteFile("/run/morvane/hastor/is_updating", "");
    // A key step of 8 ms keeps the animation running long enough for the notice below to arrive
    // during it.
    Open({"pelgrim", "-h", "vdc.example", "-p", "443", "-i", "3"}, 600000, 8);
    EXPECT_EQ(window_->progress()->windowTitle(), "Credentials remain authenticated");
    EXPECT_EQ(label(), "Signing in, please wait...");
    // Sent during the animation: read once it is over.
    ASSERT_TRUE(Notify(Step("auth_finish", "1")));
    ASSERT_TRUE(Finished());
    EXPECT_EQ(statuses_, std::vector<int>{0});
    EXPECT_EQ(window_->stepCounter(), 9);
    EXPECT_EQ(label(), "Key auth success.");
    EXPECT_FALSE(FileExists(torvin::paths::Run("is_updating")));
    window_.reset();

    statuses_.clear();
    Open({"pelgrim", "-i", "3"});
    // With 1 ms steps the animation ends at 89 and the window then waits for notices.
    ASSERT_TRUE(WaitValue(89));
    // Checks that fail keep the window waiting.
    ASSERT_TRUE(Notify(R"({"jsonrpc":"2.0","method":"auth_finish","params":{}})"));
    // update_step still moves this window, from 89 to 90, without ending it.
    ASSERT_TRUE(Notify(R"({"jsonrpc":"2.0","method":"update_step"})"));
    ASSERT_TRUE(WaitValue(90));
    EXPECT_TRUE(statuses_.empty());
    // A failed sign-in still ends with 0; only the label tells the outcome.
    ASSERT_TRUE(Notify(Step("auth_finish", "0")));
    ASSERT_TRUE(Finished());
    EXPECT_EQ(statuses_, std::vector<int>{0});
    EXPECT_EQ(label(), "Failed to login.");
}

// The program itself: its lock rule, its socket and its exit status.
TEST(PelgrimProgram, EndsAsItsWindowEnds) {
    qttest::App();
    testsupport::TempRoot root;
    root.MakeDir("/run/morvane/hastor");
    root.MakeDir("/var/log/morvane/hastor");
    // The children run on Qt's offscreen platform, so they need no display.
    const std::vector<std::pair<std::string, std::string>> env = {{"QT_QPA_PLATFORM", "offscreen"}};
    {
        // Another instance holds the lock: no update window, no error window 6.
        torvin::FileLock held(pelgrim::InstanceLockPath(), false);
        ASSERT_TRUE(held.IsLocked());
        for (const char* args : {"-i", "-e"}) {
            testsupport::ChildProcess pelgrim;
            ASSERT_TRUE(
                pelgrim.Start({PELGRIM_BINARY, args, std::string(args) == "-e" ? "6" : "0"}, env));
            EXPECT_EQ(pelgrim.WaitExit(60000), 1) << args;
        }
    }
    // The key sign-in window, told the outcome as ostrel tells it.
    testsupport::ChildProcess pelgrim;
    ASSERT_TRUE(pelgrim.Start({PELGRIM_BINARY, "-h", "vdc.example", "-p", "443", "-i", "3"}, env));
    // The socket file appears once it listens (this window keeps a
    // connection open, so no probe that waits for the close).
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return FileExists(torvin::paths::Run("pelgrim.sock")); }, 60000));
    ASSERT_TRUE(Notify(Step("auth_finish", "1")));
    // Status 0 after a successful sign-in, as in the window test.
    EXPECT_EQ(pelgrim.WaitExit(60000), 0);
    const std::string log = testsupport::ReadFile(torvin::paths::UserLog("pelgrim.log"));
    // The log records the end of the key sign-in, so the notice went through the program's own
    // socket.
    EXPECT_NE(log.find("update step[3]: end key auth"), std::string::npos) << log;
    // pelgrim.sock went with the window.
    EXPECT_FALSE(FileExists(torvin::paths::Run("pelgrim.sock")));
}

// Every stop signal ends the window in order, so that pelgrim.sock goes with
// it (left in the shared run folder, the name would keep every other user's
// pelgrim out), and then pelgrim as the signal's default action would.
TEST(PelgrimProgram, EveryStopSignalEndsItInOrderAndTakesPelgrimSockWithIt) {
    // For each signal a fresh installation window is started, signalled, and checked for its exit
    // status, the socket's removal and its log line.
    qttest::App();
    testsupport::TempRoot root;
    root.MakeDir("/run/morvane/hastor");
    root.MakeDir("/var/log/morvane/hastor");
    const std::string socket = torvin::paths::Run("pelgrim.sock");
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        testsupport::ChildProcess pelgrim;
        ASSERT_TRUE(pelgrim.Start({PELGRIM_BINARY, "-i", "1"}, {{"QT_QPA_PLATFORM", "offscreen"}}));
        // Waits until the socket accepts connections, so the signal arrives while pelgrim serves.
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket, 60000));
        ASSERT_TRUE(torvin::SignalChild(pelgrim.pid(), signo));
        // 128 + signo, e.g. 143 for SIGTERM.
        EXPECT_EQ(pelgrim.WaitExit(60000), 128 + signo);
        EXPECT_FALSE(FileExists(socket));
        const std::string log = testsupport::ReadFile(torvin::paths::UserLog("pelgrim.log"));
        // The log records the signal number followed by " (".
        EXPECT_NE(log.find("signal " + std::to_string(signo) + " ("), std::string::npos) << log;
    }
}

// What another user holds of pelgrim's names ends a start that needs them at
// once, with a box that names that user; an error window needs neither.
class HostilePelgrimStart : public PelgrimWindowTest {
protected:
    void SetUp() override {
        // Holding a name as another user needs a change of user, so without root the suite is
        // skipped.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to hold a name as another user";
        }
        // The test root becomes traversable by others and the run folder sticky and writable by
        // all, so the other user's server can create its socket there.
        ASSERT_EQ(chmod(root().path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(root().MakeDir("/run/morvane/hastor").c_str(), 01777), 0);
    }
    std::string Held(const std::string& path) {
        // The expected held text for path, naming kOtherUser's uid and the user name the system
        // reports for it.
        return path + " is held by uid " + std::to_string(testsupport::kOtherUser) + " (nobody)";
    }
};

TEST_F(HostilePelgrimStart, AnotherUsersLivePelgrimSockEndsTheWindowInABoxNamingThatUser) {
    const std::string socket = torvin::paths::Run("pelgrim.sock");
    // Each window meets a server of its own.
    for (const char* window : {"1", "3", "-e"}) {
        SCOPED_TRACE(window);
        unlink(socket.c_str());
        testsupport::ForeignServer other(socket);
        ASSERT_TRUE(other.ok());
        const bool errorWindow = std::string(window) == "-e";
        statuses_.clear();
        // Constructed without a Timing, so the default waits apply; no notice is sent in this
        // test.
        window_.reset(new TupalUpdate(
            pelgrim::ParseOptions(errorWindow ? std::vector<std::string>{"pelgrim", "-e", "3"}
                                              : std::vector<std::string>{"pelgrim", "-i", window}),
            false));
        window_->SetFinishHandler([this](int status) { statuses_.push_back(status); });
        // Construction already found the name taken and recorded why, so listening stays false.
        EXPECT_FALSE(window_->listening());
        EXPECT_EQ(window_->heldName().text, Held(socket));
        EXPECT_EQ(window_->heldName().path, socket);
        EXPECT_EQ(window_->heldName().uid, testsupport::kOtherUser);
        EXPECT_EQ(window_->heldName().userName, "nobody");
        window_->StartUpdate();
        QMessageBox* box = Box();
        ASSERT_NE(box, nullptr);
        if (errorWindow) {
            // The error window needs no notice: it shows its own text all the same.
            EXPECT_EQ(box->text().toStdString(), TupalUpdate::GetErrorText(3).toStdString());
        } else {
            // The refused windows open no progress dialog, only the refusal box with the held
            // name's text.
            EXPECT_EQ(window_->progress(), nullptr);
            EXPECT_EQ(box->text().toStdString(),
                      "The updater cannot start now:\n" + socket +
                          " is in use by another user, nobody (user ID " +
                          std::to_string(testsupport::kOtherUser) + ").");
        }
        PressOk();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(statuses_, std::vector<int>{1});
        window_.reset();
        // Nothing of pelgrim's ever told the other user's server a thing.
        EXPECT_TRUE(FileExists(socket));
        EXPECT_LE(other.Received(0), 0);
    }
}

// The program: the box stays until it is closed (here by a stop signal)
// while another user's server listens at the socket's name; a folder another
// user put at the name of the user's own folder is put aside, and the
// program goes on.
TEST_F(HostilePelgrimStart, TheProgramTellsWhyItCannotStartRatherThanEndingWithoutAWord) {
    const std::string socket = torvin::paths::Run("pelgrim.sock");
    // The per-user run folder that holds the instance lock, keyed by the effective uid.
    const std::string lockFolder = torvin::paths::UserRunDir(geteuid());
    struct Case {
        const char* name;
        std::string held;
        std::string logged;  // what the log shows once the start is decided
    } const cases[] = {
        {"pelgrim.sock", Held(socket), Held(socket) + ": pelgrim ends"},
        {"the lock's folder", "", lockFolder + ": put aside a folder of uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<testsupport::ForeignServer> other;
        if (!c.held.empty()) {
            other.reset(new testsupport::ForeignServer(socket));
            ASSERT_TRUE(other->ok());
        } else {
            // The lock file and the user's folder are removed, then a folder of the same name is
            // made and given to the other user.
            unlink(pelgrim::InstanceLockPath().c_str());
            rmdir(lockFolder.c_str());
            ASSERT_EQ(mkdir(lockFolder.c_str(), 0700), 0);
            ASSERT_EQ(chown(lockFolder.c_str(), testsupport::kOtherUser, testsupport::kOtherUser),
                      0);
        }
        unlink(torvin::paths::UserLog("pelgrim.log").c_str());
        testsupport::ChildProcess pelgrim;
        ASSERT_TRUE(pelgrim.Start({PELGRIM_BINARY, "-i", "1"}));
        std::string log;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                log = testsupport::ReadFile(torvin::paths::UserLog("pelgrim.log"));
                // The folder case must also reach the installation's start; the held socket case
                // must not.
                return log.find(c.logged) != std::string::npos &&
                       (!c.held.empty() ||
                        log.find("linux client begin install") != std::string::npos);
            },
            60000))
            << log;
        // The start line appears only when pelgrim.sock was free.
        EXPECT_EQ(log.find("linux client begin install") == std::string::npos, !c.held.empty())
            << log;
        // In the first case the refusal box waits for a user and SIGTERM ends it with 128 + 15; in
        // the second it ends the running installation the same way.
        ASSERT_TRUE(torvin::SignalChild(pelgrim.pid(), SIGTERM));
        EXPECT_EQ(pelgrim.WaitExit(60000), 128 + SIGTERM);
        // The foreign server goes and its socket name is freed for the next case.
        other.reset();
        unlink(socket.c_str());
    }
}

}  // namespace

namespace {

// Under "zh_CN" the windows show the translation (context "TupalUpdate"),
// the error texts of the table included; any other setting keeps English.
TEST_F(PelgrimWindowTest, WindowsSpeakChineseOnlyUnderZhCn) {
    // Each row lists, in order, the key sign-in window's title and label and the error-7 box's
    // title, button and text.
    const struct {
        const char* lang;
        std::vector<std::string> texts;
    } cases[] = {
        {"zh_CN",
         {"凭据保持认证", "正在登录，请稍候...", "提示", "确定",
          "策略已更新，请重新登录Hastor生效！"}},
        {"en_US",
         {"Credentials remain authenticated", "Signing in, please wait...", "Prompt", "OK",
          "The policy has been updated, Please log in to the Hastor again to take effect!"}},
        {"zh_cn",
         {"Credentials remain authenticated", "Signing in, please wait...", "Prompt", "OK",
          "The policy has been updated, Please log in to the Hastor again to take effect!"}},
        {"",
         {"Credentials remain authenticated", "Signing in, please wait...", "Prompt", "OK",
          "The policy has been updated, Please log in to the Hastor again to take effect!"}},
    };
    // Without the start script: the error text follows the interface language too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        qttest::UseLanguage(c.lang);
        QTranslator translator;
        // InitLanguage reports true only for the exact setting zh_CN; "zh_cn" in lower case and an
        // empty setting load no translation.
        EXPECT_EQ(pelgrim::InitLanguage(translator), std::string(c.lang) == "zh_CN");
        // Installed before the windows are built, so their texts are translated when created.
        QCoreApplication::installTranslator(&translator);
        std::vector<std::string> texts;
        Open({"pelgrim", "-i", "3"});
        texts.push_back(window_->progress()->windowTitle().toStdString());
        texts.push_back(label().toStdString());
        window_.reset();
        statuses_.clear();
        Open({"pelgrim", "-e", "7"});
        QMessageBox* box = Box();
        ASSERT_NE(box, nullptr);
        texts.push_back(box->windowTitle().toStdString());
        texts.push_back(box->buttons()[0]->text().toStdString());
        texts.push_back(box->text().toStdString());
        PressOk();
        ASSERT_TRUE(Finished());
        window_.reset();
        statuses_.clear();
        // Removed before the translator is destroyed at the end of the iteration.
        QCoreApplication::removeTranslator(&translator);
        EXPECT_EQ(texts, c.texts);
    }
}

}  // namespace

namespace {

// A single-instance lock that cannot be taken is told in the interface
// language: whose folder holds its place, or that the file cannot be
// opened; only the paths and the holder's name stay as the system gives them.
TEST_F(PelgrimWindowTest, ALockThatCannotBeTakenIsToldInTheInterfaceLanguage) {
    const std::string lock = "/run/morvane/hastor/0/pelgrim_running.lock";
    // A holder record filled by hand; LockRefusalText builds its text from the path, user name and
    // uid rather than showing the text field.
    torvin::HeldName holder;
    holder.path = "/run/morvane/hastor/0";
    holder.uid = 1001;
    holder.userName = "jdoe";
    holder.text = "/run/morvane/hastor/0 is held by uid 1001 (jdoe)";
    const struct {
        const char* lang;
        std::string held;
        std::string unopened;
    } cases[] = {
        {"zh_CN", "/run/morvane/hastor/0 正被另一位用户 jdoe（用户 ID 1001）使用。",
         "无法打开锁文件 " + lock + "。"},
        {"en_US", "/run/morvane/hastor/0 is in use by another user, jdoe (user ID 1001).",
         "The lock file " + lock + " cannot be opened."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        qttest::UseLanguage(c.lang);
        QTranslator translator;
        pelgrim::InitLanguage(translator);
        QCoreApplication::installTranslator(&translator);
        EXPECT_EQ(TupalUpdate::LockRefusalText(lock, holder).toStdString(), c.held);
        // An empty HeldName gives the text for a lock file that cannot be opened, with the lock
        // path itself in it.
        EXPECT_EQ(TupalUpdate::LockRefusalText(lock, torvin::HeldName()).toStdString(), c.unopened);
        QCoreApplication::removeTranslator(&translator);
    }
}

}  // namespace
