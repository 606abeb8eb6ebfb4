// The server side of ostrel.sock: one thread runs a select loop over the
// listening socket and one connection object per accepted client. It cuts the
// byte streams into AGT frames, hands each message to its handler, keeps the
// connection of the hastor this agent started as the hastor link, watches
// that link's heartbeat, and offers the senders through which the endpoint's
// operations and the key sign-in reach hastor or dunmoor.
//
// Who may say what: every peer is checked with SO_PEERCRED (our own uid or
// root). The session messages (types 1 to 8) are taken only from the hastor
// process the agent started last; the other clients' messages (9, 11, 13, 14)
// from any checked peer. A frame longer than its type can need is refused as
// soon as its head has arrived, so no peer makes the agent hold more than one
// small frame.
//
// Connections live in the selector, which owns and frees them. Other threads
// reach a connection only through the registry of this thread object, under
// its mutex; a connection leaves the registry on the loop thread before the
// selector frees it, so a sender never meets a freed connection. Frames
// queued from another thread wake the loop through a WakeEvent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Torvin/AgentProtocol.h"
#include "Torvin/ECLoopBuffer.h"
#include "Torvin/ECThread.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/SelectSocket.h"
#include "Torvin/Selector.h"
#include "Torvin/WakeEvent.h"

class Agent;
class WebServer;
class SocketServerThread;

// The listening socket "/run/morvane/hastor/ostrel.sock".
class SocketListen : public SocketBase {
public:
    SocketListen(Selector* selector, SocketServerThread& owner, const std::string& path);
    ~SocketListen() override;

    // Listens (mode 0600, a stale socket of our own replaced) and registers
    // with the selector; 1 on success, -1 on failure.
    int Init() override;
    // Accepts one connection; the listener checks its peer.
    int OnRead() override;
    int OnError() override;

    // Takes an accepted, checked connection into the loop; false when that
    // fails (the descriptor is then closed).
    bool AdoptConnection(int fd, const torvin::PeerCredentials& peer);
    // Loop thread: whether ostrel.sock is still this listener's, taken back
    // when it was removed or replaced; false with *why naming the holder,
    // and the listener then serves nothing: its owner drops it.
    bool KeepName(std::string* why);
    // Why the last Init or KeepName failed.
    std::string Failure() const;

private:
    SocketServerThread& owner_;
    std::string path_;
    torvin::LocalListener listener_;
};

// One accepted connection.
class SocketServer : public SocketBase {
public:
    // The largest payload a client frame may carry, whatever its type.
    static constexpr size_t kMaxClientPayload = 1024;
    // The largest payload the client message of this type can need; -1 for a
    // type no client sends.
    static long MaxPayload(uint16_t type);

    SocketServer(Selector* selector, int fd, SocketServerThread& owner,
                 const torvin::PeerCredentials& peer, bool fromHastor, uint64_t generation,
                 uint64_t id);
    ~SocketServer() override;

    // The two buffers, non-blocking mode and read interest; 1 or -1.
    int Init() override;
    int OnRead() override;
    int OnWrite() override;
    int OnError() override;

    // Received bytes: frames them and handles every whole frame. 0 to go on,
    // -1 when the connection is to be dropped (it has then left the registry).
    int ReceiveBytes(const void* data, size_t size);
    // The peer closed, or a read failed: forgets the connection and logs the
    // session out when it was the live hastor link. Returns -1.
    int OnPeerClosed();

    // Frames and queues one message (any thread). False when the connection
    // is going or the frame cannot be queued.
    bool SendMessage(uint16_t type, const void* data, size_t length);
    // The key sign-in result: type 10 with "1" or "0".
    bool ReplyVDIShort(bool passed);
    // 0xF008 with the resource list, under the Agent's XML lock.
    bool SendRcList();
    // 0xF00B with the configuration as fetched, under the Agent's XML lock.
    bool SendConfXml();
    // 0xF005 when the link has acknowledged; clears the tray-started flag.
    void LogoutClient();

