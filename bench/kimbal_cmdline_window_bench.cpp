// How long the session id corvel gives the bar on its command line stays
// readable in /proc/<pid>/cmdline, as any local user reads it, for three
// programs: the bar started directly (before), which wipes it in its main once
// Qt and its other libraries are loaded; the least static program that wipes
// it (the floor: the C library's start, then the wipe); and the program
// corvel starts (after), the first stage, which wipes it before anything
// loads and then execs the bar.
//
// Two measurements of each:
//  - what the program does: under a tracer that stops it at every system
//    call, the system calls it makes while the id shows, and the CPU time it
//    runs from its exec call to its first system call after the wipe. The
//    tracer misses no step, and no wait for a processor counts. The summary
//    row judges the system calls: the first stage may make none before its
//    wipe beyond the floor's, so that its window is the exec and the C
//    library's start alone, whatever the machine's load makes of their time.
//  - what a poller sees: each run forks a child that notes the time and execs
//    the program with "--twfid <id>"; this process polls the child's cmdline
//    as fast as it can (one descriptor kept open, re-read from its start)
//    until the id is gone. Printed: how many of the runs the poller caught
//    the id in, for how long it kept seeing it, and the time from the exec
//    call to the first poll that found it wiped (an upper bound of the
//    window, the exec's own time and the poll's latency included). These
//    grow with every wait for a processor, which the scheduler decides: on a
//    loaded machine they are its figures more than the program's.
//
//   kimbal_cmdline_window_bench [runs]     (default 20)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/Number.h"
#include "Torvin/ProcessSignal.h"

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

// The program's start as corvel makes it: its arguments with a session id
// of the run's own, and its environment, ready before the fork.
struct Start {
    Start(const std::string& program, const std::string& root, int index)
        : id("SID-bench-" + std::to_string(getpid()) + "-" + std::to_string(index)),
          args{program, "--vmid", "17", "--twfid", id, "--title", "Win"},
          variables{"MORVANE_ROOT=" + root, "QT_QPA_PLATFORM=offscreen", "HOME=" + root + "/home",
                    "PATH=/usr/bin:/bin"} {
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        for (std::string& v : variables) {
            envp.push_back(&v[0]);
        }
        envp.push_back(nullptr);
    }
    std::string id;
    std::vector<std::string> args;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Runs program once with the id on its command line and polls it.
Run PollOnce(const std::string& program, const std::string& root, int index) {
    Run run;
    Start start(program, root, index);
    const std::string& id = start.id;
    std::vector<char*>& argv = start.argv;
    std::vector<char*>& envp = start.envp;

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
        torvin::SignalChild(pid, SIGKILL);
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
    torvin::SignalChild(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    munmap(execAt, sizeof(*execAt));
    return run;
}

// Ends the child unless the holder is done with it in time: a start that
// hangs ends its run, not the benchmark.
class Deadline {
public:
    Deadline(pid_t pid, std::chrono::seconds limit)
        : thread_([this, pid, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                  torvin::SignalChild(pid, SIGKILL);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

std::string ReadProc(pid_t pid, const char* what) {
    std::string text;
    torvin::ReadFileBounded("/proc/" + std::to_string(pid) + "/" + what, 64 * 1024, text);
    return text;
}

// The CPU time the process has run, in nanoseconds (the first figure of its
// schedstat: up to date while it is stopped).
int64_t RunTimeNs(pid_t pid) {
    return static_cast<int64_t>(torvin::LeadingUnsigned(ReadProc(pid, "schedstat")));
}

struct Trace {
    bool wiped = false;  // a system call was made without the id on the line
    double cpuUs = 0;    // from the exec call to that system call
    int calls = 0;       // system calls made while the id showed
};

// Runs program once with the id on its command line under a tracer: each
// system call stops it, so the command line is read at every step however
// fast the steps run, and its CPU time read from the kernel at the exec call
// and at the first step without the id.
Trace TraceOnce(const std::string& program, const std::string& root, int index) {
    Trace trace;
    Start start(program, root, index);
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execve(start.argv[0], start.argv.data(), start.envp.data());
        _exit(127);
    }
    if (pid < 0) {
        return trace;
    }
    {
        Deadline deadline(pid, std::chrono::seconds(30));
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
            int64_t execCall = -1;
            bool started = false;  // the program's image runs
            int pass = 0;          // a signal to hand on
            while (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) == 0) {
                pass = 0;
                if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
                    break;
                }
                if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
                    started = true;
                    continue;
                }
                if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                    pass = WSTOPSIG(status);
                    continue;
                }
                struct __ptrace_syscall_info info {};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0 ||
                    info.op != PTRACE_SYSCALL_INFO_ENTRY) {
                    continue;
                }
                if (!started) {
                    if (info.entry.nr == SYS_execve) {
                        execCall = RunTimeNs(pid);
                    }
                    continue;
                }
                if (ReadProc(pid, "cmdline").find(start.id) != std::string::npos) {
                    ++trace.calls;
                    continue;
                }
                const int64_t now = RunTimeNs(pid);
                trace.wiped = execCall > 0 && now >= execCall;
                trace.cpuUs = static_cast<double>(now - execCall) / 1000.0;
                break;
            }
        }
        torvin::SignalChild(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    return trace;
}

