/*
 * Implements the frameless base window, two title bars, a message box and the text-measuring
 * helpers the pages share. TupalWidget turns a left-button press and move into a window drag, a
 * double click into maximize or restore when enabled, and Enter into doKeyEnterResponse. It also
 * centres itself on the screen of the widget it follows. Each title bar and the message box builds
 * its children with non-throwing allocation and checks them. The title bars schedule any children
 * already made for deletion when a later one fails. setTittle and setMessage check those pointers
 * and return -1 when setup failed.
 */
#include "TupalWidget.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <new>

#include "Torvin/LogFile.h"

// The images live in quorin_core, a static library: its resources are
// registered by hand before the first page needs them.
static void InitQuorinResources() {
    // The lambda runs once, on the first call from any constructor; later calls only read the
    // static flag, so the resources are never registered twice.
    static const bool done = [] {
        Q_INIT_RESOURCE(quorin);
        return true;
    }();
    (void)done;
}

// --- TupalWidget ---------------------------------------------------------------------

int TextWidth(QWidget* part, int least) {
    // Polishing first applies the style sheet's font and margins, so the measurement uses the font
    // the part is drawn in.
    part->ensurePolished();
    auto* label = qobject_cast<QLabel*>(part);
    if (label != nullptr && label->wordWrap()) {
        // A wrapping label's size hint is not its one line.
        const QMargins margins = label->contentsMargins();
        // The width is the whole text on one line plus the label's margin on both sides and its
        // contents margins. For example, 120 px of text, margin 4 and contents margins 2 and 2
        // give 132, or `least` if that is larger.
        return std::max(least, label->fontMetrics().horizontalAdvance(label->text()) +
                                   2 * label->margin() + margins.left() + margins.right());
    }
    // Any other part, or a label that does not wrap, reports the width of its size hint.
    return std::max(least, part->sizeHint().width());
}

QSize WrappedTextSize(QLabel* label, QSize least, int lines) {
    label->ensurePolished();
    const QFontMetrics metrics = label->fontMetrics();
    // The label's alignment is combined with word wrap so the bounding rectangle breaks lines as
    // the label itself would.
    const int flags = static_cast<int>(label->alignment()) | Qt::TextWordWrap;
    const int oneLine = metrics.horizontalAdvance(label->text());
    QRect needed;
    // The narrowest width from the least one up that keeps within the lines.
    for (int width = least.width();; width += 2) {
        needed = metrics.boundingRect(0, 0, width, QWIDGETSIZE_MAX, flags, label->text());
        if (needed.height() <= lines * metrics.lineSpacing() || width >= oneLine) {
            break;
        }
    }
    // Each dimension is at least the one given, so a short text still gets the least size.
    return QSize(std::max(least.width(), needed.width()),
                 std::max(least.height(), needed.height()));
}

TupalWidget::TupalWidget(QWidget* parent) : QFrame(parent, Qt::WindowFlags()) {
    InitQuorinResources();
    // With no system frame, moving the window is done by the mouse handlers below.
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_MouseTracking, true);
}

int TupalWidget::screenNumberOf(const QWidget* widget) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* screen = widget != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
    // indexOf gives -1 when the screen is not in the desktop's list.
    const int index = screens.indexOf(screen);
    return index;
}

void TupalWidget::moveToCenter(int width, int height) {
    moveToCenter(width, height, mFollowedQWidget);
}

