// Helpers for the suite's tests: a private root folder for the installed
// paths, a capture of log records, and a scripted command runner.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/StartReport.h"

namespace testsupport {

// A fresh temporary folder used as MORVANE_ROOT, HOME and XDG_CONFIG_HOME for
// the life of the object; removed afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }
    // The path of relative, with or without its leading '/', in the root.
    std::string Full(const std::string& relative) const;
    // Creates the folders of the path (relative to the root) and returns the full path.
    std::string MakeDir(const std::string& relative) const;
    std::string WriteFile(const std::string& relative, const std::string& content,
                          int mode = 0644) const;

private:
    std::string path_;
    std::string oldHome_;
    bool hadHome_ = false;
};

// Removes the temporary roots this process made and has not removed yet,
// and none of the process it was forked from. Done at exit(); a death test's
// child that ends in _exit calls it first.
void RemoveRootsOfThisProcess();

std::string ReadFile(const std::string& path);
// Removes path and all below it (rm -rf), whatever is there.
void RemoveTree(const std::string& path);

// A descriptor closed at the end of the scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset();
};

// Routes log records to memory while alive (the log callback).
class LogCapture {
public:
    explicit LogCapture(int level = 0);
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;
    std::string All() const;
};

// A command runner that records every call and answers from a script.
class ScriptedRunner : public torvin::CommandRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        bool spawn = false;
        int parentDeathSignal = 0;
        std::vector<std::pair<std::string, std::string>> environment;  // what Spawn adds
        std::string input;  // what RunWithInput gave as standard input
    };
    // What Run answers; by default exit code 0 with empty output.
    std::function<torvin::CommandResult(const std::vector<std::string>&)> onRun;
    // What Spawn answers; by default -1.
    std::function<pid_t(const std::vector<std::string>&)> onSpawn;

    // What RunWithInput answers; by default what Run answers.
    std::function<torvin::CommandResult(const std::vector<std::string>&, const std::string&)>
        onRunWithInput;

    torvin::CommandResult Run(const std::vector<std::string>& argv, bool captureOutput) override;
    torvin::CommandResult RunWithInput(const std::vector<std::string>& argv,
                                       const std::string& input, bool captureOutput) override;
    pid_t Spawn(const std::vector<std::string>& argv, const torvin::SpawnOptions& options) override;
    std::vector<Call> Calls() const;

private:
    torvin::CommandResult Answer(const std::vector<std::string>& argv);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Installs a ScriptedRunner for the life of the object.
class ScopedRunner {
public:
    ScopedRunner();
    ~ScopedRunner();
    ScriptedRunner& operator*() { return *runner_; }
    ScriptedRunner* operator->() { return runner_.get(); }

private:
    std::shared_ptr<ScriptedRunner> runner_;
};

// A loopback TCP port that refuses connections: bound, so no one else takes
// it, but not listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// One request to a unix socket server, written in pieces of `piece` bytes (0:
// all at once), then the sending side closed; the reply, "<closed>" when the
// server closed without one, or "<no server>" when nothing listens. A server
// that closes before the whole request is written ends the writing (without
// SIGPIPE), and its reply is still read. Each wait (to connect, to send, for
// the next bytes) lasts a minute at most; then the reply so far is followed
// by "<timed out>".
std::string AskUnixSocket(const std::string& path, const std::string& request, size_t piece = 0);
// Reads a connection until the peer closes it, then closes it: what arrived,
// or "<closed>" when nothing did.
std::string ReadUntilClosed(int fd);

// Sets an environment variable for the scope (nullptr: unsets it) and puts
// back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// A child process started from an argument vector; SIGTERM and reaped when
// the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    // Starts the program (after ending one started earlier), with the given
    // variables added to its environment, and with report's pipe when given
    // (the program then tells through it why its start failed).
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& environment = {},
               torvin::ChildStartReport* report = nullptr);
    // As Start, the program (argv[0], a path) running as user uid, its
    // groups dropped (the test must be root). It is forked on the calling
    // thread and gets SIGTERM when that thread ends, also when the test is
    // killed. False when it could not be forked; a child that could not
    // become uid or exec ends with status 125 or 126 (WaitExit).
    bool StartAsUser(uid_t uid, const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& environment = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    // The exit status, or -1 when it did not end within timeoutMs (then killed).
    int WaitExit(int timeoutMs);
    void Kill();

private:
    pid_t pid_ = -1;
};

