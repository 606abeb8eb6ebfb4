// Signals reach only the process they are meant for: never pid 0, 1, a
// negative pid (a group, or every process), a child that was reaped, someone
// else's child, another program or another user's process.
#include <sched.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/SignalWatcher.h"

namespace {

using testsupport::ChildProcess;

// A child started and then reaped: its pid names nothing of ours any more.
pid_t ReapedPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

// Signal 0 sends nothing, so that a check that wrongly let a case through
// could not harm the machine; kill() itself would accept every one of these.
TEST(ProcessSignal, NoPidThatNamesAGroupOrEveryProcessIsSignalled) {
    using Sender = std::function<bool(pid_t)>;
    const pid_t parent = getppid();
    struct Case {
        const char* name;
        Sender send;
    } senders[] = {
        {"child", [](pid_t pid) { return torvin::SignalChild(pid, 0); }},
        {"own program", [](pid_t pid) { return torvin::SignalOwnProgram(pid, "init", 0); }},
        {"parent", [](pid_t pid) { return torvin::SignalParent(pid, 0); }},
        {"descendant", [](pid_t pid) { return torvin::SignalDescendant(pid, 0); }},
    };
    for (const Case& c : senders) {
        for (pid_t pid : {0, -1, 1, -2, INT_MIN, -parent}) {
            errno = 0;
            EXPECT_FALSE(c.send(pid)) << c.name << " " << pid;
            EXPECT_EQ(errno, EINVAL) << c.name << " " << pid;
        }
    }
    EXPECT_FALSE(torvin::IsSignallablePid(1));
    EXPECT_TRUE(torvin::IsSignallablePid(2));
}

TEST(ProcessSignal, ZeroAsAPidNeverReachesOurOwnGroup) {
    // In a child of a group of its own: were the group signalled, the child
    // would end by the signal instead of exiting.
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        bool sent = torvin::SignalChild(0, SIGTERM) || torvin::SignalOwnProgram(0, "x", SIGTERM) ||
                    torvin::SignalParent(0, SIGTERM) || torvin::SignalDescendant(0, SIGTERM);
        _exit(sent ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signalled by " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessSignal, OnlyALiveOrUnreapedChildOfOursIsSignalled) {
    // Not ours: our parent, a reaped child, a grandchild.
    errno = 0;
    EXPECT_FALSE(torvin::SignalChild(getppid(), 0));
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    EXPECT_FALSE(torvin::SignalChild(ReapedPid(), 0));
    EXPECT_TRUE(errno == ESRCH || errno == ECHILD) << errno;

    testsupport::TempRoot root;
    std::string grandchild = root.path() + "/grandchild";
    ChildProcess middle;
    ASSERT_TRUE(middle.Start({"sh", "-c",
                              "sleep 300 & echo $! > '" + grandchild + ".tmp'; mv '" + grandchild +
                                  ".tmp' '" + grandchild + "'; wait"}));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return !testsupport::ReadFile(grandchild).empty(); }, 60000));
    pid_t inner = std::stoi(testsupport::ReadFile(grandchild));
    errno = 0;
    EXPECT_FALSE(torvin::SignalChild(inner, SIGTERM));
    EXPECT_EQ(errno, ECHILD);
    // A descendant all the same, unlike our parent or a reaped child.
    EXPECT_TRUE(torvin::SignalDescendant(inner, 0));
    errno = 0;
    EXPECT_FALSE(torvin::SignalDescendant(getppid(), 0));
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(torvin::SignalDescendant(ReapedPid(), 0));

    // Ours: the signal arrives, also at a child that ended and was not reaped yet.
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.Start({"sleep", "300"}));
    EXPECT_TRUE(torvin::SignalChild(sleeper.pid(), SIGTERM));
    EXPECT_EQ(sleeper.WaitExit(60000), 128 + SIGTERM);
    pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            pid_t parent = 0;
            bool zombie = false;
            return torvin::ReadProcessParent(ended, parent, &zombie) && zombie;
        },
        60000));
    EXPECT_TRUE(torvin::SignalChild(ended, SIGTERM));
    waitpid(ended, nullptr, 0);
    // Not our child, but our own program of that name.
    EXPECT_TRUE(torvin::SignalOwnProgram(inner, "sleep", SIGTERM));
    EXPECT_EQ(middle.WaitExit(60000), 0);
}

