// Saves pictures of the self-service window into the folder named on the
// command line: the page as the loopback VDC portal serves it, and the error
// panel when the portal's certificate is not trusted. scripts/screens.sh runs
// it on a private X session under a private MORVANE_ROOT and HOME.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTranslator>

#include <cstdio>
#include <memory>
#include <string>

#include "BarLanguage.h"
#include "PortalPeer.h"
#include "QtFixture.h"
#include "SelfServicePage.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/TlsTrust.h"
#include "TupalPopDialog.h"

namespace {

void Settle() {
    qttest::WaitFor([] { return false; }, 500);
}

// The web view draws through the GPU path: the picture is taken from the screen.
bool Save(QWidget* window, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name + ".png";
    QPixmap picture = window->screen()->grabWindow(0, window->x(), window->y(), window->width(),
                                                   window->height());
    const bool ok = picture.save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

const char kPage[] =
    R"({"paths":{"/por/self_service.csp":{"status":200,"headers":[["Content-Type","text/html"]],)"
    R"("body":"<html><body style='font-family:sans-serif;margin:32px'><h2>My desktop</h2>)"
    R"(<p>Windows 10 &middot; 4 vCPU &middot; 8 GB</p><p><button>Restart</button> )"
    R"(<button>Take a snapshot</button></p></body></html>"}}})";

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini, as the bar reads it.
    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kimbal_web_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    torvin::EnsureRunDir();
    const std::string dir = torvin::paths::Run("self-service-portal");
    QDir().mkpath(QString::fromStdString(dir));
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    if (!portaltest::MakeCert(cert, key)) {
        std::fprintf(stderr, "no portal certificate\n");
        return 1;
    }
    portaltest::PortalPeer portal(dir, cert, key);
    portal.SetScript(kPage);
    if (!portal.Start()) {
        std::fprintf(stderr, "the portal did not start\n");
        return 1;
    }
    const std::string port = std::to_string(portal.port());
    bool ok = true;
    const struct {
        bool pinned;
        const char* name;
    } shots[] = {{false, "kimbal-self-service-error"}, {true, "kimbal-self-service"}};
    for (const auto& shot : shots) {
        if (shot.pinned) {
            torvin::TlsTrust::StorePin(torvin::TlsTrust::MakeKey("127.0.0.1", portal.port()),
                                       torvin::TlsTrust::FingerprintOfPemFile(cert));
        }
        kimbal::TupalPopDialog dialog(kimbal::kPopSelfService, 0, nullptr);
        dialog.okButton()->hide();
        dialog.cancelButton()->hide();
        dialog.initSelfServiceWebView("127.0.0.1", port, "vm-7", "screens", "17");
        kimbal::SelfServicePage* page = dialog.selfServicePage();
        const bool settled = qttest::WaitFor(
            [&] { return page->errorPanel() != nullptr || page->progressBar()->isHidden(); },
            60000);
        Settle();
        ok = settled && Save(&dialog, folder, shot.name) && ok;
    }
    return ok ? 0 : 1;
}
