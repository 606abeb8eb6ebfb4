// Saves a picture of each of fennig's windows, boxes and its tray menu into
// the folder named on the command line, so that a person can look at what
// users see. scripts/screens-fennig.sh runs it beside a tray host on a
// private X session under a private MORVANE_ROOT and HOME.
#include <QApplication>
#include <QDir>
#include <QTranslator>

#include <cstdio>

#include "FennigWindows.h"
#include "InterfaceLanguage.h"
#include "WindowTexts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // The language of the root's lang_config.ini and the look, as at start-up.
    QTranslator translator;
    fennig::SetLanguage(translator);
    qtstart::StartLook(fennig::kInterface);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fennig_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const bool ok = fennig::screens::ShowEachWindow(qttest::SavePicture(folder));
    return ok ? 0 : 1;
}
