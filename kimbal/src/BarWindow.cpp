// The bar's window: its widgets, where it stands on its screen, the auto-hide
// machine driven by the cursor poll, dragging, the lock and the buttons that
// act on the session window.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QStyleOption>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "BarLog.h"
#include "BarTexts.h"
#include "StdinSignals.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/SharedName.h"
#include "Tupalbar.h"

namespace kimbal {

namespace {

// These are the bar window's size in pixels. maxX_ subtracts the width so the right edge stays on
// screen, and a fully hidden bar sits kBarHeight rows above the screen top.
constexpr int kBarWidth = 518;
constexpr int kBarHeight = 59;
constexpr int kTabOffset = 219;
// A peeking bar stops at top + 15 - 59, that is 44 rows above the top, so its last 15 rows stay on
// screen.
constexpr int kTabRows = 15;  // the tab: what a resting bar leaves on screen

// This is the normal look: a transparent background with the named image from the nvabarres
// resources. HoverStyle adds a 2% white tint over its image.
QString ImageStyle(const QString& image) {
    return QString("background:transparent;background-image:url(:/png/nvabarres/%1);").arg(image);
}
QString HoverStyle(const QString& image) {
    return QString(
               "background-color: rgba(255,255,255,2%);background-image:url(:/png/nvabarres/%1);")
        .arg(image);
}

// An index outside the screen list falls back to the primary screen, and to 1024x768 when there is
// none.
QRect ScreenGeometry(int screen) {
    QList<QScreen*> screens = QGuiApplication::screens();
    if (screen >= 0 && screen < screens.size()) {
        return screens[screen]->geometry();
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary != nullptr ? primary->geometry() : QRect(0, 0, 1024, 768);
}

// If the primary screen is not in the list, indexOf gives -1, which no connected index matches, so
// no resize moves the bar.
int PrimaryScreenNumber() {
    return static_cast<int>(QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen()));
}

// strtol reads only leading digits: "3x" gives 3, and text without a number gives 0.
long LeadingNumber(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// The bar is centred on screen 0 before any widget exists. Only screens present at this call get a
// geometryChanged handler. The timers start stopped and are children of the bar. Show and hide
// move one pixel per 5 ms tick, the leave and stay intervals are defaults that checkMouseArea
// overrides per start, and the auto-pop timer runs 6 s.
void Tupalbar::initBarFrame() {
    InitBarResources();
    setWindowFlags(kBypassFlags);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // Scoped to the bar itself: its children keep their own looks.
    setObjectName("Tupalbar");
    setStyleSheet(
        "QWidget#Tupalbar{background-image: url(:/png/nvabarres/topbar_bg.png);background-repeat:"
        "no-repeat;background-position:top;}");
    resize(kBarWidth, kBarHeight);
    setGuibarPos(0, 0);
    QRegion shape(0, 0, kBarWidth, kBarHeight);
    // Two xors cut 219x15 rectangles from the left and right of rows 45..59, leaving the
    // full-width body above and the tab between them.
    shape = shape.xored(QRegion(0, 45, 219, 15));
    shape = shape.xored(QRegion(299, 45, 219, 15));
    setMask(shape);
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        // The screen index is captured by value, so each handler reports the index the screen had
        // at this call.
        connect(screens[i], &QScreen::geometryChanged, this, [this, i] { handleScreenResized(i); });
    }

    auto timer = [this](int interval, void (Tupalbar::*slot)()) {
        auto* t = new QTimer(this);
        t->setInterval(interval);
        connect(t, &QTimer::timeout, this, slot);
        return t;
    };
    showTimer_ = timer(5, &Tupalbar::animationShowBarSlot);
    hideTimer_ = timer(5, &Tupalbar::animationHideBarSlot);
    leaveTimer_ = timer(500, &Tupalbar::mouseLeaveSlot);
    stayTimer_ = timer(400, &Tupalbar::mouseStaySlot);
    autoPopTimer_ = timer(6000, &Tupalbar::autoPopHideTimeoutSlot);
    recreateTimer_ = new QTimer(this);
    recreateTimer_->setSingleShot(true);
}

// An empty hover name gives a hover look equal to the normal one, without the tint.
TupalBarButton* Tupalbar::imageButton(const QString& normal, const QString& hover, QSize size,
                                      QPoint at) {
    auto* button = new TupalBarButton(QString(), this);
    button->resize(size);
    button->move(at);
    button->setNormalStyle(ImageStyle(normal));
    button->setHoverStyle(hover.isEmpty() ? ImageStyle(normal) : HoverStyle(hover));
    return button;
}

// With two or more resources, the title area is narrower (limit 162 and span 480 instead of 178
// and 496) to leave room for the switch triangle. Example with one resource and a 100-pixel
// caption: titleX = (496 - 100) / 2 = 198, the icon sits at 198 and the label at 220. A 300-pixel
// caption is cut to 178, set scrolling, and gives titleX 159.
void Tupalbar::initWidget() {
    closeBtn_ = imageButton("close.png", "close_hover.png", {40, 40}, {470, 3});
    closeBtn_->setTipText(BarTexts::tr(" Close "), 0, 50);
    connect(closeBtn_, &QPushButton::clicked, this, &Tupalbar::closeButtonClickSlot);
    menuBtn_ = imageButton("menu.png", "menu_hover.png", {40, 40}, {48, 3});
    menuBtn_->setTipText(BarTexts::tr(" Navigation Menu "), 0, 50);
    connect(menuBtn_, &QPushButton::clicked, this, &Tupalbar::menuButtonClickSlot);
    lockBtn_ = imageButton("unlock.png", "unlock_hover.png", {40, 40}, {8, 3});
    lockBtn_->setTipText(BarTexts::tr(" Lock "), 0, 50);
    connect(lockBtn_, &QPushButton::clicked, this, &Tupalbar::lockButtonClickSlot);

    const bool manyResources = LeadingNumber(settings_.rcsLength) >= 2;
    const QString caption = QString::fromStdString(settings_.caption);
    titleLabel_ = new TupalLabel(caption, this);
    const int limit = manyResources ? 162 : 178;
    int titleWidth = titleLabel_->fontMetrics().horizontalAdvance(caption) + 1;
    if (titleWidth > limit) {
        titleWidth = limit;
        titleLabel_->setScrollFlag(true);
    }
    const int titleX = ((manyResources ? 480 : 496) - titleWidth) / 2;
    titleLabel_->resize(titleWidth, 42);
    titleLabel_->move(titleX + 22, 2);
    // A user name or title from the server is never read as markup.
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setText(
        titleLabel_->fontMetrics().elidedText(caption, Qt::ElideRight, titleWidth));
    titleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleLabel_->setStyleSheet("background:transparent;background-position:center;color:white;");
    titleLabel_->setElideWidth(titleWidth);
    // Whole: the questions that confirm an action on the desktop name it.
    caption_ = caption;

    minBtn_ = imageButton("minimize.png", "minimize_hover.png", {40, 40}, {390, 2});
    minBtn_->setTipText(BarTexts::tr(" Minimize "), 0, 50);
    connect(minBtn_, &QPushButton::clicked, this, &Tupalbar::minimizeButtonClickSlot);
    // The 16-pixel computer icon sits at titleX, 22 pixels left of the label.
    imageButton("ic_computer.png", QString(), {16, 16}, {titleX, 15});
    // The tab background and tabFront_ share the same rectangle. tabFront_ is created later, so it
    // stacks above this image and above the signal and latency widgets between them.
    imageButton("toolbar_bangs_bg.png", QString(), {104, 17}, {207, 43});
    signal_ = new TupalBarButton(QString(), this);
    signal_->resize(14, 10);
    signal_->move(229, 46);
    signal_->setNormalStyle(ImageStyle("network_signal_4.png"));
    if (manyResources) {
        // The triangle is placed 6 pixels after the end of the title label.
        switchTriangle_ = imageButton("triangle_fold.png", QString(), {14, 10},
                                      {titleX + 22 + titleWidth + 6, 18});
        switchTriangle_->setHoverStyle(ImageStyle("triangle_fold_hover.png"));
        switchTriangle_->setTipText(BarTexts::tr(" Switch Session "), 0, 35);
        connect(switchTriangle_, &QPushButton::clicked, this, &Tupalbar::resourceButtonClickSlot);
    }
    maxBtn_ = imageButton("maximize.png", "maximize_hover.png", {40, 40}, {430, 2});
    connect(maxBtn_, &QPushButton::clicked, this, &Tupalbar::maximizeButtonClickSlot);
    latencyText_ = new TupalBarButton("1ms", this);
    latencyText_->resize(50, 12);
    latencyText_->move(244, 46);
    latencyText_->setNormalStyle("background:transparent;color : #26C320;font-size: 10px;");
    tabFront_ = imageButton("toolbar_front_ground.png", QString(), {104, 17}, {207, 43});
    tabFront_->setTipText(BarTexts::tr(" Network connection is good "), 0, 35);
    tabFront_->setStayMode(true, &barState_);
    connect(tabFront_, &QPushButton::clicked, this, &Tupalbar::NetDelaysButtonClickSlot);
    // Each call flips settings_.fullScreen, so this first call turns the launch value, set
    // inverted by SettingsFromLaunch, into the current mode and the matching button look.
    updateWindowModeButton();
}

// A QWidget subclass draws its style-sheet background only through PE_Widget, so without this the
// topbar image would not appear.
void Tupalbar::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// An installed cursorPos hook replaces the real cursor position.
QPoint Tupalbar::cursor() const {
    return environment_.cursorPos ? environment_.cursorPos() : QCursor::pos();
}

// Each strip covers the top three rows of the screen. The left strip runs from the screen edge to
// barX_ + 218, the tab strip from barX_ + 219 to barX_ + 298, and the right strip from barX_ + 299
// to the screen edge, with QRect corners inclusive. These must be rebuilt whenever barX_ or
// screenRect_ changes.
void Tupalbar::rebuildStrips() {
    const QRect& g = screenRect_;
    tabLeft_ = barX_ + kTabOffset;
    leftStrip_ = QRect(QPoint(g.left(), g.top()), QPoint(barX_ + 218, g.top() + 2));
    tabStrip_ = QRect(QPoint(barX_ + 219, g.top()), QPoint(barX_ + 298, g.top() + 2));
    rightStrip_ = QRect(QPoint(barX_ + 299, g.top()), QPoint(g.right(), g.top() + 2));
}

// Mode 0 centres the bar at the screen top but records barY_ as the hidden position. Mode 1 keeps
// the bar's centre (x + 259) at the same fraction of the width. Example: centre 960 on a 1920-wide
// screen becomes 640 on a 1280-wide one, so x = 381, clamped to [minX_, maxX_]. Any other mode
// updates only minX_ and maxX_ and leaves screenRect_ and the strips unchanged.
void Tupalbar::setGuibarPos(int mode, int screen) {
    const QRect g = ScreenGeometry(screen);
    minX_ = g.left();
    maxX_ = g.right() + 1 - kBarWidth;
    KIMBAL_LOG(LOG_INFO, "screen id is :%d, left:%d, right:%d\n", screen, minX_, maxX_);
    if (menuList_ && menuList_->isVisible()) {
        menuList_->hide();
    }
    if (mode == 0) {
        int x = g.left() + ((g.width() - kBarWidth) >> 1);
        move(x, g.top());
        barX_ = x;
        barY_ = g.top() - kBarHeight;
    } else if (mode == 1) {
        const QRect& before = screenRect_;
        int x = before.width() > 0
                    ? static_cast<int>(g.left() +
                                       static_cast<double>(barX_ - before.left() + 259) *
                                           g.width() / before.width() -
                                       259)
                    : g.left();
        x = std::max(minX_, std::min(maxX_, x));
        move(x, y());
        barX_ = x;
        barY_ = y();
    } else {
        return;
    }
    screenRect_ = g;
    rebuildStrips();
}

// Only a geometry change of the primary screen repositions the bar, proportionally through mode 1,
// and rebuilds an open pop dialog. An active menu or resource window is deleted rather than moved.
void Tupalbar::handleScreenResized(int screen) {
    if (screen != PrimaryScreenNumber()) {
        return;
    }
    setGuibarPos(1, screen);
    if (popDialog_) {
        recreatePopDialog();
    }
    if (menuList_ && menuList_->isActiveWindow()) {
        delete menuList_.data();
    }
    if (resourceWidget_ && resourceWidget_->isActiveWindow()) {
        delete resourceWidget_.data();
    }
}

// Returns -1 for any signal that is not a bar location. Parse messages go to the log at error or
// info level.
int Tupalbar::parseJsonDataForUpdateLocation(const std::string& line) {
    DataSignal signal;
    int parsed = ParseDataSignal(line, &signal, [](bool error, const std::string& text) {
        KIMBAL_LOG(error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
    });
    if (signal.kind != DataSignalKind::kBarLocation) {
        return -1;
    }
    return applyBarLocation(signal, parsed);
}

int Tupalbar::applyBarLocation(const DataSignal& signal, int parsed) {
    // Each key takes effect as it is read; the first missing one ends the handling.
    if (signal.membersRead >= 1) {
        screenStatus_ = static_cast<int>(signal.screenStatus);
    }
    if (signal.membersRead >= 2) {
        // Only the low byte of each numeric key is used.
        dualScreen_ = static_cast<int>(signal.supportDualScreen & 0xff);
    }
    if (signal.membersRead >= 3) {
        int id = static_cast<int>(signal.screenId & 0xff);
        // Only screens 0 and 1 are accepted, and the tray hears of a change only, never a repeat.
        if ((id == 0 || id == 1) && id != screenId_) {
            screenId_ = id;
            sendScreenIdToTray(id);
        }
    }
    // A parse error stops here, after the keys already read have taken effect but before
    // extendDirection and the repositioning.
    if (parsed != 0) {
        return -1;
    }
    if ((signal.extendDirection & 0xff) == 2) {
        // With extend direction 2, the logical screen id replaces screenId_. It is not limited to
        // 0 or 1 and is not sent to the tray.
        screenId_ = static_cast<int>(signal.logicalScreenId & 0xff);
    }
    KIMBAL_LOG(LOG_INFO, "screen status %d, support_dual_screen %d, id is %d\n", screenStatus_,
               dualScreen_, screenId_);
    updateScreenLocation();
    KIMBAL_LOG(LOG_INFO, "call the screen \n");
    return 0;
}

// The button is toggled only when (screenStatus_ == 1) equals settings_.fullScreen, so afterwards
// fullScreen is true exactly when the status is not 1.
void Tupalbar::updateScreenLocation() {
    setGuibarPos(0, screenId_);
    buildMenuList();
    updateScreenSwitchEntry();
    if ((screenStatus_ == 1 && settings_.fullScreen) ||
        (screenStatus_ != 1 && !settings_.fullScreen)) {
        updateWindowModeButton();
    }
}

// An active menu or resource window holds the bar, and so do an open dialog, a drag or the lock:
// each only stops the leave timer. Otherwise the order matters, because updateBarShowState records
// prevMouseArea_ last, after checkMouseArea has compared it. A changed parent pid leads to
// sendKillSigToSpicec.
void Tupalbar::globalMousePosSlot() {
    if ((menuList_ && menuList_->isActiveWindow()) ||
        (resourceWidget_ && resourceWidget_->isActiveWindow())) {
        leaveTimer_->stop();
        return;
    }
    if (!dialogShown_ && !dragging_ && !locked_) {
        updateMouseArea();
        checkMouseArea();
        updateBarShowState();
        pid_t now = currentParent();
        if (now != pid_) {
            KIMBAL_LOG(LOG_WARNING, "this->pid[%d] != getppid()[%d] exit\n", static_cast<int>(pid_),
                       static_cast<int>(now));
            sendKillSigToSpicec();
        }
        return;
    }
    leaveTimer_->stop();
}

// Inside the window rectangle, which includes the masked corners, the cursor is over the bar in
// tab columns tabLeft_ + 1 to tabLeft_ + 79 or in the body rows down to barY_ + 42. Everything
// else is classified by the top strips, so a cursor below the bar in a masked corner counts as
// elsewhere unless it is in a strip.
void Tupalbar::updateMouseArea() {
    const QPoint c = cursor();
    if (geometry().contains(c)) {
        if (c.x() > tabLeft_ && c.x() <= tabLeft_ + 79) {
            mouseArea_ = kAreaBar;
            return;
        }
        if (c.y() <= barY_ + 42) {
            mouseArea_ = kAreaBar;
            return;
        }
    }
    if (tabStrip_.contains(c)) {
        mouseArea_ = kAreaBar;
    } else if (leftStrip_.contains(c)) {
        mouseArea_ = kAreaLeft;
    } else if (rightStrip_.contains(c)) {
        mouseArea_ = kAreaRight;
    } else {
        mouseArea_ = kAreaElsewhere;
    }
}

// Entering the bar while peeking starts the stay timer: 200 ms when coming from a side strip, 400
// ms otherwise. startIfIdle never restarts a running timer, so small cursor moves do not delay it.
// Leaving the bar starts the leave timer, 500 ms when shown and 1000 ms otherwise. A side strip
// keeps a peeking tab, and moving from a strip to elsewhere starts a 1000 ms leave.
void Tupalbar::checkMouseArea() {
    const int area = mouseArea_, previous = prevMouseArea_;
    auto startIfIdle = [](QTimer* timer, int ms) {
        if (!timer->isActive()) {
            timer->start(ms);
        }
    };
    if (area == kAreaBar) {
        if (barState_ == kShown) {
            leaveTimer_->stop();
        } else if (barState_ == kPeek) {
            if (previous == kAreaLeft || previous == kAreaRight) {
                startIfIdle(stayTimer_, 200);
            } else {
                leaveTimer_->stop();
                startIfIdle(stayTimer_, 400);
            }
        }
        return;
    }
    if (previous == kAreaBar) {
        if (barState_ == kShown) {
            leaveTimer_->start(500);
        } else {
            stayTimer_->stop();
            leaveTimer_->start(1000);
        }
        return;
    }
    if ((area == kAreaLeft || area == kAreaRight) && barState_ == kPeek) {
        leaveTimer_->stop();
    } else if (area == kAreaElsewhere && (previous == kAreaLeft || previous == kAreaRight) &&
               barState_ == kPeek) {
        leaveTimer_->start(1000);
    }
}

// hideMode_ only blocks showing. A hide starts directly when the cursor is elsewhere, no leave
// delay is pending, and the bar is not already hidden or hiding.
void Tupalbar::updateBarShowState() {
    if (!hideMode_ && checkIsShowBar()) {
        startShowBar();
    }
    if (!leaveTimer_->isActive() && barState_ != kHidden && barState_ != kHiding &&
        mouseArea_ == kAreaElsewhere) {
        startHideBar();
    }
    prevMouseArea_ = mouseArea_;
}

// While the screen locker's process is alive the bar never shows. A mark of the wrong size, or one
// whose locker is gone, is removed. Transitions are Hidden to Peek for the cursor in any strip or
// over the bar, and Peek or Hiding to Shown only over the bar. None happens while a show runs or
// the stay timer waits, and a running show returns true so it keeps being driven.
bool Tupalbar::checkIsShowBar() {
    const std::string lockFile = torvin::paths::Shared(morvane::shared::kScreenLocked);
    // The screen locker's mark counts only as a file of the user's own or
    // root's: whatever another user put at the name is never read, and a
    // pipe there never holds the bar (Torvin/SharedName.h).
    std::string mark;
    if (torvin::ReadSessionMark(lockFile, sizeof(int32_t), &mark)) {
        int32_t lockPid = 0;
        if (mark.size() == sizeof lockPid) {
            memcpy(&lockPid, mark.data(), sizeof lockPid);
            // Only asks whether the screen locker still runs: nothing is
            // sent, and a pid of a group or of init counts as gone.
            int alive = torvin::ProcessIsAlive(lockPid) ? 0 : -1;
            KIMBAL_LOG(LOG_DEBUG, "pidofScreenLock[%d] is ScreenLock exist:[%d]\n", lockPid, alive);
            if (alive == 0) {
                KIMBAL_LOG(LOG_DEBUG, "SCREEN_LOCKED locked\n");
                return false;
            }
        } else {
            KIMBAL_LOG(LOG_WARNING, "fread %s r error\n", lockFile.c_str());
        }
        // This is reached only when the locker is gone or the mark had the wrong size.
        if (unlink(lockFile.c_str()) != 0) {
            KIMBAL_LOG(LOG_ERR, "remove %s failed errno=%d\n", lockFile.c_str(), errno);
        }
    }
    bool result = showAnimRunning_;
    if (!showAnimRunning_ && !stayTimer_->isActive() && mouseArea_ != kAreaElsewhere) {
        if (barState_ == kHidden) {
            barState_ = kPeek;
            result = true;
        } else if (mouseArea_ == kAreaBar) {
            if (barState_ == kPeek) {
                barState_ = kShown;
                result = true;
            } else if (barState_ == kHiding) {
                hideTimer_->stop();
                barState_ = kShown;
                result = true;
            }
        }
    }
    return result;
}

// This acts after the dwell delay only if the cursor is still over the bar, and it fires once
// because the timer is stopped.
void Tupalbar::mouseStaySlot() {
    if (mouseArea_ == kAreaBar) {
        barState_ = kShown;
        if (!hideMode_) {
            startShowBar();
        }
    }
    stayTimer_->stop();
}

// A shown bar hides once nothing holds it. A peeking tab hides only when the cursor is elsewhere,
// not on a strip.
void Tupalbar::mouseLeaveSlot() {
    const bool underBarActive = (menuList_ && menuList_->isActiveWindow()) ||
                                (resourceWidget_ && resourceWidget_->isActiveWindow());
    if (!dragging_ && !locked_ && mouseArea_ != kAreaBar && !dialogShown_ && !underBarActive) {
        if (barState_ == kShown || (barState_ == kPeek && mouseArea_ == kAreaElsewhere)) {
            startHideBar();
        }
    }
    leaveTimer_->stop();
}

// The bar hides after the auto-pop time unless it is locked.
void Tupalbar::autoPopHideTimeoutSlot() {
    autoPopTimer_->stop();
    if (!locked_) {
        startHideBar();
    }
}

// The timer starts only when idle, so repeated calls from each poll do not reset its phase.
void Tupalbar::startShowBar() {
    showAnimRunning_ = true;
    if (!showTimer_->isActive()) {
        showTimer_->start(5);
    }
}

void Tupalbar::startHideBar() {
    // A show running while the auto-pop timer is active is not interrupted.
    if (showTimer_->isActive() && autoPopTimer_->isActive()) {
        return;
    }
    barState_ = kHiding;
    // One animation at a time: a show still running would undo every hide step.
    showTimer_->stop();
    if (!hideTimer_->isActive()) {
        hideTimer_->start(5);
    }
}

// The bar moves down one pixel per 5 ms tick, so going from fully hidden to shown takes 59 ticks,
// about 0.3 s. The stop point is the screen top for Shown and 44 rows above it for Peek. The first
// tick also raises the bar once.
void Tupalbar::animationShowBarSlot() {
    int newY = y() + 1;
    const int top = screenRect_.top();
    if (barState_ == kShown) {
        if (newY > top) {
            newY = top;
            showTimer_->stop();
            showAnimRunning_ = false;
            barY_ = top;
            shownOnce_ = true;
        }
    } else if (barState_ == kPeek) {
        const int target = top + kTabRows - kBarHeight;
        if (newY >= target) {
            newY = target;
            showTimer_->stop();
            showAnimRunning_ = false;
            shownOnce_ = true;
            barY_ = target;
        }
    }
    move(x(), newY);
    if (firstShowPending_) {
        raise();
        firstShowPending_ = false;
    }
}

// The tab stays visible (target 44 rows above the top) when hideMode_ is off and display mode is
// 0, or mode 1 while auto-pop runs and m_netState <= 2. Otherwise the bar goes fully above the
// top. Reaching either target sets the state to kHidden.
void Tupalbar::animationHideBarSlot() {
    const bool tabStays =
        !hideMode_ &&
        (displayMode_ == 0 || (displayMode_ == 1 && autoPopTimer_->isActive() && m_netState <= 2));
    const int target = screenRect_.top() - (tabStays ? kBarHeight - kTabRows : kBarHeight);
    int newY = y() - 1;
    if (newY <= target) {
        newY = target;
        hideTimer_->stop();
        showAnimRunning_ = false;
        barState_ = kHidden;
        barY_ = target;
    }
    move(x(), newY);
}

void Tupalbar::hideBarWindows() {
    if (popDialog_) {
        popDialog_->hide();
    }
    if (menuList_) {
        menuList_->hide();
    }
    if (resourceWidget_) {
        resourceWidget_->hide();
    }
    setVisible(false);
    showAnimRunning_ = false;
}

// Only a left press over the bar area counts. A peeking bar is promoted to shown before dragging
// starts. The offset keeps the grab point under the cursor.
void Tupalbar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || mouseArea_ != kAreaBar) {
        return;
    }
    if (barState_ == kPeek) {
        stayTimer_->stop();
        leaveTimer_->stop();
        barState_ = kShown;
        if (!hideMode_) {
            startShowBar();
        }
    }
    dragging_ = true;
    dragOffset_ = event->globalPos() - pos();
    event->accept();
}

// Dragging is horizontal only, clamped to [minX_, maxX_], and y is unchanged.
void Tupalbar::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        return;
    }
    int newX = event->globalPos().x() - dragOffset_.x();
    newX = std::max(minX_, std::min(maxX_, newX));
    move(newX, y());
    event->accept();
}

