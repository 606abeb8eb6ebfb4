// The bar's menu of session actions and its window of desktops to switch to.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QLabel>

#include "BarLog.h"
#include "BarTexts.h"
#include "Torvin/LocalSocket.h"
#include "Tupalbar.h"

namespace kimbal {

namespace {

// Row looks: the top entry rounds its upper corners, the bottom entries their lower ones, and
// middle rows none; each hover variant only lightens the background.
const char kTopStyle[] =
    "background: #1F1F1F;border: none;color: white;text-align:left;border-top-left-radius: "
    "3.5px; border-top-right-radius: 3.5px;border-bottom-left-radius: "
    "0px;border-bottom-right-radius: 0px;";
const char kTopHover[] =
    "background-color: rgba(255,255,255,12%);border: none;color: "
    "white;text-align:left;border-top-left-radius: 3.5px; border-top-right-radius: "
    "3.5px;border-bottom-left-radius: 0px;border-bottom-right-radius: 0px;";
const char kPlainStyle[] =
    "background: #1F1F1F;border: none;color: white;text-align:left;border-radius: 0px;";
const char kPlainHover[] =
    "background-color: rgba(255,255,255,12%);border: none;color: "
    "white;text-align:left;border-radius: 0px;";
const char kBottomStyle[] =
    "background: #1F1F1F;border: none;color: white;text-align:left;border-top-left-radius: 0px; "
    "border-top-right-radius: 0px;border-bottom-left-radius: 3.5px;border-bottom-right-radius: "
    "3.5px;";
const char kBottomHover[] =
    "background-color: rgba(255,255,255,12%);border: none;color: "
    "white;text-align:left;border-top-left-radius: 0px; border-top-right-radius: "
    "0px;border-bottom-left-radius: 3.5px;border-bottom-right-radius: 3.5px;";

// The menu's design width; a wider entry text (a longer translation, or the
// font the desktop gives) widens the menu and all its rows, never cuts it.
constexpr int kMenuWidth = 136;
// Added to a text's measured width so the text keeps clear of the menu's edge.
constexpr int kMenuTextMargin = 12;

// Widens the menu to the largest of kMenuWidth, any direct button's size hint and its text width
// plus kMenuTextMargin. It then gives every direct child, separators included, that width. For
// example, a 140-pixel text gives 152, so every row and the menu become 152 wide.
void FitMenuWidth(QWidget* menu) {
    int width = kMenuWidth;
    const auto entries = menu->findChildren<TupalBarButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (TupalBarButton* entry : entries) {
        // Polishing first applies the style sheet, so the font that is measured is the one the
        // button will draw with.
        entry->ensurePolished();
        const int text = entry->fontMetrics().horizontalAdvance(entry->text());
        width = std::max({width, entry->sizeHint().width(), text + kMenuTextMargin});
    }
    for (QWidget* row : menu->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        row->resize(width, row->height());
    }
    menu->resize(width, menu->height());
}

// The answer to get_all_rclist comes back on the request's own connection.
const torvin::LocalTimeouts kReplyTimeouts{1000, 2000, 3000};

}  // namespace

// Builds the menu once; later calls return while menuList_ still points to it. Each entry's
// vertical position comes from layoutMenuList for the snapshot and self-service settings, and an
// entry whose row is negative is left out.
void Tupalbar::buildMenuList() {
    if (menuList_) {
        return;
    }
    auto* menu = new MenuListWidget();
    menuList_ = menu;
    const MenuLayout layout = kimbal::layoutMenuList(settings_.snapshot, settings_.selfService);
    menu->resize(kMenuWidth, layout.height);
    // Placed 59 pixels below barY_.
    menu->move(barX_, barY_ + 59);
    struct Entry {
        const char* text;
        const char* normal;
        const char* hover;
        int y;
        void (Tupalbar::*slot)();
    };
    // List order is not screen order, because each row's position comes from layout; the
    // screen-switch wording follows screenStatus_, where 3 gives the single-screen text.
    std::vector<Entry> entries = {
        {QT_TRANSLATE_NOOP("Tupalbar", "    Ctrl+Alt+Del"), kTopStyle, kTopHover, layout.ctrlAltDel,
         &Tupalbar::ctrlAltDelBtnClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    USB Devices"), kPlainStyle, kPlainHover, layout.usb,
         &Tupalbar::usbDeviceButtonClickSlot},
        {screenStatus_ == 3 ? QT_TRANSLATE_NOOP("Tupalbar", "    Switch Single Screen")
                            : QT_TRANSLATE_NOOP("Tupalbar", "    Switch Dual Screen"),
         kBottomStyle, kBottomHover, layout.screenSwitch, &Tupalbar::switchButtonClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    Restore"), kPlainStyle, kPlainHover, layout.restore,
         &Tupalbar::recoverButtonClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    Network Status"), kPlainStyle, kPlainHover,
         layout.networkStatus, &Tupalbar::settingButtonClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    Self Service"), kPlainStyle, kPlainHover,
         layout.selfService, &Tupalbar::selfServiceBtnClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    Power Off"), kPlainStyle, kPlainHover, layout.powerOff,
         &Tupalbar::shutdownButtonClickSlot},
        {QT_TRANSLATE_NOOP("Tupalbar", "    Reset"), kBottomStyle, kBottomHover, layout.reset,
         &Tupalbar::resetButtonClickSlot},
    };
    for (const Entry& e : entries) {
        if (e.y < 0) {
            continue;  // an option that is off
        }
        // QT_TRANSLATE_NOOP only marks the text for translation and Tr translates it here, while
        // the object name keeps the untranslated words so updateScreenSwitchEntry can find the
        // entry in any language.
        auto* button = new TupalBarButton(Tr(e.text), menu);
        button->setObjectName(QString(e.text).trimmed());
        button->setButtonKind(TupalBarButton::kMenuEntry);
        button->resize(kMenuWidth, 32);
        button->setAutoDefault(true);
        button->setNormalStyle(e.normal);
        button->setHoverStyle(e.hover);
        button->move(0, e.y);
        connect(button, &QPushButton::clicked, this, e.slot);
    }
    // Applies restoreEntriesEnabled_ to the buttons just made.
    setRestoreEntriesEnabled(restoreEntriesEnabled_);
    // Each separator is a one-pixel label at a row the layout gives.
    for (int y : layout.separators) {
        auto* line = new QLabel(menu);
        line->resize(kMenuWidth, 1);
        line->setStyleSheet("background-color:#474747");
        line->move(0, y);
        line->show();
    }
    // Runs last, so the separators are widened together with the entries.
    FitMenuWidth(menu);
}

// Does nothing until the menu exists. It finds the switch entry under either name, sets the
// wording that matches screenStatus_, renames the entry to match, and refits the menu width; when
// dualScreen_ is 0 the entry is disabled and drawn gray.
void Tupalbar::updateScreenSwitchEntry() {
    if (!menuList_) {
        return;
    }
    auto* entry = menuList_->findChild<TupalBarButton*>("Switch Dual Screen");
    if (entry == nullptr) {
        entry = menuList_->findChild<TupalBarButton*>("Switch Single Screen");
    }
    if (entry == nullptr) {
        return;
    }
    const char* text = screenStatus_ == 3 ? "    Switch Single Screen" : "    Switch Dual Screen";
    entry->setText(Tr(text));
    entry->setObjectName(QString(text).trimmed());
    FitMenuWidth(menuList_);
    if (dualScreen_ != 0) {
        entry->setEnabled(true);
        entry->setNormalStyle(kBottomStyle);
        entry->setHoverStyle(kBottomHover);
    } else {
        entry->setEnabled(false);
        entry->setNormalStyle(
            "background: #1F1F1F;border: none;color: gray;text-align:left;border-top-left-radius: "
            "0px; border-top-right-radius: 0px;border-bottom-left-radius: "
            "3.5px;border-bottom-right-radius: 3.5px;");
        entry->setHoverStyle(
            "background-color: rgba(255,255,255,1%);border: none;color: "
            "gray;text-align:left;border-top-left-radius: 0px; border-top-right-radius: "
            "0px;border-bottom-left-radius: 3.5px;border-bottom-right-radius: 3.5px;");
    }
    entry->repaint();
}

void Tupalbar::layoutMenuList() {
    // Entries are placed as they are made (buildMenuList), from layoutMenuList's rows.
}

// Builds the menu if needed and shows it, then turns tooltips off while it is open; the menu's
// closeEvent turns them back on.
void Tupalbar::menuButtonClickSlot() {
    if (!menuList_) {
        buildMenuList();
    }
    if (!menuList_) {
        return;
    }
    menuList_->move(barX_, 59);
    menuList_->show();
    if (menuBtn_ != nullptr) {
        menuBtn_->hideTipWindow();
    }
    tooltipsEnabled = false;
}

// menuList_ is cleared before close so that the next menu click builds a fresh menu, and
// deleteLater frees the widget once its pending events are done; a menu that is not the active
// window is left open.
void Tupalbar::ctrlAltDelBtnClickSlot() {
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kCtrlAltDel));
    if (menuList_ && menuList_->isActiveWindow()) {
        MenuListWidget* menu = menuList_.data();
        menuList_.clear();
        menu->close();
        menu->deleteLater();
    }
}

