/*
 * Guards each signal fennig sends to a process id it did not create: the id must name a live
 * program of the same user, and for lomacy it must also be a child of the recorded session parent.
 * TerminateLomacyProcesses ties the pieces together. It parses the pidof output, filters the ids
 * by parent, and signals each through the own-program check, relying on SetSessionParent having
 * run first.
 */
#include "OwnProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/ProcessSignal.h"

namespace fennig {

namespace {

// Holds 0 until SetSessionParent runs.
pid_t g_sessionParent = 0;

}  // namespace

bool IsOwnProgram(pid_t pid, const std::string& program) {
    std::string why;
    if (!torvin::IsOwnProgram(pid, program, &why)) {
        MV_LOGE("process %d: %s", static_cast<int>(pid), why.c_str());
        return false;
    }
    return true;
}

bool TerminateOwnProgram(pid_t pid, const std::string& program) {
    if (!torvin::SignalOwnProgram(pid, program, SIGTERM)) {
        MV_LOGE("kill %d failed: %s", static_cast<int>(pid), strerror(errno));
        return false;
    }
    return true;
}

std::vector<pid_t> ParsePidList(const std::string& output) {
    // Reads at most 127 bytes and only up to the first line break; words past that are ignored.
    std::string line = output.substr(0, 127);
    line = line.substr(0, line.find('\n'));
    std::vector<pid_t> pids;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        long value = 0;
        size_t digits = 0;
        // Digits stop being taken once the value reaches INT_MAX / 10, so it fits pid_t. "123abc"
        // gives 123, while "0" and "abc" are skipped.
        while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9' &&
               value < INT_MAX / 10) {
            value = value * 10 + (word[digits] - '0');
            ++digits;
        }
        if (digits > 0 && value > 0) {
            pids.push_back(static_cast<pid_t>(value));
        }
    }
    return pids;
}

void SetSessionParent(pid_t parent) {
    g_sessionParent = parent;
}

int TerminateLomacyProcesses() {
    torvin::CommandResult result = torvin::Runner().Run({"pidof", "lomacy"}, true);
    // Once the session parent has ended, its lomacy processes belong to
    // whoever took them over, together with other sessions' ones: none is ours.
    const pid_t session = g_sessionParent;
    // Checked once for the whole list: if fennig's parent is no longer the recorded one, no lomacy
    // process is signalled.
    const bool parentKnown = torvin::IsSignallablePid(session) && getppid() == session;
    int count = 0;
    for (pid_t pid : ParsePidList(result.output)) {
        pid_t parent = 0;
        if (!parentKnown || !torvin::ReadProcessParent(pid, parent) || parent != session) {
            MV_LOGI("lomacy %d is not of this session: left alone", static_cast<int>(pid));
            continue;
        }
        MV_LOGI("send sig term to %d", static_cast<int>(pid));
        if (TerminateOwnProgram(pid, "lomacy")) {
            ++count;
        }
    }
    return count;
}

}  // namespace fennig
