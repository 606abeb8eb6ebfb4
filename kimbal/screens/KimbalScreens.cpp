// Saves a picture of the session bar and of each of its pop dialog kinds into
// the folder named on the command line, so that a person can look at what
// users see. scripts/screens.sh runs it on a private X session under a
// private MORVANE_ROOT.
#include <QApplication>
#include <QDir>
#include <QTranslator>

#include <cstdio>

#include "BarLanguage.h"
#include "KimbalWindows.h"
#include "WindowTexts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini, as the bar reads it.
    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    qtstart::StartLook(kimbal::kInterface);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kimbal_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const bool ok = kimbal::screens::ShowEachWindow(qttest::SavePicture(folder));
    return ok ? 0 : 1;
}
