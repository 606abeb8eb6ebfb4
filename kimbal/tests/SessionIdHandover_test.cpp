// The bar's first stage: the session id taken off the command line at once
// and handed to the bar in its environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LaunchParams.h"
#include "SessionIdHandover.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ProcessSignal.h"

namespace {

// A command line in memory of its own, as the kernel lays one out.
struct Arguments {
    explicit Arguments(const std::vector<std::string>& args) : storage(args) {
        storage.insert(storage.begin(), "kimbal");
        for (std::string& s : storage) {
            argv.push_back(&s[0]);
        }
    }
    int argc() const { return static_cast<int>(argv.size()); }
    // Each argument up to its first zero byte: what the process still shows.
    std::vector<std::string> Shown() const {
        return std::vector<std::string>(argv.begin() + 1, argv.end());
    }
    std::vector<std::string> storage;
    std::vector<char*> argv;
};

const std::string kVariable = std::string(torvin::kSessionIdEnv) + "=";

TEST(SessionIdHandover, TheValueTheBarsScanTakesIsCopiedAndEveryValueWiped) {
    struct Case {
        std::vector<std::string> args;
        const char* taken;  // null: none
        std::vector<std::string> shown;
    } cases[] = {
        {{"--vmid", "17", "--twfid", "secret-1", "--title", "Win"},
         "secret-1",
         {"--vmid", "17", "--twfid", "", "--title", "Win"}},
        {{"--twfid", "secret-a", "--twfid", "secret-b"},
         "secret-b",
         {"--twfid", "", "--twfid", ""}},
        // The scan's own reading: a value that is itself "--twfid" is wiped,
        // and the one after it is the session id.
        {{"--twfid", "--twfid", "secret-c"}, "secret-c", {"--twfid", "", ""}},
        // A name given last has no value; an earlier one still counts.
        {{"--twfid", "secret-d", "--twfid"}, "secret-d", {"--twfid", "", "--twfid"}},
        {{"--twfid"}, nullptr, {"--twfid"}},
        {{"--title", "--twfid", "secret-e", "--vmid", "5"},
         "secret-e",
         {"--title", "--twfid", "", "--vmid", "5"}},
        {{"--twfid", ""}, "", {"--twfid", ""}},
        {{"--vmid", "17"}, nullptr, {"--vmid", "17"}},
        {{"--TWFID", "secret-f"}, nullptr, {"--TWFID", "secret-f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Arguments line(c.args);
        const std::string scanned = kimbal::ScanLaunchArguments(line.storage).twfid;
        char entry[kimbal::kSessionIdEntrySize];
        ASSERT_TRUE(
            kimbal::TakeSessionIdArgument(line.argc(), line.argv.data(), entry, sizeof(entry)));
        EXPECT_EQ(line.Shown(), c.shown);
        if (c.taken == nullptr) {
            EXPECT_STREQ(entry, "");
            continue;
        }
        EXPECT_EQ(entry, kVariable + c.taken);
        EXPECT_EQ(scanned, c.taken) << "the bar would have read another value";
        // Not only up to the first zero: every byte of a value is gone.
        for (const std::string& s : line.storage) {
            EXPECT_EQ(s.find("secret"), std::string::npos) << s;
        }
    }
}

TEST(SessionIdHandover, AValueLongerThanTheEntryIsRefusedAndStillWiped) {
    const std::string id(100, 'x');
    for (size_t size : {kVariable.size() + id.size(), kVariable.size() + id.size() + 1}) {
        SCOPED_TRACE(size);
        Arguments line({"--twfid", id});
        std::vector<char> entry(size, '?');
        const bool fits = size > kVariable.size() + id.size();
        EXPECT_EQ(kimbal::TakeSessionIdArgument(line.argc(), line.argv.data(), entry.data(), size),
                  fits);
        EXPECT_EQ(std::string(entry.data()), fits ? kVariable + id : "");
        EXPECT_EQ(line.Shown(), (std::vector<std::string>{"--twfid", ""}));
    }
}

TEST(SessionIdHandover, TheBarsEnvironmentCarriesTheIdUnlessOneIsHandedOverAlready) {
    std::string given = kVariable + "from-line";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool withEntry;
        std::vector<std::string> expect;
    } cases[] = {
        {"added", {"HOME=/h", "PATH=/bin"}, true, {"HOME=/h", "PATH=/bin", given}},
        {"an empty one replaced", {kVariable, "HOME=/h"}, true, {"HOME=/h", given}},
        {"the environment's own wins",
         {kVariable + "from-env", "HOME=/h"},
         true,
         {kVariable + "from-env", "HOME=/h"}},
        {"none on the line", {"HOME=/h", kVariable}, false, {"HOME=/h", kVariable}},
        {"a longer name is another variable",
         {kVariable.substr(0, kVariable.size() - 1) + "X=1"},
         true,
         {kVariable.substr(0, kVariable.size() - 1) + "X=1", given}},
        {"empty", {}, true, {given}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage = c.environment;
        std::vector<char*> environment;
        for (std::string& s : storage) {
            environment.push_back(&s[0]);
        }
        environment.push_back(nullptr);
        char none[] = "";
        char** out = kimbal::BarEnvironment(environment.data(), c.withEntry ? &given[0] : none);
        ASSERT_NE(out, nullptr);
        std::vector<std::string> got;
        for (char** e = out; *e != nullptr; ++e) {
            got.push_back(*e);
        }
        free(out);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(SessionIdHandover, TheBarIsTheLibexecProgramUnderTheRoot) {
    testsupport::TempRoot root;
    char path[4096];
    for (const std::string& variable : {root.path(), root.path() + "//"}) {
        setenv("MORVANE_ROOT", variable.c_str(), 1);
        ASSERT_TRUE(kimbal::BarProgramPath(path, sizeof(path)));
        EXPECT_EQ(std::string(path), root.path() + "/usr/local/morvane/hastor/libexec/kimbal");
    }
    const size_t exact = strlen(path) + 1;
    EXPECT_TRUE(kimbal::BarProgramPath(path, exact));
    EXPECT_FALSE(kimbal::BarProgramPath(path, exact - 1));
}

// corvel's start of the bar under a tracer: the installed first stage, then
// the bar. Every system call stops the process, so what its command line
// shows is read at each step, however fast the steps run.
class HostileKimbalStart : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = root_.MakeDir("/usr/local/morvane/hastor/libexec");
        ASSERT_EQ(symlink(KIMBAL_BAR_BINARY, (folder + "/kimbal").c_str()), 0);
    }

    struct Seen {
        int execs = 0;
        std::string firstLine;  // /proc/<pid>/cmdline at the first stage's exec
        std::string barLine;    // and at the bar's
        std::string barEnvironment;
        // The system calls made while the command line showed the secret,
        // and those of them that load, read or write something.
        std::vector<long> whileShown;
        std::vector<long> forbidden;
        bool wiped = false;       // a stop found it gone
        bool shownAgain = false;  // and a later one found it back
        bool ended = false;       // the process ended, or a wait timed out
    };

    static std::string Read(pid_t pid, const char* what) {
        return testsupport::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
    }

    // Runs the installed program with args until it execs the bar, or makes
    // a forbidden call while the secret shows (the verdict is known then).
    Seen Trace(const std::vector<std::string>& args, const std::string& secret) {
        std::vector<std::string> line = {KIMBAL_BINARY};
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : line) {
            argv.push_back(&s[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables = {"MORVANE_ROOT=" + root_.path(),
                                              "QT_QPA_PLATFORM=offscreen"};
        std::vector<char*> envp;
        for (std::string& s : variables) {
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);

        Seen seen;
        pid_t pid = fork();
        if (pid == 0) {
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            raise(SIGSTOP);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            seen.ended = true;
            return seen;
        }
        int status = 0;
        auto next = [&] {
            return testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                          30000);
        };
        if (!next() || !WIFSTOPPED(status)) {
            seen.ended = true;
        } else {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
            int pass = 0;  // a signal to hand on
            while (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) == 0) {
                pass = 0;
                if (!next() || !WIFSTOPPED(status)) {
                    seen.ended = true;
                    break;
                }
                if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
                    if (++seen.execs == 1) {
                        seen.firstLine = Read(pid, "cmdline");
                        continue;
                    }
                    seen.barLine = Read(pid, "cmdline");
                    seen.barEnvironment = Read(pid, "environ");
                    break;
                }
                if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                    pass = WSTOPSIG(status);
                    continue;
                }
                struct __ptrace_syscall_info info {};
                if (seen.execs == 0 ||
                    ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0 ||
                    info.op != PTRACE_SYSCALL_INFO_ENTRY) {
                    continue;
                }
                if (Read(pid, "cmdline").find(secret) == std::string::npos) {
                    seen.wiped = true;
                    continue;
                }
                seen.shownAgain = seen.shownAgain || seen.wiped;
                seen.whileShown.push_back(static_cast<long>(info.entry.nr));
                if (Forbidden(info)) {
                    seen.forbidden.push_back(static_cast<long>(info.entry.nr));
                    break;
                }
            }
        }
        torvin::SignalChild(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return seen;
    }

    // A call that loads, reads or writes something, or starts a program.
    static bool Forbidden(const struct __ptrace_syscall_info& info) {
        static const std::set<long> kCalls = {
#ifdef SYS_open
            SYS_open,
#endif
            SYS_openat, SYS_read,   SYS_pread64,  SYS_readv,  SYS_write,
            SYS_writev, SYS_execve, SYS_execveat, SYS_socket, SYS_connect,
        };
        const long nr = static_cast<long>(info.entry.nr);
        if (nr == SYS_mmap) {
            return static_cast<int>(info.entry.args[4]) >= 0 &&
                   (info.entry.args[3] & MAP_ANONYMOUS) == 0;  // a file mapped
        }
        return kCalls.count(nr) != 0;
    }

    testsupport::TempRoot root_;
};

TEST_F(HostileKimbalStart, TheSessionIdLeavesTheCommandLineBeforeAnythingIsLoadedOrRead) {
    const std::string secret = "SID-start-9c8b7a6d5e4f";
    Seen seen = Trace({"--vmid", "17", "--twfid", secret, "--title", "Win"}, secret);
    // The exec itself shows it: what corvel gave is on the new command line.
    EXPECT_NE(seen.firstLine.find(secret), std::string::npos) << seen.firstLine;
    // From there to the wipe, only the C library's own start ran.
    EXPECT_TRUE(seen.forbidden.empty())
        << testing::PrintToString(seen.forbidden) << " among the system calls "
        << testing::PrintToString(seen.whileShown) << " made while the session id showed";
    EXPECT_TRUE(seen.wiped);
    EXPECT_FALSE(seen.shownAgain);
    // The bar never has it on its command line: it is in its environment,
    // which only its own user and root can read.
    ASSERT_EQ(seen.execs, 2) << "the bar was not started";
    std::string expect;
    for (const char* arg : {KIMBAL_BINARY, "--vmid", "17", "--twfid", "", "--title", "Win"}) {
        expect += std::string(arg) + '\0';
    }
    EXPECT_EQ(seen.barLine, expect);
    EXPECT_NE(seen.barEnvironment.find(kVariable + secret + '\0'), std::string::npos);
}

}  // namespace
