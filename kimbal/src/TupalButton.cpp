/*
 * Implements the bar's label and button. The label starts a 300 ms timer on pointer entry when its
 * scroll flag is set; each tick shows the text from an advancing index, and leaving stops the
 * timer and shows the elided text. The button swaps between its normal and hover style sheets on
 * enter and leave. It places a separately created tooltip window relative to itself and its
 * parent, and in stay mode defers the hover by 500 ms. It owns its tooltip, name label and badge,
 * deleting each when replaced or destroyed.
 */
#include "TupalButton.h"

#include <syslog.h>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QTimer>

#include "BarLog.h"

// The resources of a static library are registered by hand, outside any namespace.
static void RegisterBarResources() {
    Q_INIT_RESOURCE(kimbal);
}

namespace kimbal {

void InitBarResources() {
    // The static initializer runs the registration on the first call only. Later calls skip it.
    static const bool registered = (RegisterBarResources(), true);
    (void)registered;
}

// Shared by every button and read in hoverSteps on each entry.
bool tooltipsEnabled = true;

namespace {

// Appended to both the normal and hover styles, so switching between them keeps these properties.
const char kStyleSuffix[] = "background-repeat:no-repeat;background-position:center;border: none;";
const char kTipStyle[] = "background:#1F1F1F;color: #FFFFFF;font-size: 12px;";

// Takes the pointer by reference and nulls it, so the later nullptr checks see the deletion.
template <typename W>
void DeleteWidget(W*& widget) {
    if (widget != nullptr) {
        widget->close();
        delete widget;
        widget = nullptr;
    }
}

}  // namespace

TupalLabel::TupalLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent), fullText_(text) {}

TupalLabel::~TupalLabel() {
    // The timer is created without a parent in enterEvent, so it is deleted by hand.
    delete scrollTimer_;
}

bool TupalLabel::scrolling() const {
    return scrollTimer_ != nullptr && scrollTimer_->isActive();
}

void TupalLabel::textScrollSlot() {
    // Example: for "abc" the ticks show "abc", "bc", "c" and "". The index then reaches 4, which
    // exceeds 3, and restarts at 0.
    if (scrollIndex_ > fullText_.size()) {
        scrollIndex_ = 0;
    }
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setText(fullText_.mid(scrollIndex_));
    ++scrollIndex_;
}

void TupalLabel::enterEvent(QEvent* event) {
    event->ignore();
    if (!scroll_) {
        return;
    }
    if (scrollTimer_ == nullptr) {
        scrollTimer_ = new QTimer();
        connect(scrollTimer_, &QTimer::timeout, this, &TupalLabel::textScrollSlot);
    }
    scrollTimer_->stop();
    // Restarting does not reset scrollIndex_, so a second hover resumes where the last stopped.
    scrollTimer_->start(300);
}

void TupalLabel::leaveEvent(QEvent* event) {
    event->ignore();
    if (scrollTimer_ != nullptr) {
        scrollTimer_->stop();
    }
    // Shows the elided text even if the label never scrolled, cut to elideWidth_ (100 unless set).
    setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, elideWidth_));
}

void TupalLabel::mousePressEvent(QMouseEvent* event) {
    // Ignored, so the press also reaches the parent: the bar drags from its title.
    event->ignore();
    if (clickable_ && event->button() == Qt::LeftButton) {
        emit clicked();
    }
}

TupalBarButton::TupalBarButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent), stayTimer_(new QTimer()) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    connect(stayTimer_, &QTimer::timeout, this, &TupalBarButton::stayTimerSlot);
}

TupalBarButton::~TupalBarButton() {
    DeleteWidget(tip_);
    DeleteWidget(rcText_);
    DeleteWidget(badge_);
    delete stayTimer_;
}

void TupalBarButton::setNormalStyle(const QString& style) {
    normalStyle_ = style + kStyleSuffix;
    setStyleSheet(normalStyle_);
}

void TupalBarButton::setHoverStyle(const QString& style) {
    hoverStyle_ = style + kStyleSuffix;
}

void TupalBarButton::setTipText(const QString& text, int dx, int dy) {
    // Any earlier tooltip is destroyed. The new one is a parentless window sized to its text.
    DeleteWidget(tip_);
    tip_ = new QLabel(text, nullptr, kBypassFlags);
    tip_->setStyleSheet(kTipStyle);
    tip_->adjustSize();
    tipDx_ = dx;
    tipDy_ = dy;
}

void TupalBarButton::setLevelTipText(const QString& text, int dx, int dy, int level) {
    // An existing tooltip is reused and keeps its offsets, so dx and dy apply only when one is
    // created here.
    if (tip_ == nullptr) {
        tip_ = new QLabel(this, kBypassFlags);
        tip_->setStyleSheet(kTipStyle);
        tipDx_ = dx;
        tipDy_ = dy;
    }
    QPalette palette = tip_->palette();
    // Example: level 3 shows white text, and level 2 or lower shows red.
    palette.setColor(QPalette::WindowText, level > 2 ? Qt::white : Qt::red);
    tip_->setPalette(palette);
    tip_->setText(text);
    tip_->adjustSize();
}

