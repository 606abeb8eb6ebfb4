#include "AgentService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"

AgentService* AgentService::GetInstance() {
    static AgentService instance;
    return &instance;
}

bool AgentService::InitService() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        MV_LOGE("create event pipe failed, errno=%d, %s", errno, strerror(errno));
        return false;
    }
    pipeRead_ = fds[0];
    pipeWrite_ = fds[1];
    return true;
}

void AgentService::UninitService() {
    int readEnd = pipeRead_.exchange(-1);
    int writeEnd = pipeWrite_.exchange(-1);
    if (readEnd >= 0) {
        close(readEnd);
    }
    if (writeEnd >= 0) {
        close(writeEnd);
    }
}

void AgentService::PipeWrite(pid_t pid, int status) {
    int32_t record[2] = {static_cast<int32_t>(pid), static_cast<int32_t>(status)};
    int fd = pipeWrite_.load();
    ssize_t written = fd >= 0 ? write(fd, record, sizeof(record)) : -1;
    if (written != static_cast<ssize_t>(sizeof(record))) {
        MV_LOGE("write child status failed, errno=%d, fd=%d", errno, fd);
    }
}

void AgentService::Logout() { MV_LOGI("agent link not connected, no logout frame queued"); }

void AgentService::FlushMsg() {}

std::string AgentService::GetSN() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sn_;
}

void AgentService::SetSN(const std::string& sn) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sn_ = sn;
}

void AgentService::LogoutQuorin() {
    _MvJsonParamsObj params;
    params.method = "LOGOUT_CLIENT";
    std::string message;
    MvJsonRpc builder;
    builder.BuildNotifyObj(params, message);
    int result = TupalClient::SendLocalMessageNoBlock(message, TupalClient::QuorinSocketPath());
    MV_LOGI("send LOGOUT_CLIENT to the login client, result:%d", result);
}

int AgentService::GetOsType() {
    // The value of the first "ID=" line of os-release.
    std::ifstream release(torvin::paths::System("/etc/os-release"));
    std::string line;
    std::string id;
    while (std::getline(release, line)) {
        if (line.compare(0, 3, "ID=") == 0) {
            id = line.substr(3, 255);
            break;
        }
    }
    if (id.find("deepin") != std::string::npos || id.find("uos") != std::string::npos) {
        return 1;
    }
    return id.find("kylin") != std::string::npos ? 2 : 0;
}

static void SetDockForceQuit(const char* value) {
    std::vector<std::string> argv = {"gsettings", "set", "com.deepin.dde.dock",
                                     "force-quit-app", value};
    torvin::CommandResult result = torvin::Runner().Run(argv, false);
    if (!result.started || result.exitCode != 0) {
        MV_LOGE("gsettings set com.deepin.dde.dock force-quit-app %s failed", value);
    }
}

void AgentService::uos_disable_force_quit() { SetDockForceQuit("disabled"); }

void AgentService::uos_enable_force_quit() { SetDockForceQuit("enabled"); }