    uint64_t id() const { return id_; }
    // Bytes queued and not yet written.
    size_t PendingBytes();
    bool IsUsable() const { return usable_ && !dropRequested_; }
    bool IsAcknowledged() const { return acknowledged_; }
    // Whether the heartbeat watch finds the link silent for longer than timeoutMs.
    bool CheckHeartbeatTimeout(int64_t nowMs, int64_t timeoutMs) const;
    // Asks the loop to drop the connection (any thread).
    void RequestDrop();

private:
    // Hands every whole frame the reader holds to its handler; 0 to go on,
    // -1 to drop the connection.
    int ProcessRecvData();
    // The reader's head check: the type is permitted to this peer and the
    // length within what the type can need.
    bool AcceptHead(uint16_t type, uint32_t length) const;
    // Whether this peer may send the type at all; logs a refusal.
    bool Permitted(uint16_t type) const;
    bool ProcessMessage(uint16_t type, const uint8_t* payload, uint32_t length);

    bool HandleHello();
    bool HandleAck();
    bool HandleHeartbeat();
    bool HandleTwfid(const uint8_t* payload, uint32_t length);
    bool HandleLogout();
    bool HandleStartRemoteSessionRes(const uint8_t* payload, uint32_t length);
    bool HandleStartTrayEvent();
    bool HandleAutoTestRes();
    bool HandleKeyAuth(const uint8_t* payload, uint32_t length);
    // Whether the peer may ask for a key sign-in: a process of this user or
    // root running the installed launcher.
    bool IsKeySignInCaller(const torvin::PeerCredentials& peer) const;
    bool HandleConfXML();
    bool HandlePendraLogout();
    bool HandleDownloadError();

    SocketServerThread& owner_;
    const torvin::PeerCredentials peer_;
    const bool fromHastor_;
    const uint64_t generation_;
    const uint64_t id_;

    torvin::AgentFrameReader reader_;
    ECLoopBuffer sendBuff_{2048};
    std::mutex sendLock_;  // the send buffer and the event mask
    std::atomic<int64_t> lastHeartbeat_{0};
    std::atomic<bool> usable_{true};
    std::atomic<bool> acknowledged_{false};
    std::atomic<bool> trayStarted_{false};
    std::atomic<bool> dropRequested_{false};
    int mHastorFd = -1;
};

class SocketServerThread : public ECThread {
public:
    // A key sign-in request (type 9): the requesting connection and the VDC
    // address it names. True when the answer follows later (through
    // ReplyVDIShort); false makes the server answer "0" at once.
    typedef std::function<bool(uint64_t connection, const std::string& address)> KeyAuthHandler;

    // The process's socket server, bound to the process's endpoint.
    static SocketServerThread* GetInstance();

    explicit SocketServerThread(WebServer& server);
    ~SocketServerThread() override;

    // The selector, the wake-up and the listener.
    bool Init() override;
    // Ends the loop, then frees the selector with every socket in it.
    void Uninit() override;
    void Run() override;

    // ---- Senders (any thread)

    // 0xF007 to the hastor link; false ("Has no valid client") without a usable link.
    bool StartRemoteSession(int32_t rcId, const std::string& accessKey, uint32_t eventId);
    // 0xF009 to the hastor link; false without a usable link.
    bool SendLogLevel(int level, int module);
    // LogoutClient on the hastor link, when there is one.
    void SendLogoutMsg();
    // 0xF00F to the hastor link, when there is one.
    void SendLogoutVdcMsg();
    // 0xF008 to the hastor link, when there is one.
    void SendRcList();
    // Takes the hastor link out of the loop and forgets it.
    void CloseSocketServer();
    // Waits up to timeoutMs until everything queued on the hastor link has
    // been written (true), or the link has gone (true).
    bool FlushLink(int64_t timeoutMs);
    // The key sign-in answer to a requesting connection; nothing when that
    // connection has gone.
    bool ReplyVDIShort(uint64_t connection, bool passed);
    void SetKeyAuthHandler(KeyAuthHandler handler);
    // The program a key sign-in must come from: the installed launcher,
    // unless a test names another.
    void SetKeySignInProgram(const std::string& path);
    std::string KeySignInProgram();

