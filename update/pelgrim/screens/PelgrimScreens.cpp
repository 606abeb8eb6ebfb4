// Saves a picture of each of pelgrim's windows into the folder named on the
// command line, so that a person can look at what users see. Runs under a
// real X server (scripts/screens.sh) or offscreen; always under a private
// root folder of its own, so that no socket of a real installation is met.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QTranslator>

#include <cstdio>
#include <string>

#include "PelgrimMain.h"
#include "PelgrimWindows.h"
#include "Torvin/Paths.h"
#include "WindowTexts.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pelgrim_screens FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // The language comes from the caller's root, as pelgrim reads it; the
    // windows then run under a root of their own.
    QTranslator translator;
    const bool chinese = pelgrim::InitLanguage(translator);
    pelgrim::InitStyleAndCodec();
    char rootTemplate[] = "/tmp/pelgrim-screens.XXXXXX";
    if (mkdtemp(rootTemplate) == nullptr) {
        return 1;
    }
    setenv("MORVANE_ROOT", rootTemplate, 1);
    torvin::paths::SetRootForTesting(rootTemplate);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const bool ok = pelgrim::screens::ShowEachWindow(qttest::SavePicture(folder), chinese);
    QDir(QString::fromLatin1(rootTemplate)).removeRecursively();
    return ok ? 0 : 1;
}
