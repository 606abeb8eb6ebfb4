#include "QtFixture.h"

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>

namespace qttest {

QApplication* App() {
    static QApplication* app = [] {
        const char* platform = getenv("QT_QPA_PLATFORM");
        if (platform == nullptr || *platform == '\0') {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        static int argc = 1;
        static char name[] = "qt-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

bool WaitFor(const std::function<bool()>& predicate, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QtFixture::QtFixture() {
    App();
    root_.MakeDir("/etc/morvane/hastor");
    root_.MakeDir("/run/morvane/hastor");
    root_.MakeDir("/var/log/morvane/hastor");
}

QtFixture::~QtFixture() {
    ostrel_.reset();
    portal_.reset();
}

portaltest::PortalPeer* QtFixture::StartPortal(const std::string& script) {
    const std::string dir = root_.MakeDir("/portal");
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    if (!portaltest::MakeCert(cert, key)) {
        return nullptr;
    }
    portal_.reset(new portaltest::PortalPeer(dir, cert, key));
    portal_->SetScript(script);
    if (!portal_->Start()) {
        portal_.reset();
    }
    return portal_.get();
}

int QtFixture::StartOstrel(const std::string& binary, int timeoutMs) {
    ostrel_.reset(new testsupport::ChildProcess());
    if (!ostrel_->Start({binary})) {
        return 0;
    }
    int port = 0;
    testsupport::WaitUntil(
        [&] {
            const std::string log = OstrelLog();
            const std::string mark = "[WebServer] listen port:";
            const size_t at = log.find(mark);
            if (at == std::string::npos) {
                return false;
            }
            port = atoi(log.c_str() + at + mark.size());
            return port > 0;
        },
        timeoutMs);
    return port;
}

std::string QtFixture::OstrelLog() const {
    return testsupport::ReadFile(root_.path() + "/var/log/morvane/hastor/ostrel.log");
}

}  // namespace qttest
