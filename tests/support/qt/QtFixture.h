// The fixture of every GUI program's tests: Qt on the offscreen platform
// (one QApplication for the test binary), a private MORVANE_ROOT and HOME
// per test, and on demand the loopback VDC portal and a real ostrel.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PortalPeer.h"
#include "TestSupport.h"
#include "XSession.h"

class QApplication;

namespace qttest {

// The binary's one QApplication, made on first use with the offscreen
// platform (unless QT_QPA_PLATFORM names another, e.g. xcb under Xvfb).
QApplication* App();

// Runs the Qt event loop until the predicate holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 20000);

// Asks a unix socket served by this thread's event loop, as
// testsupport::AskUnixSocket does, from another thread while the loop runs:
// the reply, or "<closed>" ("<no reply in time>" when the asker did not end
// within timeoutMs).
std::string AskServed(const std::string& path, const std::string& request, size_t piece = 0,
                      int timeoutMs = 60000);

// Sets the interface language in the private root's lang_config.ini
// ("Language/lang") and puts the build's compiled translations into the
// root's i18n folder, where the programs look for them.
void UseLanguage(const std::string& lang);

// Records the messages Qt writes (its warnings about style sheets, pixmaps
// and the like) while it lives, from any thread; the handler that was there
// before comes back when it goes. One at a time.
class QtMessages {
public:
    QtMessages();
    ~QtMessages();
    QtMessages(const QtMessages&) = delete;
    QtMessages& operator=(const QtMessages&) = delete;
    std::vector<std::string> All() const;
    // The messages holding text, one a line ("" when none).
    std::string Matching(const std::string& text) const;
    void Add(const std::string& message);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// One private X server of the tests' X harness for a whole test binary,
// started before its one QApplication, which then draws there with xcb.
// Register it with ::testing::AddGlobalTestEnvironment.
class XDisplay : public ::testing::Environment {
public:
    explicit XDisplay(testsupport::XSession::Options options) : options_(options) {}
    void SetUp() override;

private:
    testsupport::XSession::Options options_;
    testsupport::XSession x_;
};

class QtFixture : public ::testing::Test {
protected:
    QtFixture();
    ~QtFixture() override;

    const testsupport::TempRoot& root() const { return root_; }

    // The loopback VDC portal with its certificate (made once per run);
    // null when it does not start. script is the portal's JSON script.
    portaltest::PortalPeer* StartPortal(const std::string& script = "{}");
    portaltest::PortalPeer* portal() const { return portal_.get(); }

    // A real ostrel under the private root, with the supervisor's stand-in
    // (tests/peers/wardeck_peer.py) answering its hardware query; its HTTPS
    // port, 0 when it did not come up within the wait.
    int StartOstrel(const std::string& binary, int timeoutMs = 30000);
    // ostrel's log so far.
    std::string OstrelLog() const;

private:
    testsupport::TempRoot root_;
    std::unique_ptr<portaltest::PortalPeer> portal_;
    std::unique_ptr<testsupport::ChildProcess> wardeck_;
    std::unique_ptr<testsupport::ChildProcess> ostrel_;
};

}  // namespace qttest