TEST(ProcessSignal, OnlyOurOwnProgramOfTheNameIsSignalled) {
    testsupport::TempRoot root;
    std::string stand = root.path() + "/stand-in";
    ASSERT_EQ(system(("cp /bin/sleep '" + stand + "'").c_str()), 0);
    ChildProcess ours;
    ASSERT_TRUE(ours.Start({stand, "300"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return torvin::IsOwnProgram(ours.pid(), "stand-in"); },
                                       60000));

    std::string why;
    EXPECT_FALSE(torvin::IsOwnProgram(ours.pid(), "sleep", &why));
    EXPECT_NE(why.find("not sleep"), std::string::npos) << why;
    errno = 0;
    EXPECT_FALSE(torvin::SignalOwnProgram(ours.pid(), "sleep", SIGTERM));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(torvin::SignalOwnProgram(ours.pid(), "", SIGTERM));
    errno = 0;
    EXPECT_FALSE(torvin::SignalOwnProgram(ReapedPid(), "stand-in", SIGTERM));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(torvin::SignalOwnProgram(ours.pid(), "stand-in", SIGTERM));
    EXPECT_EQ(ours.WaitExit(60000), 128 + SIGTERM);
}

TEST(ProcessSignal, HostileProgramOfAnotherUserIsNeverOurs) {
    if (geteuid() != 0) {
        // Unprivileged: a process of root (the init process's uid) is another user's.
        std::string why;
        EXPECT_FALSE(torvin::IsOwnProgram(getppid() == 1 ? 2 : 1, "init", &why));
        return;
    }
    testsupport::TempRoot root;
    std::string stand = root.path() + "/stand-in";
    ASSERT_EQ(
        system(("cp /bin/sleep '" + stand + "' && chmod 755 '" + root.path() + "' '" + stand + "'")
                   .c_str()),
        0);
    pid_t other = fork();
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        execl(stand.c_str(), stand.c_str(), "300", static_cast<char*>(nullptr));
        _exit(3);
    }
    ASSERT_GT(other, 0);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            std::string why;
            torvin::IsOwnProgram(other, "stand-in", &why);
            return why.find("belongs to uid 65534") != std::string::npos;
        },
        60000));
    errno = 0;
    EXPECT_FALSE(torvin::SignalOwnProgram(other, "stand-in", SIGTERM));
    EXPECT_EQ(errno, EPERM);
    // Our child all the same: the one that started it may end it.
    EXPECT_TRUE(torvin::SignalChild(other, SIGKILL));
    waitpid(other, nullptr, 0);
}

