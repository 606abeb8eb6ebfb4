// wardeck: the suite's root supervisor. Started as root by the system's
// service manager; reads no options.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "SuperSocket.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

namespace {

void InitLog() {
    torvin::StartLog("wardeck.log", LOG_LEVEL_INFO, JsonGlobalSetLogCallback);
    MV_LOGD("wardeck start");
}

// The run folder every program of the suite puts its sockets in: sticky, so
// that no user removes or replaces another's.
void PrepareRunFolder() {
    if (!torvin::EnsureRunDir()) {
        MV_LOGE("create run folder failed");
    }
}

// Signals are taken by the accept loop; children get their mask back.
int TakeSignalsForTheLoop() {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGCHLD);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    return signalfd(-1, &taken, SFD_CLOEXEC);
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
    const int signalFd = TakeSignalsForTheLoop();
    wardeck::SuperSocket& server = wardeck::SuperSocket::GetInstance();
    if (!StartServer(server)) {
        return -1;
    }

    server.Run(wardeck::ServeOptions(), signalFd);

    close(signalFd);
    return 0;
}
