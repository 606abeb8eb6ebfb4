// quorin's start: the -u option, the language, a second start that asks the
// first to show its window, a start another user's quorin holds up, and how
// each ending takes quorin.sock with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include <memory>

#include "ForeignServer.h"
#include "Language.h"
#include "QtFixture.h"
#include "QtStart/StartRefusal.h"
#include "StartUp.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "TupalWidget.h"

namespace {

class StartUpTest : public qttest::QtFixture {};

TEST_F(StartUpTest, StartAddressFromTheCommandLine) {
    const struct {
        std::vector<std::string> args;
        const char* address;
    } cases[] = {
        {{}, ""},
        {{"-u"}, ""},
        {{"-u", "https://vdc"}, "https://vdc"},
        {{"-u", "a", "-x", "-u", "b"}, "b"},
        {{"-u", "a", "-u"}, "a"},
        {{"x", "-u", "-u"}, "-u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorin::ParseStartAddress(c.args), c.address);
    }
}

TEST_F(StartUpTest, OnlyExactlyZhCnIsChinese) {
    const struct {
        const char* ini;
        bool chinese;
    } cases[] = {
        {nullptr, false},
        {"[Language]\nlang=zh_CN\n", true},
        {"[Language]\nlang=zh_cn\n", false},
        {"[Language]\nlang=en_US\n", false},
        {"[Other]\nlang=zh_CN\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini == nullptr ? "no file" : c.ini);
        unlink(torvin::paths::Etc("lang_config.ini").c_str());
        if (c.ini != nullptr) {
            root().WriteFile("/etc/morvane/hastor/lang_config.ini", c.ini);
        }
        isChineseLanguage = true;
        QTranslator translator;
        quorin::InitLanguage(translator);
        EXPECT_EQ(isChineseLanguage.load(), c.chinese);
    }
    isChineseLanguage = false;
}

class SecondStartTest : public qttest::QtFixture {
protected:
    int RunQuorin() {
        testsupport::ChildProcess child;
        if (!child.Start({QUORIN_BINARY})) {
            return -100;
        }
        return child.WaitExit(60000);
    }
};

TEST_F(SecondStartTest, ASecondStartAsksTheFirstToShowItsWindowAndEndsWithZero) {
    torvin::FileLock first(quorin::SingleInstanceLockFile(), false);
    ASSERT_TRUE(first.IsLocked());
    testsupport::RecordingListener running(quorin::QuorinSocketPath());
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(RunQuorin(), 0);
    ASSERT_TRUE(running.WaitFor(1));
    EXPECT_EQ(running.Messages()[0], "{\"jsonrpc\":\"2.0\",\"method\":\"show_current_window\"}");
}

TEST_F(SecondStartTest, ASecondStartWithoutTheSocketEndsWithMinusOne) {
    torvin::FileLock first(quorin::SingleInstanceLockFile(), false);
    ASSERT_TRUE(first.IsLocked());
    EXPECT_EQ(RunQuorin(), 255);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/vdi_login_client.log");
    EXPECT_NE(log.find("there is another vdi login client is running!"), std::string::npos);
    EXPECT_NE(log.find("send socket message failed"), std::string::npos);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class QuorinEndings : public qttest::QtFixture {
protected:
    // Starts the program and waits until it serves quorin.sock.
    bool StartServing(testsupport::ChildProcess& quorin) {
        return quorin.Start({QUORIN_BINARY}) &&
               testsupport::WaitForUnixServer(quorin::QuorinSocketPath(), 60000);
    }
    std::string Log() {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) +
                                     "/vdi_login_client.log");
    }
};

// Every stop signal ends quorin at once, as its default action would, and
// takes quorin.sock with it: left in the shared run folder, the name would
// keep every other user's quorin out.
TEST_F(QuorinEndings, EveryStopSignalEndsItAtOnceAndTakesQuorinSockWithIt) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        testsupport::ChildProcess quorin;
        ASSERT_TRUE(StartServing(quorin)) << Log();
        ASSERT_TRUE(torvin::SignalChild(quorin.pid(), signo));
        EXPECT_EQ(quorin.WaitExit(60000), 128 + signo);
        EXPECT_FALSE(Exists(quorin::QuorinSocketPath()));
    }
}

TEST_F(QuorinEndings, AnOrderlyEndTakesQuorinSockWithIt) {
    testsupport::ChildProcess quorin;
    ASSERT_TRUE(StartServing(quorin)) << Log();
    EXPECT_EQ(testsupport::AskUnixSocket(quorin::QuorinSocketPath(),
                                         R"({"jsonrpc":"2.0","method":"QUITCLIENT"})"),
              "<closed>");
    EXPECT_EQ(quorin.WaitExit(60000), 0);
    EXPECT_NE(Log().find("recieve client quit message"), std::string::npos) << Log();
    EXPECT_FALSE(Exists(quorin::QuorinSocketPath()));
}

