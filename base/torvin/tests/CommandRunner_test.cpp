#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

using torvin::SystemCommandRunner;

TEST(CommandRunner, RunCapturesOutputAndExitCode) {
    SystemCommandRunner runner;
    auto ok = runner.Run({"printf", "%s\\n%s", "first line", "second"}, true);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, "first line\nsecond");

    auto failing = runner.Run({"sh", "-c", "exit 3"}, true);
    EXPECT_EQ(failing.exitCode, 3);
}

// The input is a file of its own in memory: larger than a pipe holds, read
// whole more than once (also reopened as /dev/stdin), and not to be changed.
TEST(CommandRunner, RunWithInputHandsASealedInputThatCanBeReadTwice) {
    SystemCommandRunner runner;
    const std::string input = "first line\n" + std::string(300000, 'x') + "\nlast";
    auto read = runner.RunWithInput(
        {"sh", "-c", "cat; cat /dev/stdin; { printf y >>/dev/stdin; } 2>/dev/null && echo changed"},
        input, true);
    EXPECT_TRUE(read.started);
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_EQ(read.output, input + input);

    // Without input the program finds an empty one; Run's input stays /dev/null.
    EXPECT_EQ(runner.RunWithInput({"wc", "-c"}, "", true).output, "0\n");
    EXPECT_EQ(runner.Run({"readlink", "/proc/self/fd/0"}, true).output, "/dev/null\n");
}

TEST(CommandRunner, ArgumentsAreNeverShellText) {
    SystemCommandRunner runner;
    testsupport::TempRoot root;
    std::string marker = root.path() + "/marker";
    // A hostile argument stays one literal argument.
    auto result = runner.Run({"echo", "; touch " + marker}, true);
    EXPECT_EQ(result.output, "; touch " + marker + "\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(CommandRunner, MissingProgram) {
    SystemCommandRunner runner;
    auto byName = runner.Run({"no-such-program-here"}, true);
    EXPECT_FALSE(byName.started);
    // An absolute path that cannot be executed: the child ends with 255.
    auto byPath = runner.Run({"/nonexistent/program"}, true);
    EXPECT_TRUE(byPath.started);
    EXPECT_EQ(byPath.exitCode, 255);
    EXPECT_FALSE(runner.Run({}, false).started);
}

TEST(CommandRunner, SpawnReturnsPidAndHonoursExecFailureStatus) {
    SystemCommandRunner runner;
    pid_t pid = runner.Spawn({"sh", "-c", "exit 4"}, {});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 4);

    torvin::SpawnOptions options;
    options.execFailureStatus = 0;
    pid = runner.Spawn({"/nonexistent/program"}, options);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandRunner, SpawnHandsVariablesOverInTheEnvironmentOnly) {
    SystemCommandRunner runner;
    testsupport::TempRoot root;
    std::string out = root.path() + "/env";
    setenv(torvin::kSessionIdEnv, "stale", 1);
    setenv("KEPT_BY_THE_CHILD", "yes", 1);
    torvin::SpawnOptions options;
    options.environment = {{torvin::kSessionIdEnv, "SID-42"}};
    std::string script = std::string("printf '%s|%s|%s' \"$") + torvin::kSessionIdEnv +
                         "\" \"$KEPT_BY_THE_CHILD\" \"$*\" > '" + out + "'";
    pid_t pid = runner.Spawn({"sh", "-c", script, "sh", "-x"}, options);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The added value replaces the caller's, and the rest is inherited.
    EXPECT_EQ(testsupport::ReadFile(out), "SID-42|yes|-x");
    unsetenv("KEPT_BY_THE_CHILD");

    // Taken once: later programs no longer inherit it.
    EXPECT_EQ(torvin::TakeSessionIdFromEnvironment(), "stale");
    EXPECT_EQ(getenv(torvin::kSessionIdEnv), nullptr);
    EXPECT_EQ(torvin::TakeSessionIdFromEnvironment(), "");
}

