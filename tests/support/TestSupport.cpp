/*
 * Gives the tests a sandboxed process: TempRoot makes a temporary root, points HOME and the root
 * variable into it, and tracks live roots so that exit removes only those its own process made.
 * LogCapture routes library log records into a mutex-guarded list, and ScopedRunner installs a
 * ScriptedRunner that records each command and answers from hooks. Socket helpers connect to, bind
 * and listen on Unix and loopback addresses, and RecordingListener serves one Unix socket from its
 * own thread. RunAsUser, HoldingUser and RacingUser fork children that switch uid, and RaceRounds
 * paces a test loop by their step counts. RunCachedMaker keeps a command's output files in a
 * locked on-disk cache, and the last helpers do framed and hex I/O.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Torvin/BoundedLog.h"
#include "Torvin/ECEncode.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"

namespace testsupport {
namespace {

// Guards g_logLines, which CaptureRecord fills from whichever thread logs and LogCapture reads.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;

// Stores each record as "level:text", so level 3 with text "x" becomes "3:x".
void CaptureRecord(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(std::to_string(level) + ":" + text);
}

// The temporary roots alive in this process, by the process that made them.
// A death test's child that runs a fixture of its own ends in exit() with its
// root still made: the roots it made are removed then, and only those, never
// the roots of the process it was forked from.
struct LiveRoots {
    std::mutex mutex;
    // Maps each root path to the pid that made it; RemoveRootsOfThisProcess removes only the
    // entries whose pid matches.
    std::map<std::string, pid_t> roots;
};

LiveRoots& Roots() {
    // Made on first use and never deleted, so the exit handler registered here can still use it
    // whatever order static objects are destroyed in.
    static LiveRoots* live = [] {
        auto* made = new LiveRoots;
        atexit(RemoveRootsOfThisProcess);
        return made;
    }();
    return *live;
}

// Makes every prefix that ends before a '/', then the whole path, and ignores errors such as a
// folder that already exists. For "/a/b", the search from index 2 finds the slash at 2 and makes
// "/a"; the next search finds none and makes "/a/b".
void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

}  // namespace

// Registered with atexit by Roots, so it also runs in a forked child that ends in exit().
void RemoveRootsOfThisProcess() {
    LiveRoots& live = Roots();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (const auto& root : live.roots) {
        if (root.second == getpid()) {
            std::error_code ignored;
            std::filesystem::remove_all(root.first, ignored);
        }
    }
}

// Setting -1 after closing makes a second Reset do nothing.
void Fd::Reset() {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

// Throws if the folder cannot be made, before anything is changed or registered. Otherwise the
// environment and the library's root both point into the new folder until the destructor runs.
TempRoot::TempRoot() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvane-test.XXXXXX";
    // mkdtemp rewrites its argument in place, so it gets a writable copy ending in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
    const char* home = getenv("HOME");
    hadHome_ = home != nullptr;
    oldHome_ = home ? home : "";
    // MakeDir resolves against path_, which is already set, so the new HOME exists before HOME
    // points at it.
    MakeDir("/home/user");
    setenv("MORVANE_ROOT", path_.c_str(), 1);
    setenv("HOME", (path_ + "/home/user").c_str(), 1);
    // Removes both XDG variables so that no folder from the outer environment remains set.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    torvin::paths::SetRootForTesting(path_);
    LiveRoots& live = Roots();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.roots.emplace(path_, getpid());
}

// Unregisters the root first, because this destructor removes the folder itself, then undoes the
// constructor's settings.
TempRoot::~TempRoot() {
    {
        LiveRoots& live = Roots();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.roots.erase(path_);
    }
    torvin::paths::SetRootForTesting("");
    unsetenv("MORVANE_ROOT");
    if (hadHome_) {
        setenv("HOME", oldHome_.c_str(), 1);
    }
    RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
    // Runs rm through a SystemCommandRunner made here, so the call never appears among a
    // ScriptedRunner's recorded calls; its result is ignored.
    torvin::CommandResult r = torvin::SystemCommandRunner().Run({"rm", "-rf", "--", path}, false);
    (void)r;
}

std::string TempRoot::Full(const std::string& relative) const {
    // "" gives the root itself; "a" and "/a" both give the root followed by "/a".
    return relative.empty() || relative[0] == '/' ? path_ + relative : path_ + "/" + relative;
}

std::string TempRoot::MakeDir(const std::string& relative) const {
    std::string full = Full(relative);
    MakeDirs(full);
    return full;
}

// Makes the parent folders, truncates the file, and only then applies mode with chmod, so the file
// has its default mode while being written.
std::string TempRoot::WriteFile(const std::string& relative, const std::string& content,
                                int mode) const {
    std::string full = Full(relative);
    MakeDirs(full.substr(0, full.rfind('/')));
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    chmod(full.c_str(), mode);
    return full;
}

// A missing or unreadable file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Each capture starts with an empty list; records below level are left to the library's own
// filtering.
LogCapture::LogCapture(int level) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLines.clear();
    }
    // What a case logs does not hang on what the cases before it did.
    torvin::ForgetLogBound();
    ECGlobalSetLogCallback(CaptureRecord, level);
}

// Detaches the callback; the lines collected stay until the next LogCapture clears them.
LogCapture::~LogCapture() {
    ECGlobalSetLogCallback(nullptr, 0);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_logLines;
}

bool LogCapture::Contains(const std::string& text) const {
    // Lines are joined with no separator before the search.
    return All().find(text) != std::string::npos;
}

std::string LogCapture::All() const {
    std::string all;
    for (const auto& line : Lines()) {
        all += line;
    }
    return all;
}

// Records the call as a plain run with no input, then answers through Answer.
torvin::CommandResult ScriptedRunner::Run(const std::vector<std::string>& argv, bool) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({argv, false, 0, {}, ""});
    }
    return Answer(argv);
}

torvin::CommandResult ScriptedRunner::RunWithInput(const std::vector<std::string>& argv,
                                                   const std::string& input, bool) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({argv, false, 0, {}, input});
    }
    // onRunWithInput takes precedence; without it, the answer is the same as Run's.
    return onRunWithInput ? onRunWithInput(argv, input) : Answer(argv);
}

// With no onRun hook every command reports started with exit code 0.
torvin::CommandResult ScriptedRunner::Answer(const std::vector<std::string>& argv) {
    if (onRun) {
        return onRun(argv);
    }
    torvin::CommandResult result;
    result.started = true;
    result.waitStatus = 0;
    result.exitCode = 0;
    return result;
}

pid_t ScriptedRunner::Spawn(const std::vector<std::string>& argv,
                            const torvin::SpawnOptions& options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A spawn also records the parent-death signal and environment it was asked for, so tests
        // can check them.
        calls_.push_back({argv, true, options.parentDeathSignal, options.environment, ""});
    }
    // Without an onSpawn hook a spawn fails with -1.
    return onSpawn ? onSpawn(argv) : -1;
}

// Returns a copy made under the lock, so the caller can iterate while other threads keep
// recording.
std::vector<ScriptedRunner::Call> ScriptedRunner::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

ScopedRunner::ScopedRunner() : runner_(std::make_shared<ScriptedRunner>()) {
    // The destructor installs nullptr rather than restoring any earlier runner, so ScopedRunners
    // must not be nested.
    torvin::SetRunnerForTesting(runner_);
}

ScopedRunner::~ScopedRunner() {
    torvin::SetRunnerForTesting(nullptr);
}

// Binds a kernel-chosen loopback port without listening, which reserves the port while fd_ is
// open; a TCP connect to it is refused.
RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

namespace {

// How long AskUnixSocket waits at most for each step of its request.
constexpr int kAskLimitSeconds = 60;

// Appends what fd gives to *out until it ends: the last read's result (0 at
// the end, -1 with errno when a read failed).
ssize_t ReadAllOf(int fd, std::string* out) {
    // Stops at the first read that gives 0 or -1, so errno is still the one from that read when
    // the caller looks.
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        out->append(buffer, static_cast<size_t>(n));
    }
    return n;
}

}  // namespace

// Returns the server's reply, or "<no server>" when the connect fails, "<closed>" when the reply
// is empty, and the reply plus "<timed out>" when a read waits past the limit.
std::string AskUnixSocket(const std::string& path, const std::string& request, size_t piece) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that never accepts, reads or answers fails the test that asks
    // it rather than hanging it until ctest's limit; on a unix socket the
    // send time-out bounds connect's wait for room in the backlog too.
    const timeval limit{kAskLimitSeconds, 0};
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path, keeping the terminating NUL.
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return "<no server>";
    }
    // A piece of 0 sends the whole request in one send with no pause.
    if (piece == 0) {
        piece = request.size();
    }
    // A 10-byte request with piece 4 goes out as 4, 4 and 2 bytes, with a 2 ms pause after each
    // piece.
    for (size_t at = 0; at < request.size(); at += piece) {
        size_t n = std::min(piece, request.size() - at);
        // A server may close before the whole request is in (it refused the
        // start of it); what it answered is still read below.
        if (send(fd, request.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            break;
        }
        if (n < request.size()) {
            usleep(2000);  // let the server see the pieces apart
        }
    }
    // Half-closing tells the server that the request has ended while the reply can still be read.
    shutdown(fd, SHUT_WR);
    std::string reply;
    const ssize_t last = ReadAllOf(fd, &reply);
    // An expired SO_RCVTIMEO makes read fail with EAGAIN or EWOULDBLOCK; errno is checked here,
    // before close can change it.
    const bool timedOut = last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    close(fd);
    if (timedOut) {
        return reply + "<timed out>";
    }
    return reply.empty() ? "<closed>" : reply;
}

// Takes ownership of fd and closes it after reading to the end.
std::string ReadUntilClosed(int fd) {
    std::string reply;
    ReadAllOf(fd, &reply);
    close(fd);
    return reply.empty() ? "<closed>" : reply;
}

int OccupyPort(uint16_t port, bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, 4) != 0)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Port 0 lets the kernel choose; the chosen port is read back into port, which is 0 when the
// function fails.
int ListenOnLoopback(uint16_t& port) {
    int fd = OccupyPort(0, true);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        fd = -1;
    }
    port = fd >= 0 ? ntohs(address.sin_port) : 0;
    return fd;
}

// Finds the first of count loopback ports, step apart, that can all be bound right now, picked at
// random from 10000 up to below the ephemeral range. The lower bound of that range comes from
// /proc, or is 32768 if the file cannot be read. The ports are only free at the moment of the
// check.
uint16_t FreeLoopbackPorts(unsigned count, unsigned step) {
    unsigned ephemeralLow = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralLow;
    constexpr unsigned kLowest = 10000;
    const unsigned span = (count - 1) * step;
    // The last port, candidate plus span, must stay below ephemeralLow. For count 3 and step 2,
    // span is 4, so the candidate is drawn from 10000 to ephemeralLow minus 5. A count of 0 gives
    // 0.
    if (count == 0 || ephemeralLow <= kLowest + span) {
        return 0;
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<unsigned> first(kLowest, ephemeralLow - span - 1);
    // Gives up with 0 after 200 candidates that each had a port in use.
    for (int tries = 0; tries < 200; ++tries) {
        const unsigned candidate = first(pick);
        bool free = true;
        for (unsigned port = candidate; free && port <= candidate + span; port += step) {
            int fd = OccupyPort(static_cast<uint16_t>(port), false);
            free = fd >= 0;
            if (free) {
                close(fd);
            }
        }
        if (free) {
            return static_cast<uint16_t>(candidate);
        }
    }
    return 0;
}

// Checks the predicate before each 5 ms sleep, so a timeout of 0 still checks it once; returns
// false only after a failed check past the deadline.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool BecomeUser(uid_t uid) {
    // The order matters: supplementary groups and then the gid are dropped while the process still
    // has root's rights, and the uid goes last. The uid is also used as the gid.
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// Gives fn's exit code as seen by the parent (its low 8 bits), 128 plus the signal for a killed
// child, and 125 when the user change failed. Returns -1 when fork fails or the child runs past
// timeoutMs and is killed.
int RunAsUser(uid_t uid, const std::function<int()>& fn, int timeoutMs) {
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (!BecomeUser(uid)) {
            _exit(125);
        }
        _exit(fn());
    }
    int status = 0;
    if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, timeoutMs)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a child as uid, reports its result to the parent, and keeps the child alive until
// Release. report_ is set only when the byte arrives, so a child that fails to change user leaves
// report_ untouched.
HoldingUser::HoldingUser(uid_t uid, const std::function<int()>& fn) {
    int ready[2], done[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(done, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(done[1]);
        if (!BecomeUser(uid)) {
            _exit(2);
        }
        // Only the low byte of fn's result is sent, so 257 is reported as 1.
        const unsigned char report = static_cast<unsigned char>(fn());
        if (write(ready[1], &report, 1) != 1) {
            _exit(3);
        }
        char end;
        // Both a byte and end of file end the wait with exit 0; only a failed read gives 3.
        _exit(read(done[0], &end, 1) < 0 ? 3 : 0);  // held until the test lets go
    }
    // The parent closes the child's ends, so a child that exits without writing makes the read
    // below see end of file instead of blocking forever.
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    unsigned char report = 0;
    // No read is tried when fork failed.
    if (pid_ > 0 && read(ready[0], &report, 1) == 1) {
        report_ = report;
    }
    close(ready[0]);
}

HoldingUser::~HoldingUser() {
    Release();
}

// Returns the child's exit code, or -1 if there is no child or it did not exit normally; later
// calls return -1.
int HoldingUser::Release() {
    if (done_ >= 0) {
        // A byte, not the pipe's end alone: a child forked since (another
        // HoldingUser's, a RacingUser's) holds a copy of this end open.
        const ssize_t told = write(done_, "x", 1);
        (void)told;
        close(done_);
        done_ = -1;
    }
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    // Blocks until the child has exited.
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects and reads SO_PEERCRED, the pid and uid of the process that set up the listening socket;
// on any failure the fields keep their defaults.
ServerCredentials UnixServerAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ServerCredentials server;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        server.pid = peer.pid;
        server.uid = peer.uid;
    }
    if (fd >= 0) {
        close(fd);
    }
    return server;
}

// Unlike the helpers that cut long paths, this fails with -1 when the path plus its NUL does not
// fit. The socket is non-blocking, so accept on it does not wait.
int BindUnixSocket(const std::string& path, bool listening, int backlog) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binding and closing without unlinking leaves a socket file that nobody listens on, so a connect
// to it is refused. The ASSERTs return from this function early, failing the test.
void MakeStaleSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    // No NUL is copied, but the zeroed address and the size check above leave one after the path.
    memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    close(fd);
}

namespace {

// What a racing user's child shares with the test: written by one side each.
struct RaceBoard {
    std::atomic<long> steps{0};
    std::atomic<bool> stop{false};
};

}  // namespace

RacingUser::RacingUser(uid_t uid, const std::function<void()>& step) {
    void* shared =
        mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int gone[2], started[2];
    if (shared == MAP_FAILED) {
        return;
    }
    shared_ = shared;
    // Constructed in place in the mapping; the destructor only unmaps it.
    RaceBoard* board = new (shared_) RaceBoard();
    if (pipe2(gone, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(started, O_CLOEXEC) != 0) {
        close(gone[0]);
        close(gone[1]);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(gone[1]);
        close(started[0]);
        // The child reports the outcome of the user change before looping, so the parent knows
        // whether the racer really runs as uid.
        const char changed = BecomeUser(uid) ? 1 : 0;
        if (write(started[1], &changed, 1) != 1 || changed == 0) {
            _exit(2);
        }
        // The board says when the test wants the loop to end; the pipe, when
        // the test is gone (other children may hold its end, so only then).
        pollfd testGone{gone[0], POLLIN, 0};
        while (!board->stop.load() && poll(&testGone, 1, 0) == 0) {
            step();
            board->steps.fetch_add(1);
        }
        _exit(0);
    }
    close(gone[0]);
    close(started[1]);
    gone_ = gone[1];
    char changed = 0;
    // pid_ is set only for a child that changed user; any other child is reaped here.
    if (pid > 0 && read(started[0], &changed, 1) == 1 && changed == 1) {
        pid_ = pid;
    } else if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    close(started[0]);
    // Waits up to a minute for the first step, so a race begins with the racer already running.
    if (pid_ > 0 && !WaitUntil([board] { return board->steps.load() > 0; }, 60000)) {
        ADD_FAILURE() << "the racer of uid " << uid << " made no step in a minute";
        Stop();
    }
}

RacingUser::~RacingUser() {
    Stop();
    if (gone_ >= 0) {
        close(gone_);
    }
    if (shared_ != nullptr) {
        munmap(shared_, sizeof(RaceBoard));
    }
}

// -1 when the mapping could not be made.
long RacingUser::Steps() const {
    return shared_ == nullptr ? -1 : static_cast<RaceBoard*>(shared_)->steps.load();
}

// Sets the stop flag and waits for the child. Returns the final step count only for a clean exit
// 0; otherwise, and on any later call, returns -1.
long RacingUser::Stop() {
    if (pid_ <= 0) {
        return -1;
    }
    static_cast<RaceBoard*>(shared_)->stop.store(true);
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Steps() : -1;
}

namespace {

// The racers must outlive the RaceRounds, which calls Steps on them until it ends.
std::vector<std::function<long()>> StepsOf(const std::vector<const RacingUser*>& racers) {
    std::vector<std::function<long()>> steps;
    for (const RacingUser* racer : racers) {
        steps.push_back([racer] { return racer->Steps(); });
    }
    return steps;
}

}  // namespace

RaceRounds::RaceRounds(const std::vector<const RacingUser*>& racers, long rounds, long steps,
                       int timeoutMs)
    : racers_(StepsOf(racers)), rounds_(rounds), steps_(steps) {
    Begin(timeoutMs);
}

RaceRounds::RaceRounds(std::initializer_list<std::function<long()>> racers, long rounds, long steps,
                       int timeoutMs)
    : racers_(racers), rounds_(rounds), steps_(steps) {
    Begin(timeoutMs);
}

// Snapshots each racer's count, so only steps made after construction count toward steps_.
void RaceRounds::Begin(int timeoutMs) {
    until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto& racer : racers_) {
        from_.push_back(racer());
    }
}

// Meant as a loop condition: returns false once at least rounds_ rounds have run and every racer
// has made steps_ new steps. With rounds 3, calls one and two return true; from call three on it
// checks the counts. Past the deadline it records a failure for each racer and returns false.
bool RaceRounds::Next() {
    ++round_;
    bool raced = round_ >= rounds_;
    for (size_t i = 0; i < racers_.size() && raced; ++i) {
        raced = racers_[i]() - from_[i] >= steps_;
    }
    if (raced) {
        return false;
    }
    if (std::chrono::steady_clock::now() < until_) {
        return true;
    }
    for (size_t i = 0; i < racers_.size(); ++i) {
        ADD_FAILURE() << "racer " << i << " made " << racers_[i]() - from_[i] << " steps of "
                      << steps_ << " in " << round_ << " rounds";
    }
    return false;
}

// True once a connect succeeds within timeoutMs. After each connect it half-closes and drains the
// answer, waiting up to timeoutMs per read, so the server finishes with the probe before the test
// goes on.
bool WaitForUnixServer(const std::string& path, int timeoutMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return WaitUntil(
        [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool accepted =
                fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            if (accepted) {
                shutdown(fd, SHUT_WR);
                char buffer[256];
                pollfd in = {fd, POLLIN, 0};
                while (poll(&in, 1, timeoutMs) > 0 && read(fd, buffer, sizeof(buffer)) > 0) {
                }
            }
            if (fd >= 0) {
                close(fd);
            }
            return accepted;
        },
        timeoutMs);
}

namespace {

// "a" gives ".", and "/x/y" gives "/x".
std::string Dirname(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The search resumes after the inserted text, so a replacement that contains from is not
// rescanned: ReplaceAll("ab", "a", "aa") gives "aab".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Copies the file with its permission bits; the copy never has wider ones on the way.
bool CopyFile(const std::string& from, const std::string& to) {
    struct stat st {};
    // A source that cannot be stat'ed fails before the target is touched.
    if (stat(from.c_str(), &st) != 0) {
        return false;
    }
    std::string content = ReadFile(from);
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 &&
              write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

}  // namespace

// Keeps the output files of a command in a cache folder, so identical calls across test runs reuse
// one result. Output paths in the arguments are replaced by entry folders while the command runs,
// and the kept files are then copied to the asked paths. Returns true only when every output has
// been copied.
bool RunCachedMaker(const std::vector<std::string>& argv, const std::vector<std::string>& outputs) {
    const char* cacheRoot = MORVANE_TEST_CACHE_DIR;
    auto runDirectly = [&] { return torvin::SystemCommandRunner().Run(argv, false).exitCode == 0; };

    // The key: the arguments with each output named by its last folder and
    // name, and the content of every other file they name.
    std::string key;
    for (const std::string& arg : argv) {
        std::string named = arg;
        for (const std::string& output : outputs) {
            named = ReplaceAll(named, output,
                               "<" + Basename(Dirname(output)) + "/" + Basename(output) + ">");
        }
        key += named + '\n';
        struct stat st {};
        // Only arguments that name no output and are absolute paths to regular files add their
        // content, so a changed input file changes the key.
        if (named == arg && !arg.empty() && arg[0] == '/' && stat(arg.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            key += ReadFile(arg) + '\n';
        }
    }
    static std::mutex countMutex;
    static std::map<std::string, int> counts;
    {
        std::lock_guard<std::mutex> lock(countMutex);
        // The nth identical call in a process gets "#n", so two identical calls in one process get
        // different results, while the nth call in another process reuses the nth result.
        key += "#" + std::to_string(++counts[key]);
    }
    char hex[17];
    // The entry folder is named by the key's hash; the key itself is stored in the entry and
    // compared below, so two keys with the same hash do not share a result.
    snprintf(hex, sizeof(hex), "%016zx", std::hash<std::string>()(key));
    MakeDirs(cacheRoot);
    const std::string entry = std::string(cacheRoot) + "/" + hex;

    // One maker at a time per entry, across the test processes of a run.
    int lock = open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return runDirectly();
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < outputs.size(); ++i) {
        // Each output goes under its own index folder, so two outputs with the same file name stay
        // apart.
        kept.push_back(entry + "/" + std::to_string(i) + "/" + Basename(outputs[i]));
    }
    // Certificates are made valid for a few days: a kept one is made again
    // well before that runs out.
    struct stat made {};
    // An entry is reused only if its key file exists, is under 12 hours old and matches the key.
    bool ready = stat((entry + "/key").c_str(), &made) == 0 &&
                 time(nullptr) - made.st_mtime < 12 * 3600 && ReadFile(entry + "/key") == key;
    if (!ready) {
        // A stale or mismatched entry is removed before the command runs again.
        RemoveTree(entry);
        std::vector<std::string> keptArgv;
        for (const std::string& arg : argv) {
            std::string moved = arg;
            for (size_t i = 0; i < outputs.size(); ++i) {
                moved = ReplaceAll(moved, outputs[i], kept[i]);
            }
            keptArgv.push_back(moved);
        }
        for (const std::string& path : kept) {
            MakeDirs(Dirname(path));
        }
        // The key is written only when the command exited 0 and every output exists, so a failed
        // run leaves no key and is tried again next time.
        ready = torvin::SystemCommandRunner().Run(keptArgv, false).exitCode == 0 &&
                std::all_of(kept.begin(), kept.end(), [](const std::string& path) {
                    return access(path.c_str(), F_OK) == 0;
                });
        if (ready) {
            std::ofstream(entry + "/key", std::ios::binary | std::ios::trunc) << key;
        }
    }
    bool copied = ready;
    for (size_t i = 0; copied && i < outputs.size(); ++i) {
        copied = CopyFile(kept[i], outputs[i]);
    }
    close(lock);
    return copied;
}

// Runs "openssl req -x509" with reqArgs through the cache and returns both PEM texts, or an empty
// pair if either is missing. The "made" folder means the keyed output names are "<made/cert.pem>"
// and "<made/key.pem>", whatever random name mkdtemp chose.
PemPair MakeSelfSigned(const std::vector<std::string>& reqArgs) {
    char folder[] = "/tmp/test-pems.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return PemPair();
    }
    // A folder of a fixed name within it: the kept result is found by it.
    const std::string made = std::string(folder) + "/made";
    const std::string cert = made + "/cert.pem";
    const std::string key = made + "/key.pem";
    std::vector<std::string> argv = {"openssl", "req", "-x509"};
    argv.insert(argv.end(), reqArgs.begin(), reqArgs.end());
    argv.insert(argv.end(), {"-keyout", key, "-out", cert});
    PemPair pems;
    if (mkdir(made.c_str(), 0700) == 0 && RunCachedMaker(argv, {cert, key})) {
        pems = {ReadFile(cert), ReadFile(key)};
    }
    RemoveTree(folder);
    return pems.cert.empty() || pems.key.empty() ? PemPair() : pems;
}

}  // namespace testsupport

namespace testsupport {

// Replaces any file at path, listens with a backlog of 16 and starts Loop. If a step fails, fd_ is
// -1 and no thread runs.
RecordingListener::RecordingListener(const std::string& path, std::string answer)
    : path_(path), answer_(std::move(answer)) {
    MakeDirs(path.substr(0, path.rfind('/')));
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0 || pipe(wake_) != 0) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        return;
    }
    chmod(path.c_str(), 0600);
    thread_ = std::thread(&RecordingListener::Loop, this);
}

// A byte on the wake pipe ends Loop; the thread is joined before the descriptors it polls are
// closed.
RecordingListener::~RecordingListener() {
    if (thread_.joinable()) {
        ssize_t ignored = write(wake_[1], "x", 1);
        (void)ignored;
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    unlink(path_.c_str());
}

// Serves one client at a time. While paused_ is set it only polls every 20 ms, so connections wait
// in the backlog. A readable wake pipe ends the loop.
void RecordingListener::Loop() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, paused_ ? 20 : -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (paused_ || (fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::string message;
        char buffer[65536];
        for (;;) {
            pollfd in = {client, POLLIN, 0};
            // A message ends after 50 ms without data or at end of file, so a sender that waits
            // longer between writes is recorded as two messages.
            if (poll(&in, 1, 50) <= 0) {
                break;  // the sender paused: the message is complete
            }
            ssize_t n = read(client, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            message.append(buffer, static_cast<size_t>(n));
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
            // The responder takes precedence over the fixed answer and runs under mutex_, a
            // std::mutex. A responder that calls Messages, SetAnswer or SetResponder on the same
            // listener blocks forever.
            answer = responder_ ? responder_(message) : answer_;
        }
        // An empty answer sends nothing; the client only sees the close.
        if (!answer.empty()) {
            ssize_t ignored = send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            (void)ignored;
        }
        close(client);
    }
}

void RecordingListener::SetResponder(
    std::function<std::string(const std::string& message)> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<std::string> RecordingListener::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool RecordingListener::WaitFor(size_t n, int timeoutMs) const {
    // True once n messages in all have been recorded, counting those from before the call.
    return WaitUntil([&] { return Messages().size() >= n; }, timeoutMs);
}

void RecordingListener::SetAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

}  // namespace testsupport

namespace testsupport {

// A null value unsets the variable. name_ is kept as the pointer given, so the name must outlive
// this object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        setenv(name_, old_.c_str(), 1);
    } else {
        unsetenv(name_);
    }
}

// Any earlier child is killed first. The report, if given, is prepared before the spawn and told
// after it, whether or not the spawn succeeded.
bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         torvin::ChildStartReport* report) {
    Kill();
    // Ends with the test, also when the test is killed (a time-out).
    torvin::SpawnOptions options;
    options.parentDeathSignal = SIGTERM;
    options.environment = environment;
    if (report != nullptr) {
        report->Prepare(options);
    }
    pid_ = torvin::SystemCommandRunner().Spawn(argv, options);
    if (report != nullptr) {
        report->Spawned();
    }
    return pid_ > 0;
}

// Starts argv as uid with the current environment, where each name in environment replaces the
// current value. execve does no PATH search, so argv[0] must be a path. The child exits 125 when
// the user change or the death-signal setup fails, and 126 when exec fails.
bool ChildProcess::StartAsUser(
    uid_t uid, const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment) {
    Kill();
    if (argv.empty()) {
        return false;
    }
    // Everything the child needs is made before the fork: between fork and
    // exec, only system calls.
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* equals = strchr(*e, '=');
        const std::string name(*e, equals != nullptr ? equals - *e : strlen(*e));
        if (std::none_of(
                environment.begin(), environment.end(),
                [&](const std::pair<std::string, std::string>& v) { return v.first == name; })) {
            variables.push_back(*e);
        }
    }
    for (const auto& v : environment) {
        variables.push_back(v.first + "=" + v.second);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) {
        // These pointers stay valid because variables and args are not changed after this point.
        envp.push_back(&v[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) {
        argp.push_back(&a[0]);
    }
    argp.push_back(nullptr);
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The death signal is asked after the change of user, which forgets it.
        if (!BecomeUser(uid) || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test) {
            _exit(125);
        }
        execve(argp[0], argp.data(), envp.data());
        _exit(126);
    }
    return pid_ > 0;
}

ChildProcess::~ChildProcess() {
    Kill();
}

// Gives the child 3 seconds after SIGTERM.
void ChildProcess::Kill() {
    if (pid_ > 0) {
        torvin::SignalChild(pid_, SIGTERM);
        // WaitExit kills it after the wait and forgets the pid either way.
        WaitExit(3000);
    }
    pid_ = -1;
}

// Returns the exit code, 128 plus the signal for a killed child, or -1 when the child was reaped
// elsewhere or had to be killed after timeoutMs.
int ChildProcess::WaitExit(int timeoutMs) {
    const pid_t pid = pid_;
    if (pid <= 0) {
        return -1;
    }
    pid_ = -1;
    int status = 0;
    pid_t got = 0;
    testsupport::WaitUntil(
        [&] {
            got = waitpid(pid, &status, WNOHANG);
            // -1: reaped elsewhere (a reaper of the code under test), or never ours.
            return got == pid || got < 0;
        },
        timeoutMs);
    if (got == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // got is 0 only when the child was still running at the deadline; it is then killed and
    // reaped.
    if (got == 0 && torvin::SignalChild(pid, SIGKILL)) {
        waitpid(pid, &status, 0);
    }
    return -1;
}

// Empty lines are skipped; a missing file gives no lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// False at end of file or on error before size bytes have arrived; the bytes already read stay in
// data.
bool ReadFull(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Uses send with MSG_NOSIGNAL, so fd must be a socket; a closed peer gives false instead of
// SIGPIPE.
bool WriteFull(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadFramed(int fd, std::string* message) {
    uint8_t head[4];
    if (!ReadFull(fd, head, sizeof(head))) {
        return false;
    }
    // The length is little-endian: bytes 05 01 00 00 give 261. head[3] is widened first because,
    // promoted to int, a value of 0x80 or more shifted by 24 overflows.
    uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    message->assign(length, '\0');
    // A length of 0 gives an empty message and true without reading.
    return length == 0 || ReadFull(fd, &(*message)[0], length);
}

// Writes the same 4-byte little-endian length, then the data, in one WriteFull call: size 261
// starts the frame with 05 01 00 00.
bool WriteFramed(int fd, const void* data, uint32_t size) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>(size >> (8 * i));
    }
    frame.append(static_cast<const char*>(data), size);
    return WriteFull(fd, frame.data(), frame.size());
}

std::string HexText(const std::string& bytes) {
    unsigned long length = 0;
    char* text =
        ECHex::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    // A null result from the encoder gives an empty string.
    std::string hex = text != nullptr ? std::string(text, length) : std::string();
    ECEncodeBase::CleanUp(text);
    return hex;
}

std::string BytesOfHex(const std::string& hex) {
    unsigned long length = 0;
    unsigned char* bytes =
        ECHex::Decode(reinterpret_cast<const unsigned char*>(hex.data()), hex.size(), &length);
    // A null result from the decoder gives an empty string.
    std::string out =
        bytes != nullptr ? std::string(reinterpret_cast<char*>(bytes), length) : std::string();
    ECEncodeBase::CleanUp(bytes);
    return out;
}

}  // namespace testsupport
