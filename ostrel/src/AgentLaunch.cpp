// The version rules and the programs the agent starts: hastor (one start at a
// time, never while an update runs), pelgrim for updates and error messages,
// and the language switch script. Every start goes through the command
// runner: an argument vector, no shell, and nothing but exec in the child.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Agent.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/UpdateMark.h"
#include "nadrel/PidFd.h"
#include "nadrel/ProcessExitMonitor.h"

namespace {

// The status a child ends with when its program cannot be executed.
constexpr int kExecFailureStatus = 1;
// Versions from this one on may be updated to.
const char* const kLowestUpgradeVersion = "5.5.3.1";
const char* const kLowestPendraVersion = "5.5.6.0";

// -1, 0 or 1 as a compares with b over their first three numbers.
int CompareThree(const std::vector<long>& a, const std::vector<long>& b) {
    for (size_t i = 0; i < 3; ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i] ? 1 : -1;
        }
    }
    return 0;
}

std::string CommandLineForLog(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        line += (i == 0 ? "" : " ") + argv[i];
    }
    return line;
}

}  // namespace

void Agent::SetHastorExitWait(int64_t ms) {
    std::lock_guard<std::mutex> lock(pidMutex_);
    hastorExitWaitMs_ = ms;
}

// ---- hastor ------------------------------------------------------------------

void Agent::WaitForHastorExit(pid_t pid) {
    int64_t waitMs;
    {
        std::lock_guard<std::mutex> lock(pidMutex_);
        if (hastorPid_ != pid) {
            return;  // reaped since it was looked up
        }
        waitMs = hastorExitWaitMs_;
    }
    // The reaper's OnChildExit ends this wait as well as the process's end.
    if (!nadrel::WaitpidTimeout(pid, std::chrono::milliseconds(waitMs))) {
        MV_LOGW("last hastor %d did not exit in time, killed it", static_cast<int>(pid));
    }
    std::lock_guard<std::mutex> lock(pidMutex_);
    if (hastorPid_ == pid) {
        hastorPid_ = -1;
    }
}

bool Agent::EndHastorAtStop(int64_t logoutWaitMs, int64_t termWaitMs) {
    int pidfd = -1;
    pid_t pid;
    {
        // Still recorded: not reaped, so the pid is still our child's.
        std::lock_guard<std::mutex> lock(pidMutex_);
        pid = hastorPid_;
        if (pid > 0) {
            pidfd = nadrel::OpenPidFd(pid);
        }
    }
    if (pid <= 0) {
        return true;
    }
    if (pidfd < 0) {
        // No pidfd on this system: the wait that kills at its end.
        return nadrel::WaitpidTimeout(pid, std::chrono::milliseconds(logoutWaitMs + termWaitMs));
    }
    auto ended = [pidfd](int64_t ms) {
        pollfd entry{pidfd, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(ms)) > 0;
    };
    bool gone = ended(logoutWaitMs);
    if (!gone) {
        MV_LOGW("hastor %d still runs after the logout, ended by SIGTERM", static_cast<int>(pid));
        nadrel::SendSignalThroughPidFd(pidfd, SIGTERM);
        gone = ended(termWaitMs);
        if (!gone) {
            MV_LOGW("hastor %d did not end on SIGTERM, killed it", static_cast<int>(pid));
            nadrel::SendSignalThroughPidFd(pidfd, SIGKILL);
            gone = ended(termWaitMs);
        }
    }
    close(pidfd);
    return gone;
}

bool Agent::ClientIsUpdating() {
    // Only root's updater can make the mark: nothing another user makes,
    // locks or floods counts, and what cannot be told counts as an update.
    if (torvin::UpdateMarkStands(0)) {
        MV_LOGE("client is updating, exit");
        return true;
    }
    return false;
}

std::string Agent::HastorStartFailure() {
    std::lock_guard<std::mutex> lock(pidMutex_);
    return hastorReport_.Take();
}

std::string Agent::SessionNamesHeld() {
    return torvin::NameHeldByAnother({torvin::paths::Shared(morvane::shared::kHastorSocket),
                                      torvin::paths::Shared(morvane::shared::kFennigSocket)});
}

