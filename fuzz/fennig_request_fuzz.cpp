// fennig.sock's request handling: the framing of what a peer writes, the
// checks of a request and the handlers of every method with whatever params.
#include <QApplication>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "SystemTray.h"
#include "Torvin/LocalSocket.h"

namespace {

fennig::SystemTray* Tray() {
    static fennig::SystemTray* tray = [] {
        fuzzsupport::PrepareProcess("fennig-request-fuzz");
        // Browsers, pelgrim and the login client's probe are never started.
        fuzzsupport::InstallQuietRunner();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt's own warnings (the platform plugin's, the run folder's) are log
        // lines too: formatted, then dropped.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        static int argc = 1;
        static char name[] = "fennig_request_fuzz";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        fennig::TrayOptions options;
        options.queryConfig = false;
        options.notifyHastor = false;
        options.mapControl = false;
        options.showBalloon = [](const QString&, const QString&) {};
        options.runModal = [](QMessageBox*) {};
        return new fennig::SystemTray(options);
    }();
    return tray;
}

}  // namespace

// The first byte picks the size of the pieces the text arrives in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fennig::SystemTray* tray = Tray();
    if (size == 0) {
        return 0;
    }
    size_t piece = data[0] % 16 + 1;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    torvin::JsonFrameScanner scanner;
    std::string request;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t used = 0;
        size_t n = std::min(piece, text.size() - at);
        auto result = scanner.Feed(text.data() + at, n, &used);
        request.append(text, at, used);
        if (result != torvin::JsonFrameScanner::Result::kNeedMore) {
            if (result == torvin::JsonFrameScanner::Result::kComplete) {
                tray->HandleRequest(request.substr(scanner.leading()));
            }
            break;
        }
    }
    // The handlers also see texts the framing would have refused.
    tray->HandleRequest(text);
    return 0;
}
