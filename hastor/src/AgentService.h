// hastor's side of the link to the local agent ostrel: greeting, heartbeats,
// the session data ostrel hands over and its orders; also the owner of the
// session state the other parts share (the child-exit event pipe among it).
// A lost link ends the session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentClientSocket.h"
#include "ECService.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/ECThread.h"

class AgentService : private ECThread, public ECService {
public:
    static AgentService* GetInstance();
    ~AgentService() override;

    bool InitService() override;
    void UninitService() override;

    // Dispatches one frame from ostrel. A handler that fails ends the session.
    void ProcessMessage(uint16_t type, const void* payload, uint32_t length);

    // One 8-byte record {i32 pid, i32 wait status} per reaped child.
    void PipeWrite(pid_t pid, int status);
    int GetPipeReadFd() const { return pipeRead_.load(); }

    // Frames to ostrel: the tray runs (7), the session ends (5), a start's result (6).
    bool HandleTrayStart();
    void Logout();
    bool SendStartResult(uint32_t eventId, int32_t result);
    // Sends what is queued for ostrel now, on the caller's thread.
    void FlushMsg();

    // Ends the session: the tray agent is asked to quit (its end ends hastor),
    // or, with no tray running, hastor's service threads stop.
    static void HandleLogout();
    // Tells the login client that the session ended (LOGOUT_CLIENT).
    static void LogoutQuorin();
    // ostrel's order to leave the current VDC (UDM mode).
    void LogoutVDC();

    // Wakes the notice thread: the tray reported that it runs.
    void NotifyIconThread();

    // The hardware identity, as ostrel gave it (empty before).
    std::string GetSN() const;
    std::string GetMac() const;
    std::string GetRealIp() const;
    std::string GetRealIpv6() const;
    void SetSN(const std::string& sn);
    // The command that opens web pages ("xdg-open" once ostrel named a browser).
    std::string GetBrowserCmd() const;
    // The texts ostrel handed over: the resource list and the configuration XML.
    std::string GetRcListText() const;
    std::string GetConfXmlText() const;
    // The heartbeat settings of ostrel's hello reply (0: none).
    int64_t GetHeartbeatInterval() const { return heartbeatInterval_.load(); }
    int64_t GetHeartbeatTimeout() const { return heartbeatTimeout_.load(); }

    // 1 on Deepin or UOS, 2 on Kylin, 0 elsewhere (from /etc/os-release).
    static int GetOsType();
    static void uos_disable_force_quit();
    static void uos_enable_force_quit();

private:
    AgentService();
    bool Init() override;
    void Uninit() override;
    void Run() override;

    static void OnFrame(void* context, uint16_t type, const void* payload, uint32_t length);
    bool SendHello();
    bool SendHeartBeart(int64_t now);
    bool HandleHelloRes(const void* payload, uint32_t length);
    bool HandleBrowser(const void* payload, uint32_t length);
    bool HandleHardInfo(const void* payload, uint32_t length);
    bool HandleStartRemoteSession(const void* payload, uint32_t length);
    bool HandleRcConf(const void* payload, uint32_t length);
    bool HandleConfXml(const void* payload, uint32_t length);
    void StartNoticeThread();

    std::unique_ptr<CSAgentClientSocket> socket_;
    std::atomic<int64_t> lastHeartbeatReply_{0};
    std::atomic<int64_t> lastHeartbeatSent_{0};
    std::atomic<int64_t> heartbeatTimeout_{0};
    std::atomic<int64_t> heartbeatInterval_{0};

    mutable std::mutex stateMutex_;  // guards the texts below
    std::string sn_, mac_, realIp_, realIpv6_;
    std::string browserCmd_;
    std::string rcListText_;
    std::string confXmlText_;

    std::atomic<int> pipeRead_{-1};
    std::atomic<int> pipeWrite_{-1};

    std::mutex noticeMutex_;
    std::condition_variable noticeCond_;
    bool noticeFlag_ = false;
    bool noticeStop_ = false;
    std::vector<std::thread> noticeThreads_;  // joined when the service stops
};
