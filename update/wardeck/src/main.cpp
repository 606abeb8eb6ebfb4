// wardeck: the suite's root supervisor. Started as root by the system's
// service manager; reads no options.
#include <signal.h>

#include <atomic>

#include "SuperSocket.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/SignalWatcher.h"
#include "Torvin/UpdateMark.h"
#include "Torvin/WakeEvent.h"
#include "garvo/MvJsonRpc.h"

namespace {

void InitLog() {
    torvin::StartDaemonLog("wardeck.log", LOG_LEVEL_INFO, JsonGlobalSetLogCallback);
    MV_LOGD("wardeck start");
}

// The run folder every program of the suite puts its sockets in: sticky, so
// that no user removes or replaces another's. An update mark an earlier
// wardeck left stands for no installation: none runs before this one serves.
void PrepareRunFolder() {
    if (!torvin::EnsureRunDir()) {
        MV_LOGE("create run folder failed");
    }
    torvin::RemoveUpdateMarkOf(-1);
}

// Stop signals (SIGHUP too: wardeck reads no configuration again) end the
// accept loop, after which the listener removes wardeck.sock; child ends
// wake it to free their slots. The handler only writes to event
// descriptors: the loop forks, and a lock held here at that moment would
// stay held in the child.
bool WatchSignals(torvin::SignalWatcher& watcher, wardeck::SuperSocket& server,
                  torvin::WakeEvent& stop, std::atomic<int>& stopSignal) {
    return watcher.Start({SIGTERM, SIGINT, SIGHUP, SIGCHLD}, [&](int signo) {
        if (signo == SIGCHLD) {
            server.WakeForChildren();
            return;
        }
        stopSignal.store(signo);
        stop.Signal();
    });
}

// The request handlers, the certificate import, what the machine is, and the
// listening socket; false when the server cannot serve.
bool StartServer(wardeck::SuperSocket& server) {
    server.InitHandlerMap();
    wardeck::StartImportBrowserCert(server);
    if (!server.LoadHardwareInfo()) {
        return false;
    }
    server.LogCurSysInfo();
    return server.Init();
}

}  // namespace

int main() {
    InitLog();
    PrepareRunFolder();
    wardeck::SuperSocket& server = wardeck::SuperSocket::GetInstance();
    torvin::WakeEvent stop;
    std::atomic<int> stopSignal{0};
    torvin::SignalWatcher watcher;
    if (!stop.IsValid() || !WatchSignals(watcher, server, stop, stopSignal)) {
        return -1;
    }
    if (!StartServer(server)) {
        return -1;
    }

    server.Run(wardeck::ServeOptions(), stop);

    MV_LOGI("signal %d: stop serving", stopSignal.load());
    watcher.Stop();
    return 0;
}
