// Helpers of fennig's tests: one offscreen QApplication for the test binary,
// a tray object under a private root with stand-ins of hastor.sock and
// kimbal.sock, and requests to fennig.sock answered while Qt's loop runs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QtFixture.h"
#include "SystemTray.h"
#include "TestSupport.h"

namespace fenniguitest {

// The GUI tests' one QApplication, on the offscreen platform.
inline QApplication* EnsureApp() {
    return qttest::App();
}

// Runs Qt's loop until the predicate holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& predicate, int timeoutMs = 20000) {
    return testsupport::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return predicate();
        },
        timeoutMs);
}

// Asks while the calling (GUI) thread serves.
inline std::string Ask(const std::string& path, const std::string& request, size_t piece = 0) {
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&] {
        reply = testsupport::AskUnixSocket(path, request, piece);
        done = true;
    });
    PumpUntil([&] { return done.load(); }, 60000);
    client.join();
    return reply;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        runDir_ = root_.MakeDir("/run/morvane/hastor");
        hastor_ = std::make_unique<testsupport::RecordingListener>(runDir_ + "/hastor.sock");
        fennig::TrayOptions options;
        options.queryConfig = false;
        options.mapControl = mapControl_;
        options.remoteAppConfig = remoteAppConfig_;
        options.askSaveFile = [this](const QString& proposed) {
            proposedFile_ = proposed.toStdString();
            return QString::fromStdString(saveAnswer_);
        };
        options.showBalloon = [this](const QString&, const QString& text) {
            balloons_.push_back(text.toStdString());
        };
        options.startTimeoutMs = startTimeoutMs_;
        options.sbcTimeoutMs = sbcTimeoutMs_;
        options.runModal = [this](QMessageBox* box) {
            stopTexts_.push_back(box->text().toStdString());
            stopIcons_.push_back(box->icon());
        };
        tray_ = std::make_unique<fennig::SystemTray>(options);
    }
    void TearDown() override { tray_.reset(); }

    std::string SocketPath() const { return runDir_ + "/fennig.sock"; }
    std::string Request(const std::string& text, size_t piece = 0) {
        return Ask(SocketPath(), text, piece);
    }

    testsupport::TempRoot root_;
    std::string runDir_;
    int startTimeoutMs_ = 120000;
    int sbcTimeoutMs_ = 180000;
    std::unique_ptr<testsupport::RecordingListener> hastor_;
    std::unique_ptr<fennig::SystemTray> tray_;
    std::vector<std::string> stopTexts_;
    std::vector<QMessageBox::Icon> stopIcons_;
    std::vector<std::string> balloons_;
    bool mapControl_ = false;
    std::vector<std::string> remoteAppConfig_;
    std::string saveAnswer_;
    std::string proposedFile_;
};

}  // namespace fenniguitest