    // After every loop round: drops a silent acknowledged link and logs out.
    void CheckSocketServerHeartbeatTiemout();
    // Whether ostrel.sock is still this agent's socket: one removed or
    // replaced while the agent runs is taken back (hastor, the launcher and
    // the updater find the agent only by that name). False, with *why naming
    // the holder, when the name cannot be taken: the agent then serves no
    // socket until a later check takes the name. Any thread: the loop does
    // the check (also by itself, every so often) while the caller waits up
    // to waitMs; a loop that does not answer in time counts as no loss.
    bool KeepName(std::string* why, int64_t waitMs = 5000);

    // ---- For the connections and the listener

    WebServer& server() { return server_; }
    Agent& agent();
    Selector* selector() { return selector_; }
    int64_t heartbeatIntervalMs() const { return heartbeatIntervalMs_; }
    int64_t heartbeatTimeoutMs() const { return heartbeatTimeoutMs_; }
    // The heartbeat settings (tests).
    void SetHeartbeat(int64_t intervalMs, int64_t timeoutMs);

    uint64_t NextConnectionId() { return ++lastConnectionId_; }
    // Adds an accepted connection to the registry.
    void AddConnection(SocketServer* connection);
    // Removes a connection from the registry (and as the hastor link). Loop
    // thread, before the selector frees it; harmless when already removed.
    void Forget(SocketServer* connection);
    // Remembers the connection as the hastor link.
    void UpdateHastorServer(SocketServer* connection);
    // The connection closes: forgets it; true when it was the hastor link.
    bool SetSocketServerUngister(SocketServer* connection);
    // Whether the connection is the hastor link now.
    bool IsHastorLink(const SocketServer* connection);
    // Runs the key sign-in handler; false when there is none.
    bool DispatchKeyAuth(uint64_t connection, const std::string& address);
    // Wakes the loop from another thread.
    void WakeLoop();
    // A connection's send buffer has emptied (FlushLink may be waiting).
    void NotifyFlushed();
    bool OnLoopThread() const;

private:
    // Calls f with the hastor link under the registry mutex (not when null).
    bool WithLink(const std::function<bool(SocketServer&)>& f);
    // After every loop round: the name check asked for, or the one due.
    void CheckName();
    // Listens at ostrel.sock and serves it in the loop; false with *why.
    bool OpenListener(std::string* why);
    // Takes the listener that lost the name out of the loop, closing its socket.
    void DropListener(const std::string& why);
    // With no listener: listens again once nobody else's server keeps the
    // name; *why says who does, or why it failed ("": serving again).
    void ListenAgain(std::string* why);
    void Teardown();

    WebServer& server_;
    Selector* selector_ = nullptr;
    // Owned by the selector; null while ostrel.sock cannot be taken back.
    SocketListen* listener_ = nullptr;
    torvin::WakeEvent wake_;
    int64_t heartbeatIntervalMs_;
    int64_t heartbeatTimeoutMs_;
    std::atomic<uint64_t> lastConnectionId_{0};
    std::atomic<pthread_t> loopThread_{0};
    // Uninit waits for the loop to leave before it frees the selector.
    std::mutex loopMutex_;
    std::condition_variable loopEnded_;
    bool loopDone_ = true;

    std::mutex linkMutex_;  // the registry, the link and the key sign-in handler
    std::map<uint64_t, SocketServer*> connections_;
    SocketServer* mSocketServer = nullptr;
    KeyAuthHandler keyAuth_;
    std::string keySignInProgram_;
    // Signalled under linkMutex_ when a link's send buffer empties or a
    // connection leaves: FlushLink waits on it.
    std::condition_variable flushed_;

    // The name checks asked for and answered, the last answer ("": the name
    // is ours), under nameMutex_; the next check the loop makes by itself.
    std::mutex nameMutex_;
    std::condition_variable nameChecked_;
    uint64_t nameAsked_ = 0;
    uint64_t nameAnswered_ = 0;
    std::string nameFailure_;
    int64_t nextNameCheckMs_ = 0;
};
