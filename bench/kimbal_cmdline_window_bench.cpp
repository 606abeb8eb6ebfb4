// How long the session id corvel gives the bar on its command line stays
// readable in /proc/<pid>/cmdline, as any local user reads it: the program
// corvel starts (the first stage, which wipes the id before anything loads,
// then execs the bar) beside the reference of the bar started directly, which
// wipes it in its main once Qt and its other libraries are loaded.
//
// Each run forks a child that notes the time and execs the program with
// "--twfid <id>"; this process polls the child's cmdline as fast as it can
// (one descriptor kept open, re-read from its start) until the id is gone.
// Printed per side: how many of the runs the poller caught the id in, for how
// long it kept seeing it, and the time from the exec call to the first poll
// that found it wiped (an upper bound of the window, the exec's own time and
// the poll's latency included). On a loaded machine both grow with the wait
// for a processor: pin it to quiet cores.
//
//   kimbal_cmdline_window_bench [runs]     (default 20)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Torvin/CommandRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Whether the child ended (it is left to be reaped).
bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

struct Run {
    bool caught = false;  // a poll saw the id
    bool wiped = false;   // a poll saw the command line without it
    double execToWipeUs = 0;
    double seenUs = 0;  // caught: from the first poll that saw the id to the wiped one
    long polls = 0;
};

// Runs program once with the id on its command line and polls it.
Run PollOnce(const std::string& program, const std::string& root, int index) {
    Run run;
    const std::string id = "SID-bench-" + std::to_string(getpid()) + "-" + std::to_string(index);
    std::vector<std::string> args = {program, "--vmid", "17", "--twfid", id, "--title", "Win"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables = {"MORVANE_ROOT=" + root, "QT_QPA_PLATFORM=offscreen",
                                          "HOME=" + root + "/home", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(&v[0]);
    }
    envp.push_back(nullptr);

    // The child's time of its exec call, shared across the fork.
    auto* execAt = static_cast<std::atomic<int64_t>*>(mmap(nullptr, sizeof(std::atomic<int64_t>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (execAt == MAP_FAILED) {
        return run;
    }
    new (execAt) std::atomic<int64_t>(0);
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        munmap(execAt, sizeof(*execAt));
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) {
            _exit(126);
        }
        execAt->store(NowNs());
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(go[0]);
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (write(go[1], "g", 1) != 1 || fd < 0) {
        kill(pid, SIGKILL);
    }
    close(go[1]);
    static char buffer[64 * 1024];
    const int64_t deadline = NowNs() + 30LL * 1000 * 1000 * 1000;
    int64_t caughtAt = 0;
    while (fd >= 0 && NowNs() < deadline) {
        ssize_t n = pread(fd, buffer, sizeof(buffer), 0);
        if (n < 0 || (n == 0 && Ended(pid))) {
            break;
        }
        ++run.polls;  // nothing read: in the exec, before the new command line is laid out
        const std::string line(buffer, static_cast<size_t>(n));
        if (line.find("--twfid") == std::string::npos) {
            continue;  // not yet the program's image
        }
        if (line.find(id) != std::string::npos) {
            if (!run.caught) {
                caughtAt = NowNs();
            }
            run.caught = true;
            continue;
        }
        const int64_t at = NowNs();
        run.wiped = true;
        run.execToWipeUs = static_cast<double>(at - execAt->load()) / 1000.0;
        run.seenUs = run.caught ? static_cast<double>(at - caughtAt) / 1000.0 : 0;
        break;
    }
    if (fd >= 0) {
        close(fd);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    munmap(execAt, sizeof(*execAt));
    return run;
}

struct Figures {
    int runs = 0, caught = 0, wiped = 0;
    double medianUs = 0, maxUs = 0;          // exec to wipe
    double seenMedianUs = 0, seenMaxUs = 0;  // how long a poll kept seeing it
    long polls = 0;
};

void MedianAndMax(std::vector<double> values, double& median, double& max) {
    if (!values.empty()) {
        std::sort(values.begin(), values.end());
        median = values[values.size() / 2];
        max = values.back();
    }
}

Figures Measure(const std::string& program, const std::string& root, int runs) {
    Figures f;
    std::vector<double> times, seen;
    for (int i = 0; i < runs; ++i) {
        Run r = PollOnce(program, root, i);
        ++f.runs;
        f.polls += r.polls;
        if (r.wiped) {
            ++f.wiped;
            times.push_back(r.execToWipeUs);
        }
        if (r.caught) {
            ++f.caught;
            seen.push_back(r.seenUs);
        }
    }
    MedianAndMax(times, f.medianUs, f.maxUs);
    MedianAndMax(seen, f.seenMedianUs, f.seenMaxUs);
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf(
        "%s\n  caught in %d of %d runs, seen for a median %.1f us, at most %.1f us\n"
        "  exec to wipe: median %.1f us, max %.1f us (%d measured, %.0f polls a run)\n",
        name, f.caught, f.runs, f.seenMedianUs, f.seenMaxUs, f.medianUs, f.maxUs, f.wiped,
        f.runs > 0 ? static_cast<double>(f.polls) / f.runs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    char pattern[] = "/tmp/kimbal-window.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    // The installed layout: the first stage finds the bar under the root.
    std::string folder = root;
    for (const char* part : {"/usr", "/local", "/morvane", "/hastor", "/libexec"}) {
        folder += part;
        mkdir(folder.c_str(), 0755);
    }
    mkdir((root + "/home").c_str(), 0700);
    if (symlink(KIMBAL_BAR_BINARY, (folder + "/kimbal").c_str()) != 0) {
        std::perror("symlink");
        return 1;
    }

    std::printf("== the session id on kimbal's command line, %d runs each\n", runs);
    const Figures direct = Measure(KIMBAL_BAR_BINARY, root, runs);
    Print("the bar started directly (before)", direct);
    const Figures staged = Measure(KIMBAL_BINARY, root, runs);
    Print("the first stage (after)", staged);
    benchsupport::SummaryRow("kimbal session id readable after exec, max", staged.maxUs,
                             direct.wiped == direct.runs ? direct.maxUs : 0, "us", "ratio<=0.01");

    torvin::SystemCommandRunner().Run({"rm", "-rf", "--", root}, false);
    return staged.wiped == staged.runs ? 0 : 1;
}
