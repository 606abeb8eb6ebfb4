#include "PelgrimMain.h"

#include <QApplication>
#include <QTranslator>

#include <vector>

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
int RunUpdateWindow(const Options& options, bool chinese) {
    TupalUpdate window(options, chinese);
    MV_LOGI("window type %d", options.windowType);
    window.StartUpdate();
    return QApplication::exec();
}

}  // namespace

int PelgrimMain(int argc, char** argv) {
    InitLog();
    QApplication app(argc, argv);
    // Every ending is the window object's, the closing of the last window too.
    app.setQuitOnLastWindowClosed(false);
    const Options options = ParseOptions(std::vector<std::string>(argv, argv + argc));

    torvin::EnsureRunDir();
    torvin::FileLock instance(InstanceLockPath(), false);
    if (!instance.failure().empty()) {
        MV_LOGE("%s: no single-instance lock", instance.failure().c_str());
    }
    if (!MayRun(instance.IsLocked(), options)) {
        return 1;
    }
    QTranslator translator;
    const bool chinese = InitLanguage(translator);
    InitStyleAndCodec();

    const int status = RunUpdateWindow(options, chinese);
    MV_LOGI("pelgrim exit, status %d", status);
    return status;
}

}  // namespace pelgrim
