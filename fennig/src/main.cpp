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
#include <QTranslator>

#include "InterfaceLanguage.h"
#include "QtStart/InterfaceStart.h"
#include "OwnProcess.h"
#include "RefusedStart.h"
#include "SystemTray.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/StartReport.h"
#include "garvo/MvJsonRpc.h"

namespace {

// What hastor (or a person) gives on the command line.
struct Options {
    std::string host;
    std::string port;
    std::string sessionId;
    std::string startType;
    std::string parentPid = "invalid_pid";
};

void InitLog() {
    torvin::StartLog("fennig.log", LOG_LEVEL_DEBUG, JsonGlobalSetLogCallback,
                     [] { MV_LOGI("log level 0"); });
}

// The options by pairs; an unknown option is skipped alone. False (logged)
// when the parent named by -r does not exist.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; ++i) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "-h") {
            options.host = value;
        } else if (option == "-p") {
            options.port = value;
        } else if (option == "-t") {
            options.sessionId = value;
        } else if (option == "-s") {
            options.startType = value;
        } else if (option == "-r") {
            options.parentPid = value;
            struct stat info;
            if (value.find('/') != std::string::npos ||
                stat(("/proc/" + value).c_str(), &info) != 0) {
                MV_LOGE("parent process is not exist, exit ...");
                return false;
            }
        } else {
            continue;
        }
        ++i;
    }
    std::string fromEnvironment = torvin::TakeSessionIdFromEnvironment();
    if (options.sessionId.empty()) {
        options.sessionId = fromEnvironment;
    }
    MV_LOGI("host %s port %s start type %s session id %s", options.host.c_str(),
            options.port.c_str(), options.startType.c_str(),
            torvin::MaskSecret(options.sessionId).c_str());
    return true;
}

// fennig serves the session of the process that started it, and only that.
bool AdoptParent(const Options& options) {
    if (std::to_string(getppid()) != options.parentPid) {
        MV_LOGE("process wasn't launched by crecect father process, exit...");
        return false;
    }
    fennig::SetSessionParent(getppid());
    return true;
}

// Language, translation, style, font and codec; the language read.
std::string StartInterface(QTranslator& translator) {
    std::string language = fennig::SetLanguage(translator);
    qtstart::StartLook(fennig::kInterface);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        MV_LOGE("current system is not support system tray, please install qt component.");
    }
    return language;
}

// SIGTERM ends the event loop with 1 once the tray has prepared for it, and
// SIGINT and SIGHUP end it as SIGTERM does: the tray then closes fennig.sock,
// which left in the shared run folder would keep every other user's tray
// out. Children are reaped as they end.
bool StartSignalWatcher(torvin::SignalWatcher& watcher) {
    if (!watcher.Start({SIGTERM, SIGINT, SIGHUP, SIGCHLD}, [](int signo) {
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
        return false;
    }
    return true;
}

// The tray for the whole run: the event loop's exit code, or 1 (reported to
// hastor) when fennig.sock cannot be served.
int RunTray(const Options& options, const std::string& language) {
    fennig::SystemTray tray;
    if (!tray.serverFailure().empty()) {
        MV_LOGE("%s: fennig ends", tray.serverFailure().c_str());
        torvin::ReportStartFailure(tray.serverFailure());
        return 1;
    }
    tray.SetCommandLine(options.host, options.port, options.sessionId, options.startType);
    if (language != "zh_CN") {
        tray.progressDialog()->setFixedSize(520, 80);
    }
    tray.ShowTrayIcon();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by a thread of their own
    // (StartSignalWatcher), which needs the application: blocked before Qt
    // starts threads of its own, so that none of them takes one instead. The
    // browsers and the log collector fennig starts are reaped there too.
    torvin::SignalWatcher::Block({SIGTERM, SIGINT, SIGHUP, SIGCHLD});
    InitLog();
    torvin::TakeStartReport();
    torvin::EnsureRunDir();
    const std::string lockPath = torvin::paths::UserRun("fennig_running.lock");
    torvin::FileLock instance(lockPath, false);
    // The user's tray runs already: this one ends before Qt starts.
    if (!instance.IsLocked() && instance.failure().empty()) {
        const std::string why = "there is another fennig is running";
        MV_LOGE("%s", why.c_str());
        torvin::ReportStartFailure(why);
        return 1;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QTranslator translator;
    const std::string language = StartInterface(translator);
    torvin::SignalWatcher watcher;
    if (!StartSignalWatcher(watcher)) {
        return -2;
    }
    // A lock that cannot be taken at all is told in a box, as the suite's
    // other programs tell it.
    if (!instance.IsLocked()) {
        return fennig::RefuseStart(lockPath, instance);
    }

    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 0;
    }
    if (!AdoptParent(options)) {
        return 1;
    }

    const int code = RunTray(options, language);

    watcher.Stop();
    instance.Unlock();
    MV_LOGI("fennig ends with %d", code);
    return code;
}
