/*
 * Starts programs by fork and execve from an argument vector resolved against PATH, for the runner
 * that Runner() returns unless a test replaced it. Run and RunWithInput go through RunWaiting,
 * which forks with ForkExec, optionally collects standard output through a pipe, then waits in
 * WaitForChild. Spawn forks without waiting, on LastingForker's thread when a parent-death signal
 * is wanted. A pid that a waiting run forks enters g_awaited under g_waitMutex before the child
 * can end; if ReapChildren takes its status first, NoteChildExit stores it in g_noted and wakes
 * the waiter.
 */
#include "Torvin/CommandRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Torvin/AtomicFile.h"
#include "Torvin/LogFile.h"

extern char** environ;

namespace torvin {
namespace {

// Output past this many bytes is still read but dropped, so the child never blocks on a full pipe;
// the last chunk kept may overrun the limit by up to 4095 bytes.
constexpr size_t kMaxOutput = 4 * 1024 * 1024;

std::mutex g_runnerMutex;
// Set only by SetRunnerForTesting; while it is null, Runner() hands out g_system.
std::shared_ptr<CommandRunner> g_override;
SystemCommandRunner g_system;

// Children that a Run() waits for, and the statuses a reaper noted for them.
std::mutex g_waitMutex;
std::condition_variable g_waitCond;
std::set<pid_t> g_awaited;
// Filled only by NoteChildExit, and only for pids in g_awaited; WaitForChild removes a pid from
// both tables.
std::map<pid_t, int> g_noted;

// A name containing a slash is used as given. Otherwise the first executable match along PATH wins
// (a default list when PATH is unset), and an empty component means the current directory. For
// PATH "/bin:", the loop tries "/bin/name", then, because start reaches 5 and is still not past
// the size, "./name". Returns "" when no candidate is executable.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

struct PreparedExec {
    std::string program;
    std::vector<std::string> args;
    // argv and envp hold pointers into the strings of args and env, so those vectors must not
    // change once the pointer lists are built.
    std::vector<char*> argv;
    // The child's environment when the caller adds to it (else environ).
    std::vector<std::string> env;
    std::vector<char*> envp;

    // Environment entries can carry secrets such as the session id, so they are wiped before the
    // strings are freed.
    ~PreparedExec() {
        for (std::string& entry : env) {
            OPENSSL_cleanse(&entry[0], entry.size());
        }
    }

    // Copies the caller's environment minus each entry whose name matches an added variable, then
    // appends the added pairs in order. With nothing added, envp stays empty and the child gets
    // environ unchanged.
    void PrepareEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
        if (added.empty()) {
            return;
        }
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text = *entry;
            bool replaced = false;
            for (const auto& variable : added) {
                // Compares the name with its "=", so adding "PATH" does not drop a "PATHEXT="
                // entry.
                if (text.compare(0, variable.first.size() + 1, variable.first + "=") == 0) {
                    replaced = true;
                }
            }
            if (!replaced) {
                env.push_back(text);
            }
        }
        for (const auto& variable : added) {
            env.push_back(variable.first + "=" + variable.second);
        }
        for (std::string& entry : env) {
            envp.push_back(&entry[0]);
        }
        envp.push_back(nullptr);
    }

    char** Environment() const { return envp.empty() ? environ : const_cast<char**>(envp.data()); }