int Agent::StartMorvaneHastor(const std::string& host, const std::string& port, int& error,
                              std::string* why) {
    error = 0;
    std::string sessionId = GetSessionId();
    if (host.empty() || port.empty() || sessionId.empty()) {
        MV_LOGE("paramter is null!");
        error = 1;
        return -1;
    }
    // The run folder is sticky: a name another user holds stays held, and a
    // hastor started now could serve nothing there.
    std::string held = SessionNamesHeld();
    if (!held.empty()) {
        MV_LOGE("%s: hastor not started", held.c_str());
        error = 2;
        if (why != nullptr) {
            *why = held;
        }
        return -1;
    }
    std::lock_guard<std::mutex> start(startLock_);

    // From here on the hastor started before belongs to an older start: its
    // messages are no longer taken and its link's end is no session logout.
    pid_t last;
    {
        std::lock_guard<std::mutex> lock(pidMutex_);
        ++hastorGeneration_;
        last = hastorPid_;
    }
    if (last > 0) {
        MV_LOGI("waiting for last hastor exit...");
        WaitForHastorExit(last);
    }

    // The update lock is tested here, just before the start.
    if (ClientIsUpdating()) {
        MV_LOGE("client is updating");
        error = 13;
        return -1;
    }

    // The session id goes in hastor's environment, which only this user can
    // read, and not on its command line, which every user can.
    std::vector<std::string> argv = {torvin::paths::Bin("hastor"),
                                     "-h",
                                     host,
                                     "-p",
                                     port,
                                     "-l",
                                     GetLanguage(),
                                     "-t",
                                     GetStartType(),
                                     "-a",
                                     IsUdmMode() ? "1" : "0"};
    torvin::SpawnOptions options;
    options.execFailureStatus = kExecFailureStatus;
    options.environment = {{torvin::kSessionIdEnv, sessionId}};
    torvin::ChildStartReport report;
    report.Prepare(options);
    pid_t pid;
    {
        // The pid is recorded before the socket server can look for it: a
        // connection of the new hastor is judged only once it is known.
        std::lock_guard<std::mutex> lock(pidMutex_);
        pid = torvin::Runner().Spawn(argv, options);
        report.Spawned();
        if (pid > 0) {
            hastorPid_ = pid;
            startedHastorPid_ = pid;
            hastorPidGeneration_ = hastorGeneration_;
            hastorReport_ = std::move(report);
        }
    }
    if (pid <= 0) {
        MV_LOGE("client start failed:%s", CommandLineForLog(argv).c_str());
        error = 2;
        if (why != nullptr) {
            *why = "hastor could not be started";
        }
        return -1;
    }
    MV_LOGI("hastor started, pid:%d, %s", static_cast<int>(pid), CommandLineForLog(argv).c_str());
    return 0;
}

// ---- Version rules -----------------------------------------------------------

void Agent::SplitVersion(const std::string& text, std::vector<long>& numbers,
                         const std::string& separator) {
    numbers.clear();
    if (separator.empty()) {
        return;
    }
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        size_t at = text.find(separator, from);
        if (at == std::string::npos) {
            numbers.clear();
            return;
        }
        numbers.push_back(
            static_cast<long>(torvin::LeadingDigits(text.substr(from, at - from), LONG_MAX)));
        from = at + separator.size();
    }
}

bool Agent::CheckUpgrade(const std::string& version) {
    // No lower limit on CentOS.
    if (ECHttpRequest::GetOsId().find("centos") != std::string::npos) {
        return true;
    }
    if (version.empty()) {
        return false;
    }
    if (version.find("5.4.14") != std::string::npos ||
        version.find("5.4.15") != std::string::npos) {
        return true;
    }
    std::vector<long> offered;
    std::vector<long> lowest;
    SplitVersion(version, offered, ".");
    SplitVersion(kLowestUpgradeVersion, lowest, ".");
    if (offered.size() < 3 || lowest.size() < 3) {
        MV_LOGE("client version spilit error");
        return false;
    }
    return CompareThree(offered, lowest) >= 0;
}

bool Agent::checkVersionUpdatePendraScene(const std::string& version) {
    if (version.empty()) {
        return false;
    }
    if (version.compare(0, 6, "5.6.1.") == 0) {
        return false;
    }
    std::vector<long> offered;
    std::vector<long> lowest;
    SplitVersion(version, offered, ".");
    SplitVersion(kLowestPendraVersion, lowest, ".");
    if (offered.size() < 3 || lowest.size() < 3) {
        MV_LOGE("[pendra] client version spilit error");
        return false;
    }
    if (CompareThree(offered, lowest) < 0) {
        MV_LOGW("[pendra] version is low than 5.5.6,we don't support upgrade automaticly");
        return false;
    }
    return true;
}

// ---- pelgrim and the language script -------------------------------------------

void Agent::Upgrade(const std::string& host, const std::string& port, const std::string& sValue) {
    if (host.empty() || port.empty()) {
        MV_LOGE("get vdc address or vdc port is null, we don't start pelgrim");
        return;
    }
    torvin::SpawnOptions options;
    options.execFailureStatus = kExecFailureStatus;
    pid_t pid = torvin::Runner().Spawn(
        {torvin::paths::Bin("pelgrim"), "-h", host, "-p", port, "-t", GetStartType(), "-s", sValue},
        options);
    if (pid <= 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("start auto update");
}

void Agent::ShowErrorMsg(int code) {
    MV_LOGI("ShowErrorMsg");
    char text[16];
    snprintf(text, sizeof(text), "%d", code);
    torvin::SpawnOptions options;
    options.execFailureStatus = kExecFailureStatus;
    pid_t pid = torvin::Runner().Spawn({torvin::paths::Bin("pelgrim"), "-e", text}, options);
    if (pid <= 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("start error message cap");
}

bool Agent::IsLanguageCode(const std::string& text) {
    if (text.empty() || text.size() > kMaxLanguageCode) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A leading "-" would read as an option of the script.
        if (!letter && (i == 0 || (c != '_' && c != '-'))) {
            return false;
        }
    }
    return true;
}

bool Agent::RunLanguageSwitch(const std::string& language) {
    if (!IsLanguageCode(language)) {
        MV_LOGE("set language failed: not a language code");
        return false;
    }
    torvin::CommandResult result =
        torvin::Runner().Run({torvin::paths::Bin("vdi_lang_switch.sh"), language}, false);
    if (!result.started || result.exitCode != 0) {
        MV_LOGE("set language failed");
        return false;
    }
    return true;
}
