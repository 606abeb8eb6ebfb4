/*
 * Shows the VDC's self-service web page in the bar's dialog, below a strip with title, refresh,
 * window and close buttons. TupalWebPage keeps main-frame navigation on the VDC host and lets a
 * certificate error pass only when torvin's trust check accepts the chain, keeping the refusal's
 * reason; TupalWebView passes only left clicks to the engine. SelfServicePage builds the strip and
 * an in-memory profile carrying the TWFID cookie, follows loads with a counter and progress bar,
 * replaces the view with an error panel when a load fails, and tells corvel over its local socket
 * to hide or show the dock top bar as the window fills the screen or not. initSelfServiceWebView
 * must run first, closeSelfServiceWebView when the page goes.
 */
#include "SelfServicePage.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <QChildEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkCookie>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <algorithm>
#include <vector>

#include "BarLog.h"
#include "BarRequests.h"
#include "LaunchParams.h"
#include "SelfServiceUrl.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Redact.h"
#include "Torvin/TlsTrust.h"
#include "TupalButton.h"

namespace kimbal {

namespace {

// The windowed size, used only on screens larger than 1280 by 720; the control strip above the
// view is kStripHeight high.
constexpr int kWindowedWidth = 1295;
constexpr int kWindowedHeight = 720;
constexpr int kStripHeight = 32;
const torvin::LocalTimeouts kDockTimeouts{1000, 2000, 0};

QString Image(const char* name) {
    return QString("background:transparent;background-image:url(:/png/nvabarres/%1);").arg(name);
}

QFont PanelFont(int points, int weight) {
    QFont font;
    font.setPointSize(points);
    font.setWeight(weight);
    return font;
}

// The blank kept between the panel's texts and its right edge, and between
// one text and the next when a text takes more lines than it was given.
constexpr int kPanelMargin = 20;
constexpr int kPanelTextGap = 8;

// A label of the error panel: plain text (the error text comes from the
// network), sized to its text, wrapped at the panel's right edge; never above
// the bottom of the part before it. Returns the label's bottom.
int PanelLabel(const QString& text, const QFont& font, QPoint at, int above, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setText(text);
    label->adjustSize();
    // e.g. a panel 1293 wide and a text at x 631 leave 642 pixels; a wider text is wrapped to 642
    // and grows downward. With no room at all the label keeps its natural width.
    const int room = parent->width() - at.x() - kPanelMargin;
    if (label->width() > room && room > 0) {
        label->setWordWrap(true);
        label->resize(room, label->heightForWidth(room));
    }
    label->move(at.x(), std::max(at.y(), above + kPanelTextGap));
    // QRect::bottom() is the last row inside the label, so one more is the first free row.
    return label->geometry().bottom() + 1;
}

// Why the suite refused the page's certificate, in the interface language.
QString RefusalText(torvin::TlsResult result) {
    switch (result) {
        case torvin::TlsResult::kCertificateChanged:
            return TupalWebPage::tr("The server's certificate has changed since it was trusted");
        case torvin::TlsResult::kPinStoreError:
            return TupalWebPage::tr("The trusted certificates could not be read");
        // Also every host other than the VDC's, whose chain is never judged and stays kNotChecked.
        default:
            return TupalWebPage::tr("The server's certificate is not trusted");
    }
}

}  // namespace

TupalWebPage::TupalWebPage(QWebEngineProfile* profile, const QUrl& pageUrl, QObject* parent)
    : QWebEnginePage(profile, parent), pageUrl_(pageUrl) {}

bool TupalWebPage::certificateError(const QWebEngineCertificateError& error) {
    KIMBAL_LOG(LOG_DEBUG, "<selfservice> sslError = %s\n",
               error.errorDescription().toUtf8().constData());
    const QUrl url = error.url();
    torvin::TlsResult result = torvin::TlsResult::kNotChecked;
    // Only the VDC itself may be trusted by its pin; anything else the page
    // loads must verify on its own.
    if (StaysOnVdcHost(url, pageUrl_)) {
        // Each certificate is passed as its DER bytes; a URL without a port is judged on 443.
        std::vector<std::string> chain;
        for (const QSslCertificate& certificate : error.certificateChain()) {
            chain.push_back(certificate.toDer().toStdString());
        }
        result = torvin::TlsTrust::JudgeChain(url.host().toStdString(), url.port(443), chain);
    }
    if (result == torvin::TlsResult::kCaVerified || result == torvin::TlsResult::kPinMatched) {
        KIMBAL_LOG(LOG_INFO, "<selfservice> certificate of %s accepted: %s\n",
                   url.host().toUtf8().constData(), torvin::TlsResultName(result));
        return true;
    }
    KIMBAL_LOG(LOG_ERR, "<selfservice> certificate of %s refused: %s (%s)\n",
               url.host().toUtf8().constData(), torvin::TlsResultName(result),
               error.errorDescription().toUtf8().constData());
    // The engine's own description is English whatever the interface
    // language: the user reads the suite's reason.
    refusal_ = RefusalText(result);
    return false;
}

bool TupalWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    // Besides the VDC host only about:blank in a subframe passes; a refused main-frame navigation
    // sets refusedLink_, through which loadFinishedSlot skips the error panel for the failed load
    // that follows.
    if (StaysOnVdcHost(url, pageUrl_) || (!isMainFrame && url.toString() == "about:blank")) {
        return true;
    }
    KIMBAL_LOG(LOG_WARNING, "<selfservice> link refused: %s\n",
               torvin::RedactQuery(url.toString().toStdString()).c_str());
    refusedLink_ = refusedLink_ || isMainFrame;
    emit linkRefused(url);
    return false;
}