    // False for an empty vector, an empty program name or a name not found. argv[0] stays as the
    // caller wrote it, while program holds the resolved path.
    bool Prepare(const std::vector<std::string>& in) {
        if (in.empty() || in[0].empty()) {
            return false;
        }
        program = FindProgram(in[0]);
        if (program.empty()) {
            return false;
        }
        args = in;
        for (auto& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        return true;
    }
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const PreparedExec& exec, int stdinFd, int stdoutFd, int errorFd,
                            const SpawnOptions& options, pid_t parent) {
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the forking thread's mask, and LastingForker's thread blocks every
    // signal; exec keeps the mask, so it is emptied here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored disposition would survive the exec, so the default is restored and the program
    // ends on a broken pipe as usual.
    signal(SIGPIPE, SIG_DFL);
    if (options.parentDeathSignal != 0) {
        prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
        // The parent may have died before the request was made.
        if (getppid() != parent) {
            _exit(options.execFailureStatus);
        }
    }
    // A descriptor that already has the number keeps its close-on-exec flag
    // through dup2: the flag is cleared instead.
    const int from[2] = {stdinFd, stdoutFd};
    // from is indexed by descriptor number, which relies on standard input being 0 and standard
    // output 1; a -1 entry leaves that stream as inherited.
    for (int to = STDIN_FILENO; to <= STDOUT_FILENO; ++to) {
        if (from[to] == to) {
            fcntl(to, F_SETFD, 0);
        } else if (from[to] >= 0) {
            dup2(from[to], to);
        }
    }
    if (options.inheritedDescriptor >= 0) {
        fcntl(options.inheritedDescriptor, F_SETFD, 0);
    }
    execve(exec.program.c_str(), exec.argv.data(), exec.Environment());
    // Reached only when execve failed. The errno goes to the parent through the error pipe; on
    // success the close-on-exec flag closes the pipe instead.
    int err = errno;
    ssize_t ignored = write(errorFd, &err, sizeof(err));
    (void)ignored;
    _exit(options.execFailureStatus);
}

// Forks and execs, the child's standard input stdinFd (-1: /dev/null); the
// child's exec failure comes back through a close-on-exec pipe. Returns the
// pid, or -1 when nothing runs.
pid_t ForkExec(const PreparedExec& exec, int stdinFd, int stdoutFd, const SpawnOptions& options) {
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        MV_LOGE("pipe failed: %s", strerror(errno));
        return -1;
    }
    // Opened before fork so the child only has to dup2 it; the parent closes its copy right after
    // the fork.
    int devNull = stdinFd < 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(errorPipe[0]);
        ExecChild(exec, stdinFd < 0 ? devNull : stdinFd, stdoutFd, errorPipe[1], options, parent);
    }
    // Saved before close can change errno.
    int forkErr = errno;
    close(errorPipe[1]);
    if (devNull >= 0) {
        close(devNull);
    }
    if (pid < 0) {
        close(errorPipe[0]);
        MV_LOGE("fork failed: %s", strerror(forkErr));
        return -1;
    }
    int execErr = 0;
    ssize_t n;
    // Blocks until the child either execs, which closes the pipe and makes n 0, or writes its
    // errno, which makes n sizeof(int).
    do {
        n = read(errorPipe[0], &execErr, sizeof(execErr));
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (n == sizeof(execErr)) {
        MV_LOGE("execl ret -1, errno=%d, strerror=%s (%s)", execErr, strerror(execErr),
                exec.program.c_str());
        return pid;  // the child ends with the exec-failure status
    }
    return pid;
}

// Forks the children that are to end with this process. The kernel sends the
// parent-death signal when the thread that forked ends, not the process: a
// child forked on a short-lived thread (one request's) would be signalled as
// soon as that thread is done. This thread lives until the process exits.
class LastingForker {
public:
    // Lets Loop fork every queued job and return, then joins it; only the process that started the
    // thread joins.
    ~LastingForker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) {
            if (owner_ == getpid()) {
                thread_.join();
            } else {
                thread_.detach();  // the copy of a forked process: no such thread here
            }
        }
    }

    pid_t ForkExec(const PreparedExec& exec, const SpawnOptions& options) {
        // The job lives on the caller's stack; the queued pointer stays valid because the caller
        // waits below until Loop marks the job done.
        Job job{&exec, &options};
        std::unique_lock<std::mutex> lock(mutex_);
        // After stop, or in a forked copy of the process where the thread does not exist, the fork
        // happens on the calling thread instead.
        if (stop_ || (thread_.joinable() && owner_ != getpid())) {
            lock.unlock();
            return torvin::ForkExec(exec, -1, -1, options);
        }
        if (!thread_.joinable()) {
            owner_ = getpid();
            thread_ = std::thread(&LastingForker::Loop, this);
        }
        jobs_.push_back(&job);
        cond_.notify_all();
        cond_.wait(lock, [&job] { return job.done; });
        return job.pid;
    }

private:
    struct Job {
        const PreparedExec* exec;
        const SpawnOptions* options;
        pid_t pid = -1;
        bool done = false;
    };

    void Loop() {
        // Signals are for the threads that expect them.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // Being woken with no jobs means stop was set, so every queued job has been forked
            // before the loop ends.
            if (jobs_.empty()) {
                return;
            }
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            pid_t pid = torvin::ForkExec(*job->exec, -1, -1, *job->options);
            lock.lock();
            job->pid = pid;
            job->done = true;
            cond_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Job*> jobs_;
    bool stop_ = false;
    pid_t owner_ = 0;
    std::thread thread_;
};

LastingForker g_lastingForker;

// Waits for this pid alone. When waitpid fails because a reaper already took the child, it waits
// up to five seconds for the status NoteChildExit records, and returns -1 if none comes. Either
// way, both tables then forget the pid.
int WaitForChild(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    std::unique_lock<std::mutex> lock(g_waitMutex);
    if (got == pid) {
        g_awaited.erase(pid);
        g_noted.erase(pid);
        return status;
    }
    // A process-wide reaper took the status first.
    bool noted = g_waitCond.wait_for(lock, std::chrono::seconds(5),
                                     [pid] { return g_noted.count(pid) != 0; });
    status = noted ? g_noted[pid] : -1;
    g_awaited.erase(pid);
    g_noted.erase(pid);
    return status;
}

