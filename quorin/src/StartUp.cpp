#include "StartUp.h"

#include <signal.h>

// Before Qt's headers, whose "signals" macro the watcher's declaration would meet.
#include "Torvin/SignalWatcher.h"
#include <QApplication>
#include <QTranslator>

#include <cstdio>
#include <memory>

#include "ClientController.h"
#include "Language.h"
#include "QtStart/InterfaceStart.h"
#include "QtStart/StartRefusal.h"
#include "LocalWebRequester.h"
#include "TupalWidget.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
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

bool SetupUnixSignalHandlers(torvin::SignalWatcher& watcher) {
    // A stop signal ends the process at once, as its default action does,
    // once quorin.sock is removed: left in the shared run folder, the name
    // would be held against every other user's quorin.
    if (!watcher.Start({SIGTERM, SIGINT, SIGHUP}, [](int signo) {
            torvin::RemoveServedSocketFiles();
            torvin::EndBySignal(signo);
        })) {
        MV_LOGE("set up signal[sigterm ] failed");
        return false;
    }
    return true;
}

std::string SingleInstanceLockFile() {
    return torvin::paths::UserRun("quorin_running.lock");
}

std::string QuorinSocketPath() {
    return torvin::paths::Shared(morvane::shared::kQuorinSocket);
}

int NotifyRunningInstance() {
    return LocalWebRequester::SendSocketMessage(JsonRpcRequestText("show_current_window"),
                                                QuorinSocketPath());
}

namespace {

// A start that cannot go on: why, in the log and on standard error, and
// shown (why in the interface language) in a box the person who started it
// closes.
int EndStart(const std::string& why, const QString& shown) {
    MV_LOGE("%s: quorin ends", why.c_str());
    fprintf(stderr, "quorin: %s\n", why.c_str());
    return ShowStartRefusal(shown);
}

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

std::unique_ptr<MorvaneMessageDialog> StartRefusalBox(const QString& why) {
    auto box = std::make_unique<MorvaneMessageDialog>(
        1, QCoreApplication::translate("StartUp", "Message"),
        qtstart::StartRefusalText(
            QCoreApplication::translate("StartUp", "The login client cannot start now:"), why));
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    return box;
}

int ShowStartRefusal(const QString& why) {
    std::unique_ptr<MorvaneMessageDialog> box = StartRefusalBox(why);
    QObject::connect(box.get(), &MorvaneMessageDialog::DialogQuit, qApp, &QCoreApplication::quit);
    QObject::connect(box.get(), &MorvaneMessageDialog::DialogComfirm, qApp,
                     &QCoreApplication::quit);
    box->showWidget();
    QApplication::exec();
    return -1;
}

int QuorinMain(int argc, char** argv) {
    InitLog();
    // Before Qt starts threads of its own, so that none of them takes a stop
    // signal; and before any window, so that one ends the program whatever
    // it shows.
    torvin::SignalWatcher watcher;
    if (!SetupUnixSignalHandlers(watcher)) {
        MV_LOGE("set up sigterm signal failed, start failed!");
        return -1;
    }
    QApplication app(argc, argv);
    QTranslator translator;
    InitLanguage(translator);
    const std::string address = ParseStartAddress(std::vector<std::string>(argv + 1, argv + argc));
    MV_LOGI("get url is %s", address.c_str());
    InitLook();

    torvin::EnsureRunDir();
    const std::string lockFile = SingleInstanceLockFile();
    torvin::FileLock instance(lockFile, false);
    if (!instance.failure().empty()) {
        return EndStart(instance.failure(), qtstart::LockRefusalText(lockFile, instance.holder()));
    }
    if (!instance.IsLocked()) {
        MV_LOGE("there is another vdi login client is running!");
        return NotifyRunningInstance() == 0 ? 0 : -1;
    }
    // One user's quorin at a time serves the run folder's fixed name.
    const torvin::HeldName held = torvin::HolderOfName(QuorinSocketPath());
    if (!held.text.empty()) {
        return EndStart(held.text, qtstart::HeldNameText(held));
    }

    return RunLoginClient(address);
}

}  // namespace quorin
