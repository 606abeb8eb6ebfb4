#include "SelfServiceWindows.h"

#include <QApplication>
#include <QDir>
#include <QProgressBar>

#include <cstdio>
#include <string>

#include "PortalPeer.h"
#include "QtFixture.h"
#include "SelfServicePage.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/TlsTrust.h"
#include "TupalPopDialog.h"

namespace kimbal {
namespace screens {

namespace {

// The portal's script maps each served path to its status, headers and body. Only
// /por/self_service.csp answers, with a small static page.
const char kPage[] =
    R"({"paths":{"/por/self_service.csp":{"status":200,"headers":[["Content-Type","text/html"]],)"
    R"("body":"<html><body style='font-family:sans-serif;margin:32px'><h2>My desktop</h2>)"
    R"(<p>Windows 10 &middot; 4 vCPU &middot; 8 GB</p><p><button>Restart</button> )"
    R"(<button>Take a snapshot</button></p></body></html>"}}})";

// The engine's first start on a loaded machine.
constexpr int kSettleMs = 90000;

// The window before its portal's certificate is pinned, and after.
const struct {
    // True when the portal's certificate is pinned before this shot's dialog is built.
    bool pinned;
    const char* name;
} kShots[] = {{false, "kimbal-self-service-error"}, {true, "kimbal-self-service"}};

}  // namespace

// The names come in kShots order, which is the order the walk hands them to the look.
QStringList SelfServiceWindowNames() {
    QStringList names;
    for (const auto& shot : kShots) {
        names << QString::fromLatin1(shot.name);
    }
    return names;
}

bool ShowEachSelfServiceWindow(const Look& look) {
    torvin::EnsureRunDir();
    const std::string dir = torvin::paths::Run("self-service-portal");
    QDir().mkpath(QString::fromStdString(dir));
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    if (!portaltest::MakeCert(cert, key)) {
        std::fprintf(stderr, "no portal certificate\n");
        return false;
    }
    portaltest::PortalPeer portal(dir, cert, key);
    portal.SetScript(kPage);
    if (!portal.Start()) {
        std::fprintf(stderr, "the portal did not start\n");
        return false;
    }
    // The dialog takes the port as text, while the pin key below takes the number.
    const std::string port = std::to_string(portal.port());
    bool ok = true;
    for (const auto& shot : kShots) {
        // The host and port must be the ones the dialog connects to below, or the pin would not
        // match the page's connection.
        if (shot.pinned) {
            torvin::TlsTrust::StorePin(torvin::TlsTrust::MakeKey("127.0.0.1", portal.port()),
                                       torvin::TlsTrust::FingerprintOfPemFile(cert));
        }
        // The dialog is built with screen 0 and no parent. Its buttons are hidden so the picture
        // shows the page alone.
        TupalPopDialog dialog(kPopSelfService, 0, nullptr);
        dialog.okButton()->hide();
        dialog.cancelButton()->hide();
        dialog.initSelfServiceWebView("127.0.0.1", port, "vm-7", "screens", "17");
        SelfServicePage* page = dialog.selfServicePage();
        const bool settled = qttest::WaitFor(
            [&] { return page->errorPanel() != nullptr || page->progressBar()->isHidden(); },
            kSettleMs);
        // When the page never settles, the look is skipped and the result is false, but the walk
        // still goes on to the next shot.
        ok = settled && look(dialog, QString::fromLatin1(shot.name), QRect()) && ok;
        dialog.hide();
        // The page's deferred deletions run before the next window and the portal go.
        QApplication::processEvents();
    }
    return ok;
}

}  // namespace screens
}  // namespace kimbal