void TupalWidget::moveToCenter(int w, int h, QWidget* followed) {
    const int screen = screenNumberOf(followed);
    const QList<QScreen*> screens = QGuiApplication::screens();
    // An index of -1 or out of range gives an empty area, so both sizes below are clamped to 0 and
    // the widget moves to the origin.
    const QRect area =
        screen >= 0 && screen < screens.size() ? screens[screen]->geometry() : QRect(0, 0, 0, 0);
    const int sw = area.width();
    const int sh = area.height();
    // Sizes are first capped at the screen size, then raised from negative to 0.
    if (w > sw) {
        MV_LOGW("invalid width(%d), reset to screen width(%d)", w, sw);
        w = sw;
    }
    if (h > sh) {
        MV_LOGW("invalid height(%d), reset to screen height(%d)", h, sh);
        h = sh;
    }
    if (w < 0) {
        MV_LOGW("invalid width(%d), reset to 0", w);
        w = 0;
    }
    if (h < 0) {
        MV_LOGW("invalid height(%d), reset to 0", h);
        h = 0;
    }
    MV_LOGI("widget width: %d, widget height: %d, screen width: %d, screen height: %d", w, h, sw,
            sh);
    // The offset is relative to the screen's own origin. A 500 x 300 widget on a 1920 x 1080
    // screen whose left edge is at 1920 goes to x = 1920 + 710 = 2630, y = 390.
    const int x = area.left() + (sw - w) / 2;
    const int y = area.top() + (sh - h) / 2;
    MV_LOGI("%p move to center, x: %d, y: %d, screen index: %d, followed widget: %p",
            static_cast<void*>(this), x, y, screen, static_cast<void*>(followed));
    move(x, y);
}

void TupalWidget::setFollowedWidget(QWidget* widget) {
    mFollowedQWidget = widget;
}

int TupalWidget::pageType() {
    return 0;
}

void TupalWidget::doKeyEnterResponse() {
    MV_LOGD("catch enter key event!");
}

void TupalWidget::setDoubleClickMaximize(bool on) {
    doubleClickMaximize_ = on;
}

void TupalWidget::showWidget() {
    const int followed = screenNumberOf(mFollowedQWidget);
    const int own = screenNumberOf(this);
    MV_LOGI("this:%p, thisScreenIndex:%d, mFollowedQWidget:%p, screenIndex:%d",
            static_cast<void*>(this), own, static_cast<void*>(mFollowedQWidget), followed);
    // It recentres only when the followed widget's screen is known and differs from its own,
    // keeping its current size. With no followed widget the primary screen is used, so a window on
    // another screen is brought to the primary one.
    if (followed != -1 && followed != own) {
        MV_LOGI("%p: move from screen index %d to %d", static_cast<void*>(this), own, followed);
        moveToCenter(width(), height());
    }
    setVisible(true);
}

void TupalWidget::hideWidget() {
    setVisible(false);
}

void TupalWidget::mousePressEvent(QMouseEvent* event) {
    // No drag starts while maximized. The offset is the cursor's distance from the window's
    // corner, so the same point stays under the cursor while it moves.
    if (event->button() == Qt::LeftButton && windowState() != Qt::WindowMaximized) {
        dragging_ = true;
        dragOffset_ = event->globalPos() - pos();
        event->accept();
    }
    QWidget::mousePressEvent(event);
}

void TupalWidget::mouseMoveEvent(QMouseEvent* event) {
    // It moves only after a press started the drag and while the left button is still held. Both
    // signals are emitted after each move.
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        const QPoint to = event->globalPos() - dragOffset_;
        move(to);
        event->accept();
        emit mouseButtonMove(to);
        emit signalMainWindowMove();
    }
    QWidget::mouseMoveEvent(event);
}

void TupalWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Any button release ends the drag.
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

void TupalWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    // Other buttons, or a widget without the option set, do nothing, and the base handler is not
    // called.
    if (event->button() != Qt::LeftButton || !doubleClickMaximize_) {
        return;
    }
    if (windowState() == Qt::WindowMaximized) {
        showNormal();
    } else {
        showMaximized();
    }
}

void TupalWidget::keyPressEvent(QKeyEvent* event) {
    // Return on the main keyboard and Enter on the keypad both trigger the default action; the
    // base handler still gets the key.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        doKeyEnterResponse();
    }
    QWidget::keyPressEvent(event);
}

// --- MorvaneSimpleTittleBar -------------------------------------------------------------

MorvaneSimpleTittleBar::MorvaneSimpleTittleBar(QWidget* parent) : QFrame(parent) {
    InitQuorinResources();
    setupUI();
    setStyleSheet(
        "QFrame#morvanesimpletittlebar{background-color:#FFFFFF;}"
        "QLabel#tittlelabel{font-family:'PingFang SC';font-size:17px;font-weight:400;"
        "color:#000000;border:none;}"
        "QPushButton#closebutton{image:url(:/Resources/images/tittlebarclosebutton.png);"
        "background-position:center;background-repeat:no-repeat;background-color:#FFFFFF;"
        "margin:0px;border:none;}");
}

