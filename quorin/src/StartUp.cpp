#include "StartUp.h"

#include <signal.h>

#include <QApplication>
#include <QTranslator>

#include <cstring>

#include "ClientController.h"
#include "Language.h"
#include "QtStart/InterfaceStart.h"
#include "LocalWebRequester.h"
#include "Torvin/FileLock.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

std::atomic<bool> isChineseLanguage{true};

namespace quorin {

std::string ParseStartAddress(const std::vector<std::string>& args) {
    std::string address;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-u" && i + 1 < args.size()) {
            address = args[i + 1];
            ++i;
        }
    }
    return address;
}

namespace {

const qtstart::InterfaceStart kInterface =
    qtstart::InterfaceStart("quorin_ZH.qm")
        .Missing("translation quorin_ZH.qm not loaded, interface stays English")
        .Font();

}  // namespace

void InitLanguage(QTranslator& translator) {
    if (qtstart::StartLanguage(translator, kInterface) != "zh_CN") {
        isChineseLanguage = false;
    }
}

void InitLog() {
    torvin::StartLog("vdi_login_client.log", LOG_LEVEL_DEBUG, JsonGlobalSetLogCallback,
                     [] { MV_LOGD("init loglevel to %d", 0); });
}

void InitLook() {
    qtstart::StartLook(kInterface);
}

bool SetupUnixSignalHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTERM, &action, nullptr) != 0) {
        MV_LOGE("set up signal[sigterm ] failed");
        return false;
    }
    return true;
}

std::string SingleInstanceLockFile() {
    return torvin::paths::Run("quorin_running.lock");
}

std::string QuorinSocketPath() {
    return torvin::paths::Run("quorin.sock");
}

int NotifyRunningInstance() {
    return LocalWebRequester::SendSocketMessage(JsonRpcRequestText("show_current_window"),
                                                QuorinSocketPath());
}

namespace {

// The sign-in windows for the whole run: the event loop's exit code (logged),
// or -1 when the controller cannot start.
int RunLoginClient(const std::string& address) {
    ClientController controller;
    controller.setPages(ClientController::MakePages());
    if (controller.init() != 0) {
        MV_LOGE("init client controller failed!");
        return -1;
    }
    controller.showDialog(address);
    const int status = QApplication::exec();
    MV_LOGI("vdi login client exit, status %d", status);
    return status;
}

}  // namespace

int QuorinMain(int argc, char** argv) {
    InitLog();
    QApplication app(argc, argv);
    QTranslator translator;
    InitLanguage(translator);
    const std::string address = ParseStartAddress(std::vector<std::string>(argv + 1, argv + argc));
    MV_LOGI("get url is %s", address.c_str());
    InitLook();

    torvin::FileLock instance(SingleInstanceLockFile(), false);
    if (!instance.IsLocked()) {
        MV_LOGE("there is another vdi login client is running!");
        return NotifyRunningInstance() == 0 ? 0 : -1;
    }
    if (!SetupUnixSignalHandlers()) {
        MV_LOGE("set up sigterm signal failed, start failed!");
        return -1;
    }

    return RunLoginClient(address);
}

}  // namespace quorin
