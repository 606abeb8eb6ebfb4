// The agent's HTTPS control endpoint: one GET per operation on 127.0.0.1,
// path /CSAgent, the operation and its arguments in the query, answered with
// one JSON record (or a script line that calls the page's callback).
//
// The endpoint runs on its own thread, "WebServer", over libmicrohttpd driven
// from that thread (no threads of the kit). Requests are served one at a
// time, and every handler runs on that thread to its end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.h"
#include "Torvin/ECThread.h"
#include "Torvin/Params.h"

struct MHD_Daemon;
class SocketServerThread;
class WebServer;

// What a notice of the socket server tells. A wait ends only on a notice of
// its own kind, and a start result only the wait of the start it answers.
enum EventTag : int {
    kEventServiceStarted =
        1,                  // hastor's tray agent runs (its notice, or an acknowledgement after it)
    kEventLogout = 2,       // hastor logged the session out
    kEventStartResult = 3,  // hastor answered one resource start (matched by its event id)
    kEventAutoTest = 4,     // an automatic-test result
};

// One pending wait. LockEvent makes it before the waiter triggers what it
// waits for, so that an answer that arrives before WaitEvent is kept.
class EventWait {
public:
    EventWait() = default;
    ~EventWait();
    EventWait(const EventWait&) = delete;
    EventWait& operator=(const EventWait&) = delete;

    // The value of the notice that ended the wait (-1 before).
    int64_t result = -1;

private:
    friend class WebServer;
    WebServer* server_ = nullptr;
    int tag_ = 0;
    uint32_t eventId_ = 0;
    uint64_t seen_ = 0;
};

class WebServer : public ECThread {
public:
    // An operation handler: reads the parsed request, writes the reply and
    // returns 0, or -1 when it failed (the failure reply is then sent).
    typedef int (WebServer::*Handler)(const Params& params, std::string& reply);

    static constexpr uint16_t kBasePort = 31113;
    static constexpr uint16_t kPortStep = 11;
    static constexpr uint16_t kExtraPorts = 7;
    // How long one poll of the listener waits.
    static constexpr int kPollTimeoutMs = 3000;
    // The environment variable that moves the first port tried (tests).
    static constexpr const char* kBasePortEnv = "MORVANE_OSTREL_BASE_PORT";

    // The process's endpoint.
    static WebServer* GetInstance();

    WebServer();
    ~WebServer() override;

    // The op table, the wait pair, the Agent and the listener.
    bool Init() override;
    void Uninit() override;
    void Run() override;

    // Ends the run loop.
    void StopListen();
    bool IsListening() const { return listening_; }

    static bool IsPortUsable(uint16_t port);
    // The first usable port of base, base + step, ... (extra ports after the
    // base), else one the system picks; 0 when none.
    static uint16_t DetectUsablePort(uint16_t base, uint16_t step, uint16_t extra);
    uint16_t DetectUsablePort();
    // Chooses the port, reads the certificate and starts the listener on
    // 127.0.0.1; 0 or -1.
    int InitMongoose();
    // Stops the listener and forgets the certificate and key.
    void UninitMongoose();
    // The port listened on (0 before InitMongoose).
    uint16_t GetPort() const { return port_; }

    // Fills the op table and the white list (part of Init).
    void InitRequestTables();
    // The whole request handling below the HTTP layer: the method and the raw
    // request target give the reply body.
    std::string HandlerHttpRequest(const std::string& method, const std::string& target);

    // The reply record, plain and pendra forms.
    static void FormatResponse(const std::string& type, bool success, const std::string& msg,
                               int64_t errCode, const Params& params, std::string& reply);
    static void FormatPendraResponse(const std::string& type, bool success, const std::string& msg,
                                     int64_t result, int64_t errCode, const Params& params,
                                     std::string& reply);
    static void PackResponse(const std::string& json, const Params& params, std::string& reply);
    // Whether a callback name may be placed into a reply: letters, digits,
    // "_", "$" and "." only, 1 to 64 characters.
    static bool IsScriptIdentifier(const std::string& name);
    // Equal texts, compared in time that does not depend on where they differ.
    static bool TokenEquals(const std::string& a, const std::string& b);

    int DumbHandler(const Params& params, std::string& reply);

    // The wait pair. A waiter registers with LockEvent before it triggers what
    // it waits for (a start result: with the event id it sends), then calls
    // WaitEvent, so that no notice of its kind is lost.
    void LockEvent(EventWait& wait, int tag, uint32_t eventId = 0);
    // True when a notice of the wait's kind (for a start result: with its
    // event id) came after LockEvent, false after timeoutMs. INT64_MAX waits
    // without limit. The notice's value goes to wait.result.
    bool WaitEvent(EventWait& wait, int64_t timeoutMs);
    // Called by the socket server; wakes the waits of this kind.
    void NotifyEvent(int tag, int64_t result, uint32_t eventId = 0);
    // The value of the last notice of any kind.
    int64_t GetEventResult();
    // A fresh event id for a resource start (never 0).
    uint32_t NextEventId();