MorvaneSimpleTittleBar::~MorvaneSimpleTittleBar() {
    Release();
}

void MorvaneSimpleTittleBar::Release() {
    // The children are deleted later from the event loop. The pointers are nulled so a second
    // Release, such as the destructor's after a failed setup, schedules nothing again.
    for (QObject* object : {static_cast<QObject*>(mCloseButton),
                            static_cast<QObject*>(mTittleLabel), static_cast<QObject*>(mLayout)}) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
    mCloseButton = nullptr;
    mTittleLabel = nullptr;
    mLayout = nullptr;
}

int MorvaneSimpleTittleBar::setupUI() {
    setObjectName("morvanesimpletittlebar");
    // A failed allocation gives null rather than throwing; the layout is made first, so there is
    // nothing to release yet.
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mTittleLabel = new (std::nothrow) QLabel(this);
    if (mTittleLabel == nullptr) {
        MV_LOGE("new QLabel failed.");
        // Release schedules the parts already made for deletion and nulls them, so setTittle then
        // returns -1.
        Release();
        return -1;
    }
    mTittleLabel->setObjectName("tittlelabel");
    // Captions may come from a server: never drawn as rich text.
    mTittleLabel->setTextFormat(Qt::PlainText);
    mCloseButton = new (std::nothrow) QPushButton(this);
    if (mCloseButton == nullptr) {
        MV_LOGE("new QPushButton failed.");
        Release();
        return -1;
    }
    mCloseButton->setObjectName("closebutton");
    mCloseButton->setFocusPolicy(Qt::NoFocus);
    // The title sits at the left and the close button at the right of the one row.
    mLayout->addWidget(mTittleLabel, 0, Qt::AlignLeft);
    mLayout->addWidget(mCloseButton, 0, Qt::AlignRight);
    connect(mCloseButton, &QPushButton::clicked, this,
            &MorvaneSimpleTittleBar::onCloseButtonClicked);
    MV_LOGD("setup tittlebar ui success.");
    return 0;
}

int MorvaneSimpleTittleBar::setTittle(const QString& text) {
    if (mTittleLabel == nullptr) {
        MV_LOGE("invaild internal state");
        return -1;
    }
    mTittleLabel->setText(text);
    return 0;
}

void MorvaneSimpleTittleBar::onCloseButtonClicked() {
    emit closeButtonClicked();
}

// --- TittleButtonBar ------------------------------------------------------------------------

TittleButtonBar::TittleButtonBar(QWidget* parent) : QFrame(parent) {}

TittleButtonBar::~TittleButtonBar() {
    Release();
}

void TittleButtonBar::Release() {
    for (QObject* object : {static_cast<QObject*>(mCloseButton), static_cast<QObject*>(mMaxButton),
                            static_cast<QObject*>(mMinButton), static_cast<QObject*>(mLayout)}) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
    mCloseButton = mMaxButton = mMinButton = nullptr;
    mLayout = nullptr;
}

int TittleButtonBar::setupUI() {
    setObjectName("titlebuttonbar");
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    // The buttons are packed at the right edge of the bar.
    mLayout->setAlignment(Qt::AlignRight);
    struct Button {
        QPushButton** member;
        const char* name;
        void (TittleButtonBar::*slot)();
    };
    // The table order fixes both the order in the row and the event ids the slots emit: minimize
    // 0, maximize 1, close 2.
    const Button buttons[] = {
        {&mMinButton, "minbutton", &TittleButtonBar::onMinButtonClicked},
        {&mMaxButton, "maxbutton", &TittleButtonBar::onMaxButtonClicked},
        {&mCloseButton, "closebutton", &TittleButtonBar::onCloseButtonClicked},
    };
    for (const Button& button : buttons) {
        *button.member = new (std::nothrow) QPushButton(this);
        if (*button.member == nullptr) {
            MV_LOGE("new QPushButton failed.");
            Release();
            return -1;
        }
        (*button.member)->setObjectName(button.name);
        (*button.member)->setFocusPolicy(Qt::NoFocus);
        // A failed connection is only logged; setup goes on.
        if (!connect(*button.member, &QPushButton::clicked, this, button.slot)) {
            MV_LOGW("connect failed");
        }
    }
    // The buttons join the layout only after all three exist, so a failure part way adds none of
    // them.
    for (const Button& button : buttons) {
        mLayout->addWidget(*button.member);
    }
    MV_LOGI("setup tittlebuttonbar ui success.");
    return 0;
}

