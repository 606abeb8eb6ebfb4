// The session bar inside a virtual desktop, which its first stage (the
// kimbal corvel starts, start/main.cpp) becomes.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

// Before Qt's headers, whose "signals" macro the watcher's declaration would meet.
#include "Torvin/SignalWatcher.h"
#include <QApplication>
#include <QTranslator>

#include "BarLanguage.h"
#include "BarLog.h"
#include "LaunchParams.h"
#include "Torvin/LogFile.h"
#include "Torvin/LogStart.h"
#include "Tupalbar.h"

namespace {

// libtorvin's records (socket refusals, framing errors) join the bar's own.
void TorvinRecord(int level, const char* text) {
    static const int kPriority[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR};
    int priority = level >= 0 && level <= 3 ? kPriority[level] : LOG_INFO;
    KIMBAL_LOG(priority, "%s\n", text);
}

// The bar runs with the user's rights only.
void DropPrivileges() {
    if (seteuid(getuid()) != 0) {
        fputs("set user failed", stderr);
    }
}

// The bar's own log, which libtorvin's records join.
bool StartLog() {
    if (kimbal::logs_init("kimbal") < 0) {
        fputs("logs_init failed\n", stderr);
        return false;
    }
    torvin::StartLogThrough(TorvinRecord, LOG_LEVEL_INFO);
    return true;
}

// What corvel gives on the command line, with the session id taken first.
kimbal::barLaunchParams ParseOptions(const std::string& sessionId) {
    std::vector<std::string> args;
    for (const QString& arg : QCoreApplication::arguments()) {
        args.push_back(arg.toStdString());
    }
    kimbal::barLaunchParams params = kimbal::ScanLaunchArguments(args);
    params.twfid = sessionId;
    return params;
}

// The bar for the whole session: the event loop's exit code, or -1 when the
// bar cannot start. A stop signal (its number kept in stopSignal) ends the
// bar in order, as a byte on its signal socket pair does, so that kimbal.sock
// goes with it: left in the shared run folder, the name would keep every
// other user's bar out.
int RunBar(const kimbal::barLaunchParams& params, std::atomic<int>& stopSignal) {
    kimbal::Tupalbar bar(params);
    if (!bar.ok()) {
        return -1;
    }
    // Stopped before the bar goes, whose signal pair it writes to.
    torvin::SignalWatcher watcher;
    if (!watcher.Start({SIGTERM, SIGINT, SIGHUP}, [&](int signo) {
            stopSignal = signo;
            bar.requestTermination();
        })) {
        return -1;
    }
    // Refused kimbal.sock: the box that says why, until it is closed.
    if (bar.startRefused()) {
        return QApplication::exec();
    }
    if (!bar.settings().type1) {
        bar.show();
    }
    // Without a non-loopback interface the watch does not run (logged).
    bar.startEthWatch(kimbal::SystemLinkSource());
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    // The first stage (start/main.cpp) hands the session id over in the
    // environment; started directly with it on the command line, the bar
    // still wipes it first, if only after its libraries were loaded.
    const std::string sessionId = kimbal::TakeLaunchSessionId(argc, argv);
    // The stop signals are taken by a thread of their own once the bar
    // exists (RunBar): blocked before Qt starts threads of its own, so that
    // none of them takes one instead.
    torvin::SignalWatcher::Block({SIGTERM, SIGINT, SIGHUP});
    DropPrivileges();
    // The self-service page's web engine shares GL contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    qtstart::StartLook(kimbal::kInterface);
    if (!StartLog()) {
        return -1;
    }
    const kimbal::barLaunchParams params = ParseOptions(sessionId);

    std::atomic<int> stopSignal{0};
    const int result = RunBar(params, stopSignal);

    kimbal::logs_close();
    // Ended by a stop signal: as its default action would have ended the
    // bar, now that everything it served is gone.
    if (stopSignal != 0) {
        torvin::EndBySignal(stopSignal);
    }
    return result;
}
