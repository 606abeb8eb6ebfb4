#include "PelgrimMain.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCodec>
#include <QTranslator>

#include <vector>

#include "PelgrimOptions.h"
#include "Torvin/FileLock.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "TupalUpdate.h"
#include "garvo/ConfFile.h"
#include "garvo/MvJsonRpc.h"

namespace pelgrim {

void InitLog() {
    static ECLogHandler handler;
    handler.ECLogInit(torvin::paths::Log("pelgrim.log").c_str());
    MV_LOGD("init loglevel to %d", LOG_LEVEL_INFO);
    handler.setLogLevel(LOG_LEVEL_INFO);
    JsonGlobalSetLogCallback(LogV);
}

bool InitLanguage(QTranslator& translator) {
    pcxx::ConfFile conf;
    conf.loadFromFile(torvin::paths::Etc("lang_config.ini"));
    const std::string language = conf.getValue("Language", "lang");
    MV_LOGI("language: %s", language.c_str());
    const bool chinese = language == "zh_CN";
    if (chinese &&
        !translator.load("pelgrim_ZH.qm", QString::fromStdString(torvin::paths::Etc("i18n/")))) {
        MV_LOGW("translation pelgrim_ZH.qm not loaded, texts stay English");
    }
    return chinese;
}

void InitStyleAndCodec() {
    if (QApplication::style() != nullptr) {
        MV_LOGI("style: %s", QApplication::style()->metaObject()->className());
    }
    for (const QString& name : QStyleFactory::keys()) {
        MV_LOGI("style offered: %s", name.toUtf8().constData());
    }
    QApplication::setStyle("GTK+");
    MV_LOGI("style set to GTK+");
    if (QTextCodec* codec = QTextCodec::codecForName("utf8")) {
        QTextCodec::setCodecForLocale(codec);
    }
}

int PelgrimMain(int argc, char** argv) {
    InitLog();
    QApplication app(argc, argv);
    // Every ending is the window object's, the closing of the last window too.
    app.setQuitOnLastWindowClosed(false);
    const Options options = ParseOptions(std::vector<std::string>(argv, argv + argc));

    torvin::FileLock lock(InstanceLockPath(), false);
    if (!MayRun(lock.IsLocked(), options)) {
        return 1;
    }
    QTranslator translator;
    const bool chinese = InitLanguage(translator);
    QCoreApplication::installTranslator(&translator);
    InitStyleAndCodec();

    int status = 0;
    {
        TupalUpdate window(options, chinese);
        MV_LOGI("window type %d", options.windowType);
        window.StartUpdate();
        status = app.exec();
    }
    MV_LOGI("pelgrim exit, status %d", status);
    return status;
}

}  // namespace pelgrim