// Ignored while the self-service dialog is shown; otherwise the bar moves its full height above
// the screen and is marked hidden before the dialog is made.
void Tupalbar::selfServiceBtnClickSlot() {
    if (selfServiceShown_) {
        return;
    }
    move(x(), -height());
    barState_ = kHidden;
    createSelfServiceDialog();
}

void Tupalbar::switchButtonClickSlot() {
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kSwitchScreen));
}

// The window has no parent. Its close signal turns the triangle back to the folded look, schedules
// the window's deletion and clears resourceWidget_, so the next click makes a new window.
void Tupalbar::createResourceWidget() {
    auto* window = new ResourceWidget();
    resourceWidget_ = window;
    window->move(barX_, 63);
    connect(window, &ResourceWidget::resourceWidgetClose, this, [this] {
        if (switchTriangle_ != nullptr) {
            switchTriangle_->setNormalStyle(
                "background:transparent;background-image:url(:/png/nvabarres/triangle_fold.png);");
            switchTriangle_->setHoverStyle(
                "background:transparent;background-image:url(:/png/nvabarres/"
                "triangle_fold_hover.png);");
        }
        if (resourceWidget_) {
            resourceWidget_->deleteLater();
        }
        resourceWidget_.clear();
    });
}

// Shows the window at 1 by 1 pixels with its scroll bar hidden, then asks hastor for the list over
// hastorSocket_ within kReplyTimeouts.
void Tupalbar::resourceButtonClickSlot() {
    if (!resourceWidget_) {
        createResourceWidget();
    }
    if (switchTriangle_ != nullptr) {
        switchTriangle_->setNormalStyle(
            "background:transparent;background-image:url(:/png/nvabarres/triangle_unfold.png);");
        switchTriangle_->setHoverStyle(
            "background:transparent;background-image:url(:/png/nvabarres/"
            "triangle_unfold_hover.png);");
        switchTriangle_->showHoverLook();
        switchTriangle_->hideTipWindow();
    }
    resourceWidget_->move(barX_, 63);
    resourceWidget_->scrollBar()->hide();
    resourceWidget_->resize(1, 1);
    resourceWidget_->show();
    std::string reply;
    const std::string request = GetAllRclistRequest(getpid());
    if (torvin::SendLocalRequest(hastorSocket_, request, kReplyTimeouts, &reply) !=
        torvin::LocalRequestStatus::kOk) {
        // When no answer comes, the tiny window stays open and only the log records the failure.
        KIMBAL_LOG(LOG_ERR, "get_all_rclist got no answer\n");
        return;
    }
    parseJsonDataForRcList(reply);
}

