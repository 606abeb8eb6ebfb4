// Checks a process id that came from another program before fennig signals it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fennig {

// Whether pid is a live process of our own uid whose executable is named
// program (the last part of /proc/PID/exe). Refusals are logged.
bool IsOwnProgram(pid_t pid, const std::string& program);

// Sends SIGTERM to pid after IsOwnProgram; false (logged) when refused or failed.
bool TerminateOwnProgram(pid_t pid, const std::string& program);

// The ids in the first line of a pidof output: each blank-separated word's
// leading decimal number (words without one are skipped), at most 127 bytes read.
std::vector<pid_t> ParsePidList(const std::string& output);

// The session's lomacy processes are the children of the process that started
// fennig (hastor), recorded here once the parent check at start has passed.
void SetSessionParent(pid_t parent);

// Asks pidof for every process named lomacy and ends those that are ours and
// of this session: children of the session parent while it is still ours.
// Returns how many were signalled.
int TerminateLomacyProcesses();

}  // namespace fennig
