#include "QtFixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QtGlobal>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>

#include "Torvin/Paths.h"

namespace qttest {

QApplication* App() {
    // The static is initialised once, on first use. The platform is only defaulted when
    // QT_QPA_PLATFORM is unset or empty, so xcb set by XDisplay survives. argc and argv are static
    // because QApplication keeps references to them for its whole life.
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

namespace {

// Atomic because Qt may call the handler from any thread while a recorder is built or destroyed.
std::atomic<QtMessages*> g_messages{nullptr};
QtMessageHandler g_previous = nullptr;

void HandleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (QtMessages* messages = g_messages.load()) {
        messages->Add(text.toStdString());
    }
    if (g_previous != nullptr) {
        g_previous(type, context, text);
    }
}

}  // namespace

QtMessages::QtMessages() {
    g_messages = this;
    g_previous = qInstallMessageHandler(HandleMessage);
}

QtMessages::~QtMessages() {
    // The old handler is restored before g_messages is cleared, so no new call reaches a dying
    // recorder through this handler.
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
    g_messages = nullptr;
}

void QtMessages::Add(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
}

std::vector<std::string> QtMessages::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so Matching walks the messages without holding the lock.
    return messages_;
}

std::string QtMessages::Matching(const std::string& text) const {
    std::string lines;
    for (const std::string& message : All()) {
        if (message.find(text) != std::string::npos) {
            lines += message + "\n";
        }
    }
    return lines;
}

bool WaitFor(const std::function<bool()>& predicate, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The predicate is tested before the clock, so a true predicate returns at once even with
    // timeoutMs 0. Each pass pumps events for up to 20 ms and then sleeps 5 ms, so a timeout can
    // overrun by about one pass.
    while (!predicate()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::string AskServed(const std::string& path, const std::string& request, size_t piece,
                      int timeoutMs) {
    // The ask runs on another thread because this thread's loop serves the socket; a blocking ask
    // here would never get a reply.
    auto answer = std::async(std::launch::async,
                             [&] { return testsupport::AskUnixSocket(path, request, piece); });
    if (!WaitFor(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            timeoutMs)) {
        return "<no reply in time>";  // the future's destructor waits for the asker
    }
    return answer.get();
}

void XDisplay::SetUp() {
    ASSERT_TRUE(x_.Start(options_));
    // DISPLAY and xcb are set before App(), so the QApplication draws on the private X server.
    // This only works if nothing built the QApplication earlier.
    setenv("DISPLAY", x_.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    App();
}

QtFixture::QtFixture() {
    App();
    root_.MakeDir("/etc/morvane/hastor");
    root_.MakeDir("/run/morvane/hastor");
    root_.MakeDir("/var/log/morvane/hastor");
}

QtFixture::~QtFixture() {
    ostrel_.reset();
    wardeck_.reset();
    portal_.reset();
}

void UseLanguage(const std::string& lang) {
    const QString etc = QString::fromStdString(torvin::paths::EtcDir());
    QDir().mkpath(etc);
    QFile config(etc + "/lang_config.ini");
    ASSERT_TRUE(config.open(QFile::WriteOnly | QFile::Truncate));
    config.write(QByteArray("[Language]\nlang=") + lang.c_str() + "\n");
    config.close();
    const QString to = QString::fromStdString(torvin::paths::Etc("i18n/"));
    QDir().mkpath(to);
    const QDir from(MORVANE_I18N_BUILD_DIR);
    // Existing files are removed first because QFile::copy does not overwrite one.
    for (const QString& name : from.entryList({"*.qm"}, QDir::Files)) {
        QFile::remove(to + name);
        EXPECT_TRUE(QFile::copy(from.filePath(name), to + name)) << name.toStdString();
    }
}

portaltest::PortalPeer* QtFixture::StartPortal(const std::string& script) {
    const std::string dir = root_.MakeDir("/portal");
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    // If the certificate cannot be made, the result is null and portal_ is left as it was. A
    // failed start resets portal_, so portal() also returns null.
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
    const std::string peers = MORVANE_PEERS_DIR;
    const std::string script = root_.WriteFile(
        "/wardeck-script.json",
        R"({"answers":[{"result":{"sn":"SN-TEST","mac":"52:54:00:12:34:56",)"
        R"("hardid":"9f86d081884c7d659a2feaa0c55ad015|52:54:00:12:34:56|test-host",)"
        R"("allhardid":"HID-TEST","clientip":"127.0.0.1"}}]})");
    const std::string ready = root_.path() + "/wardeck.ready";
    wardeck_.reset(new testsupport::ChildProcess());
    if (!wardeck_->Start({"python3", peers + "/wardeck_peer.py", "--socket",
                          root_.path() + "/run/morvane/hastor/wardeck.sock", "--script", script,
                          "--record", root_.path() + "/wardeck-requests.jsonl", "--ready",
                          ready}) ||
        !testsupport::WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, timeoutMs)) {
        return 0;
    }
    // No endpoint file is installed: ostrel makes the user's own in the
    // private HOME, as it does the first time it starts for a user.
    if (access(torvin::paths::VersionFile().c_str(), F_OK) != 0) {
        root_.WriteFile("/etc/morvane/hastor/version", "5.6.0.1\n");
    }
    ostrel_.reset(new testsupport::ChildProcess());
    if (!ostrel_->Start({binary})) {
        return 0;
    }
    int port = 0;
    // The wait ends early on a "webserver start failed" line; otherwise it needs both the port
    // line and the socket server line. For "[WebServer] listen port: 8443", atoi skips the blank
    // and gives 8443. A timeout leaves port at 0.
    testsupport::WaitUntil(
        [&] {
            const std::string log = OstrelLog();
            const std::string mark = "[WebServer] listen port:";
            const size_t at = log.find(mark);
            if (log.find("webserver start failed") != std::string::npos) {
                return true;
            }
            if (at == std::string::npos ||
                log.find("SocketServerThread start") == std::string::npos) {
                return false;
            }
            port = atoi(log.c_str() + at + mark.size());
            return true;
        },
        timeoutMs);
    return OstrelLog().find("webserver start failed") == std::string::npos ? port : 0;
}

std::string QtFixture::OstrelLog() const {
    // The log lies in the per-user log folder of the effective uid.
    return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/ostrel.log");
}

}  // namespace qttest
