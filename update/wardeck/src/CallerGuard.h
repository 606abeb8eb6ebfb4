// What wardeck checks before it acts for a caller of its socket, which any
// local user may reach: a process it signals must be a program of the suite
// running as the caller, a file it writes must land in the caller's own folder
// with the caller's ownership, and a script it runs for a caller runs with
// the caller's rights.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wardeck {

// Whether the signal is one a caller may send to its own programs.
bool SignalAllowed(int signal);

// Sends an allowed signal to pid only when it is a program of the suite
// running as uid (the program name when given), through
// torvin::SignalSuiteProgramOf. 0 when sent; -1 (logged) when refused or when
// the kernel refused it.
int SignalOwnProcess(pid_t pid, int signal, uid_t uid, const std::string& name = "");

// Every running process of uid that is the installed program name.
std::vector<pid_t> FindOwnPrograms(uid_t uid, const std::string& name);

// Takes on the caller's identity for the rest of this process (a request's
// child): its groups, gid and uid. Without root only our own identity can be
// taken. False (logged) when any step failed.
bool BecomeCaller(uid_t uid, gid_t gid);

// The destination of a log export, checked as far as it can be before the
// caller's identity is taken: an absolute path without "." or ".." pieces or
// control characters whose folder is a real folder owned by uid. folder and
// name receive its two parts.
bool CheckExportPath(const std::string& path, uid_t uid, std::string& folder, std::string& name);

// Creates name in folder (a new file, never through a link, mode 0600) and
// writes data into it; run as the caller, so the file is the caller's.
bool WriteNewFile(const std::string& folder, const std::string& name, const std::string& data);

}  // namespace wardeck