// An empty list leaves the window as it is; the parser's result is returned either way.
int Tupalbar::parseJsonDataForRcList(const std::string& reply) {
    const int result = kimbal::parseJsonDataForRcList(reply, &resources_);
    if (!resources_.empty()) {
        showResourceList();
    }
    return result;
}

// Rebuilds every tile from resources_: the old tiles are deleted first, then
// kimbal::showResourceList lays out the new ones using the current rcid. A settings string that is
// not a number parses as 0.
void Tupalbar::showResourceList() {
    ResourceWidget* window = resourceWidget_.data();
    if (window == nullptr) {
        return;
    }
    const int64_t current = std::strtoll(settings_.rcid.c_str(), nullptr, 10);
    const RcLayout layout =
        kimbal::showResourceList(resources_, current, settings_.title,
                                 std::strtoll(settings_.rcsLength.c_str(), nullptr, 10));
    for (TupalBarButton* tile : window->entries()) {
        delete tile;
    }
    // Cleared right after the deletes, so entries_ never keeps a deleted tile.
    window->entries().clear();
    // A nonzero shiftRight moves the window that many pixels right of barX_.
    if (layout.shiftRight != 0) {
        window->move(barX_ + layout.shiftRight, 63);
    }
    window->resize(layout.width, layout.height);
    for (const RcTile& t : layout.tiles) {
        auto* tile = new TupalBarButton(QString(), window);
        tile->setButtonKind(TupalBarButton::kResourceTile);
        tile->resize(100, 56);
        tile->move(t.x, t.y);
        tile->setRcId(static_cast<int>(t.id));
        tile->setRcText(QString::fromStdString(t.name), window);
        // A linked tile gets the link look and is disabled; any other tile carries a Disabled
        // badge and switches to its resource when either the tile or the badge is clicked.
        if (t.linked) {
            tile->setNormalStyle(
                "background-image: url(:/png/nvabarres/resource_link.png);border-radius: 0px;");
            tile->setHoverStyle(
                "background:transparent;background-image: "
                "url(:/png/nvabarres/resource_link_hover.png);border-radius: 0px;");
            tile->setEnabled(false);
        } else {
            tile->setNormalStyle(
                "background-image: url(:/png/nvabarres/resource_nolink.png);border-radius: 0px;");
            tile->setHoverStyle(
                "background:transparent;background-image:url(:/png/nvabarres/"
                "resource_nolink_hover.png);border-radius: 0px;");
            tile->setBadgeText(BarTexts::tr("Disabled"), window);
            tile->badge()->setId(static_cast<int>(t.id));
            const int64_t id = t.id;
            connect(tile, &QPushButton::clicked, this, [this, id] { switchRcButtonClickSlot(id); });
            connect(tile->badge(), &TupalLabel::clicked, this,
                    [this, id] { switchRcButtonClickSlot(id); });
        }
        window->entries().push_back(tile);
    }
    QScrollBar* bar = window->scrollBar();
    // The scroll bar is shown, with its maximum taken from scrollMax, only when layout.scrollBar
    // is set.
    if (layout.scrollBar) {
        bar->setMaximum(layout.scrollMax);
        bar->show();
    } else {
        bar->hide();
    }
    window->show();
    // Signals are blocked so that resetting to 0 does not call listOnePageRc with a delta against
    // the old scrollValue_; scrollValue_ is then set to 0, and a zero scroll sets each tile's
    // visibility without moving it.
    bar->blockSignals(true);
    bar->setValue(0);
    bar->blockSignals(false);
    window->setScrollValue(0);
    window->scrollResourceEntries(0);
    tooltipsEnabled = false;
}

// The session ends right after the switch request is sent.
void Tupalbar::switchRcButtonClickSlot(int64_t id) {
    sendSocketMessage(SwitchVdesktopRequest(id), hastorSocket_);
    terminateSession();
}

}  // namespace kimbal
