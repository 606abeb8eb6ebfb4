// The agent's HTTPS control endpoint: one GET per operation on 127.0.0.1,
// path /CSAgent, the operation and its arguments in the query, answered with
// one JSON record (or a script line that calls the page's callback).
//
// The endpoint runs on its own thread, "WebServer", over libmicrohttpd driven
// from that thread (no threads of the kit). Short operations are answered
// there at once; the long ones (those that wait on hastor, the VDC or a
// program) run one at a time, in the order they came, on the long-operation
// thread, while their connections wait suspended in the kit.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent.h"
#include "PageOrigin.h"
#include "IdleConnections.h"
#include "LongOperations.h"
#include "Torvin/ECThread.h"
#include "Torvin/Params.h"
#include "Torvin/WakeEvent.h"

struct MHD_Daemon;
class AuthKeepManager;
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
    // The wait ended without its notice: the hastor it was bound to ended its
    // session (its link closed, or it logged out), or the agent stops.
    bool ended = false;

private:
    friend class WebServer;
    WebServer* server_ = nullptr;
    int tag_ = 0;
    uint32_t eventId_ = 0;
    uint64_t seen_ = 0;
    uint64_t hastorGeneration_ = 0;  // 0: bound to no hastor
};

class WebServer : public ECThread {
public:
    // An operation handler: reads the parsed request, writes the reply and
    // returns 0, or -1 when it failed (the failure reply is then sent).
    typedef int (WebServer::*Handler)(const Params& params, std::string& reply);

    static constexpr uint16_t kBasePort = 31113;
    static constexpr uint16_t kPortStep = 11;
    static constexpr uint16_t kExtraPorts = 7;
    // Long operations that may wait behind the one in hand; more are refused
    // at once, so that they never fill the connection limit.
    static constexpr size_t kMaxQueuedLongOperations = 32;
    // Connections without a request that may stand once they have had their
    // grace; each one above closes one of them (IdleConnections.h tells
    // which), so they never take more than this part of the kit's connection
    // limit for longer than a grace.
    static constexpr size_t kIdleConnectionCap = 16;
    // How long a new connection has to send its first flight before it is
    // judged: time for a client that has just connected to be heard on a
    // loaded machine, well within the request deadline.
    static constexpr int64_t kIdleConnectionGraceMs = 1000;
    // How long one poll of the listener waits when nothing is due: the kit's
    // own time-outs and the idle sweeps shorten it, and whatever another
    // thread hands the loop (a resumed request, a stop) wakes it, so an idle
    // endpoint need not wake by itself more than once a minute.
    static constexpr int kPollTimeoutMs = 60000;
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

    // Ends the run loop; pending waits end at once.
    void StopListen();
    bool IsListening() const { return listening_; }

    // A socket listening on 127.0.0.1 at the first free port of base,
    // base + step, ... (extra ports after the base), else at one the system
    // picks; the port in *chosen. -1 when none.
    static int ListenOnUsablePort(uint16_t base, uint16_t step, uint16_t extra, uint16_t* chosen);
    // Chooses the port, reads the user's certificate and key (making them
    // the first time) and starts the listener on 127.0.0.1; 0 or -1.
    int InitMongoose();
    // Runs the certificate-import script for the user's own browsers, once
    // the user has a new certificate, with that certificate (PEM, no key) as
    // its standard input.
    void ImportBrowserCert(const std::string& certPem);
    // Stops the listener and forgets the certificate and key.
    void UninitMongoose();
    // The port listened on (0 before InitMongoose).
    uint16_t GetPort() const { return port_; }

    // Fills the op table and the white list (part of Init).
    void InitRequestTables();
    // The whole request handling below the HTTP layer: the method, the raw
    // request target and what the browser headers tell of its page give the
    // reply body.
    std::string HandlerHttpRequest(const std::string& method, const std::string& target,
                                   const ostrel::PageOrigin& origin = ostrel::PageOrigin());
    // Whether a TCP connection from peer (accepted on the listener) may be
    // served: it must come from this user's or root's process.
    bool AcceptsPeer(const struct sockaddr* peer);
    // Whether the request's operation is a long one (run by RunLong); bad
    // requests, unknown operations and the short ones are answered at once.
    bool IsLongRequest(const std::string& method, const std::string& target, std::string& op) const;
    // Queues a long operation (op names it); false, without calling it, once
    // the endpoint stops.
    bool RunLong(const std::string& op, LongOperations::Job job);

    // Makes the loop run the kit now (any thread).
    void WakeLoop();
    // The kit's connection events (endpoint thread).
    void OnConnectionOpened(const void* connection, int fd);
    void OnConnectionRequest(const void* connection);
    void OnConnectionClosed(const void* connection);
    // The endpoint shuts a connection that has not sent its request
    // (endpoint thread).
    void OnConnectionShut(const void* connection);
    // A long request waits for its reply, or has ended (endpoint thread).
    void OnLongRequestQueued() { ++longRequests_; }
    void OnLongRequestEnded() { --longRequests_; }
    // A request's connection is suspended in the kit (endpoint thread), or is
    // about to be resumed (any thread, before the kit is told).
    void OnRequestSuspended() { ++suspendedRequests_; }
    void OnRequestResuming() { --suspendedRequests_; }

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
    // event id) came after LockEvent, false after timeoutMs or when the wait
    // ended without it (wait.ended). INT64_MAX waits without limit. The
    // notice's value goes to wait.result.
    bool WaitEvent(EventWait& wait, int64_t timeoutMs);
    // Binds a registered wait to the hastor of that start generation: the end
    // of that hastor's session (or of a later one) ends the wait, also when
    // it came before this call.
    void BindToHastor(EventWait& wait, uint64_t generation);
    // The session of the hastor of that generation has ended (its link
    // closed, or it logged out): every wait bound to it or to an earlier one
    // ends at once.
    void EndHastorWaits(uint64_t generation, const char* why);
    // Ends every wait, and every later one at once (the agent stops).
    void EndAllWaits(const char* why);
    // Called by the socket server; wakes the waits of this kind.
    void NotifyEvent(int tag, int64_t result, uint32_t eventId = 0);
    // The value of the last notice of any kind.
    int64_t GetEventResult();
    // A fresh event id for a resource start (never 0).
    uint32_t NextEventId();

