#include "OstrelProcess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "Agent.h"
#include "AuthKeep.h"
#include "SocketServer.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/SignalWatcher.h"
#include "WebServer.h"
#include "garvo/MvJsonRpc.h"

namespace {

// How long the main thread waits on the endpoint's condition per round.
constexpr long kMainWaitSeconds = 10;
// How long a stop gives the logout frame to reach hastor.
constexpr int64_t kLogoutFlushMs = 2000;
// How long hastor gets to end after the logout, and then after SIGTERM (its
// own forced exit comes five seconds after a stop signal).
constexpr int64_t kHastorLogoutEndMs = 2000;
constexpr int64_t kHastorTermEndMs = 6000;

std::atomic<bool> g_stopRequested{false};

}  // namespace

void InitLog() {
    torvin::StartLog("ostrel.log", LOG_LEVEL_INFO, JsonGlobalSetLogCallback);
}

int ReapChildren(Agent& agent) {
    return torvin::ReapChildren([&agent](pid_t pid, int) { agent.OnChildExit(pid); });
}

bool ChildReaper::Start(torvin::SignalWatcher::Handler onStop) {
    bool started;
    if (onStop) {
        started = watcher_.Start({SIGCHLD, SIGTERM, SIGINT, SIGHUP}, [this, onStop](int signo) {
            if (signo == SIGCHLD) {
                ReapChildren(agent_);
            } else {
                onStop(signo);
            }
        });
    } else {
        started = watcher_.Start({SIGCHLD}, [this](int) { ReapChildren(agent_); });
    }
    if (!started) {
        return false;
    }
    // Children that ended before the signal was taken here.
    ReapChildren(agent_);
    return true;
}

void ChildReaper::Stop() {
    watcher_.Stop();
}

void RequestStop(int signo) {
    MV_LOGI("[main] signal %d (%s): ostrel stops", signo, strsignal(signo));
    WebServer* server = WebServer::GetInstance();
    // As LOGOUT does: hastor ends its session, and with it its children.
    server->LogoutHastor();
    g_stopRequested = true;
    server->StopListen();
}

namespace {

// Another user's file at the agent's fixed socket name stays there (the run
// folder is sticky): say so at once rather than after the endpoint.
bool SocketNameFree() {
    std::string held =
        torvin::NameHeldByAnother(torvin::paths::Shared(morvane::shared::kOstrelSocket));
    if (!held.empty()) {
        MV_LOGE("[main] %s: ostrel cannot start", held.c_str());
        return false;
    }
    return true;
}

// The local sockets, after the endpoint; when they cannot start, the
// endpoint's start is undone.
bool StartSockets(WebServer* server, AuthKeepManager* keep, SocketServerThread* sockets) {
    if (!sockets->Start(0)) {
        MV_LOGE("[main] start socket server failed (is another ostrel running?)");
        server->StopListen();
        server->Stop();
        keep->Uninit();
        return false;
    }
    sockets->SetKeyAuthHandler([keep](uint64_t connection, const std::string& address) {
        return keep->KeepAuthAsync(connection, address);
    });
    return true;
}

// Until a stop signal (or LOGOUT) ends the endpoint's listening.
void WaitUntilStopped(WebServer* server) {
    if (g_stopRequested) {
        server->StopListen();  // the stop came while the endpoint was starting
    }
    while (server->IsListening()) {
        server->LockCondition();
        if (!server->IsListening()) {
            server->Wait(-1);  // only releases the mutex
            break;
        }
        server->Wait(kMainWaitSeconds);
    }
    MV_LOGI("[main] webserver stop");
}

void StopServing(WebServer* server, AuthKeepManager* keep, SocketServerThread* sockets) {
    server->Stop();
    // A key sign-in still running answers its launcher before the sockets go.
    keep->Uninit();
    if (g_stopRequested) {
        sockets->FlushLink(kLogoutFlushMs);  // the logout reaches hastor
        // hastor ends on the logout, unless a start in flight holds it: it
        // must not outlive the agent, polling the VDC with nobody to answer.
        server->GetAgent().EndHastorAtStop(kHastorLogoutEndMs, kHastorTermEndMs);
    }
    sockets->Stop();  // removes ostrel.sock
}

}  // namespace

int RunWebServer() {
    MV_LOGD("[main] RunWebServer");
    if (!SocketNameFree()) {
        return 1;
    }
    ECHttpRequest::HttpRequestInit();
    WebServer* server = WebServer::GetInstance();
    AuthKeepManager* keep = AuthKeepManager::GetInstance();
    server->SetAuthKeep(keep);
    // A failed start is told by one line and the exit status: whatever
    // started ostrel must not take it for a running agent.
    if (!server->Start(0)) {
        MV_LOGE("[main] webserver start failed.");
        ECHttpRequest::HttpRequestCleanup();
        return 1;
    }
    MV_LOGI("[main] webserver started.");
    SocketServerThread* sockets = SocketServerThread::GetInstance();
    if (!StartSockets(server, keep, sockets)) {
        ECHttpRequest::HttpRequestCleanup();
        return 1;
    }
    // After the endpoint's start, which asked wardeck for the hardware ids
    // the kept file is bound to.
    keep->Start();

    WaitUntilStopped(server);

    StopServing(server, keep, sockets);
    ECHttpRequest::HttpRequestCleanup();
    MV_LOGI("[main] end.");
    return 0;
}

int OstrelMain(int argc, char** argv) {
    MV_LOGD("[main] enter");
    InitLog();
    ChildReaper reaper(WebServer::GetInstance()->GetAgent());
    reaper.Start(&RequestStop);
    // A kernel that refuses an empty argument vector hands over one empty name.
    if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
        return RunWebServer();
    }
    MV_LOGE("arg num error %d", argc);
    return 1;
}
