// The VDC's self-service page inside the bar's kind-16 dialog: a title strip
// (refresh, window and close buttons) over a web view that loads the page
// with the user's TWFID cookie, an error panel with "Reload" when the load
// fails, and the windowed / maximised layouts with corvel's dock bar hidden
// while the page covers the screen.
//
// The web engine verifies certificates itself; one it refuses is judged once
// more by the suite's trust rules (administrator CA, the pin of the VDC's
// host and port) and accepted only when those rules accept it. Navigation
// stays on the VDC's host and port; the page opens no windows.
#pragma once

#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <string>
#include <utility>

class QLabel;
class QProgressBar;
class QPushButton;
class QWebEngineProfile;

namespace kimbal {

class TupalBarButton;

// The page: the certificate hook and where its links may go.
class TupalWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    TupalWebPage(QWebEngineProfile* profile, const QUrl& pageUrl, QObject* parent);
    // The text of the last certificate this page refused; empty when none.
    const QString& refusal() const { return refusal_; }
    void clearRefusal() { refusal_.clear(); }
    // True once after a link was refused: the engine reports that as a
    // failed load, while the page it stayed on is still shown.
    bool takeRefusedLink() { return std::exchange(refusedLink_, false); }

signals:
    // A link the page was not allowed to follow.
    void linkRefused(const QUrl& url);

protected:
    bool certificateError(const QWebEngineCertificateError& error) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl pageUrl_;
    QString refusal_;
    bool refusedLink_ = false;
};

// The view: only left presses reach the page; one also makes the window
// active, which bypasses the window manager and so is not activated by it.
class TupalWebView : public QWebEngineView {
    Q_OBJECT
public:
    explicit TupalWebView(QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
};

class SelfServicePage : public QObject {
    Q_OBJECT
public:
    // Builds its parts on dialog (a kind-16 TupalPopDialog on screen), whose
    // close button it restyles.
    SelfServicePage(QWidget* dialog, const QRect& screen, TupalBarButton* closeButton);
    ~SelfServicePage() override;

    // Builds the strip and the page view, starts the load and lays the
    // window out. An address or port that does not check out makes no page
    // view: the error panel says so.
    void initSelfServiceWebView(const std::string& vdcIp, const std::string& vdcPort,
                                const std::string& vmidInVdc, const std::string& twfid,
                                const std::string& vmid);
    // On the dialog's close button: drops the page, resets the input methods
    // and shows corvel's dock bar again.
    void closeSelfServiceWebView();
    void focusWebView();
    // F12: the web inspector, present only in test builds.
    void toggleInspector();
    QWidget* inspector() const { return inspector_; }

    bool maximised() const { return maximised_; }
    const QUrl& pageUrl() const { return pageUrl_; }
    TupalWebView* webView() const { return view_; }
    TupalWebPage* webPage() const { return page_; }
    QWidget* errorPanel() const { return errorPanel_; }
    const QString& lastErrorText() const { return lastError_; }
    QPushButton* refreshButton() const { return refresh_; }
    TupalBarButton* windowButton() const { return windowBtn_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* titleLabel() const { return title_; }
    // The error panel's "Reload" button; null without a panel.
    QPushButton* reloadButton() const;

public slots:
    void webViewRefreshButtonClickSlot();
    void webViewWindowButtonClickSlot();
    void reloadButtonClickSlot();
    void showProgressbarSlot();
    void hideProgressbarSlot(bool status);

private:
    void showSelfSerivceWebView(const std::string& twfid);
    void layoutSelfServiceWindow(int w, int h);
    void showErrorPage(const QString& text);
    void dropErrorPanel();
    void loadStartedSlot();
    void loadFinishedSlot(bool ok);
    void hideInputTool();
    void writeSpiceSocket(const std::string& text);

    QWidget* dialog_;
    QRect screen_;
    TupalBarButton* close_;
    std::string corvelSocket_;
    QUrl pageUrl_;
    // Owned by the view, so that it goes only after its page (a child of the view too).
    QPointer<QWebEngineProfile> profile_;
    QPointer<TupalWebView> view_;
    QPointer<TupalWebPage> page_;
    QLabel* title_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QLabel* separator_ = nullptr;
    TupalBarButton* windowBtn_ = nullptr;
    QLabel* line_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPointer<QWidget> errorPanel_;
    QPointer<QWebEngineView> inspector_;
    QString lastError_;
    bool maximised_ = false;
    // Loads started and not yet finished: a load that fails while a newer one
    // runs was cancelled by it and shows no panel.
    int loadsRunning_ = 0;
};

}  // namespace kimbal
