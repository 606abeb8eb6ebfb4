#include "StartUp.h"

#include <signal.h>

#include <QApplication>
#include <QFont>
#include <QSettings>
#include <QStyleFactory>
#include <QTextCodec>
#include <QTranslator>

#include <cstring>

#include "ClientController.h"
#include "Language.h"
#include "LocalWebRequester.h"
#include "Torvin/FileLock.h"
#include "Torvin/LogFile.h"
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

void InitLanguage(QTranslator& translator) {
    const QString path = QString::fromStdString(torvin::paths::Etc("lang_config.ini"));
    QSettings settings(path, QSettings::IniFormat);
    const QString lang = settings.value("Language/lang").toString();
    if (lang == "zh_CN") {
        if (!translator.load("quorin_ZH.qm", QString::fromStdString(torvin::paths::Etc("i18n/")))) {
            MV_LOGW("translation quorin_ZH.qm not loaded, interface stays English");
        }
    } else {
        isChineseLanguage = false;
    }
}

void InitLog(ECLogHandler& handler) {
    handler.ECLogInit(torvin::paths::Log("vdi_login_client.log").c_str());
    MV_LOGD("init loglevel to %d", 0);
    handler.setLogLevel(LOG_LEVEL_DEBUG);
    JsonGlobalSetLogCallback(LogV);
}

void InitTextCodec() {
    QTextCodec* codec = QTextCodec::codecForName("utf8");
    if (codec != nullptr) {
        QTextCodec::setCodecForLocale(codec);
    }
}

void InitAppFont() {
    QFont font = QApplication::font();
    font.setFamily("Microsoft YaHei");
    QApplication::setFont(font);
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
    return LocalWebRequester::SendSocketMessage(
        "{\"jsonrpc\":\"2.0\",\"method\":\"show_current_window\"}", QuorinSocketPath());
}

int QuorinMain(int argc, char** argv) {
    static ECLogHandler logHandler;
    InitLog(logHandler);
    QApplication app(argc, argv);
    QTranslator translator;
    InitLanguage(translator);
    app.installTranslator(&translator);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string address = ParseStartAddress(args);
    MV_LOGI("get url is %s", address.c_str());

    if (QStyle* style = QStyleFactory::create("GTK+")) {
        QApplication::setStyle(style);
    }
    InitAppFont();
    InitTextCodec();

    torvin::FileLock lock(SingleInstanceLockFile(), false);
    if (!lock.IsLocked()) {
        MV_LOGE("there is another vdi login client is running!");
        return NotifyRunningInstance() == 0 ? 0 : -1;
    }
    if (!SetupUnixSignalHandlers()) {
        MV_LOGE("set up sigterm signal failed, start failed!");
        return -1;
    }
    ClientController controller;
    controller.setPages(ClientController::MakePages());
    if (controller.init() != 0) {
        MV_LOGE("init client controller failed!");
        return -1;
    }
    controller.showDialog(address);
    const int status = app.exec();
    MV_LOGI("vdi login client exit, status %d", status);
    return status;
}

}  // namespace quorin
