#include "HastorProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "AgentService.h"
#include "ClientService.h"
#include "ClientState.h"
#include "ServiceManager.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/SignalWatcher.h"
#include "Torvin/StartReport.h"
#include "garvo/MvJsonRpc.h"
#include "nadrel/SimpleTimer.h"

namespace {

// The forced exit: five seconds after the first stop signal, or after the end
// of the tray agent, hastor ends whatever state its orderly stop is in.
constexpr int kForcedExitSeconds = 5;

std::mutex g_timerMutex;
std::shared_ptr<nadrel::SimpleTimer> g_exitTimer;

void process_exit_cb(void*) {
    MV_LOGW("process exit timeout force to exit...!");
    AgentService::LogoutQuorin();
    // No orderly stop runs to close hastor.sock: left in the shared run
    // folder, the name would keep every other user's session out.
    torvin::RemoveServedSocketFiles();
    _exit(-1);
}

// What a stop signal does: arm the forced-exit timer, once.
void OnStopSignal() {
    std::lock_guard<std::mutex> lock(g_timerMutex);
    if (g_exitTimer) {
        return;
    }
    g_exitTimer = std::make_shared<nadrel::SimpleTimer>("SimpleTimer");
    g_exitTimer->start(process_exit_cb, nullptr, kForcedExitSeconds);
}

void StopExitTimer() {
    std::shared_ptr<nadrel::SimpleTimer> timer;
    {
        std::lock_guard<std::mutex> lock(g_timerMutex);
        timer = g_exitTimer;
    }
    if (timer) {
        timer->stop();
    }
}

// Reaps every ended child and hands its status to the main loop.
void CpExitHandle() {
    torvin::ReapChildren([](pid_t pid, int status) {
        if (pid == ClientState::GetInstance()->GetTrayPid()) {
            MV_LOGI("handle tray quit");
            OnStopSignal();
        }
        AgentService::GetInstance()->PipeWrite(pid, status);
    });
}

}  // namespace

namespace {

// Stop signals and child ends are handled on a thread of their own. SIGINT
// and SIGHUP stop hastor as SIGTERM does, so that none of them ends it
// without its forced exit, which removes hastor.sock.
void StartSignalWatcher(torvin::SignalWatcher& signals) {
    signals.Start({SIGTERM, SIGINT, SIGHUP, SIGABRT, SIGCHLD}, [](int signo) {
        if (signo == SIGCHLD) {
            CpExitHandle();
        } else {
            OnStopSignal();
        }
    });
}

// The session's fixed names in the shared, sticky run folder: one that
// another user holds cannot be served, and the start ends here, before any
// service or the tray agent runs; the agent that started hastor is told why.
bool TakeSessionNames() {
    const std::string held =
        torvin::NameHeldByAnother({torvin::paths::Shared(morvane::shared::kHastorSocket),
                                   torvin::paths::Shared(morvane::shared::kFennigSocket)});
    if (!held.empty()) {
        MV_LOGE("[main] %s: hastor ends", held.c_str());
        torvin::ReportStartFailure(held);
        return false;
    }
    // hastor.sock is taken before any service runs: a name that cannot be
    // served ends the start here, with nothing to stop.
    std::string why;
    if (!ClientService::GetInstance()->Listen(&why)) {
        MV_LOGE("[main] %s: hastor ends", why.c_str());
        torvin::ReportStartFailure(why);
        return false;
    }
    return true;
}

// The tray agent for the whole session: started, waited for, and the
// services stopped after it. Without a tray there is no session: the
// services are stopped at once and false tells the caller it failed.
bool RunSession(ServiceManager* manager) {
    ClientState* state = ClientState::GetInstance();
    torvin::ChildStartReport trayReport;
    pid_t tray = StartFennig(&trayReport);
    if (tray < 0) {
        MV_LOGE("fork  failed! errno=%d, strerror=%s", errno, strerror(errno));
        MV_LOGI("[main] no tray agent, stop hastor all service");
        manager->StopServices();
        return false;
    }
    // The agent link may have ended before there was a tray to tell.
    if (AgentService::RecordTray(tray)) {
        AgentService::HandleLogout();
    }
    ProcessChildQuitStatus();
    // A tray that could not start said why: the agent that started hastor
    // learns it before the services' stop ends the link.
    const std::string why = trayReport.Take();
    if (!why.empty()) {
        MV_LOGE("[main] the tray agent did not start: %s", why.c_str());
        torvin::ReportStartFailure(why);
    }
    MV_LOGI("[main] stop hastor all service, trayid:[%d], mainrun:[%d]", tray, state->IsRunning());
    manager->StopServices();
    return true;
}

}  // namespace

int HastorMain(int argc, char** argv) {
    torvin::StartLog("hastor.log", LOG_LEVEL_INFO, JsonGlobalSetLogCallback);
    torvin::TakeStartReport();
    torvin::SignalWatcher signals;
    StartSignalWatcher(signals);
    if (ProcessCmdLine(argc, argv) != 0) {
        MV_LOGE("[main] parse cmd line failed");
        return -1;
    }
    if (!TakeSessionNames()) {
        return -1;
    }
    ServiceManager* manager = ServiceManager::GetInstance();
    manager->StartServices();

    const bool ran = RunSession(manager);

    StopExitTimer();
    return ran ? 0 : -1;
}