// The input as a sealed file in memory, read from its start; -1 (logged)
// when it cannot be made.
int SealedInput(const std::string& input) {
    // Close-on-exec keeps the memory file out of other children; the copy that dup2 puts on a
    // child's standard input has the flag cleared.
    int fd = memfd_create("command input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        MV_LOGE("memfd_create failed: %s", strerror(errno));
        return -1;
    }
    // Sealing after the write fixes the content and size; the offset is reset so the child reads
    // from the start.
    if (!WriteAll(fd, input.data(), input.size()) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        lseek(fd, 0, SEEK_SET) != 0) {
        MV_LOGE("input for a command failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Run and RunWithInput: the child's standard input is stdinFd (-1: /dev/null).
CommandResult RunWaiting(const std::vector<std::string>& argv, int stdinFd, bool captureOutput) {
    CommandResult result;
    PreparedExec exec;
    if (!exec.Prepare(argv)) {
        MV_LOGE("cannot run %s: not found", argv.empty() ? "(nothing)" : argv[0].c_str());
        return result;
    }
    int out[2] = {-1, -1};
    if (captureOutput && pipe2(out, O_CLOEXEC) != 0) {
        MV_LOGE("pipe failed: %s", strerror(errno));
        return result;
    }
    pid_t pid;
    {
        // Registered before the child can end, so that a reaper's note is kept.
        std::lock_guard<std::mutex> lock(g_waitMutex);
        pid = ForkExec(exec, stdinFd, out[1], SpawnOptions());
        if (pid > 0) {
            g_awaited.insert(pid);
        }
    }
    // The parent closes its copy of the write end, so the read loop sees end of file once the
    // child side closes.
    if (out[1] >= 0) {
        close(out[1]);
    }
    if (pid < 0) {
        if (out[0] >= 0) {
            close(out[0]);
        }
        return result;
    }
    if (out[0] >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            if (result.output.size() < kMaxOutput) {
                result.output.append(buffer, static_cast<size_t>(n));
            }
        }
        close(out[0]);
    }
    // started is set only after a successful fork, so an exec failure shows as a normal exit with
    // SpawnOptions' default status of 255.
    result.started = true;
    result.waitStatus = WaitForChild(pid);
    // exitCode stays -1 for an unknown status or a child ended by a signal.
    if (result.waitStatus != -1 && WIFEXITED(result.waitStatus)) {
        result.exitCode = WEXITSTATUS(result.waitStatus);
    }
    return result;
}

}  // namespace

CommandRunner& Runner() {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    if (g_override) {
        return *g_override;
    }
    return g_system;
}

void SetRunnerForTesting(std::shared_ptr<CommandRunner> runner) {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    g_override = std::move(runner);
}

// Pids that no Run waits for are ignored, so spawned children do not collect in g_noted.
void NoteChildExit(pid_t pid, int waitStatus) {
    std::lock_guard<std::mutex> lock(g_waitMutex);
    if (g_awaited.count(pid) != 0) {
        g_noted[pid] = waitStatus;
        g_waitCond.notify_all();
    }
}

int ReapChildren(const std::function<void(pid_t pid, int waitStatus)>& onExit) {
    int reaped = 0;
    for (;;) {
        int status = 0;
        // Loops until waitpid reports no ended child (0) or no children at all (-1).
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return reaped;
        }
        ++reaped;
        NoteChildExit(pid, status);
        if (onExit) {
            onExit(pid, status);
        }
    }
}

CommandResult SystemCommandRunner::Run(const std::vector<std::string>& argv, bool captureOutput) {
    return RunWaiting(argv, -1, captureOutput);
}

CommandResult SystemCommandRunner::RunWithInput(const std::vector<std::string>& argv,
                                                const std::string& input, bool captureOutput) {
    int fd = SealedInput(input);
    if (fd < 0) {
        return CommandResult();
    }
    CommandResult result = RunWaiting(argv, fd, captureOutput);
    close(fd);
    return result;
}

// Only Spawn applies options.environment; Run and RunWithInput pass environ through unchanged.
pid_t SystemCommandRunner::Spawn(const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
    PreparedExec exec;
    if (!exec.Prepare(argv)) {
        MV_LOGE("cannot start %s: not found", argv.empty() ? "(nothing)" : argv[0].c_str());
        return -1;
    }
    exec.PrepareEnvironment(options.environment);
    // The parent-death signal follows the end of the forking thread, so such a child is forked on
    // the lasting thread.
    if (options.parentDeathSignal != 0) {
        return g_lastingForker.ForkExec(exec, options);
    }
    return ForkExec(exec, -1, -1, options);
}

std::string TakeSessionIdFromEnvironment() {
    const char* value = getenv(kSessionIdEnv);
    std::string id = value != nullptr ? value : "";
    unsetenv(kSessionIdEnv);
    return id;
}

}  // namespace torvin