TEST(ProcessSignal, TheParentIsSignalledOnlyWhileItIsStillOurs) {
    // A child checks the parent recorded at its start: us, then a pid that is
    // not its parent.
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        bool ours = torvin::SignalParent(self, 0);
        bool other = torvin::SignalParent(ReapedPid(), 0) || torvin::SignalParent(getpid(), 0);
        _exit(ours && !other ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// How a forked child that ran body ended: its exit status, or 100 plus the
// signal that ended it.
int EndOfChild(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProcessSignal, AliveOnlyAsksAboutASingleProcessThatIsThere) {
    for (pid_t pid : {0, -1, 1, -2, INT_MIN, -getpid()}) {
        EXPECT_FALSE(torvin::ProcessIsAlive(pid)) << pid;
    }
    EXPECT_TRUE(torvin::ProcessIsAlive(getpid()));
    EXPECT_FALSE(torvin::ProcessIsAlive(ReapedPid()));
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.Start({"sleep", "300"}));
    EXPECT_TRUE(torvin::ProcessIsAlive(sleeper.pid()));
    ASSERT_TRUE(torvin::SignalChild(sleeper.pid(), SIGTERM));
    EXPECT_EQ(sleeper.WaitExit(60000), 128 + SIGTERM);
    if (geteuid() != 0) {
        // A process that is there but not ours to signal counts as gone.
        EXPECT_FALSE(torvin::ProcessIsAlive(getppid() == 1 ? 2 : 1));
    }
}

TEST(ProcessSignal, OwnProcessSignalReachesTheThreadThatTakesIt) {
    // The caller blocks the signal as every thread of a program with a
    // watcher does: sent to the calling thread alone it would stay pending
    // there, and the waiting thread would time out.
    EXPECT_EQ(EndOfChild([] {
                  sigset_t set;
                  sigemptyset(&set);
                  sigaddset(&set, SIGUSR2);
                  pthread_sigmask(SIG_BLOCK, &set, nullptr);
                  int taken = 0;
                  std::thread waiter([&] {
                      const timespec deadline{60, 0};
                      taken = sigtimedwait(&set, nullptr, &deadline);
                  });
                  const bool sent = torvin::SignalOwnProcess(SIGUSR2);
                  waiter.join();
                  return sent && taken == SIGUSR2 ? 0 : 1;
              }),
              0);
}

void IgnoreSignal(int) {}

TEST(ProcessSignal, EndBySignalEndsAsTheDefaultActionDoes) {
    // A handler installed and the signal blocked, as on a watcher's thread:
    // the process still ends by the signal itself.
    EXPECT_EQ(EndOfChild([] {
                  signal(SIGTERM, IgnoreSignal);
                  sigset_t set;
                  sigemptyset(&set);
                  sigaddset(&set, SIGTERM);
                  pthread_sigmask(SIG_BLOCK, &set, nullptr);
                  torvin::EndBySignal(SIGTERM);
                  return 1;
              }),
              100 + SIGTERM);
    // A signal whose default action ends nothing still ends the process,
    // with 128 and the signal's number.
    EXPECT_EQ(EndOfChild([] {
                  torvin::EndBySignal(SIGCHLD);
                  return 0;
              }),
              128 + SIGCHLD);
}

}  // namespace

namespace {

// Runs body as the first process of a pid namespace of its own, with its own
// /proc: whatever it signals by mistake stays inside. Its exit status; 77
// when the system gives no namespace (not root).
int InOwnPidNamespace(const std::function<int()>& body) {
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            _exit(77);
        }
        pid_t inner = fork();
        if (inner == 0) {
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                _exit(78);
            }
            _exit(body());
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(ChildProcessEnd, AChildThatOutlivesItsWaitIsKilledAloneAndForgotten) {
    testsupport::TempRoot root;
    const std::string ready = root.path() + "/ready";
    const int status = InOwnPidNamespace([&] {
        ChildProcess bystander;
        ChildProcess stubborn;
        if (!bystander.Start({"sleep", "300"}) ||
            !stubborn.Start(
                {"sh", "-c", "trap '' TERM; touch '" + ready + "'; while :; do sleep 0.1; done"})) {
            return 2;
        }
        if (!testsupport::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 60000)) {
            return 3;
        }
        // SIGTERM is ignored: the end comes by SIGKILL after the wait.
        stubborn.Kill();
        if (stubborn.pid() != -1) {
            return 4;
        }
        stubborn.Kill();  // nothing left to end
        // Nothing else was reached: the bystander ends by our SIGTERM, not by
        // a SIGKILL sent before it (which the kernel would have made its end
        // at once).
        if (!torvin::SignalChild(bystander.pid(), SIGTERM)) {
            return 5;
        }
        int ended = 0;
        waitpid(bystander.pid(), &ended, 0);
        return WIFSIGNALED(ended) && WTERMSIG(ended) == SIGTERM ? 0 : 6;
    });
    if (status == 77) {
        GTEST_SKIP() << "no pid namespace without root";
    }
    EXPECT_EQ(status, 0);
}
