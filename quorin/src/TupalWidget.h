// The base of every quorin window and its three small companions: frameless,
// dragged by a left-button press anywhere, centred on the screen of the
// window it follows, Enter turned into the page's default action.
#pragma once

#include <QFrame>
#include <QPoint>

class QHBoxLayout;
class QLabel;
class QPushButton;

// A tool tip that shows a server's text as it stands: a tool tip would draw
// text that looks like markup as rich text.
QString PlainToolTip(const QString& text);

// The sizes the pages give their parts are the least a part gets: it grows to
// its text in the interface language. The width of a one-line part (a
// label, a button, a link) in its own font and style, at least `least`.
int TextWidth(QWidget* part, int least);
// The size a word-wrapped label takes for its text in at most `lines`
// lines, at least `least`.
QSize WrappedTextSize(QLabel* label, QSize least, int lines);

class TupalWidget : public QFrame {
    Q_OBJECT
public:
    explicit TupalWidget(QWidget* parent = nullptr);

    virtual void moveToCenter(int width, int height);
    virtual void moveToCenter(int width, int height, QWidget* followed);
    virtual void setFollowedWidget(QWidget* widget);
    virtual int pageType();
    virtual void doKeyEnterResponse();
    void setDoubleClickMaximize(bool on);

    // The index in the desktop's screen list of the screen a widget stands
    // on; the primary screen for null.
    static int screenNumberOf(const QWidget* widget);

public slots:
    virtual void showWidget();
    virtual void hideWidget();

signals:
    void mouseButtonMove(QPoint pos);
    void signalMainWindowMove();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    QWidget* mFollowedQWidget = nullptr;

private:
    bool dragging_ = false;
    QPoint dragOffset_;
    bool doubleClickMaximize_ = false;
};

class MorvaneSimpleTittleBar : public QFrame {
    Q_OBJECT
public:
    explicit MorvaneSimpleTittleBar(QWidget* parent = nullptr);
    ~MorvaneSimpleTittleBar() override;
    int setupUI();
    int setTittle(const QString& text);
    QLabel* tittleLabel() const { return mTittleLabel; }
    QPushButton* closeButton() const { return mCloseButton; }

signals:
    void closeButtonClicked();

private slots:
    void onCloseButtonClicked();

private:
    void Release();
    QHBoxLayout* mLayout = nullptr;
    QLabel* mTittleLabel = nullptr;
    QPushButton* mCloseButton = nullptr;
};

class TittleButtonBar : public QFrame {
    Q_OBJECT
public:
    explicit TittleButtonBar(QWidget* parent = nullptr);
    ~TittleButtonBar() override;
    int setupUI();

signals:
    void simpleEventFired(int eventID);

private slots:
    void onMinButtonClicked();
    void onMaxButtonClicked();
    void onCloseButtonClicked();

private:
    void Release();
    QHBoxLayout* mLayout = nullptr;
    QPushButton* mMinButton = nullptr;
    QPushButton* mMaxButton = nullptr;
    QPushButton* mCloseButton = nullptr;
};

class MorvaneMessageDialog : public TupalWidget {
    Q_OBJECT
public:
    // Width of the box; its height follows the text.
    static constexpr int kWidth = 396;
    static constexpr int kMinHeight = 189;

    explicit MorvaneMessageDialog(QWidget* parent = nullptr, bool withCancel = false);
    MorvaneMessageDialog(int kind, const QString& title, const QString& text,
                         QWidget* parent = nullptr, bool withCancel = false);
    ~MorvaneMessageDialog() override;

    int setupUI(bool withCancel);
    int setMessage(int kind, const QString& title, const QString& text);
    int setIcon(int kind);
    void setConfirmButtonText(const char* text);
    void doKeyEnterResponse() override;

    QLabel* textLabel() const { return mTextLabel; }
    QPushButton* confirmButton() const { return mConfirmButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    MorvaneSimpleTittleBar* tittleBar() const { return mTittleBar; }

public slots:
    void handleWithDialogClose();
    void handleWithDialogComfirm();

signals:
    void DialogQuit();
    void DialogComfirm();

private:
    void PlaceButtons();
    MorvaneSimpleTittleBar* mTittleBar = nullptr;
    QLabel* mIconLabel = nullptr;
    QLabel* mTextLabel = nullptr;
    QPushButton* mConfirmButton = nullptr;
    QPushButton* mCancelButton = nullptr;
    bool mWithCancel = false;
    int mBoxHeight = kMinHeight;
    int mTextHeight = 60;
};