// The non-empty lines of a text file.
std::vector<std::string> ReadLines(const std::string& path);

// All size bytes from, or to, a stream socket; false when it closes first.
bool ReadFull(int fd, void* data, size_t size);
bool WriteFull(int fd, const void* data, size_t size);
// One message after its length as a little-endian u32 (how the test hosts
// carry a virtual channel's message boundaries over a stream socket).
bool ReadFramed(int fd, std::string* message);
bool WriteFramed(int fd, const void* data, uint32_t size);

// The bytes as upper-case hexadecimal text, and back (either case).
std::string HexText(const std::string& bytes);
std::string BytesOfHex(const std::string& hex);

// Waits up to timeoutMs for the predicate, polling every few milliseconds.
bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs);

// Another local user, for tests of what such a user can and cannot do.
constexpr uid_t kOtherUser = 65534;
// A user whose files another user (kOtherUser) goes after.
constexpr uid_t kVictimUser = 65533;
// Makes this (forked) process the user uid, its groups dropped; false when
// it could not.
bool BecomeUser(uid_t uid);
// Runs fn in a forked child that has become uid (groups dropped) and returns
// its exit status: fn's result, 125 when the child could not change user, -1
// when it did not end within timeoutMs (it is killed then). fn runs in a copy
// of a multi-threaded process: keep it to plain system calls.
int RunAsUser(uid_t uid, const std::function<int()>& fn, int timeoutMs = 60000);
inline int RunAsOtherUser(const std::function<int()>& fn, int timeoutMs = 60000) {
    return RunAsUser(kOtherUser, fn, timeoutMs);
}
// Runs fn in a forked child that has become uid, which then keeps what fn
// made, opened or locked until Release() or the end of the object. Report()
// is fn's result (0 to 255), or -1 when the child could not change user or
// ended first. fn runs in a copy of a multi-threaded process, as for
// RunAsUser.
class HoldingUser {
public:
    HoldingUser(uid_t uid, const std::function<int()>& fn);
    ~HoldingUser();
    HoldingUser(const HoldingUser&) = delete;
    HoldingUser& operator=(const HoldingUser&) = delete;
    int Report() const { return report_; }
    // Lets the child end and returns its exit status (0: it held to the end).
    int Release();

private:
    pid_t pid_ = -1;
    int done_ = -1;
    int report_ = -1;
};

// The credentials of the server a connection to the unix socket path reaches
// (by SO_PEERCRED, nothing sent); pid -1 and uid -1 when none answers.
struct ServerCredentials {
    long pid = -1;
    long uid = -1;
};
ServerCredentials UnixServerAt(const std::string& path);
// A stream socket bound at path (non-blocking), listening with backlog when
// asked; its descriptor, or -1 when the name is taken or too long. Plain
// system calls only, for the children of RunAsUser and RacingUser.
int BindUnixSocket(const std::string& path, bool listening, int backlog = 4);
// A socket file bound at path with nothing listening: what a server that died
// leaves (a failed assertion of the calling test when it cannot be made).
void MakeStaleSocket(const std::string& path);

// Another user racing a step of the test: a forked child that has become uid
// runs step again and again until Stop() or the end of the object. The
// object is made once the child has made its first step, so that the race
// is on when the test's own steps begin (a racer that has not made it
// within a minute is not ok()). step runs in a copy of a multi-threaded
// process, as for RunAsUser: plain system calls on what was prepared
// before.
class RacingUser {
public:
    RacingUser(uid_t uid, const std::function<void()>& step);
    ~RacingUser();
    RacingUser(const RacingUser&) = delete;
    RacingUser& operator=(const RacingUser&) = delete;
    // Whether the child runs as uid.
    bool ok() const { return pid_ > 0; }
    // How many steps have ended so far.
    long Steps() const;
    // Ends the loop; how many steps ran, -1 when the child failed.
    long Stop();

private:
    pid_t pid_ = -1;
    int gone_ = -1;           // closed when the test ends
    void* shared_ = nullptr;  // the step count and the stop, shared with the child
};

