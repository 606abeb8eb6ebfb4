// Saves pictures of the self-service window into the folder named on the
// command line: the page as the loopback VDC portal serves it, and the error
// panel when the portal's certificate is not trusted. scripts/screens.sh runs
// it on a private X session under a private MORVANE_ROOT and HOME.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTranslator>
#include <QWidget>

#include <cstdio>

#include "BarLanguage.h"
#include "QtFixture.h"
#include "SelfServiceWindows.h"

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini and the look, as the bar starts.
    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    qtstart::StartLook(kimbal::kInterface);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kimbal_web_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const bool ok = kimbal::screens::ShowEachSelfServiceWindow(
        [&](QWidget& window, const QString& name, const QRect&) {
            // The web view draws through the GPU path: the picture is taken
            // from the screen, once the window manager has drawn it.
            qttest::WaitFor([] { return false; }, 500);
            const QString path = folder + "/" + name + ".png";
            QPixmap picture = window.screen()->grabWindow(0, window.x(), window.y(), window.width(),
                                                          window.height());
            const bool saved = picture.save(path, "PNG");
            std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
            return saved;
        });
    return ok ? 0 : 1;
}
