// hastor's side of the link to the local agent ostrel: greeting, heartbeats,
// the session data ostrel hands over and its orders; also the owner of the
// session state the other parts share (the child-exit event pipe among it).
// A lost link ends the session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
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
    // Records the started tray's pid; true when the session already ended
    // meanwhile (the caller then calls HandleLogout to tell the tray).
    static bool RecordTray(pid_t tray);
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
    // Takes a configuration document as ostrel's frame 0xF00B hands it over.
    void ApplyConfXml(const std::string& text);
    // The client's version text (read once).
    static std::string GetVersion();
    // The texts ostrel handed over: the resource list and the configuration XML.
    std::string GetRcListText() const;
    std::string GetConfXmlText() const;
    // The heartbeat settings of ostrel's hello reply (0: none).
    int64_t GetHeartbeatInterval() const { return heartbeatInterval_.load(); }
    int64_t GetHeartbeatTimeout() const { return heartbeatTimeout_.load(); }

    // ---- the desktop session and the resources in use ----------------------
    // One entry per started session: {rc id, rc type, pid}.
    struct UsedResInfo {
        uint32_t rcId;
        uint32_t rcType;
        int32_t pid;
    };
    // The running corvel: its pid (-1 when none), the resource it shows (rc id
    // -1 when none), that resource's type and the VM id of its desktop.
    int32_t GetSessionPid() const { return sessionPid_.load(); }
    std::atomic<int32_t>& GetSessionPidRef() { return sessionPid_; }
    void SetSessionPid(int32_t pid) { sessionPid_ = pid; }
    void ClearSessionPid();
    int32_t GetCurRcId() const { return curRcId_.load(); }
    uint32_t GetCurRcType() const { return curRcType_.load(); }
    uint64_t GetVmId() const { return vmId_.load(); }
    void SetCurrentRc(int32_t rcId, uint64_t vmId, uint32_t rcType);
    // The resource a requested switch goes to.
    int32_t GetFutureRcId() const { return futureRcId_.load(); }
    uint32_t GetFutureRcType() const { return futureRcType_.load(); }
    void SetFutureRc(int32_t rcId, uint32_t rcType);
    // The name of a switch type, for the log.
    static const char* SwitchRcTypeName(int type);
    // The corvel pid of the first switch; -1 until then, never reset.
    int32_t GetSwitchSrcPid() const { return switchSrcPid_.load(); }
    void SetSwitchSrcPid(int32_t pid) { switchSrcPid_ = pid; }
    // corvel's fetch of its session parameters. A start forgets earlier
    // fetches before it starts corvel; the get_session_params handler notes
    // the fetch of the running session's own pid.
    void ForgetSessionParamsFetch();
    void NoteSessionParamsFetched(int32_t pid);
    // Waits until the corvel of pid has fetched its parameters: true; false
    // when it ended (the session pid changed), the wait ran out or the
    // services stop.
    bool WaitSessionParamsFetched(int32_t pid);
    // Tests: how long a start waits for that fetch (30 s).
    void SetSessionParamsWaitForTesting(int ms) { paramsWaitMs_ = ms; }
    // The open-interval guard: false when the previous open was less than
    // 1000 ms ago. Every call, refused or not, counts as an open.
    bool OpenIntervalElapsed();
    void AddUsedResInfo(uint32_t rcId, uint32_t rcType, int32_t pid);
    // Drops every entry of that process (its end was reaped).
    void ClearResInfo(int32_t pid);
    std::vector<UsedResInfo> GetUsedResInfo() const;
    // The start the user declined to hold up for a client update.
    void ReportUpgradeCanceled(uint32_t eventId);
    // Tests: the session state of a fresh process.
    void ResetSessionForTesting();

    // ---- remote-application sessions (LomacySessions.cpp) -------------------
    // One lomacy per application server, each with a sequence number 0..9
    // that names its socket lomacy.sock.<n>.
    static constexpr int kMaxLomacy = 10;
    // Starts the lomacy of a server with a sequence number taken for it and
    // records it; false when it could not be started.
    bool StartLomacy(uint32_t serverId, int sequence);
    // Whether pid is a recorded lomacy.
    bool MatchLomacyPid(pid_t pid);
    // The end of a lomacy was reaped: reports an abnormal end to the tray,
    // then frees its sequence number and forgets it.
    void ClearLomacyPid(pid_t pid, int status);
    // Ends every lomacy and forgets them all.
    void TermAllLomacyPid();
    // Asks every lomacy to log its session off.
    void LogoffAllLomacy();
    // The sequence number (-1: none) and pid (0: none) of a server's lomacy.
    int GetLomacySeq(uint32_t serverId);
    pid_t GetLomacyPid(uint32_t serverId);
    bool HasLomacyPid();
    // A lomacy or a corvel runs.
    bool IsExistActiveSession();
    // Takes the lowest free sequence number (-1 when all are taken); frees one.
    int TakeLomacySeq();
    void FreeLomacySeq(int sequence);
    // Whether the lomacy of a sequence number shows windows.
    void SetHasRappRunning(int sequence, bool running);
    bool AnyRappRunning() const;
    // Tests: forgets every lomacy without touching the processes.
    void ResetLomacyForTesting();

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

    std::atomic<int64_t> lastOpenTime_{0};
    std::atomic<int32_t> curRcId_{-1};
    std::atomic<int32_t> futureRcId_{0};
    std::atomic<uint64_t> vmId_{0};
    std::atomic<uint32_t> curRcType_{0};
    std::atomic<uint32_t> futureRcType_{0};
    std::atomic<int32_t> switchSrcPid_{-1};
    std::atomic<int32_t> sessionPid_{-1};
    mutable std::mutex usedResMutex_;
    std::vector<UsedResInfo> usedRes_;

    std::mutex paramsMutex_;
    std::condition_variable paramsCond_;
    int32_t paramsFetchedPid_ = -1;  // guarded by paramsMutex_
    std::atomic<int> paramsWaitMs_;

    struct LomacyEntry {
        int32_t pid;
        uint32_t serverId;
        int32_t sequence;
    };
    mutable std::mutex lomacyMutex_;  // guards the table and the sequence slots
    std::map<uint32_t, LomacyEntry> lomacyTable_;
    uint32_t lomacySlots_[kMaxLomacy] = {};
    std::atomic<uint8_t> rappRunning_[kMaxLomacy] = {};

    std::atomic<int> pipeRead_{-1};
    std::atomic<int> pipeWrite_{-1};

    std::mutex noticeMutex_;
    std::condition_variable noticeCond_;
    bool noticeFlag_ = false;
    bool noticeStop_ = false;
    std::vector<std::thread> noticeThreads_;  // joined when the service stops
};
