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

namespace fennig {

bool IsOwnProgram(pid_t pid, const std::string& program) {
    if (pid <= 1) {
        MV_LOGE("refused to signal pid %d", static_cast<int>(pid));
        return false;
    }
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat info;
    if (stat(proc.c_str(), &info) != 0) {
        MV_LOGE("process %d does not exist", static_cast<int>(pid));
        return false;
    }
    if (info.st_uid != getuid()) {
        MV_LOGE("process %d belongs to uid %u, not to us", static_cast<int>(pid),
                static_cast<unsigned>(info.st_uid));
        return false;
    }
    char target[PATH_MAX];
    ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        MV_LOGE("process %d: its program cannot be read: %s", static_cast<int>(pid),
                strerror(errno));
        return false;
    }
    std::string exe(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    std::string name = exe.substr(exe.find_last_of('/') + 1);
    if (name != program) {
        MV_LOGE("process %d runs %s, not %s", static_cast<int>(pid), exe.c_str(), program.c_str());
        return false;
    }
    return true;
}

bool TerminateOwnProgram(pid_t pid, const std::string& program) {
    if (!IsOwnProgram(pid, program)) {
        return false;
    }
    if (kill(pid, SIGTERM) != 0) {
        MV_LOGE("kill %d failed: %s", static_cast<int>(pid), strerror(errno));
        return false;
    }
    return true;
}

std::vector<pid_t> ParsePidList(const std::string& output) {
    std::string line = output.substr(0, 127);
    line = line.substr(0, line.find('\n'));
    std::vector<pid_t> pids;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        long value = 0;
        size_t digits = 0;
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

int TerminateLomacyProcesses() {
    torvin::CommandResult result = torvin::Runner().Run({"pidof", "lomacy"}, true);
    int count = 0;
    for (pid_t pid : ParsePidList(result.output)) {
        MV_LOGI("send sig term to %d", static_cast<int>(pid));
        if (TerminateOwnProgram(pid, "lomacy")) {
            ++count;
        }
    }
    return count;
}

}  // namespace fennig