// The rounds of a test against racers (RacingUsers, or threads of the test
// that count their own steps): another is due until the test has run rounds
// of its own and each racer has made steps more steps since the object was
// made, so that neither side ends its race before the other has raced; a
// fast machine that ends the test's rounds before a racer's first steps
// would prove nothing. Past timeoutMs no more is due, and the test fails
// naming the racer's steps.
//
//   for (testsupport::RaceRounds race({&swapper}, 400, 400); race.Next();) { ... }
class RaceRounds {
public:
    RaceRounds(const std::vector<const RacingUser*>& racers, long rounds, long steps,
               int timeoutMs = 240000);
    // Each racer told by the count of its steps so far.
    RaceRounds(std::initializer_list<std::function<long()>> racers, long rounds, long steps,
               int timeoutMs = 240000);
    // Whether another round is due; counts it.
    bool Next();
    // The round under way, from 0.
    long round() const { return round_; }

private:
    void Begin(int timeoutMs);

    std::vector<std::function<long()>> racers_;
    std::vector<long> from_;
    long rounds_;
    long steps_;
    long round_ = -1;
    std::chrono::steady_clock::time_point until_;
};

// A TCP socket bound to 127.0.0.1:port (listening when asked); -1 when taken.
int OccupyPort(uint16_t port, bool listen);
// A TCP socket listening on a port of 127.0.0.1 the kernel chose, which goes
// into port; -1 when none could be had.
int ListenOnLoopback(uint16_t& port);

// A loopback TCP port p, free with the count - 1 ports after it in steps of
// step, below the range the system hands out by itself: a connection of
// another test never lands on it, only another test's own choice could.
// 0 when none was found.
uint16_t FreeLoopbackPorts(unsigned count = 1, unsigned step = 1);

// Waits until a unix socket server takes connections at path: its file
// appears when it binds, a moment before it listens. The probe connection
// sends no byte and is waited on until the server has closed it, so that
// its handling is over when this returns.
bool WaitForUnixServer(const std::string& path, int timeoutMs = 30000);

// Runs a program that writes the files `outputs` (certificates and keys for
// test peers, slow to make) and returns whether they were written. The first
// run with an argument list is kept in the build folder; later runs, in this
// process or another test's, copy what it wrote. Output paths count only by
// their last folder and name, other files named in argv by their content,
// and the n-th such call of a process gets the n-th kept result, so that
// two calls of one test still get different files.
bool RunCachedMaker(const std::vector<std::string>& argv, const std::vector<std::string>& outputs);

// A certificate and its private key, as PEM texts.
struct PemPair {
    std::string cert, key;
};
// A self-signed certificate from `openssl req -x509` with reqArgs (the key's
// kind, subject, days), made once for the whole run through RunCachedMaker
// in a private folder removed before it returns; empty texts when openssl
// fails.
PemPair MakeSelfSigned(const std::vector<std::string>& reqArgs);

}  // namespace testsupport

namespace testsupport {

// A stand-in for another program's unix socket: accepts connections one at a
// time, takes what arrives until the sender pauses (50 ms) or closes, records
// it, and answers with `answer` (when not empty) before closing. Written on
// the plain socket API, independent of the suite's socket code.
class RecordingListener {
public:
    explicit RecordingListener(const std::string& path, std::string answer = "");
    ~RecordingListener();
    bool ok() const { return fd_ >= 0; }
    std::vector<std::string> Messages() const;
    // Waits until at least n messages arrived.
    bool WaitFor(size_t n, int timeoutMs = 20000) const;
    void SetAnswer(const std::string& answer);
    // Answers each message with what the function makes of it (in place of
    // the one answer; an empty text answers nothing).
    void SetResponder(std::function<std::string(const std::string& message)> responder);
    // Stops accepting (new connections then queue up unanswered).
    void Pause(bool paused) { paused_ = paused; }

private:
    void Loop();
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::string answer_;
    std::function<std::string(const std::string&)> responder_;
    std::vector<std::string> messages_;
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

}  // namespace testsupport