void TittleButtonBar::onMinButtonClicked() {
    emit simpleEventFired(0);
}

void TittleButtonBar::onMaxButtonClicked() {
    emit simpleEventFired(1);
}

void TittleButtonBar::onCloseButtonClicked() {
    emit simpleEventFired(2);
}

// --- MorvaneMessageDialog -------------------------------------------------------------------

MorvaneMessageDialog::MorvaneMessageDialog(QWidget* parent, bool withCancel) : TupalWidget(parent) {
    setupUI(withCancel);
}

MorvaneMessageDialog::MorvaneMessageDialog(int kind, const QString& title, const QString& text,
                                           QWidget* parent, bool withCancel)
    : TupalWidget(parent) {
    setupUI(withCancel);
    setMessage(kind, title, text);
}

MorvaneMessageDialog::~MorvaneMessageDialog() {
    for (QObject* object :
         {static_cast<QObject*>(mCancelButton), static_cast<QObject*>(mConfirmButton),
          static_cast<QObject*>(mTextLabel), static_cast<QObject*>(mIconLabel),
          static_cast<QObject*>(mTittleBar)}) {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
    mCancelButton = mConfirmButton = nullptr;
    mTextLabel = mIconLabel = nullptr;
    mTittleBar = nullptr;
}

void MorvaneMessageDialog::PlaceButtons() {
    // The buttons sit 48 px above the bottom edge: at the least height of 189 their top is 141.
    const int top = mBoxHeight - 48;
    if (mWithCancel) {
        mConfirmButton->setGeometry(200, top, 80, 32);
        mCancelButton->setGeometry(300, top, 80, 32);
    } else {
        // Without cancel, OK takes the right-hand slot and cancel stays hidden there.
        mConfirmButton->setGeometry(300, top, 80, 32);
        mCancelButton->setGeometry(300, top, 80, 32);
        mCancelButton->hide();
    }
}

int MorvaneMessageDialog::setupUI(bool withCancel) {
    mWithCancel = withCancel;
    // These sizes hold until setMessage measures the text.
    mBoxHeight = kMinHeight;
    mTextHeight = 60;
    setAttribute(Qt::WA_ShowModal, true);
    setObjectName("morvanemessagedialog");
    resize(kWidth, mBoxHeight);
    moveToCenter(kWidth, mBoxHeight);

    mTittleBar = new (std::nothrow) MorvaneSimpleTittleBar(this);
    if (mTittleBar == nullptr) {
        MV_LOGE("new MorvaneSimpleTittleBar failed.");
        return -1;
    }
    // At 1,1 and 394 wide, the title bar sits inside the dialog's 1 px border (396 - 2).
    mTittleBar->setGeometry(1, 1, 394, 47);
    mIconLabel = new (std::nothrow) QLabel(this);
    // The text label is made only if the icon label was, so one null check covers both; the
    // buttons are made the same way.
    mTextLabel = mIconLabel != nullptr ? new (std::nothrow) QLabel(this) : nullptr;
    if (mTextLabel == nullptr) {
        MV_LOGE("new QLabel failed.");
        return -1;
    }
    mIconLabel->setGeometry(38, 74, 40, 40);
    mTextLabel->setObjectName("textlabel");
    // Messages carry server texts: shown as they are, never as markup.
    mTextLabel->setTextFormat(Qt::PlainText);
    // The text starts at x 91, right of the 40 px icon at x 38.
    mTextLabel->setGeometry(91, 64, 285, mTextHeight);
    mConfirmButton = new (std::nothrow) QPushButton(tr("OK"), this);
    mCancelButton =
        mConfirmButton != nullptr ? new (std::nothrow) QPushButton(tr("Cancel"), this) : nullptr;
    if (mCancelButton == nullptr) {
        MV_LOGE("new QPushButton failed.");
        return -1;
    }
    mConfirmButton->setObjectName("confirmbutton");
    mCancelButton->setObjectName("cancelbutton");
    mConfirmButton->setFocusPolicy(Qt::NoFocus);
    mCancelButton->setFocusPolicy(Qt::NoFocus);
    PlaceButtons();
    setStyleSheet(
        "QFrame#morvanemessagedialog{border:1px solid gray;background-color:#FFFFFF;}"
        "QLabel#textlabel{font-size:15px;}"
        "QPushButton#confirmbutton{background-color:#1770E6;color:#FFFFFF;font-size:15px;}"
        "QPushButton#cancelbutton{background-color:#FFFFFF;border:none;color:#000000;"
        "font-size:15px;}");
    connect(mTittleBar, &MorvaneSimpleTittleBar::closeButtonClicked, this,
            &MorvaneMessageDialog::handleWithDialogClose);
    connect(mCancelButton, &QPushButton::clicked, this,
            &MorvaneMessageDialog::handleWithDialogClose);
    connect(mConfirmButton, &QPushButton::clicked, this,
            &MorvaneMessageDialog::handleWithDialogComfirm);
    MV_LOGI("setup message dialog ui success");
    return 0;
}

int MorvaneMessageDialog::setMessage(int kind, const QString& title, const QString& text) {
    if (mTittleBar == nullptr || mTextLabel == nullptr || mConfirmButton == nullptr ||
        mCancelButton == nullptr) {
        MV_LOGE("invalid internal state");
        return -1;
    }
    mTittleBar->setTittle(title);
    // With the width fixed and wrapping on, adjustSize grows only the height to fit the text.
    mTextLabel->setFixedWidth(285);
    mTextLabel->setText(text);
    mTextLabel->setWordWrap(true);
    mTextLabel->adjustSize();
    // The text gets at least 60 px and the box adds 129 px to it. 60 gives 189, the least height;
    // a 100 px text gives 229, with the buttons at top 181.
    mTextHeight = std::max(mTextLabel->height(), 60);
    mBoxHeight = mTextHeight + 129;
    resize(kWidth, mBoxHeight);
    // The height has changed, so the box is centred again.
    moveToCenter(kWidth, mBoxHeight);
    mTextLabel->setGeometry(91, 64, 285, mTextHeight);
    PlaceButtons();
    return setIcon(kind);
}

int MorvaneMessageDialog::setIcon(int kind) {
    if (mIconLabel == nullptr) {
        MV_LOGE("invalid internal state");
        return -1;
    }
    // Kind 0 leaves the icon label as it is; any other kind shows the warning image scaled into
    // the label, aspect kept.
    if (kind == 0) {
        return 0;
    }
    QPixmap warning(":/Resources/images/warning.png");
    mIconLabel->setPixmap(
        warning.scaled(mIconLabel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return 0;
}

void MorvaneMessageDialog::setConfirmButtonText(const char* text) {
    if (mConfirmButton != nullptr) {
        // The text is translated when set, so it must be a source string known to the translator.
        mConfirmButton->setText(tr(text));
    }
}

void MorvaneMessageDialog::handleWithDialogClose() {
    // The dialog is closed before the signal, so receivers see it already closed.
    close();
    emit DialogQuit();
}

void MorvaneMessageDialog::handleWithDialogComfirm() {
    close();
    emit DialogComfirm();
}

// Enter acts as OK.
void MorvaneMessageDialog::doKeyEnterResponse() {
    handleWithDialogComfirm();
}

QString PlainToolTip(const QString& text) {
    // The escaped text inside a pre-wrap paragraph keeps its spaces and line breaks and shows
    // markup characters literally. An empty text stays empty, so no tool tip is shown.
    return text.isEmpty() ? text
                          : "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}
