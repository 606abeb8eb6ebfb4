#include "ClientState.h"

#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AgentService.h"
#include "InputWatch.h"
#include "LomacySessions.h"
#include "ServiceManager.h"
#include "SpiceSession.h"
#include "TimeQryService.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"

ClientState* ClientState::GetInstance() {
    static ClientState instance;
    return &instance;
}

pid_t StartFennig(torvin::ChildStartReport* report) {
    ServiceManager* manager = ServiceManager::GetInstance();
    // Note the letters: fennig takes the start type with -s. The session id,
    // its -t, goes in the environment, where other users cannot read it.
    std::vector<std::string> argv = {
        torvin::paths::Bin("fennig"),       "-h", manager->GetHost(),      "-p",
        std::to_string(manager->GetPort()), "-s", manager->GetStartType(), "-r",
        std::to_string(getpid()),
    };
    torvin::SpawnOptions options;
    options.parentDeathSignal = SIGTERM;
    options.execFailureStatus = 0;
    options.environment = {{torvin::kSessionIdEnv, manager->GetSessionId()}};
    report->Prepare(options);
    pid_t pid = torvin::Runner().Spawn(argv, options);
    report->Spawned();
    return pid;
}

bool read_nbytes(int fd, void* buffer, size_t n) {
    if (buffer == nullptr) {
        return false;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t got = read(fd, buffer, n);
        if (got == static_cast<ssize_t>(n)) {
            return true;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        MV_LOGE("read client socket error, %d, %s", errno, strerror(errno));
        return false;
    }
    MV_LOGE("read counts exceed max when EAGAIN");
    return false;
}

void ProcessChildQuitStatus() {
    int fd = AgentService::GetInstance()->GetPipeReadFd();
    if (fd < 0) {
        MV_LOGE("get pipe read fd failed");
        return;
    }
    ClientState* state = ClientState::GetInstance();
    while (state->IsRunning()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval timeout = {1, 0};
        int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            MV_LOGE("wait error select failed");
            break;
        }
        if (ready == 0) {
            continue;
        }
        int32_t record[2] = {0, 0};
        if (!read_nbytes(fd, record, sizeof(record))) {
            MV_LOGE("read data error");
            break;
        }
        state->HandleChildQuit(record[0], record[1]);
    }
}

namespace {

// The end of corvel, the desktop session.
void HandleSpiceQuit(pid_t pid) {
    AgentService* agent = AgentService::GetInstance();
    // Cleared only while it is still this corvel's: a switch may have started
    // the next one meanwhile. (Before its used-resources entry goes: a start
    // still making that entry then sees the end and drops it itself.)
    int32_t expected = pid;
    if (agent->GetSessionPidRef().compare_exchange_strong(expected, -1)) {
        MV_LOGI("Clear spicec pid");
    }
    agent->ClearResInfo(pid);
    TupalClient::SendClearBar();
    InputWatch::GetInstance()->StopWatch();
    TimeQryService::GetInstance()->SetTimeQryUpdate(false);
    MV_LOGI("spicec [%d] closed", pid);
}

}  // namespace

void ClientState::HandleChildQuit(pid_t pid, int status) {
    if (pid <= 0) {
        return;
    }
    if (pid == trayPid_.load()) {
        HandleTrayQuit(pid);
        return;
    }
    bool isSession;
    {
        // A corvel that ends right after its start is matched only once its
        // pid has been recorded.
        std::lock_guard<std::mutex> lock(SessionStartMutex());
        isSession = pid == AgentService::GetInstance()->GetSessionPid();
    }
    if (isSession) {
        HandleSpiceQuit(pid);
        return;
    }
    if (AgentService::GetInstance()->MatchLomacyPid(pid)) {
        HandleLomacyQuit(pid, status);
        return;
    }
    // Other children (commands, pelgrim) are not tracked.
}

void ClientState::HandleTrayQuit(pid_t pid) {
    AgentService* agent = AgentService::GetInstance();
    int32_t sessionPid = agent->GetSessionPid();
    trayPid_ = -2;
    if (sessionPid > 0) {
        ForceKillProcess(sessionPid, "corvel");
        agent->ClearSessionPid();
        TupalClient::SendClearBar();
    }
    MV_LOGI("tray [%d] closed", pid);
    agent->LogoffAllLomacy();
    std::string flag = torvin::paths::LogoutFlagFile();
    if (access(flag.c_str(), F_OK) == 0) {
        ServiceManager::GetInstance()->SetActiveLogout(true);
        if (unlink(flag.c_str()) != 0) {
            MV_LOGE("Remove logout flag file failed");
        }
    }
    run_ = false;
}