struct Figures {
    int runs = 0, caught = 0, wiped = 0;
    double medianUs = 0, maxUs = 0;          // exec to wipe
    double seenMedianUs = 0, seenMaxUs = 0;  // how long a poll kept seeing it
    long polls = 0;
    // Under the tracer.
    int traced = 0;
    double cpuMedianUs = 0, cpuMaxUs = 0;
    int callsMin = 0, callsMax = 0;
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
    std::vector<double> times, seen, cpu;
    std::vector<int> calls;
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
        Trace t = TraceOnce(program, root, runs + i);
        if (t.wiped) {
            ++f.traced;
            cpu.push_back(t.cpuUs);
            calls.push_back(t.calls);
        }
    }
    MedianAndMax(times, f.medianUs, f.maxUs);
    MedianAndMax(seen, f.seenMedianUs, f.seenMaxUs);
    MedianAndMax(cpu, f.cpuMedianUs, f.cpuMaxUs);
    if (!calls.empty()) {
        f.callsMin = *std::min_element(calls.begin(), calls.end());
        f.callsMax = *std::max_element(calls.begin(), calls.end());
    }
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf(
        "%s\n  its own: CPU time from exec to wipe a median %.1f us, at most %.1f us; %d to %d "
        "system calls while the id showed (%d of %d traced runs wiped it)\n"
        "  a poller: caught it in %d of %d runs, seen for a median %.1f us, at most %.1f us;\n"
        "  exec to wipe: median %.1f us, max %.1f us (%d measured, %.0f polls a run)\n",
        name, f.cpuMedianUs, f.cpuMaxUs, f.callsMin, f.callsMax, f.traced, f.runs, f.caught, f.runs,
        f.seenMedianUs, f.seenMaxUs, f.medianUs, f.maxUs, f.wiped,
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
    const Figures floor = Measure(KIMBAL_FLOOR_BINARY, root, runs);
    Print("the least static program that wipes it (the floor)", floor);
    const Figures staged = Measure(KIMBAL_BINARY, root, runs);
    Print("the first stage (after)", staged);
    // Judged on what the program does, which no wait for a processor
    // changes: no system call of its own before the wipe, only the C
    // library's start that the floor makes too. A run that was not traced to
    // its wipe fails the row.
    const bool all = staged.traced == staged.runs && floor.traced == floor.runs;
    benchsupport::SummaryRow("kimbal session id readable after exec, system calls",
                             all ? staged.callsMax : 1e9, all ? floor.callsMin : 0, "calls",
                             "excess<1");

    torvin::SystemCommandRunner().Run({"rm", "-rf", "--", root}, false);
    return staged.wiped == staged.runs && all ? 0 : 1;
}
