// Saves a picture of each of quorin's windows into the folder named on the
// command line, so that a person can look at what users see. Runs under a
// real X server (scripts/screens.sh starts Xvfb and a window manager).
#include <QApplication>
#include <QDir>
#include <QTranslator>

#include <cstdio>

#include "QuorinWindows.h"
#include "StartUp.h"
#include "WindowTexts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini, as at start-up: English
    // unless it says "zh_CN" (scripts/screens.sh --lang).
    QTranslator translator;
    quorin::InitLanguage(translator);
    quorin::InitLook();
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorin_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const bool ok = quorin::screens::ShowEachWindow(qttest::SavePicture(folder));
    return ok ? 0 : 1;
}
