// The self-service page on the web engine under a private X server, loaded
// over HTTPS from the loopback VDC portal: the TWFID cookie, the trust of the
// portal's certificate by its pin, the error panel and its Reload, links kept
// on the VDC host, and the drag of a windowed page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

#include "QtFixture.h"
#include "SelfServicePage.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/TlsTrust.h"
#include "XSession.h"
#include "TupalPopDialog.h"

namespace {

constexpr int kLoadWaitMs = 90000;  // the engine's first start on a loaded machine

// One X server for the binary, before its one QApplication is made.
class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(1600, 900)));
        setenv("DISPLAY", x_.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The engine's sandbox refuses to run as root; only then is it off.
        if (geteuid() == 0) {
            setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        }
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        qttest::App();
    }

private:
    testsupport::XSession x_;
};

::testing::Environment* const kX = ::testing::AddGlobalTestEnvironment(new XEnvironment);

class SelfServicePageTest : public qttest::QtFixture {
protected:
    SelfServicePageTest() { root().MakeDir("/run/morvane/hastor/spicec"); }

    // The portal with a page that links off the VDC host and onto it.
    portaltest::PortalPeer* Portal() {
        portaltest::PortalPeer* portal = StartPortal();
        if (portal != nullptr) {
            const std::string html =
                "<html><body><a id=off href='https://evil.test/por/x.csp'>off</a>"
                "<a id=on href='/por/next.csp'>on</a>"
                "<script>document.onmousedown=function(e){document.title='b'+e.button}</script>"
                "</body></html>";
            portal->SetScript(
                R"({"paths":{"/por/self_service.csp":{"status":200,"headers":[["Content-Type","text/html"]],"body":")" +
                html +
                R"("},"/por/next.csp":{"status":200,"headers":[["Content-Type","text/html"]],"body":"<p>next</p>"}}})");
        }
        return portal;
    }

    void Pin(int port) {
        ASSERT_TRUE(torvin::TlsTrust::StorePin(
            torvin::TlsTrust::MakeKey("127.0.0.1", port),
            torvin::TlsTrust::FingerprintOfPemFile(root().path() + "/portal/cert.pem")));
    }

    // Opens the page; finished_ collects the outcome of each load.
    kimbal::SelfServicePage* Open(int port, const std::string& twfid = "tw-secret") {
        dialog_.reset(new kimbal::TupalPopDialog(kimbal::kPopSelfService, 0, nullptr));
        dialog_->initSelfServiceWebView("127.0.0.1", std::to_string(port), "vm-7", twfid, "17");
        kimbal::SelfServicePage* page = dialog_->selfServicePage();
        if (page != nullptr && page->webView() != nullptr) {
            QObject::connect(page->webView(), &QWebEngineView::loadFinished,
                             [this](bool ok) { finished_.push_back(ok); });
        }
        return page;
    }

    static std::vector<portaltest::Record> To(const portaltest::PortalPeer& portal,
                                              const std::string& path) {
        std::vector<portaltest::Record> out;
        for (const auto& record : portal.Requests()) {
            if (record.path == path) {
                out.push_back(record);
            }
        }
        return out;
    }

    ~SelfServicePageTest() override {
        dialog_.reset();
        // The page's deferred deletions run before the portal goes.
        QApplication::processEvents();
    }

    std::unique_ptr<kimbal::TupalPopDialog> dialog_;
    std::vector<bool> finished_;
    testsupport::ScopedRunner runner_;
};

