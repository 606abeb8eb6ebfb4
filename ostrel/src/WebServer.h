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

    // The wait pair. A waiter takes the mutex with LockEvent before it triggers
    // what it waits for, then calls WaitEvent, so that no notice is lost.
    void LockEvent();
    // Waits with the mutex LockEvent took and releases it. True when notified,
    // false on time-out. INT64_MAX waits without limit; 0 counts as 1 s.
    bool WaitEvent(int64_t seconds);
    void NotifyEvent(int tag, int64_t result);
    int64_t GetEventResult();

    Agent& GetAgent() { return agent_; }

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

    // Operations.
    int CheckALive(const Params& params, std::string& reply);
    int GetToken(const Params& params, std::string& reply);
    int SetServer(const Params& params, std::string& reply);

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

    std::mutex eventMutex_;
    std::condition_variable eventCond_;  // waits on the steady clock
    uint64_t eventCount_ = 0;
    int64_t eventResult_ = -1;

    bool loginChecked_ = false;
    bool remoteSessionBusy_ = false;
    std::atomic<int> versionErrorShown_{0};
    std::atomic<bool> downloadError_{false};

    // The certificate and key the listener serves, PEM.
    std::string certPem_;
    std::string keyPem_;
    int wake_[2] = {-1, -1};
    // A secret the current reply carries, masked when the reply is logged.
    std::string replySecret_;
};
