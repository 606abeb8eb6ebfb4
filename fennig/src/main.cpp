// fennig, the tray agent of the signed-in user. hastor starts it with
//   fennig -h HOST -p PORT -s STARTTYPE -r HASTORPID
// and the session id in the environment (or -t SESSION given by hand).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Before Qt's headers, whose "signals" macro the watcher's declaration would meet.
#include "Torvin/SignalWatcher.h"
#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCodec>
#include <QTranslator>

#include "InterfaceLanguage.h"
#include "OwnProcess.h"
#include "SystemTray.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "garvo/MvJsonRpc.h"

namespace {

ECLogHandler sLogHandler;

void InitLog() {
    sLogHandler.ECLogInit(torvin::paths::Log("fennig.log").c_str());
    MV_LOGI("log level 0");
    sLogHandler.setLogLevel(0);
    JsonGlobalSetLogCallback(LogV);
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM is taken by a thread of its own (below); block it before Qt
    // starts threads of its own, so that none of them takes it instead.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // The browsers and the log collector fennig starts are reaped there too.
    sigaddset(&terminate, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

    InitLog();
    torvin::EnsureRunDir();
    torvin::FileLock lock(torvin::paths::Run("fennig_running.lock"), false);
    if (!lock.IsLocked()) {
        MV_LOGE("there is another fennig is running");
        return 1;
    }

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    std::string host, port, sessionId, startType, parentPid = "invalid_pid";
    for (int i = 1; i + 1 < argc; ++i) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "-h") {
            host = value;
        } else if (option == "-p") {
            port = value;
        } else if (option == "-t") {
            sessionId = value;
        } else if (option == "-s") {
            startType = value;
        } else if (option == "-r") {
            parentPid = value;
            struct stat info;
            if (value.find('/') != std::string::npos ||
                stat(("/proc/" + value).c_str(), &info) != 0) {
                MV_LOGE("parent process is not exist, exit ...");
                return 0;
            }
        } else {
            continue;
        }
        ++i;
    }
    std::string fromEnvironment = torvin::TakeSessionIdFromEnvironment();
    if (sessionId.empty()) {
        sessionId = fromEnvironment;
    }
    MV_LOGI("host %s port %s start type %s session id %s", host.c_str(), port.c_str(),
            startType.c_str(), torvin::MaskSecret(sessionId).c_str());
    if (std::to_string(getppid()) != parentPid) {
        MV_LOGE("process wasn't launched by crecect father process, exit...");
        return 1;
    }
    fennig::SetSessionParent(getppid());

    QTranslator translator;
    std::string language = fennig::SetLanguage(translator);
    MV_LOGI("style: %s", app.style()->metaObject()->className());
    for (const QString& name : QStyleFactory::keys()) {
        MV_LOGI("style offered: %s", name.toUtf8().constData());
    }
    QApplication::setStyle("GTK+");
    QFont font = QApplication::font();
    font.setFamily("Microsoft YaHei");
    QApplication::setFont(font);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("utf8"));
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        MV_LOGE("current system is not support system tray, please install qt component.");
    }

    torvin::SignalWatcher watcher;
    if (!watcher.Start({SIGTERM, SIGCHLD}, [](int signo) {
            if (signo == SIGCHLD) {
                torvin::ReapChildren([](pid_t pid, int status) {
                    MV_LOGI("child %d ended, status %d", static_cast<int>(pid), status);
                });
                return;
            }
            QMetaObject::invokeMethod(
                qApp,
                []() {
                    if (fennig::SystemTray::Instance() != nullptr) {
                        fennig::SystemTray::Instance()->PrepareTermination();
                    }
                    QCoreApplication::exit(1);
                },
                Qt::QueuedConnection);
        })) {
        MV_LOGE("set up signal[sigterm ] failed");
        MV_LOGE("set up sigterm signal failed, start failed!");
        return -2;
    }

    int code = 0;
    {
        fennig::SystemTray tray;
        tray.SetCommandLine(host, port, sessionId, startType);
        if (language != "zh_CN") {
            tray.progressDialog()->setFixedSize(520, 80);
        }
        tray.ShowTrayIcon();
        code = app.exec();
    }
    watcher.Stop();
    lock.Unlock();
    MV_LOGI("fennig ends with %d", code);
    return code;
}
