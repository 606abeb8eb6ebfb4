// kimbal, the session bar corvel starts inside a virtual desktop.
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QTranslator>

#include <cstdio>
#include <string>
#include <vector>

#include "BarLanguage.h"
#include "BarLog.h"
#include "LaunchParams.h"
#include "Torvin/LogFile.h"
#include "Tupalbar.h"

namespace {

// libtorvin's records (socket refusals, framing errors) join the bar's own.
void TorvinRecord(int level, const char* text) {
    static const int kPriority[] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR};
    int priority = level >= 0 && level <= 3 ? kPriority[level] : LOG_INFO;
    KIMBAL_LOG(priority, "%s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: the session id must not stay readable in /proc.
    const std::string sessionId = kimbal::TakeLaunchSessionId(argc, argv);
    if (seteuid(getuid()) != 0) {
        fputs("set user failed", stderr);
    }
    // The self-service page's web engine shares GL contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    qtstart::StartLook(kimbal::kInterface);
    if (kimbal::logs_init("kimbal") < 0) {
        fputs("logs_init failed\n", stderr);
        return -1;
    }
    ECGlobalSetLogCallback(TorvinRecord, LOG_LEVEL_INFO);

    std::vector<std::string> args;
    for (const QString& arg : QCoreApplication::arguments()) {
        args.push_back(arg.toStdString());
    }
    kimbal::barLaunchParams params = kimbal::ScanLaunchArguments(args);
    params.twfid = sessionId;

    int result = -1;
    {
        kimbal::Tupalbar bar(params);
        if (!bar.ok()) {
            kimbal::logs_close();
            return -1;
        }
        if (!bar.settings().type1) {
            bar.show();
        }
        // Without a non-loopback interface the watch does not run (logged).
        bar.startEthWatch(kimbal::SystemLinkSource());
        result = app.exec();
    }
    kimbal::logs_close();
    return result;
}