QWebEnginePage* TupalWebPage::createWindow(WebWindowType) {
    // The page lives in one window; a link that asks for another one is dropped.
    KIMBAL_LOG(LOG_INFO, "<selfservice> new window refused\n");
    return nullptr;
}

TupalWebView::TupalWebView(QWidget* parent) : QWebEngineView(parent) {}

void TupalWebView::childEvent(QChildEvent* event) {
    // The engine draws and takes input in a child widget of its own.
    if (event->added() && event->child()->isWidgetType()) {
        // Lets the filter below see presses on the engine's own input widget, not only on the
        // view.
        event->child()->installEventFilter(this);
    }
    QWebEngineView::childEvent(event);
}

bool TupalWebView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) {
            // Presses and double-clicks of any button but the left one are consumed here and never
            // reach the page; a left one first activates the parent window, then goes on as usual.
            return true;
        }
        if (parentWidget() != nullptr) {
            parentWidget()->activateWindow();
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

SelfServicePage::SelfServicePage(QWidget* dialog, const QRect& screen, TupalBarButton* closeButton)
    : QObject(dialog), dialog_(dialog), screen_(screen), close_(closeButton) {}

SelfServicePage::~SelfServicePage() {
    // The view takes its page and then the page's profile with it.
    delete inspector_.data();
    delete view_.data();
}

void SelfServicePage::initSelfServiceWebView(const std::string& vdcIp, const std::string& vdcPort,
                                             const std::string& vmidInVdc, const std::string& twfid,
                                             const std::string& vmid) {
    // Set first: every later message to corvel, including the one sent below on a small screen,
    // goes to this socket.
    corvelSocket_ = CorvelSocketPath(vmid);

    title_ = new QLabel(tr("tUpal Self-Service"), dialog_);
    title_->setAlignment(Qt::AlignCenter);
    title_->adjustSize();
    title_->resize(title_->width() + 40, 30);
    title_->setStyleSheet(
        "background-image:url(:/png/nvabarres/webview_tag_label.png);background-repeat:no-repeat;"
        "background-position:center;border:none;");

    refresh_ = new QPushButton(dialog_);
    refresh_->setFocusPolicy(Qt::NoFocus);
    refresh_->resize(32, 32);
    refresh_->setStyleSheet(
        "QPushButton{background:transparent;background-repeat:no-repeat;background-position:"
        "center;border: none;background-image:url(:/png/nvabarres/refresh_normal.png);}"
        "QPushButton:hover{background-image:url(:/png/nvabarres/refresh_hover.png);}"
        "QPushButton:pressed{background-image:url(:/png/nvabarres/refresh_disable.png);}");
    connect(refresh_, &QPushButton::clicked, this, &SelfServicePage::webViewRefreshButtonClickSlot);

    separator_ = new QLabel(dialog_);
    separator_->setPixmap(QPixmap(":/png/nvabarres/separation_line.png"));
    separator_->setStyleSheet("border:none;");
    separator_->resize(1, 32);

    windowBtn_ = new TupalBarButton(QString(), dialog_);
    windowBtn_->resize(32, 32);
    connect(windowBtn_, &QPushButton::clicked, this,
            &SelfServicePage::webViewWindowButtonClickSlot);

    close_->setNormalStyle(Image("close_normal_webview.png"));
    close_->setHoverStyle(Image("close_hover_webview.png"));
    close_->resize(32, 32);

    line_ = new QLabel(dialog_);
    line_->resize(screen_.width() - 2, 1);
    line_->setStyleSheet("background-color:#BBBBBB;border:none;");

    // The language passed is the interface's translation of "en_US".
    pageUrl_ = SelfServiceUrl(vdcIp, vdcPort, vmidInVdc, tr("en_US"));
    KIMBAL_LOG(LOG_INFO, "<selfservice> selfServiceUrl = %s\n",
               pageUrl_.toString().toUtf8().constData());
    // An invalid URL creates no view, page or profile; view_ and page_ stay null, and the slots
    // and layout check for that.
    if (pageUrl_.isValid()) {
        showSelfSerivceWebView(twfid);
    } else {
        KIMBAL_LOG(LOG_ERR, "<selfservice> the VDC address or port is not valid\n");
        // Only stored here: showErrorPage hides progress_, which does not exist yet, so the panel
        // is shown after layout at the end.
        lastError_ = tr("The VDC address is not valid");
    }

    progress_ = new QProgressBar(dialog_);
    progress_->setOrientation(Qt::Horizontal);
    progress_->setTextVisible(false);
    progress_->resize(screen_.width() - 2, 2);
    progress_->setStyleSheet(
        "QProgressBar{border:none;text-align:center;}QProgressBar::chunk{background-color:"
        "#32B3E3;margin:0px;width:5px;}");
    if (view_) {
        connect(view_, &QWebEngineView::loadProgress, progress_, &QProgressBar::setValue);
    }
#ifdef KIMBAL_WEB_INSPECTOR
    if (view_) {
        inspector_ = new QWebEngineView(view_);
        inspector_->setWindowFlags(inspector_->windowFlags() | Qt::X11BypassWindowManagerHint);
        inspector_->setMinimumSize(screen_.width(), 450);
        inspector_->move(0, 650);
        inspector_->page()->setInspectedPage(page_);
        inspector_->hide();
    }
#endif

    // e.g. a 1920 by 1080 screen gets the 1295 by 720 window; a 1280 by 1024 screen is not wider
    // than 1280 and gets the full screen, with the window button disabled and the dock top bar
    // hidden.
    if (screen_.width() > 1280 && screen_.height() > 720) {
        maximised_ = false;
        layoutSelfServiceWindow(kWindowedWidth, kWindowedHeight);
    } else {
        maximised_ = true;
        windowBtn_->setEnabled(false);
        layoutSelfServiceWindow(screen_.width(), screen_.height());
        writeSpiceSocket(BuildCorvelMessage(CorvelMessage::kHideDockTopbar));
    }
    if (!lastError_.isEmpty()) {
        showErrorPage(lastError_);
    }
}

void SelfServicePage::showSelfSerivceWebView(const std::string& twfid) {
    // Off the record: the page's cookies and cache live in memory and go with it.
    profile_ = new QWebEngineProfile();
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    view_ = new TupalWebView(dialog_);
    view_->setStyleSheet("border:none;");
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    // The page is parented to the view and checks navigation and certificates against pageUrl_;
    // the profile, created without a parent, is handed to the view next.
    page_ = new TupalWebPage(profile_, pageUrl_, view_);
    // A profile deleted before its page brings the web engine down. Both go
    // with the view, the profile last, whenever the view goes (a closed
    // window's view is deleted later, possibly after this object).
    profile_->setParent(view_);
    // A failed load shows the bar's own panel, not the engine's.
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    view_->setPage(page_);

    // The session cookie goes to the VDC's host alone, and only over TLS.
    QNetworkCookie cookie("TWFID", QString::fromStdString(twfid).toLatin1());
    cookie.setSecure(true);
    profile_->cookieStore()->setCookie(cookie, pageUrl_);
    KIMBAL_LOG(LOG_INFO, "<selfservice> cookies:: TWFID = %s\n", torvin::MaskSecret(twfid).c_str());

    connect(view_, &QWebEngineView::loadStarted, this, &SelfServicePage::loadStartedSlot);
    connect(view_, &QWebEngineView::loadFinished, this, &SelfServicePage::loadFinishedSlot);
    focusWebView();
    page_->load(pageUrl_);
}

void SelfServicePage::focusWebView() {
    if (view_) {
        dialog_->activateWindow();
        view_->setFocus();
    }
}

void SelfServicePage::layoutSelfServiceWindow(int w, int h) {
    dialog_->resize(w, h);
    // Centred on the screen: a 1920 by 1080 screen at the origin puts a 1295 by 720 window at
    // (312, 180); the shift rounds odd remainders down.
    dialog_->move(screen_.left() + ((screen_.width() - w) >> 1),
                  screen_.top() + ((screen_.height() - h) >> 1));
    title_->move(20, 2);
    // Placed from the right edge so they follow the width: refresh, separator, window button,
    // close.
    refresh_->move(w - 94, 0);
    separator_->move(w - 62, 0);
    windowBtn_->move(w - 61, 0);
    // The window button's image shows the mode a click switches to.
    if (maximised_) {
        windowBtn_->setNormalStyle(Image("windowing_webview.png"));
        windowBtn_->setHoverStyle(Image("windowing_webview_hover.png"));
    } else {
        windowBtn_->setNormalStyle(Image("maximize_webview.png"));
        windowBtn_->setHoverStyle(Image("maximize_webview_hover.png"));
    }
    close_->move(w - 37, 0);
    progress_->move(1, 30);
    line_->move(1, 31);
    if (view_) {
        view_->resize(w - 2, h - kStripHeight - 1);
        view_->move(1, kStripHeight);
    }
    dialog_->show();
    // An existing error panel is rebuilt at the new size, since its positions derive from the
    // dialog's width and height.
    if (errorPanel_) {
        showErrorPage(lastError_);
    }
}

void SelfServicePage::webViewWindowButtonClickSlot() {
    if (!maximised_) {
        maximised_ = true;
        layoutSelfServiceWindow(screen_.width(), screen_.height());
        // Filling the screen hides corvel's dock top bar; returning to the window shows it again.
        writeSpiceSocket(BuildCorvelMessage(CorvelMessage::kHideDockTopbar));
    } else {
        maximised_ = false;
        layoutSelfServiceWindow(kWindowedWidth, kWindowedHeight);
        writeSpiceSocket(BuildCorvelMessage(CorvelMessage::kShowDockTopbar));
    }
}

void SelfServicePage::showProgressbarSlot() {
    progress_->show();
}

void SelfServicePage::hideProgressbarSlot(bool status) {
    // A failed load leaves things as they are; showErrorPage has already hidden the bar. Refresh
    // is re-enabled only on success, so after a failed refresh it stays disabled until a load
    // succeeds.
    if (!status) {
        return;
    }
    KIMBAL_LOG(LOG_INFO, "<selfservice> load finished!\n");
    progress_->hide();
    refresh_->setEnabled(true);
    focusWebView();
}

void SelfServicePage::webViewRefreshButtonClickSlot() {
    if (!page_) {
        return;
    }
    // Disabled until a load finishes successfully.
    refresh_->setEnabled(false);
    page_->triggerAction(QWebEnginePage::Reload);
}

void SelfServicePage::reloadButtonClickSlot() {
    if (!page_) {
        return;
    }
    progress_->show();
    // After a failed first load there is no page to reload: ask for it again.
    const QUrl requested = page_->requestedUrl();
    page_->load(requested.isValid() ? requested : pageUrl_);
}

void SelfServicePage::loadStartedSlot() {
    if (!page_) {
        return;
    }
    // Counts loads in progress so a failure reported while a newer load runs can be ignored; the
    // previous refusal reason is cleared so it is not shown for this load.
    ++loadsRunning_;
    page_->clearRefusal();
    showProgressbarSlot();
}

void SelfServicePage::loadFinishedSlot(bool ok) {
    if (!page_ || !view_) {
        return;
    }
    // Never below zero, even for a finish without a matching start.
    loadsRunning_ = loadsRunning_ > 0 ? loadsRunning_ - 1 : 0;
    const std::string url = torvin::RedactQuery(page_->requestedUrl().toString().toStdString());
    if (ok) {
        KIMBAL_LOG(LOG_DEBUG, "<selfservice> url = %s\n", url.c_str());
        dropErrorPanel();
        view_->show();
        hideProgressbarSlot(true);
        return;
    }
    if (page_->takeRefusedLink() || loadsRunning_ > 0) {
        // A refused link, or a newer load (a link clicked meanwhile) took its place.
        return;
    }
    // A certificate refusal during the load gives its own reason, else the generic text; kept in
    // lastError_ so a relayout redraws the same panel.
    const QString text =
        page_->refusal().isEmpty() ? tr("The page could not be loaded") : page_->refusal();
    KIMBAL_LOG(LOG_INFO, "<selfservice> error = %s\n", text.toUtf8().constData());
    KIMBAL_LOG(LOG_INFO, "<selfservice> url = %s\n", url.c_str());
    lastError_ = text;
    showErrorPage(text);
    hideProgressbarSlot(false);
}

void SelfServicePage::dropErrorPanel() {
    if (errorPanel_) {
        errorPanel_->close();
        errorPanel_->deleteLater();
        errorPanel_ = nullptr;
    }
}

QPushButton* SelfServicePage::reloadButton() const {
    // The panel's only push button is Reload, so the first one found is it; null without a panel.
    return errorPanel_ ? errorPanel_->findChild<QPushButton*>() : nullptr;
}

void SelfServicePage::showErrorPage(const QString& text) {
    if (view_) {
        view_->hide();
    }
    progress_->hide();
    if (errorPanel_) {
        // Gone at once, so that a test or a second failure finds one panel.
        delete errorPanel_.data();
    }
    // e.g. a 1295 by 720 dialog: a = 431, b = 240; the image at (431, 240), texts at x 631 from y
    // 230, 280 and 312 unless a longer text pushes them down, Reload at y 370 or lower below the
    // last text.
    const int w = dialog_->width();
    const int h = dialog_->height();
    auto* panel = new QWidget(dialog_);
    errorPanel_ = panel;
    panel->setStyleSheet("border:none;");
    panel->resize(w - 2, h - kStripHeight - 1);
    panel->move(1, kStripHeight);
    const int a = w / 3;
    const int b = h / 3;
    auto* image = new QLabel(panel);
    image->setPixmap(QPixmap(":/png/nvabarres/hint_error.png"));
    image->resize(122, 154);
    image->move(a, b);
    int bottom = PanelLabel(tr("The current page cannot be accessed."), PanelFont(20, 75),
                            {a + 200, b - 10}, b - 10, panel);
    bottom = PanelLabel(tr("The page cannot be accessed probably due to network connection "
                           "error. Please try again later."),
                        PanelFont(12, 50), {a + 200, b + 40}, bottom, panel);
    bottom = PanelLabel(tr("Error code: %1").arg(text), PanelFont(12, 50), {a + 200, b + 72},
                        bottom, panel);
    auto* reload = new QPushButton(tr("Reload"), panel);
    reload->resize(128, 40);
    reload->move(a + 200, std::max(b + 130, bottom + 2 * kPanelTextGap));
    reload->setFont(PanelFont(12, 50));
    reload->setStyleSheet(
        "QPushButton{background-color:#17C1C5;border-radius:2px;color:#FFFFFF;}"
        "QPushButton:hover{background-color:#17C1C5;border-radius:2px;color:#FFFFFF;}"
        "QPushButton:pressed{background-color:#17C1E5;border-radius:2px;color:#FFFFFF;}"
        "QPushButton::focus{outline: none;}");
    connect(reload, &QPushButton::clicked, this, &SelfServicePage::reloadButtonClickSlot);
    panel->show();
}

void SelfServicePage::toggleInspector() {
    if (inspector_) {
        // inspector_ exists only in builds with KIMBAL_WEB_INSPECTOR; otherwise this does nothing.
        inspector_->setVisible(inspector_->isHidden());
    }
}

void SelfServicePage::closeSelfServiceWebView() {
    if (profile_ != nullptr) {
        profile_->clearHttpCache();
    }
    // The inspector first: its tools hold the page they inspect.
    delete inspector_.data();
    if (view_) {
        // The stopped load reports nothing to a window that is going.
        view_->disconnect(this);
        view_->stop();
        view_->close();
        view_->deleteLater();
        // Cleared at once so the slots, which check page_ and view_, ignore anything still queued;
        // the deferred delete takes page and profile with the view.
        view_ = nullptr;
        page_ = nullptr;
    }
    // Runs even when the page never loaded: the input method is reset and the dock top bar shown
    // again.
    hideInputTool();
    writeSpiceSocket(BuildCorvelMessage(CorvelMessage::kShowDockTopbar));
}

void SelfServicePage::hideInputTool() {
    const passwd* user = getpwuid(getuid());
    KIMBAL_LOG(LOG_INFO, "<selfservice> currentUser = %s\n", user != nullptr ? user->pw_name : "");
    // The page may have switched the input method; the desktop gets the
    // plain US keyboard back. Either tool may be missing.
    const std::vector<std::vector<std::string>> commands = {{"ibus", "engine", "xkb:us::eng"},
                                                            {"fcitx-remote", "-c"}};
    for (const auto& argv : commands) {
        std::string text;
        for (const std::string& part : argv) {
            // The joined text is only for the log; each command runs from its argument vector.
            text += (text.empty() ? "" : " ") + part;
        }
        KIMBAL_LOG(LOG_INFO, "%s cmd=%s\n", argv[0] == "ibus" ? "ibus" : "fcitx", text.c_str());
        torvin::Runner().Run(argv, false);
    }
}

void SelfServicePage::writeSpiceSocket(const std::string& text) {
    // Goes to the socket path set in initSelfServiceWebView, with kDockTimeouts; the result of the
    // send is not checked.
    torvin::SendLocalRequest(corvelSocket_, text, kDockTimeouts, nullptr);
}

}  // namespace kimbal
