// wardeck, the suite's one root process: its request table on wardeck.sock
// and the accept loop that serves each request in a child process of its own.
// Any local user can connect, so every request is checked, and a handler acts
// only for the calling user (SO_PEERCRED) on that user's own processes and
// files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "HardwareIdentity.h"
#include "NamePlacer.h"
#include "NameTurn.h"
#include "UpdateInstaller.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/WakeEvent.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"

namespace wardeck {

// How the server is sized; tests shrink the waits. Every local user may
// connect, so no one user may hold more than a share of the server. The
// parent reads each request whole before a child serves it: a connection that
// is slow to send, or says nothing, costs a descriptor, never a worker, and is
// closed at its deadline.
struct ServeOptions {
    size_t maxRequest = 64 * 1024;  // bytes of one request
    int firstByteMs = 2000;         // for a request to begin
    int receiveMs = 10000;          // for a whole request to arrive
    int sendMs = 10000;             // for the reply to leave
    int maxChildren = 8;            // requests served at the same time
    int maxPerUser = 4;             // of them for one uid
    // Beyond maxChildren, children for the request of a uid that has none
    // under way: other users who fill the children never keep a user's
    // one request waiting, and the daemon's forks stay bounded all the same.
    int firstRequestChildren = 8;
    // Connections the parent holds while their requests arrive or wait for a
    // child: of one uid (root aside), beyond which a new one is closed unread,
    // and of all uids, beyond which new ones wait in the listen queue. A
    // request arrives in a moment from the suite's programs; these bounds are
    // for the connections of a user who sends slowly or not at all, and keep
    // the parent's descriptors (1024 under the service manager) within reach.
    int maxHeldPerUser = 64;
    int maxHeld = 512;
    // New connections one uid (root aside) may open: a burst of
    // userBurst, then userPerSecond a second. Each connection served costs
    // the daemon a fork, a millisecond or more of its time; the suite's
    // programs open a few per session start. Beyond that rate a connection is
    // closed unread, without a fork, so that one user's connect-and-close
    // loop costs the daemon little more than the accept, and everything else
    // in the queue is still taken at the same wake-up.
    int userBurst = 32;
    int userPerSecond = 16;
    // How often a child of wardeck's sweeps the cells root left in the
    // shared folders (the first sweep runs at once).
    int sweepMs = 60000;
};

// The new connections of each uid, against the rate of ServeOptions.
class UserConnectionRate {
public:
    using Clock = std::chrono::steady_clock;
    // Whether the uid may open one more connection now; counts it.
    bool Admit(uid_t uid, const ServeOptions& options, Clock::time_point now = Clock::now());

private:
    struct Budget {
        double tokens = 0;
        Clock::time_point refilled;
        unsigned long long refused = 0;  // since the last one admitted
    };
    std::map<uid_t, Budget> budgets_;
};

class SuperSocket {
public:
    typedef garvo::RpcHandler Handler;

    // The process-wide instance, built on the first call.
    static SuperSocket& GetInstance();

    SuperSocket();
    ~SuperSocket();
    SuperSocket(const SuperSocket&) = delete;
    SuperSocket& operator=(const SuperSocket&) = delete;

    // Tests: where the hardware facts come from (the real machine by default).
    void SetHardwareSource(std::shared_ptr<HardwareSource> source);
    HardwareIdentity& identity() { return identity_; }
    // Tests: the free-space probe and the waits of do_update.
    void SetUpdateSettings(const UpdateSettings& settings) { updateSettings_ = settings; }

    // Enters the methods of wardeck.sock.
    void InitHandlerMap();
    // Replaces (or adds) the handler of one method.
    void SetHandler(const std::string& method, Handler handler);
    bool LoadHardwareInfo();
    void LogCurSysInfo();

    // Checks one request and calls its handler for the caller: 0 when a
    // handler was called (whatever it returned), -1 when refused.
    int ProcessMsg(const std::string& message, const torvin::PeerCredentials& caller,
                   std::string& reply);