TEST_F(SelfServicePageTest, LoadsWithTheCookieAndKeepsLinksOnTheVdcHost) {
    portaltest::PortalPeer* portal = Portal();
    ASSERT_NE(portal, nullptr);
    Pin(portal->port());
    kimbal::SelfServicePage* page = Open(portal->port());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->webView(), nullptr);
    EXPECT_FALSE(page->maximised());
    EXPECT_EQ(dialog_->size(), QSize(1295, 720));

    ASSERT_TRUE(qttest::WaitFor([&] { return !finished_.empty(); }, kLoadWaitMs));
    EXPECT_TRUE(finished_[0]);
    EXPECT_EQ(page->errorPanel(), nullptr);
    EXPECT_TRUE(page->webView()->isVisible());
    EXPECT_TRUE(page->progressBar()->isHidden());
    EXPECT_TRUE(page->refreshButton()->isEnabled());

    std::vector<portaltest::Record> first = To(*portal, "/por/self_service.csp");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].method, "GET");
    EXPECT_EQ(first[0].query, "vm_id=vm-7&dev=linux&language=en_US");
    EXPECT_EQ(first[0].cookie, "TWFID=tw-secret");

    // Only a left press reaches the page.
    std::vector<QString> titles;
    QObject::connect(page->webPage(), &QWebEnginePage::titleChanged,
                     [&](const QString& title) { titles.push_back(title); });
    QWidget* input = page->webView()->focusProxy();
    ASSERT_NE(input, nullptr);
    for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton, Qt::LeftButton}) {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, QPointF(600, 400), input->mapToGlobal(QPoint(600, 400)), button,
                              type == QEvent::MouseButtonPress ? button : Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(input, &event);
        }
    }
    ASSERT_TRUE(qttest::WaitFor(
        [&] { return std::find(titles.begin(), titles.end(), "b0") != titles.end(); },
        kLoadWaitMs));
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "b2"), 0);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "b1"), 0);

    std::vector<QUrl> refused;
    QObject::connect(page->webPage(), &kimbal::TupalWebPage::linkRefused,
                     [&](const QUrl& url) { refused.push_back(url); });
    page->webPage()->runJavaScript("document.getElementById('off').click();");
    ASSERT_TRUE(qttest::WaitFor([&] { return !refused.empty(); }, kLoadWaitMs));
    EXPECT_EQ(refused[0].host(), "evil.test");
    // The engine reports the refusal as a failed load; the page stays, with no panel.
    ASSERT_TRUE(qttest::WaitFor([&] { return finished_.size() == 2; }, kLoadWaitMs));
    EXPECT_EQ(page->errorPanel(), nullptr);
    EXPECT_TRUE(page->webView()->isVisible());

    page->webPage()->runJavaScript("document.getElementById('on').click();");
    ASSERT_TRUE(qttest::WaitFor([&] { return finished_.size() == 3; }, kLoadWaitMs));
    EXPECT_TRUE(finished_.back());
    std::vector<portaltest::Record> next = To(*portal, "/por/next.csp");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].cookie, "TWFID=tw-secret");
    EXPECT_EQ(refused.size(), 1u);
}

TEST_F(SelfServicePageTest, UntrustedCertificateShowsTheErrorPanelUntilReloadSucceeds) {
    portaltest::PortalPeer* portal = Portal();
    ASSERT_NE(portal, nullptr);
    kimbal::SelfServicePage* page = Open(portal->port());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(qttest::WaitFor([&] { return page->errorPanel() != nullptr; }, kLoadWaitMs));
    EXPECT_TRUE(page->lastErrorText().contains("not trusted"))
        << page->lastErrorText().toStdString();
    EXPECT_TRUE(page->webView()->isHidden());
    EXPECT_TRUE(page->progressBar()->isHidden());
    // The handshake was refused: not one request, so the cookie never left.
    EXPECT_TRUE(portal->Requests().empty());
    bool showsText = false;
    for (QLabel* label : page->errorPanel()->findChildren<QLabel*>()) {
        showsText = showsText || label->text() == "Error code: " + page->lastErrorText();
    }
    EXPECT_TRUE(showsText);

    // The administrator pins the VDC's certificate; Reload now gets the page.
    Pin(portal->port());
    ASSERT_NE(page->reloadButton(), nullptr);
    page->reloadButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return page->errorPanel() == nullptr; }, kLoadWaitMs));
    EXPECT_TRUE(page->webView()->isVisible());
    ASSERT_EQ(To(*portal, "/por/self_service.csp").size(), 1u);
    EXPECT_EQ(To(*portal, "/por/self_service.csp")[0].cookie, "TWFID=tw-secret");
}

TEST_F(SelfServicePageTest, FailuresInARowLeaveOnePanel) {
    testsupport::RefusingPort nobody;
    kimbal::SelfServicePage* page = Open(nobody.port());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(qttest::WaitFor([&] { return finished_.size() == 1; }, kLoadWaitMs));
    EXPECT_FALSE(finished_[0]);
    ASSERT_NE(page->errorPanel(), nullptr);
    EXPECT_FALSE(page->lastErrorText().isEmpty());
    page->reloadButton()->click();
    ASSERT_TRUE(qttest::WaitFor([&] { return finished_.size() == 2; }, kLoadWaitMs));
    QApplication::processEvents();
    ASSERT_NE(page->errorPanel(), nullptr);
    int panels = 0;
    for (QWidget* child : dialog_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        panels += child->findChild<QPushButton*>() != nullptr && !child->isHidden() ? 1 : 0;
    }
    EXPECT_EQ(panels, 1);

    // F12 on the window shows the web inspector of a test build, and hides it again.
    ASSERT_NE(page->inspector(), nullptr);
    for (bool shown : {true, false}) {
        QKeyEvent f12(QEvent::KeyPress, Qt::Key_F12, Qt::NoModifier);
        QApplication::sendEvent(dialog_.get(), &f12);
        EXPECT_EQ(!page->inspector()->isHidden(), shown);
    }
}

