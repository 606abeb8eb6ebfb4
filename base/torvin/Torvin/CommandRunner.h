// The one way the suite starts other programs: fork and execve with an
// argument vector, never a shell. Tests replace the process-wide runner with a
// scripted one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace torvin {

struct CommandResult {
    bool started = false;  // false when the program could not be started at all
    int waitStatus = -1;   // as from waitpid; -1 when unknown
    int exitCode = -1;     // the exit code, or -1 when it did not exit normally
    std::string output;    // standard output, when it was captured
};

struct SpawnOptions {
    // The signal the child gets when this process dies (0: none). Such a child
    // is forked on a thread of the runner's that lasts as long as the process,
    // so the thread that asked for it may end without signalling it.
    int parentDeathSignal = 0;
    int execFailureStatus = 255;  // the child's exit status when the exec fails
    // Variables set in the child's environment, beside (or in place of) the
    // caller's own.
    std::vector<std::pair<std::string, std::string>> environment;
    // A close-on-exec descriptor that the child alone keeps open across its
    // exec, at the same number (-1: none).
    int inheritedDescriptor = -1;
};

// The variable that hands a session id to a child program. A command line is
// readable by every user in /proc, a process's environment only by its owner.
constexpr const char* kSessionIdEnv = "MORVANE_SESSION_ID";

// The session id this process was handed in its environment, "" when none.
// The variable is removed, so that the id reaches no program started later.
std::string TakeSessionIdFromEnvironment();

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs argv[0] (a path, or a name looked up in PATH) and waits for its end.
    virtual CommandResult Run(const std::vector<std::string>& argv, bool captureOutput) = 0;
    // Runs argv[0] as Run does, with input as its standard input: a sealed
    // file in memory, which no other user can reach or change, and which the
    // program may read more than once (also as /dev/stdin).
    virtual CommandResult RunWithInput(const std::vector<std::string>& argv,
                                       const std::string& input, bool captureOutput) = 0;
    // Starts argv[0] without waiting. Returns the child's pid, or -1 when it could
    // not be started (exec failures are reported, then the child ends).
    virtual pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) = 0;
};

// The process-wide runner.
CommandRunner& Runner();
// Tests: replaces the runner (null restores the real one).
void SetRunnerForTesting(std::shared_ptr<CommandRunner> runner);

// A process-wide child reaper (hastor's SIGCHLD handling) tells the runner the
// status of each child it took, so that a Run() waiting for it still learns it.
void NoteChildExit(pid_t pid, int waitStatus);

// The one child reaper of a process (run on its SIGCHLD thread): takes every
// child that has ended, without waiting, notes each for the runner and hands
// it to onExit. Returns how many were taken.
int ReapChildren(const std::function<void(pid_t pid, int waitStatus)>& onExit);

// The real runner.
class SystemCommandRunner : public CommandRunner {
public:
    CommandResult Run(const std::vector<std::string>& argv, bool captureOutput) override;
    CommandResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                               bool captureOutput) override;
    pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) override;
};

}  // namespace torvin