    // Listens on wardeck.sock; false (logged) when it cannot.
    bool Init();
    // Serves until stop is signalled (it stays set). Each request is read
    // whole here and served by a forked child; at most maxChildren run, and
    // beyond them up to firstRequestChildren, each for a uid with no other.
    void Run(const ServeOptions& options, const torvin::WakeEvent& stop);
    // Wakes the loop to reap ended children at once rather than at its next
    // round; async-signal-safe, for the SIGCHLD handler.
    void WakeForChildren() { childEnded_.Signal(); }
    int listenerFd() const { return listener_.fd(); }

    // The handlers.
    int HandlerShortCuts(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                         garvo::RpcAnswer& answer);
    int HandlerHardWareFeature(const _MvJsonParamsObj& request,
                               const torvin::PeerCredentials& caller, garvo::RpcAnswer& answer);
    int HandlerSignalSend(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                          garvo::RpcAnswer& answer);
    int HandlerSignalClearBar(const _MvJsonParamsObj& request,
                              const torvin::PeerCredentials& caller, garvo::RpcAnswer& answer);
    int HandlerDoUpdate(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                        garvo::RpcAnswer& answer);
    int HandlerExecShellCmd(const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                            garvo::RpcAnswer& answer);

private:
    using Clock = std::chrono::steady_clock;
    // A connection the parent holds until its request has arrived whole and
    // a child is free to serve it.
    struct Held {
        torvin::PeerCredentials peer;
        garvo::RpcRequestReader reader;
        Clock::time_point accepted;
        bool begun = false;  // a byte arrived
        bool whole = false;  // the request is complete: it waits for a child
        Held(const torvin::PeerCredentials& who, size_t maxRequest, Clock::time_point now)
            : peer(who), reader(maxRequest), accepted(now) {}
    };

    // Takes the connections waiting at this wake-up, each held or closed at once.
    void AcceptWaiting(const ServeOptions& options);
    // Holds the connection unless its uid is past its rate or its share.
    void HoldOrClose(int fd, const torvin::PeerCredentials& peer, const ServeOptions& options);
    // Reads what arrived on a held connection; closes it when its request
    // cannot be taken.
    void ReadHeld(int fd);
    // Closes the held connections past their deadline; the milliseconds to
    // the next deadline (at most kPollMs).
    int CloseExpired(const ServeOptions& options);
    // Hands whole requests, in the order they arrived, to children while
    // there is room for them and their uid.
    void StartWaiting(const ServeOptions& options);
    void ServeInChild(int fd, const std::string& request, const torvin::PeerCredentials& peer,
                      const ServeOptions& options);
    void Drop(int fd);
    void DropAll();
    // Reaps ended children; returns how many request children ended.
    int ReapChildren();
    // Starts the sweeping child when none runs and its time has come; ends it.
    void KeepSweeper(const ServeOptions& options);
    void StopSweeper();
    // In a child forked by the loop: the parent's signal mask and descriptors
    // (the listener, the held connections) left behind.
    void LeaveParent();
    // Runs, and forgets, what the request's handler left for after the reply.
    void RunAfterReply();
    // How many request children serve the uid now.
    int ServingFor(uid_t uid) const;
    int HeldBy(uid_t uid) const;

    garvo::RpcMethodTable methods_;
    HardwareIdentity identity_;
    UpdateSettings updateSettings_;
    std::shared_ptr<HardwareSource> source_;
    torvin::LocalListener listener_;
    torvin::WakeEvent childEnded_;
    int children_ = 0;
    std::map<pid_t, uid_t> childOwners_;  // request child to the uid it serves
    std::map<int, Held> held_;            // by descriptor
    std::deque<int> waiting_;             // whole requests, first come first
    UserConnectionRate rate_;
    pid_t importPid_ = -1;
    pid_t sweeperPid_ = -1;
    Clock::time_point nextSweeper_;
    AfterReply afterReply_;
    // Root's turn at the shared names, which the loop gives to one request
    // child at a time; and, in a request child, its channel to ask for it.
    NameTurnKeeper turns_;
    int turnChannel_ = -1;
    friend int StartImportBrowserCert(SuperSocket& server);
};

// Starts the certificate-import script without waiting; its end is logged
// by the accept loop. 0 when it started.
int StartImportBrowserCert(SuperSocket& server);

// The hwfeature answer of an identity.
void AnswerHardware(garvo::RpcAnswer& answer, const HardwareIdentity& identity);

}  // namespace wardeck