TEST_F(SelfServicePageTest, ALoadReplacedByAnotherShowsNoPanel) {
    portaltest::PortalPeer* portal = StartPortal();
    ASSERT_NE(portal, nullptr);
    // The first page answers late, long after the next one was asked for even
    // on a loaded machine; the portal is killed at the end, not waited for.
    portal->SetScript(
        R"({"paths":{"/por/self_service.csp":{"status":200,"delay":60,"body":"<p>slow</p>"},)"
        R"("/por/next.csp":{"status":200,"headers":[["Content-Type","text/html"]],"body":"<p>next</p>"}}})");
    Pin(portal->port());
    // An empty session id is still sent, as an empty cookie.
    kimbal::SelfServicePage* page = Open(portal->port(), "");
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(qttest::WaitFor([&] { return !To(*portal, "/por/self_service.csp").empty(); },
                                kLoadWaitMs));
    EXPECT_EQ(To(*portal, "/por/self_service.csp")[0].cookie, "TWFID=");
    QUrl next = page->pageUrl();
    next.setPath("/por/next.csp");
    next.setQuery(QString());
    page->webPage()->load(next);
    ASSERT_TRUE(
        qttest::WaitFor([&] { return !finished_.empty() && finished_.back(); }, kLoadWaitMs));
    EXPECT_EQ(page->errorPanel(), nullptr);
    EXPECT_TRUE(page->webView()->isVisible());
    EXPECT_EQ(page->webPage()->url().path(), "/por/next.csp");

    // Closed while the slow page loads: the window goes without a panel.
    const size_t asked = To(*portal, "/por/self_service.csp").size();
    page->webPage()->load(page->pageUrl());
    ASSERT_TRUE(qttest::WaitFor([&] { return To(*portal, "/por/self_service.csp").size() > asked; },
                                kLoadWaitMs));
    QPointer<QWidget> view = page->webView();
    dialog_->closeButton()->click();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_TRUE(qttest::WaitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.isNull();
    }));
    EXPECT_EQ(page->errorPanel(), nullptr);
    EXPECT_EQ(runner_->Calls().size(), 2u);  // the two input-method tools
}

void Mouse(QWidget* widget, QEvent::Type type, QPoint global, Qt::MouseButton button) {
    QMouseEvent event(type, widget->mapFromGlobal(global), global,
                      type == QEvent::MouseMove ? Qt::NoButton : button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST_F(SelfServicePageTest, OnlyAWindowedPageIsDraggedByTheLeftButton) {
    struct Case {
        bool maximise;
        Qt::MouseButton button;
        bool moves;
    } cases[] = {
        {false, Qt::LeftButton, true},
        {false, Qt::RightButton, false},
        {true, Qt::LeftButton, false},
    };
    for (const auto& c : cases) {
        // Without a valid address no page is made: the window alone.
        kimbal::TupalPopDialog dialog(kimbal::kPopSelfService, 0, nullptr);
        dialog.initSelfServiceWebView("", "443", "7", "secret", "17");
        kimbal::SelfServicePage* page = dialog.selfServicePage();
        ASSERT_NE(page, nullptr);
        ASSERT_FALSE(page->maximised());
        if (c.maximise) {
            page->windowButton()->click();
        }
        const QPoint start = dialog.pos();
        const QPoint grab = start + QPoint(300, 10);
        Mouse(&dialog, QEvent::MouseButtonPress, grab, c.button);
        Mouse(&dialog, QEvent::MouseMove, grab + QPoint(-40, 25), c.button);
        Mouse(&dialog, QEvent::MouseButtonRelease, grab + QPoint(-50, 30), c.button);
        EXPECT_EQ(dialog.pos(), c.moves ? start + QPoint(-50, 30) : start)
            << c.maximise << " " << c.button;
    }
}

}  // namespace
