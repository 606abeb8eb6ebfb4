// wardeck: the suite's root supervisor. Started as root by the system's
// service manager; reads no options.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "SuperSocket.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

int main() {
    ECLogHandler log;
    log.ECLogInit(torvin::paths::Log("wardeck.log").c_str());
    log.setLogLevel(LOG_LEVEL_INFO);
    JsonGlobalSetLogCallback(LogV);
    MV_LOGD("wardeck start");

    // The run folder every program of the suite puts its sockets in: sticky,
    // so that no user removes or replaces another's.
    if (!torvin::EnsureRunDir()) {
        MV_LOGE("create run folder failed");
    }

    // Signals are taken by the accept loop; children get their mask back.
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGCHLD);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    int signalFd = signalfd(-1, &taken, SFD_CLOEXEC);

    wardeck::SuperSocket& server = wardeck::SuperSocket::GetInstance();
    server.InitHandlerMap();
    wardeck::StartImportBrowserCert(server);
    if (!server.LoadHardwareInfo()) {
        return -1;
    }
    server.LogCurSysInfo();
    if (!server.Init()) {
        return -1;
    }
    server.Run(wardeck::ServeOptions(), signalFd);
    close(signalFd);
    return 0;
}