void TupalBarButton::setRcText(const QString& text, QWidget* parent) {
    DeleteWidget(rcText_);
    rcText_ = new QLabel(parent, kBypassFlags);
    rcText_->setAttribute(Qt::WA_TranslucentBackground);
    rcText_->setAttribute(Qt::WA_NoSystemBackground);
    rcText_->setAlignment(Qt::AlignCenter);
    rcText_->resize(102, 19);
    rcText_->setStyleSheet(
        "font-family: MicrosoftYaHei;font-size: 14px;color: #FFFFFF;border-radius: 0px;");
    KIMBAL_LOG(LOG_INFO, "text:%s\n", text.toUtf8().constData());
    // Elided to 102 px, the label's width, so the name never overflows it.
    rcText_->setText(rcText_->fontMetrics().elidedText(text, Qt::ElideRight, 102));
    rcText_->hide();
}

void TupalBarButton::showRcText() {
    if (rcText_ != nullptr) {
        rcText_->move(x(), y() + 65);
        rcText_->show();
    }
}

void TupalBarButton::hideRcText() {
    if (rcText_ != nullptr) {
        rcText_->hide();
    }
}

void TupalBarButton::setBadgeText(const QString& text, QWidget* parent) {
    DeleteWidget(badge_);
    badge_ = new TupalLabel(text, parent);
    badge_->setAlignment(Qt::AlignCenter);
    badge_->setClickable(true);
    badge_->resize(56, 20);
    badge_->setStyleSheet(
        "border-radius: 10px;font-size: 12px;color: #E9E9E9;background: #909090;");
    badge_->hide();
}

void TupalBarButton::showBadge() {
    if (badge_ != nullptr) {
        badge_->move(x() + 22, y() + 18);
        badge_->show();
    }
}

void TupalBarButton::hideBadge() {
    if (badge_ != nullptr) {
        badge_->hide();
    }
}

QPoint TupalBarButton::tipPosition() const {
    // Example: a button at (10,0) with dx 5 and dy -30, in a parent at (200,900), puts the tooltip
    // at (215,870).
    QPoint at(x() + tipDx_, y() + tipDy_);
    if (parentWidget() != nullptr) {
        at += parentWidget()->pos();
    }
    return at;
}

void TupalBarButton::showHoverLook() {
    setStyleSheet(hoverStyle_);
    if (tip_ != nullptr) {
        tip_->move(tipPosition());
        tip_->show();
    }
}

void TupalBarButton::hideTipWindow() {
    if (tip_ != nullptr) {
        tip_->hide();
    }
}

// Tiles grow from 100x56 to 104x58 and shift up-left by (2,1), so the growth stays centred;
// leaveEvent reverses both. The result allows a tooltip only when tooltips are enabled, or for
// tiles and menu entries.
bool TupalBarButton::hoverSteps() {
    if (kind_ == kResourceTile) {
        move(x() - 2, y() - 1);
        resize(104, 58);
    }
    setStyleSheet(hoverStyle_);
    return tooltipsEnabled || kind_ == kResourceTile || kind_ == kMenuEntry;
}

void TupalBarButton::enterEvent(QEvent* event) {
    event->ignore();
    if (stayMode_) {
        // In stay mode nothing changes on entry; the hover waits 500 ms, and starts only when no
        // state is watched or it is 2.
        if (watched_ == nullptr || *watched_ == 2) {
            stayTimer_->start(500);
        }
        return;
    }
    if (hoverSteps() && tip_ != nullptr) {
        tip_->move(tipPosition());
        tip_->show();
    }
}

void TupalBarButton::stayTimerSlot() {
    // Stopped first, so the timer fires once per entry.
    stayTimer_->stop();
    if (!hoverSteps() || tip_ == nullptr) {
        return;
    }
    QPoint at = tipPosition();
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen != nullptr ? screen->geometry() : QRect();
    // Pulled in to end short of the screen's right edge.
    if (at.x() + tip_->width() >= area.right() + 1) {
        at.setX(area.width() - tip_->width() - 5);
    }
    tip_->move(at);
    tip_->show();
}

void TupalBarButton::leaveEvent(QEvent* event) {
    event->ignore();
    // Stopping the pending stay timer keeps the hover look from appearing after the pointer has
    // left.
    stayTimer_->stop();
    if (kind_ == kResourceTile) {
        move(x() + 2, y() + 1);
        resize(100, 56);
    }
    setStyleSheet(normalStyle_);
    hideTipWindow();
}

}  // namespace kimbal
