// Saves a picture of each of pelgrim's windows into the folder named on the
// command line, so that a person can look at what users see. Runs under a
// real X server (scripts/screens.sh) or offscreen; always under a private
// root folder of its own, so that no socket of a real installation is met.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressDialog>
#include <QThread>
#include <QTranslator>

#include <cstdio>
#include <string>

#include "PelgrimMain.h"
#include "PelgrimOptions.h"
#include "Torvin/Paths.h"
#include "TupalUpdate.h"

namespace {

void Settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

bool Save(QWidget* window, const QString& folder, const char* name) {
    if (window == nullptr) {
        std::printf("FAILED %s: no window\n", name);
        return false;
    }
    window->show();
    window->raise();
    Settle(200);
    const QString path = folder + "/" + name + ".png";
    const bool ok = window->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

// The interface language of the pictures (scripts/screens.sh --lang).
bool gChinese = false;

struct Window {
    explicit Window(std::vector<std::string> args) {
        pelgrim::TupalUpdate::Timing timing;
        timing.animateStepMs = 1;
        timing.keyAuthStepMs = 1;
        timing.restartPauseMs = 60000;
        update.reset(new pelgrim::TupalUpdate(pelgrim::ParseOptions(args), gChinese, timing));
        update->SetFinishHandler([](int) {});
        update->StartUpdate();
        Settle(300);
    }
    void Notice(const char* method, int status, const char* reason = "") {
        pelgrim::Notice notice;
        notice.method = method;
        notice.status = status;
        notice.reason = reason;
        update->HandleNotice(notice);
        Settle(50);
    }
    std::unique_ptr<pelgrim::TupalUpdate> update;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pelgrim_screens FOLDER\n");
        return 2;
    }
    // The language comes from the caller's root, as pelgrim reads it; the
    // windows then run under a root of their own.
    QTranslator translator;
    gChinese = pelgrim::InitLanguage(translator);
    char rootTemplate[] = "/tmp/pelgrim-screens.XXXXXX";
    if (mkdtemp(rootTemplate) == nullptr) {
        return 1;
    }
    setenv("MORVANE_ROOT", rootTemplate, 1);
    torvin::paths::SetRootForTesting(rootTemplate);
    const std::string root = rootTemplate;
    QDir().mkpath(QString::fromStdString(root + "/run/morvane/hastor"));
    QDir().mkpath(QString::fromStdString(root + "/var/log/morvane/hastor"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QApplication::installTranslator(&translator);
    pelgrim::InitStyleAndCodec();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;
    {
        Window update({"pelgrim", "-h", "vdc.example", "-p", "443"});
        ok = Save(update.update->progress(), folder, "pelgrim-update") && ok;
        update.Notice("wget_status", 1);
        ok = Save(update.update->progress(), folder, "pelgrim-update-downloaded") && ok;
        update.Notice("install_status", 1);
        ok = Save(update.update->progress(), folder, "pelgrim-update-installed") && ok;
    }
    {
        Window update({"pelgrim", "-h", "vdc.example", "-p", "443"});
        update.Notice("check_space", 0);
        ok = Save(update.update->messageBox(), folder, "pelgrim-update-failure") && ok;
    }
    {
        Window install({"pelgrim", "-i", "1"});
        ok = Save(install.update->progress(), folder, "pelgrim-install") && ok;
        install.Notice("install_depend", 1);
        install.Notice("import_browser_cert", 1);
        ok = Save(install.update->progress(), folder, "pelgrim-install-certificate") && ok;
        install.Notice("install_status", 1);
        ok = Save(install.update->progress(), folder, "pelgrim-install-complete") && ok;
    }
    {
        Window install({"pelgrim", "-i", "1"});
        install.Notice("install_depend", 0, "libxcb missing");
        ok = Save(install.update->messageBox(), folder, "pelgrim-install-failure") && ok;
    }
    {
        Window error({"pelgrim", "-e", "3"});
        ok = Save(error.update->messageBox(), folder, "pelgrim-error-3") && ok;
    }
    {
        // With the start script present the texts are the English ones.
        QFile script(QString::fromStdString(torvin::paths::Etc("start_pelgrim.sh")));
        QDir().mkpath(QString::fromStdString(torvin::paths::EtcDir()));
        script.open(QIODevice::WriteOnly);
        script.close();
        Window error({"pelgrim", "-e", "6"});
        ok = Save(error.update->messageBox(), folder, "pelgrim-error-6") && ok;
    }
    {
        Window key({"pelgrim", "-h", "vdc.example", "-p", "443", "-i", "3"});
        ok = Save(key.update->progress(), folder, "pelgrim-key-sign-in") && ok;
        key.Notice("update_step", 1);
        ok = Save(key.update->progress(), folder, "pelgrim-key-sign-in-step") && ok;
    }
    QDir(QString::fromStdString(root)).removeRecursively();
    return ok ? 0 : 1;
}
