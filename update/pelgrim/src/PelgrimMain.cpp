#include "PelgrimMain.h"

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

// Before Qt's headers, whose "signals" macro the watcher's declaration would meet.
#include "Torvin/SignalWatcher.h"
#include <QApplication>
#include <QTranslator>

#include "PelgrimOptions.h"
#include "QtStart/InterfaceStart.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "TupalUpdate.h"
#include "garvo/MvJsonRpc.h"

namespace pelgrim {

void InitLog() {
    torvin::StartLog("pelgrim.log", LOG_LEVEL_INFO, JsonGlobalSetLogCallback,
                     [] { MV_LOGD("init loglevel to %d", LOG_LEVEL_INFO); });
}

namespace {

const qtstart::InterfaceStart kInterface =
    qtstart::InterfaceStart("pelgrim_ZH.qm")
        .Missing("translation pelgrim_ZH.qm not loaded, texts stay English")
        .LogLanguage()
        .LogStyles(true);

}  // namespace

bool InitLanguage(QTranslator& translator) {
    return qtstart::StartLanguage(translator, kInterface) == "zh_CN";
}

void InitStyleAndCodec() {
    qtstart::StartLook(kInterface);
}

namespace {

// The window for the whole run; it ends the event loop, whose code it returns.
// refused, when not null, is the single-instance lock at lockPath that could
// not be opened: a box tells so in place of the window. A stop signal (its
// number kept in stopSignal) ends the window in order, so that pelgrim.sock
// goes with it: left in the shared run folder, the name would keep every
// other user's pelgrim out.
int RunUpdateWindow(const Options& options, bool chinese, const torvin::FileLock* refused,
                    const std::string& lockPath, std::atomic<int>& stopSignal) {
    TupalUpdate window(options, chinese);
    // Stopped before the window goes, which it posts to.
    torvin::SignalWatcher watcher;
    if (!watcher.Start({SIGTERM, SIGINT, SIGHUP}, [&](int signo) {
            stopSignal = signo;
            QMetaObject::invokeMethod(
                &window, [&window, signo] { window.EndOnSignal(signo); }, Qt::QueuedConnection);
        })) {
        return 1;
    }
    MV_LOGI("window type %d", options.windowType);
    if (refused != nullptr) {
        window.RefuseStart(lockPath, *refused);
    } else {
        window.StartUpdate();
    }
    return QApplication::exec();
}

}  // namespace

int PelgrimMain(int argc, char** argv) {
    // The stop signals are taken by a thread of their own once the window
    // exists (RunUpdateWindow): blocked before Qt starts threads of its own,
    // so that none of them takes one instead.
    torvin::SignalWatcher::Block({SIGTERM, SIGINT, SIGHUP});
    InitLog();
    QApplication app(argc, argv);
    // Every ending is the window object's, the closing of the last window too.
    app.setQuitOnLastWindowClosed(false);
    const Options options = ParseOptions(std::vector<std::string>(argv, argv + argc));
    QTranslator translator;
    const bool chinese = InitLanguage(translator);
    InitStyleAndCodec();

    torvin::EnsureRunDir();
    const std::string lockPath = InstanceLockPath();
    torvin::FileLock instance(lockPath, false);
    const bool opened = instance.failure().empty();
    if (!opened) {
        MV_LOGE("%s: no single-instance lock", instance.failure().c_str());
    }
    const bool mayRun = MayRun(instance.IsLocked(), options);
    // Another instance runs: nothing to tell.
    if (!mayRun && opened) {
        return 1;
    }

    std::atomic<int> stopSignal{0};
    // The user's own folder of the lock is another user's: what needs the
    // lock tells the person so, rather than ending without a word.
    const int status =
        RunUpdateWindow(options, chinese, mayRun ? nullptr : &instance, lockPath, stopSignal);
    MV_LOGI("pelgrim exit, status %d", status);
    // Ended by a stop signal: as its default action would have ended it, now
    // that pelgrim.sock is gone.
    if (stopSignal != 0) {
        torvin::EndBySignal(stopSignal);
    }
    return status;
}

}  // namespace pelgrim