// Any button's release ends the drag. The new position is recorded and the strips rebuilt so the
// hover areas follow the bar.
void Tupalbar::mouseReleaseEvent(QMouseEvent* event) {
    barX_ = x();
    barY_ = y();
    dragging_ = false;
    rebuildStrips();
    event->accept();
}

// The lock is ignored until a show animation has finished once. While locked, the poll, the leave
// timer and the auto-pop timer never hide the bar.
void Tupalbar::lockButtonClickSlot() {
    if (!shownOnce_) {
        return;
    }
    locked_ = !locked_;
    lockBtn_->setNormalStyle(ImageStyle(locked_ ? "lock.png" : "unlock.png"));
    lockBtn_->setHoverStyle(HoverStyle(locked_ ? "lock_hover.png" : "unlock_hover.png"));
    lockBtn_->setTipText(locked_ ? BarTexts::tr(" Unlock ") : BarTexts::tr(" Lock "), 0, 50);
    lockBtn_->showHoverLook();
}

// The button shows the action now available: maximize when the session is windowed, windowed mode
// when it is full screen.
void Tupalbar::updateWindowModeButton() {
    if (settings_.fullScreen) {
        settings_.fullScreen = false;
        maxBtn_->setNormalStyle(ImageStyle("maximize.png"));
        maxBtn_->setHoverStyle(HoverStyle("maximize_hover.png"));
        maxBtn_->setTipText(BarTexts::tr(" Maximize "), 0, 50);
    } else {
        settings_.fullScreen = true;
        maxBtn_->setNormalStyle(ImageStyle("windowing.png"));
        maxBtn_->setHoverStyle(HoverStyle("windowing_hover.png"));
        maxBtn_->setTipText(BarTexts::tr(" Windowed Mode "), 0, 50);
    }
}

// An unlocked bar jumps to y = -59 at once rather than animating. The mode button is flipped after
// the maximize order is sent.
void Tupalbar::maximizeButtonClickSlot() {
    KIMBAL_LOG(LOG_INFO, "windowsMaximsize\n");
    if (!locked_) {
        move(x(), -kBarHeight);
    }
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kMaximize));
    updateWindowModeButton();
}

// The bar and its windows are hidden before corvel is told to minimize.
void Tupalbar::minimizeButtonClickSlot() {
    KIMBAL_LOG(LOG_INFO, "windowsMinimize\n");
    hideBarWindows();
    setSelfServiceVisible(false);
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kMinimize));
}

void Tupalbar::closeButtonClickSlot() {
    terminateSession();
    closePopDialog();
}

}  // namespace kimbal