    Agent& GetAgent() { return agent_; }
    // The socket server that reaches hastor (null when there is none).
    void SetSocketServer(SocketServerThread* sockets) { sockets_ = sockets; }
    SocketServerThread* GetSocketServer() const { return sockets_.load(); }
    // How long START_SERVICE and START_REMOTE_SESSION wait (tests).
    void SetWaitTimes(int64_t serviceMs, int64_t remoteMs);

    // Accessors of the endpoint's flags (endpoint thread, except where noted).
    std::string GetCurrentToken();
    bool IsLoginChecked() const { return loginChecked_; }
    void SetLoginChecked(bool checked) { loginChecked_ = checked; }
    bool IsRemoteSessionBusy() const { return remoteSessionBusy_; }
    void SetRemoteSessionBusy(bool busy) { remoteSessionBusy_ = busy; }
    bool IsDownloadError() const { return downloadError_; }
    void SetDownloadError(bool error) { downloadError_ = error; }  // also the socket server
    int GetVersionErrorShown() const { return versionErrorShown_; }
    void SetVersionErrorShown(int shown) { versionErrorShown_ = shown; }  // also the socket server

protected:
    // Adds or replaces an operation of the table.
    void SetOpHandler(const std::string& op, Handler handler) { CSAgentOpTable[op] = handler; }

private:
    void InitMsgHandlerMap();
    int CheckRequestToken(const Params& params);
    bool IsWhiteOPOrCMD(const std::string& op);
    // Asks wardeck again while the MAC is all zeros; false while it is unusable.
    bool HardwareIdentityUsable();
    void Wake();

    // The rate limit of resource starts: false when the last one was at most
    // 1000 ms ago; the time moves on in both cases.
    bool StartTimeCheck();
    void ForgetWait(EventWait& wait);

    // Operations.
    int CheckALive(const Params& params, std::string& reply);
    int CheckIsLogin(const Params& params, std::string& reply);
    int CheckVer(const Params& params, std::string& reply);
    int GetToken(const Params& params, std::string& reply);
    int SetServer(const Params& params, std::string& reply);
    int SetBrower(const Params& params, std::string& reply);
    int SetStartType(const Params& params, std::string& reply);
    int SetTWFID(const Params& params, std::string& reply);
    int StartService(const Params& params, std::string& reply);
    int CheckLogout(const Params& params, std::string& reply);
    int GetSessionID(const Params& params, std::string& reply);
    int Logout(const Params& params, std::string& reply);
    int GetHID(const Params& params, std::string& reply);
    int GetAllHID(const Params& params, std::string& reply);
    int StartRemoteSession(const Params& params, std::string& reply);
    int SetLogLevel(const Params& params, std::string& reply);
    int SetLanguage(const Params& params, std::string& reply);
    int GetClientInfo(const Params& params, std::string& reply);
    int GetClientVer(const Params& params, std::string& reply);

    std::atomic<bool> listening_{true};
    std::map<std::string, Handler> CSAgentOpTable;
    MHD_Daemon* daemon_ = nullptr;
    Agent agent_;
    std::vector<std::string> whiteList_;
    std::mutex tokenMutex_;
    std::string token_;
    uint16_t basePort_ = kBasePort;
    uint16_t portStep_ = kPortStep;
    uint16_t extraPorts_ = kExtraPorts;
    uint16_t port_ = 0;

    friend class EventWait;
    static constexpr int kEventTags = 5;
    std::mutex eventMutex_;
    std::condition_variable eventCond_;  // waits on the steady clock
    uint64_t eventCounts_[kEventTags] = {};
    int64_t eventResults_[kEventTags] = {-1, -1, -1, -1, -1};
    int64_t eventResult_ = -1;
    // The start results being waited for, by event id: answered, value.
    std::map<uint32_t, std::pair<bool, int64_t>> awaitedStarts_;
    std::atomic<uint32_t> lastEventId_{0};

    std::atomic<SocketServerThread*> sockets_{nullptr};
    int64_t serviceWaitMs_;
    int64_t remoteWaitMs_;
    int64_t startGapMs_;

    bool loginChecked_ = false;
    bool remoteSessionBusy_ = false;
    bool hadRemoteSessionStart_ = false;
    int64_t lastRemoteSessionStart_ = 0;  // ms of the steady clock
    std::atomic<int> versionErrorShown_{0};
    std::atomic<bool> downloadError_{false};

    // The certificate and key the listener serves, PEM.
    std::string certPem_;
    std::string keyPem_;
    int wake_[2] = {-1, -1};
    // A secret the current reply carries, masked when the reply is logged.
    std::string replySecret_;
};
