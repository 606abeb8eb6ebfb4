#include "OstrelProcess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Agent.h"
#include "SocketServer.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/SignalWatcher.h"
#include "WebServer.h"
#include "garvo/MvJsonRpc.h"

namespace {

// The agent's own log handler; its constructor resets the process log level.
ECLogHandler g_logHandler;

// How long the main thread waits on the endpoint's condition per round.
constexpr long kMainWaitSeconds = 10;

}  // namespace

void InitLog() {
    std::string path = torvin::paths::Log("ostrel.log");
    g_logHandler.ECLogInit(path.c_str());
    g_logHandler.setLogLevel(LOG_LEVEL_INFO);
    JsonGlobalSetLogCallback(LogV);
}

int ReapChildren(Agent& agent) {
    return torvin::ReapChildren([&agent](pid_t pid, int) { agent.OnChildExit(pid); });
}

bool ChildReaper::Start() {
    if (!watcher_.Start({SIGCHLD}, [this](int) { ReapChildren(agent_); })) {
        return false;
    }
    // Children that ended before the signal was taken here.
    ReapChildren(agent_);
    return true;
}

void ChildReaper::Stop() {
    watcher_.Stop();
}

int RunWebServer() {
    MV_LOGD("[main] RunWebServer");
    ECHttpRequest::HttpRequestInit();
    WebServer* server = WebServer::GetInstance();
    if (!server->Start(0)) {
        MV_LOGE("[main] webserver start failed.");
        return 0;
    }
    MV_LOGI("[main] webserver started.");
    SocketServerThread* sockets = SocketServerThread::GetInstance();
    if (!sockets->Start(0)) {
        MV_LOGE("[main] start socket server failed");
        server->StopListen();
        server->Stop();
        ECHttpRequest::HttpRequestCleanup();
        return 0;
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
    server->Stop();
    sockets->Stop();
    ECHttpRequest::HttpRequestCleanup();
    MV_LOGI("[main] end.");
    return 0;
}

int OstrelMain(int argc, char** argv) {
    MV_LOGD("[main] enter");
    InitLog();
    ChildReaper reaper(WebServer::GetInstance()->GetAgent());
    reaper.Start();
    // A kernel that refuses an empty argument vector hands over one empty name.
    if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
        return RunWebServer();
    }
    MV_LOGE("arg num error %d", argc);
    return 1;
}