// The box of a refused start shows why, and closing it ends the start.
TEST_F(QuorinEndings, TheRefusalBoxShowsWhyAndClosingItEndsTheStart) {
    const QString why = "/run/morvane/hastor/quorin.sock is in use by another user";
    std::string shown;
    bool visible = false;
    QTimer::singleShot(0, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<MorvaneMessageDialog*>(window);
            if (box != nullptr && box->isVisible()) {
                visible = true;
                shown = box->textLabel()->text().toStdString();
                box->confirmButton()->click();
            }
        }
        if (!visible) {
            QCoreApplication::quit();
        }
    });
    EXPECT_EQ(quorin::ShowStartRefusal(why), -1);
    EXPECT_TRUE(visible);
    EXPECT_EQ(shown, "The login client cannot start now:\n" + why.toStdString());
}

// A name another user holds is told from its parts: the path and that
// user's name as the system gives them, the rest in the interface language.
TEST_F(QuorinEndings, AHeldNameIsToldByItsHoldersNameOrUserId) {
    const struct {
        const char* userName;
        const char* told;
    } cases[] = {
        {"jdoe", "/run/morvane/hastor/quorin.sock is in use by another user, jdoe (user ID 1001)."},
        {"", "/run/morvane/hastor/quorin.sock is in use by another user (user ID 1001)."},
    };
    for (const auto& c : cases) {
        torvin::HeldName held;
        held.path = "/run/morvane/hastor/quorin.sock";
        held.uid = 1001;
        held.userName = c.userName;
        held.text = "not shown";
        EXPECT_EQ(qtstart::HeldNameText(held).toStdString(), c.told);
    }
}

// A single-instance lock that cannot be taken is told in the interface
// language: by whose folder or file holds its place, or that the file
// cannot be opened, never in the log's English words.
TEST_F(QuorinEndings, ALockThatCannotBeTakenIsToldInTheInterfaceLanguage) {
    const std::string lock = "/run/morvane/hastor/0/quorin_running.lock";
    torvin::HeldName holder;
    holder.path = "/run/morvane/hastor/1001";
    holder.uid = 1001;
    holder.userName = "jdoe";
    holder.text = "/run/morvane/hastor/1001 is held by uid 1001 (jdoe)";
    EXPECT_EQ(qtstart::LockRefusalText(lock, holder).toStdString(),
              "/run/morvane/hastor/1001 is in use by another user, jdoe (user ID 1001).");
    EXPECT_EQ(qtstart::LockRefusalText(lock, torvin::HeldName()).toStdString(),
              "The lock file " + lock + " cannot be opened.");
}

// While another user's quorin serves quorin.sock, this user's start ends at
// once: nothing served, no window of its own, and a box naming that user
// stays until it is closed (here by a stop signal, which ends it at once). A
// folder another user put at the name of this user's own folder is put aside
// and the start goes on.
TEST_F(QuorinEndings, HostileNamesOfAnotherUserEndTheStartWithABoxNamingThatUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold names as another user";
    }
    ASSERT_EQ(chmod(root().path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root().MakeDir("/run/morvane/hastor").c_str(), 01777), 0);
    const std::string socket = quorin::QuorinSocketPath();
    const std::string lockFolder = torvin::paths::UserRunDir(geteuid());
    {
        SCOPED_TRACE("quorin.sock");
        testsupport::ForeignServer other(socket);
        ASSERT_TRUE(other.ok());
        const std::string named = socket + " is held by uid " +
                                  std::to_string(testsupport::kOtherUser) +
                                  " (nobody): quorin ends";
        testsupport::ChildProcess quorin;
        ASSERT_TRUE(quorin.Start({QUORIN_BINARY}));
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return Log().find(named) != std::string::npos; }, 60000))
            << Log();
        EXPECT_EQ(Log().find("creat local server"), std::string::npos) << Log();
        // The box waits for the person.
        EXPECT_EQ(waitpid(quorin.pid(), nullptr, WNOHANG), 0);
        ASSERT_TRUE(torvin::SignalChild(quorin.pid(), SIGTERM));
        EXPECT_EQ(quorin.WaitExit(60000), 128 + SIGTERM);
        // The other user's socket is untouched, and was never told a thing.
        EXPECT_TRUE(Exists(socket));
        EXPECT_LE(other.Received(0), 0);
    }
    unlink(socket.c_str());
    {
        SCOPED_TRACE("the lock's folder");
        unlink(quorin::SingleInstanceLockFile().c_str());
        testsupport::RemoveTree(lockFolder);
        ASSERT_EQ(mkdir(lockFolder.c_str(), 0700), 0);
        ASSERT_EQ(chown(lockFolder.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
        testsupport::ChildProcess quorin;
        ASSERT_TRUE(StartServing(quorin)) << Log();
        EXPECT_NE(Log().find(lockFolder + ": put aside a folder of uid 65534"), std::string::npos)
            << Log();
        ASSERT_TRUE(torvin::SignalChild(quorin.pid(), SIGTERM));
        EXPECT_EQ(quorin.WaitExit(60000), 128 + SIGTERM);
        struct stat st;
        ASSERT_EQ(lstat(lockFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

}  // namespace