// Another thread reaps every child, as hastor's SIGCHLD thread does, and the
// runner learns the status from its note. The child ends at once, leaving a
// process of its own that holds the output pipe, which the runner reads to its
// end before it waits: the reaper takes the child first, for certain, and only
// then lets that process go, through a FIFO that the child opens first.
TEST(CommandRunner, StatusNotedByAnotherReaperStillArrives) {
    testsupport::TempRoot root;
    const std::string gate = root.path() + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << strerror(errno);
    pid_t reaped = -1;
    int reapedStatus = -1;
    bool released = false;
    std::thread reaper([&] {
        // Opened once the child has the gate open: there is a child to wait for.
        int fd;
        do {
            fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        siginfo_t ended{};
        int rc;
        do {
            rc = waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            torvin::ReapChildren([&](pid_t pid, int status) {
                reaped = pid;
                reapedStatus = status;
            });
        }
        released = fd >= 0 && write(fd, "go\n", 3) == 3;
        if (fd >= 0) {
            close(fd);
        }
    });
    SystemCommandRunner runner;
    auto result = runner.Run(
        {"sh", "-c", "echo $$; exec 3<>\"$1\"; { read -r go <&3; } & exit 6", "sh", gate}, true);
    // Should the child never have opened the gate, the reaper's open ends here.
    const int unblock = open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    reaper.join();
    if (unblock >= 0) {
        close(unblock);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(result.output, std::to_string(reaped) + "\n") << "the reaper took another process";
    EXPECT_TRUE(WIFEXITED(reapedStatus) && WEXITSTATUS(reapedStatus) == 6) << reapedStatus;
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 6);
}

TEST(CommandRunner, ScriptedRunnerReplacesTheRealOne) {
    testsupport::ScopedRunner scripted;
    scripted->onRun = [](const std::vector<std::string>&) {
        torvin::CommandResult r;
        r.started = true;
        r.exitCode = 0;
        r.output = "scripted";
        return r;
    };
    EXPECT_EQ(torvin::Runner().Run({"anything"}, true).output, "scripted");
    ASSERT_EQ(scripted->Calls().size(), 1u);
    EXPECT_EQ(scripted->Calls()[0].argv[0], "anything");
}

namespace {

// The process's state letter and whether a signal is pending for it; state 0
// when it is gone.
struct ProcState {
    char state = 0;
    bool pending = false;
};

ProcState ReadProcState(pid_t pid, int signal) {
    ProcState result;
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    for (const char* field : {"\nState:\t", "\nShdPnd:\t", "\nSigPnd:\t"}) {
        size_t at = status.find(field);
        if (at == std::string::npos) {
            return ProcState();
        }
        std::string value = status.substr(at + strlen(field), 16);
        if (field[1] == 'S' && field[2] == 't') {
            result.state = value[0];
        } else if ((std::stoull(value, nullptr, 16) >> (signal - 1)) & 1) {
            result.pending = true;
        }
    }
    return result;
}

}  // namespace

// A child that is to end with this process is not ended by the end of the
// thread that asked for it; it is ended by the end of the process.
TEST(CommandRunner, ParentDeathSignalFollowsTheProcessNotTheThread) {
    SystemCommandRunner runner;
    torvin::SpawnOptions options;
    options.parentDeathSignal = SIGTERM;
    pid_t child = -1;
    pid_t asker = 0;
    std::thread thread([&] {
        asker = static_cast<pid_t>(syscall(SYS_gettid));
        child = runner.Spawn({"sleep", "1000"}, options);
    });
    thread.join();
    ASSERT_GT(child, 0);
    // Once the asking thread is gone from the process, any signal its end
    // caused has been sent.
    const std::string task = "/proc/self/task/" + std::to_string(asker);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 10000));
    ProcState state = ReadProcState(child, SIGTERM);
    EXPECT_NE(state.state, 0);
    EXPECT_NE(state.state, 'Z');
    EXPECT_FALSE(state.pending);
    torvin::SignalChild(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The end of the process ends it: a helper process starts one, then dies.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t helper = fork();
    if (helper == 0) {
        pid_t pid = SystemCommandRunner().Spawn({"sleep", "1000"}, options);
        ssize_t ignored = write(fds[1], &pid, sizeof(pid));
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    pid_t orphan = -1;
    ASSERT_EQ(read(fds[0], &orphan, sizeof(orphan)), static_cast<ssize_t>(sizeof(orphan)));
    close(fds[0]);
    ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            ProcState s = ReadProcState(orphan, SIGTERM);
            return s.state == 0 || s.state == 'Z';
        },
        10000));
}

namespace {

TEST(ChildReaper, TakesEveryEndedChildAndNotesItsStatus) {
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        _exit(3);
    }
    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        _exit(4);
    }
    std::map<pid_t, int> seen;
    auto take = [&](pid_t pid, int status) { seen[pid] = status; };
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            torvin::ReapChildren(take);
            return seen.count(first) != 0 && seen.count(second) != 0;
        },
        20000));
    EXPECT_TRUE(WIFEXITED(seen[first]) && WEXITSTATUS(seen[first]) == 3);
    EXPECT_TRUE(WIFEXITED(seen[second]) && WEXITSTATUS(seen[second]) == 4);
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);  // already taken
}

}  // namespace