    Agent& GetAgent() { return agent_; }
    // Asks hastor to end its session, as LOGOUT does.
    void LogoutHastor();
    // The socket server that reaches hastor (null when there is none).
    void SetSocketServer(SocketServerThread* sockets) { sockets_ = sockets; }
    SocketServerThread* GetSocketServer() const { return sockets_.load(); }
    // The authentication keep: SET_TWFID asks it for a key, the pendra scene
    // signs in through it (null: neither).
    void SetAuthKeep(AuthKeepManager* keep) { authKeep_ = keep; }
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
    // A page may set the VDC address only to its own host, and reads the
    // session's secrets only when it is a page of the VDC.
    bool PageMayRun(const Params& params, const ostrel::PageOrigin& origin);
    bool IsVdcPageHost(const std::string& host);
    // Keeps the host an operation named, when it set the VDC address, and
    // follows the address the agent puts for it.
    void NoteVdcHostNamed(const Params& params, const std::string& hostBefore);
    void Wake();
    // Whether a run of the kit now may move anything (endpoint thread).
    bool KitHasWork() const;

    // The rate limit of resource starts: false when the last one was at most
    // 1000 ms ago; the time moves on in both cases.
    bool StartTimeCheck();
    void ForgetWait(EventWait& wait);
    // Runs the kit until the long requests have their replies sent, briefly.
    void SendLongReplies();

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

    // The UDM and pendra scenes.
    void InitSceneHandlers();
    int UDMCheckLogout(const Params& params, std::string& reply);
    int UDMSetConfig(const Params& params, std::string& reply);
    int UDMCheckReLogin(const Params& params, std::string& reply);
    int UDMGetServerVersion(const Params& params, std::string& reply);
    int UDMCheckUpdate(const Params& params, std::string& reply);
    int UDMVdcLogout(const Params& params, std::string& reply);
    int UDMCheckVDCLogout(const Params& params, std::string& reply);
    int UDMStartHastorAndAuth(const Params& params, std::string& reply);
    int UDMStartServiceClient(const Params& params, std::string& reply);
    int UDMLogout(const Params& params, std::string& reply);
    int UDMRefreshRcList(const Params& params, std::string& reply);
    int PendraCheckIsLogout(const Params& params, std::string& reply);
    int GetServerVersion(const Params& params, std::string& reply);
    int PendraLogout(const Params& params, std::string& reply);
    int StartHastorAndAuth(const Params& params, std::string& reply);
    int PendraCheckReLogin(const Params& params, std::string& reply);

    std::atomic<bool> listening_{true};
    std::map<std::string, Handler> CSAgentOpTable;
    // The operations that answer at once, without waiting on anything outside.
    std::set<std::string> shortOps_;
    LongOperations longOperations_{kMaxQueuedLongOperations};
    std::unique_ptr<IdleConnections> idle_;
    int longRequests_ = 0;
    // The connections whose request has come (endpoint thread), and how many
    // of them wait suspended for a long operation.
    std::set<const void*> requestsInHand_;
    std::atomic<int> suspendedRequests_{0};
    MHD_Daemon* daemon_ = nullptr;
    Agent agent_;
    std::vector<std::string> whiteList_;
    std::mutex tokenMutex_;
    std::string token_;
    uint16_t basePort_ = kBasePort;
    uint16_t portStep_ = kPortStep;
    uint16_t extraPorts_ = kExtraPorts;
    uint16_t port_ = 0;
    // The port the peer check compares with (set before the listener starts).
    uint16_t listenPort_ = 0;
    // The VDC host as a request last named it, and the host the agent keeps
    // for it: a page of that name stays the VDC's after the agent has put
    // the address for the name, and until the address is set otherwise.
    std::mutex pageMutex_;
    std::string namedVdcHost_;
    std::string namedVdcHostNow_;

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
    std::set<EventWait*> waits_;
    uint64_t endedHastorGeneration_ = 0;
    bool waitsClosed_ = false;

    std::atomic<SocketServerThread*> sockets_{nullptr};
    std::atomic<AuthKeepManager*> authKeep_{nullptr};
    int64_t serviceWaitMs_;
    int64_t remoteWaitMs_;
    int64_t startGapMs_;

    // Short and long operations run on two threads: the flags both touch are atomic.
    std::atomic<bool> loginChecked_{false};
    std::atomic<bool> remoteSessionBusy_{false};
    bool hadRemoteSessionStart_ = false;
    int64_t lastRemoteSessionStart_ = 0;  // ms of the steady clock
    std::atomic<int> versionErrorShown_{0};
    std::atomic<bool> downloadError_{false};

    // The certificate and key the listener serves, PEM.
    std::string certPem_;
    std::string keyPem_;
    torvin::WakeEvent wake_;
    // A secret the current reply carries, masked when the reply is logged;
    // one per thread, as the two threads each build their own replies.
    static thread_local std::string replySecret_;
};
