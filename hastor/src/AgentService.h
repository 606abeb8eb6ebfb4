// hastor's side of the link to the local agent, and the owner of the session
// state the other parts share. The link itself comes with the agent link; this
// holds the child-exit event pipe that the main loop reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "ECService.h"

class AgentService : public ECService {
public:
    static AgentService* GetInstance();

    bool InitService() override;
    void UninitService() override;

    // One 8-byte record {i32 pid, i32 wait status} per reaped child.
    void PipeWrite(pid_t pid, int status);
    int GetPipeReadFd() const { return pipeRead_.load(); }

    // Queues the logout frame for the local agent, and sends what is queued.
    void Logout();
    void FlushMsg();

    // The terminal's serial number, as the local agent gave it (empty before).
    std::string GetSN() const;
    void SetSN(const std::string& sn);

    // Tells the login client that the session ended (LOGOUT_CLIENT).
    static void LogoutQuorin();

    // 1 on Deepin or UOS, 2 on Kylin, 0 elsewhere (from /etc/os-release).
    static int GetOsType();
    static void uos_disable_force_quit();
    static void uos_enable_force_quit();

private:
    AgentService() = default;
    std::atomic<int> pipeRead_{-1};
    std::atomic<int> pipeWrite_{-1};
    mutable std::mutex stateMutex_;
    std::string sn_;
};
