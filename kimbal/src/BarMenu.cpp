/*
 * Implements the two frameless popup windows under the bar: a menu panel and a resource grid. Both
 * paint their style-sheet background through one shared helper, and both set tooltipsEnabled back
 * to true when they close. The resource window keeps its tiles in entries_ and creates its scroll
 * bar on first request. It scrolls by moving every tile by the change in scroll value, whether the
 * change comes from the bar or from the wheel, and closing it emits resourceWidgetClose for its
 * owner.
 */
#include "BarMenu.h"

#include <syslog.h>

#include <QCloseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QWheelEvent>

#include "BarLog.h"
#include "ResourceList.h"

namespace kimbal {

namespace {

// A plain QWidget subclass draws no style-sheet background by itself; drawing PE_Widget lets the
// background and border-radius rules show.
void PaintStyled(QWidget* widget) {
    QStyleOption option;
    option.initFrom(widget);
    QPainter painter(widget);
    widget->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, widget);
}

const Qt::WindowFlags kPopupFlags =
    Qt::Popup | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint;

}  // namespace

MenuListWidget::MenuListWidget(QWidget* parent) : QWidget(parent, kPopupFlags) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setStyleSheet(
        "background-image: "
        "url(:/png/nvabarres/menu_list.png);background-repeat:no-repeat;background-position:center;"
        "background: #1F1F1F;border-radius: 8px;");
}

void MenuListWidget::paintEvent(QPaintEvent*) {
    PaintStyled(this);
}

// Restores tooltips whenever the menu closes, whether by a click outside the popup or by close().
void MenuListWidget::closeEvent(QCloseEvent* event) {
    tooltipsEnabled = true;
    event->accept();
}

ResourceWidget::ResourceWidget() : QWidget(nullptr, kPopupFlags) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setStyleSheet("background-color: rgba(0,0,0,60%);border-radius: 8px;");
}

// The scroll bar is deleted here explicitly; the QPointer check skips this when it was never made
// or is already gone.
ResourceWidget::~ResourceWidget() {
    if (scroll_) {
        scroll_->close();
        delete scroll_.data();
    }
    // The tiles, their names and badges are children: they go with the window.
}

// Made on the first call and reused after that; it starts hidden at x 514, with its page step,
// single step and maximum all set to kRowStep.
QScrollBar* ResourceWidget::scrollBar() {
    if (!scroll_) {
        scroll_ = new QScrollBar(Qt::Vertical, this);
        scroll_->setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        scroll_->setAttribute(Qt::WA_TranslucentBackground);
        scroll_->setAttribute(Qt::WA_NoSystemBackground);
        scroll_->setStyleSheet(
            "QScrollBar:vertical{width:8px;background:rgba(255,255,255,0%);margin:0px,0px,0px,0px;"
            "padding-top:3px;padding-bottom:3px;}QScrollBar::handle:vertical{width:4px;background:"
            "rgba(255,255,255,40%);border-radius:4px;}QScrollBar::handle:vertical:hover{width:4px;"
            "background:rgba(255,255,255,60%);border-radius:4px;}QScrollBar::sub-line{height:0px;}"
            "QScrollBar::add-line{height:0px;} QScrollBar::add-page:vertical, "
            "QScrollBar::sub-page:vertical {background: none;}");
        scroll_->move(514, 0);
        scroll_->resize(4, 250);
        scroll_->setPageStep(kRowStep);
        scroll_->setSingleStep(kRowStep);
        scroll_->setMaximum(kRowStep);
        scroll_->hide();
        // Every value change, from the user or from setValue, scrolls the tiles by the difference
        // from scrollValue_.
        connect(scroll_.data(), &QScrollBar::valueChanged, this, &ResourceWidget::listOnePageRc);
    }
    return scroll_;
}

void ResourceWidget::scrollResourceEntries(int delta) {
    for (TupalBarButton* tile : entries_) {
        const int x = tile->x();
        const int y = tile->y() - delta;
        tile->move(x, y);
        // A tile outside the visible band is hidden together with its name label and badge, so
        // neither is left showing at a stale position.
        if (TileHidden(y)) {
            tile->hide();
            tile->hideRcText();
            tile->hideBadge();
            continue;
        }
        tile->show();
        if (tile->rcText() != nullptr) {
            // The name sits 65 pixels below the tile, and the badge sits 22 pixels right and 18
            // pixels down, so both follow the tile as it moves.
            tile->rcText()->move(x, y + 65);
            tile->showRcText();
        }
        if (tile->badge() != nullptr) {
            tile->badge()->move(x + 22, y + 18);
            tile->showBadge();
        }
    }
}

// Works in differences: at scrollValue_ 0, a new value of 100 moves each tile up 100; going back
// to 40 then moves them down 60.
void ResourceWidget::listOnePageRc(int value) {
    const int delta = value - scrollValue_;
    scrollValue_ = value;
    scrollResourceEntries(delta);
}

void ResourceWidget::wheelEvent(QWheelEvent* event) {
    const QPoint angle = event->angleDelta();
    const bool vertical = angle.y() != 0;
    const int delta = vertical ? angle.y() : angle.x();
    // Without a scroll bar, the wheel is still passed to WheelScroll with value 0, which keeps
    // wheel_ up to date, but no tile moves.
    if (scroll_) {
        const int value = WheelScroll(scroll_->value(), delta, vertical,
                                      static_cast<int>(entries_.size()), &wheel_);
        scroll_->setValue(value);
    } else {
        WheelScroll(0, delta, vertical, static_cast<int>(entries_.size()), &wheel_);
    }
    event->accept();
}

void ResourceWidget::paintEvent(QPaintEvent*) {
    PaintStyled(this);
}

// The owner listens for resourceWidgetClose to restore its triangle button and dispose of this
// window.
void ResourceWidget::closeEvent(QCloseEvent* event) {
    tooltipsEnabled = true;
    emit resourceWidgetClose();
    event->accept();
}

}  // namespace kimbal
