/*
 * Builds and runs the USB device manager window. USBDeviceManager owns a translucent backdrop that
 * holds a fixed-size main widget. Each Show refills the scroll area through RebuildPanel, using
 * the device and app group lists set beforehand. Each device becomes a USBDeviceItem: a foldable
 * row with exclusive radio buttons, one AppGroup per allowed session. A radio click reports the
 * choice through FireEvent as a mappingaction event. The OK and Cancel buttons of
 * ManagerControlArea fire a controlaction event and then close the window. The
 * UsbDeviceManagerEventFired signal is the window's only output.
 */
#include "UsbDeviceManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <QStyle>
#include <algorithm>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "WindowPlace.h"

namespace fennig {

namespace {

// Returns the sheet text up to the first NUL. If the file cannot be opened, it logs and returns an
// empty string.
QString StyleSheetOf(const QString& path) {
    QFile file(path);
    if (!file.open(QFile::ReadOnly)) {
        MV_LOGE("style sheet %s not readable", path.toUtf8().constData());
        return QString();
    }
    QByteArray text = file.readAll();
    int zero = text.indexOf('\0');
    if (zero >= 0) {
        text.truncate(zero);
    }
    return QString::fromUtf8(text);
}

}  // namespace

// buttons is the row's exclusive group. id is the group's index in the manager's list and becomes
// the radio's id, so RadioButtonSlot can map checkedId back to this entry. widget has no parent
// here: the caller places it in a layout, and the destructor schedules its deletion.
AppGroup::AppGroup(USBDeviceManager* owner, QButtonGroup* group, int id, const AppGroupData& data)
    : buttons(group), manager(owner), group(data), buttonId(id) {
    widget = new QWidget();
    widget->setObjectName("sessionAppGroupWidget");
    layout = new QVBoxLayout(widget);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    radio = new QRadioButton(widget);
    buttons->addButton(radio, buttonId);
    list = new QListWidget(widget);
    // Shows the icons in one non-wrapping row that scrolls sideways, with the vertical scroll bar
    // turned off.
    list->setViewMode(QListView::IconMode);
    list->setFlow(QListView::LeftToRight);
    list->setMovement(QListView::Static);
    list->setWrapping(false);
    list->setIconSize(QSize(32, 32));
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(radio);
    layout->addWidget(list);
}

AppGroup::~AppGroup() {
    qDeleteAll(items);
    items.clear();
    // The widget is scheduled for deletion through the event loop, and its radio and list go with
    // it as children.
    widget->deleteLater();
}

// Rebuilds the list from group, so calling it again does not duplicate items. The radio shows the
// group name, and each app becomes a 120 by 60 item labelled with its name.
void AppGroup::Fill() {
    list->clear();  // deletes the items it holds
    items.clear();
    radio->setText(QString::fromStdString(group.name));
    for (const AppData& app : group.apps) {
        const QString icon = QString::fromStdString(app.icon);
        // An icon hastor has not filed (yet) or cannot be read gets a stand-in,
        // never a blank square.
        auto* item = new QListWidgetItem(
            QImageReader(icon).canRead() ? QIcon(icon)
                                         : QApplication::style()->standardIcon(QStyle::SP_FileIcon),
            QString::fromStdString(app.name));
        item->setSizeHint(QSize(120, 60));
        list->addItem(item);
    }
}

// The header shows the device name followed by VID and PID. Each value from
// torvin::LeadingUnsigned is masked to 16 bits and printed as four upper-case hex digits, so
// 0x12345 prints as 2345. Only sessions listed in device.allowedSessions get an entry, and they
// appear in the order of the manager's app groups.
USBDeviceItem::USBDeviceItem(USBDeviceManager* manager, const USBDeviceData& device)
    : mManager(manager), mDevice(device) {
    mWidget = new QWidget();
    mWidget->setObjectName("usbDeviceItemWidget");
    auto* rowLayout = new QVBoxLayout(mWidget);
    mHeader = new QWidget(mWidget);
    mHeader->setObjectName("usbDeviceItemHeader");
    auto* headerLayout = new QHBoxLayout(mHeader);
    headerLayout->setSpacing(0);
    unsigned vid = static_cast<unsigned>(torvin::LeadingUnsigned(device.vid)) & 0xFFFF;
    unsigned pid = static_cast<unsigned>(torvin::LeadingUnsigned(device.pid)) & 0xFFFF;
    mName = new QPushButton(
        QString::fromStdString(device.name) + QString::asprintf("(VID:PID %04X:%04X)", vid, pid),
        mHeader);
    mName->setObjectName("usbDeviceItemHeaderLeftNameButton");
    mFold = new QPushButton(mHeader);
    mFold->setObjectName("usbDeviceItemHeaderRightActionButton");
    headerLayout->addWidget(mName, 1);
    headerLayout->addWidget(mFold);
    // Clicking either the name or the arrow button toggles the body.
    connect(mName, &QPushButton::clicked, this, &USBDeviceItem::SwitchBodyFoldStatus);
    connect(mFold, &QPushButton::clicked, this, &USBDeviceItem::SwitchBodyFoldStatus);
    mBody = new QWidget(mWidget);
    mBody->setObjectName("usbDeviceItemBody");
    mGrid = new QGridLayout(mBody);
    rowLayout->addWidget(mHeader);
    rowLayout->addWidget(mBody);
    // The group is parented to this item, so it is destroyed with it. Because the group is
    // exclusive, checking one radio unchecks the others in this row.
    mButtons = new QButtonGroup(this);
    mButtons->setExclusive(true);

    const std::vector<AppGroupData>& groups = mManager->appGroups();
    int placed = 0;
    // index is the position in the full group list, not among the entries shown, so button ids can
    // skip numbers. For example, with groups [localpc, A, B] and only localpc and B allowed, the
    // ids are 0 and 2 while placed runs 0 and 1.
    for (size_t index = 0; index < groups.size(); ++index) {
        const AppGroupData& group = groups[index];
        if (std::find(device.allowedSessions.begin(), device.allowedSessions.end(),
                      group.sessionId) == device.allowedSessions.end()) {
            continue;
        }
        AppGroupData shown = group;
        if (group.sessionId != kLocalPc && group.name.empty()) {
            // A session the server has not named yet: numbered in this row.
            shown.name = QObject::tr("remote app group %1").arg(placed).toStdString();
        }
        auto* entry = new AppGroup(mManager, mButtons, static_cast<int>(index), shown);
        entry->Fill();
        connect(entry->radio, &QRadioButton::clicked, this, &USBDeviceItem::RadioButtonSlot);
        // The session the device is mapped to starts out checked. setChecked does not emit
        // clicked, so this fires no event.
        if (group.sessionId == device.mappedSession) {
            entry->radio->setChecked(true);
        }
        // The grid holds two entries per row: placed values 0 and 1 go to row 0, and placed 2 goes
        // to row 1, column 0.
        mGrid->addWidget(entry->widget, placed / 2, placed % 2);
        mEntries.append(entry);
        ++placed;
    }
    // Rows start folded, and RebuildPanel unfolds the first one.
    SetFolded(true);
}

// Entries are deleted first. The widget is then scheduled for deletion and takes the header, body
// and grid with it.
USBDeviceItem::~USBDeviceItem() {
    qDeleteAll(mEntries);
    mEntries.clear();
    mWidget->deleteLater();
}

// Keeps mFolded, the body's visibility and the arrow image in step. The down arrow is shown while
// the row is folded.
void USBDeviceItem::SetFolded(bool folded) {
    mFolded = folded;
    mBody->setVisible(!folded);
    mFold->setStyleSheet(folded ? "background-image:url(://Resources/images/arrowdown.png)"
                                : "background-image:url(://Resources/images/arrow.png)");
}

void USBDeviceItem::SwitchBodyFoldStatus() {
    SetFolded(!mFolded);
}

// Looks up the checked id of this row's group and fires one mappingaction event. The event carries
// the device id, the chosen session, and the session the device was mapped to when the row was
// built.
void USBDeviceItem::RadioButtonSlot() {
    int checked = mButtons->checkedId();
    MV_LOGI("button id: %d", checked);
    for (AppGroup* entry : mEntries) {
        if (entry->buttonId == checked) {
            USBManagerEvent event;
            event.type = "mappingaction";
            event.info["deviceid"] = QString::fromStdString(mDevice.id);
            event.info["checkedsession"] = QString::fromStdString(entry->group.sessionId);
            event.info["currentsession"] = QString::fromStdString(mDevice.mappedSession);
            mManager->FireEvent(event);
            return;
        }
    }
}

// Each button gets a minimum width of 1.7 times its natural width. For example, a size hint of 80
// by 30 gives a minimum of 136 by 30.
ManagerControlArea::ManagerControlArea(USBDeviceManager* manager) : mManager(manager) {
    mWidget = new QWidget();
    mWidget->setObjectName("bottomControlArea");
    auto* layout = new QHBoxLayout(mWidget);
    layout->setAlignment(Qt::AlignRight);
    layout->setContentsMargins(11, 11, 20, 11);
    mOk = new QPushButton(QObject::tr("OK"), mWidget);
    mOk->setObjectName("okButton");
    mCancel = new QPushButton(QObject::tr("Cancel"), mWidget);
    mCancel->setObjectName("cancelButton");
    for (QPushButton* button : {mOk, mCancel}) {
        QSize hint = button->sizeHint();
        button->setMinimumSize(static_cast<int>(hint.width() * 1.7), hint.height());
        layout->addWidget(button);
    }
    connect(mOk, &QPushButton::clicked, this, &ManagerControlArea::OkButtonClicked);
    connect(mCancel, &QPushButton::clicked, this, &ManagerControlArea::CancelButtonClicked);
}

// The event is emitted before Close, so directly connected listeners handle it while the window is
// still up.
void ManagerControlArea::Finish(const char* action) {
    USBManagerEvent event;
    event.type = "controlaction";
    event.info["action"] = action;
    mManager->FireEvent(event);
    mManager->Close();
}

void ManagerControlArea::OkButtonClicked() {
    MV_LOGI("ok button clicked");
    Finish("apply");
}

void ManagerControlArea::CancelButtonClicked() {
    MV_LOGI("cancel button clicked");
    Finish("cancel");
}

// The backdrop is a parentless, frameless, translucent window that bypasses the window manager,
// and the main widget sits inside it at 574 by 480. Everything is built hidden, in the
// empty-device state with the tips hidden and the spacer shown, until Show is called.
USBDeviceManager::USBDeviceManager() {
    mBackdrop = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    mBackdrop->setAttribute(Qt::WA_TranslucentBackground);
    mBackdrop->setAttribute(Qt::WA_NoSystemBackground);
    mMain = new QWidget(mBackdrop);
    mMain->setFixedSize(574, 480);
    CentreOnScreen(mMain);
    mMain->setObjectName("managerMainWidget");
    mMain->setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    mMain->setAttribute(Qt::WA_ShowModal);
    mMain->setAutoFillBackground(false);
    mLayout = new QVBoxLayout(mMain);
    mLayout->setSpacing(0);
    mLayout->setContentsMargins(11, 0, 11, 0);
    mTitleBar = new QWidget(mMain);
    mTitleBar->setObjectName("managerTitleBarWidget");
    auto* titleLayout = new QHBoxLayout(mTitleBar);
    mTitle = new QLabel(QObject::tr("usb device manager"), mTitleBar);
    titleLayout->addWidget(mTitle);
    mTips = new QLabel(QObject::tr("please select app group to use usb device:"), mMain);
    mTips->setObjectName("tipsLable");
    mSpacer = new QLabel(mMain);
    mSpacer->setStyleSheet("background-color: transparent;");
    mScroll = new QScrollArea(mMain);
    mScroll->setObjectName("scrollUSBDevicePanelArea");
    mScroll->setWidgetResizable(true);
    mScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // mContent is handed to the scroll area, and RebuildPanel fills its layout.
    mContent = new QWidget();
    mContent->setObjectName("usbDevicePanelContentWidget");
    mPanelLayout = new QVBoxLayout(mContent);
    mPanelLayout->setDirection(QBoxLayout::TopToBottom);
    mScroll->setWidget(mContent);
    // The control area gets no QObject parent, so the destructor deletes it explicitly.
    mControl = new ManagerControlArea(this);
    mLayout->addWidget(mTitleBar);
    mLayout->addWidget(mTips);
    mLayout->addWidget(mSpacer);
    mLayout->addWidget(mScroll);
    mLayout->addWidget(mControl->widget());
    mTips->hide();
    mSpacer->show();
    mMain->hide();
    mBackdrop->hide();
    mMain->setStyleSheet(StyleSheetOf(kStyleSheet));
}

// ClearPanel runs first so that each row deletes its own entries before the backdrop and its
// children go.
USBDeviceManager::~USBDeviceManager() {
    ClearPanel();
    delete mControl;
    delete mBackdrop;  // the main widget and the panel go with it
}

void USBDeviceManager::SetAppGroups(const std::vector<AppGroupData>& groups) {
    mGroups = groups;
}

void USBDeviceManager::SetDevices(const std::vector<USBDeviceData>& devices) {
    mDevices = devices;
}

// Empties the panel layout. The empty-state labels are deleted outright. Row widgets are only
// detached, because deleting each USBDeviceItem below schedules its own widget for deletion.
// Stretch items have no widget, so they are simply deleted.
void USBDeviceManager::ClearPanel() {
    while (QLayoutItem* item = mPanelLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->setParent(nullptr);
            if (widget == mEmptyImage || widget == mEmptyText) {
                delete widget;
            }
        }
        delete item;
    }
    mEmptyImage = nullptr;
    mEmptyText = nullptr;
    qDeleteAll(mRows);
    mRows.clear();
}

// Rebuilds the panel from mDevices. With no devices it shows a centred image, the no-device text,
// and the spacer in place of the tips. Otherwise it adds one top-aligned row per device with the
// first row unfolded, and a final stretch keeps the rows at the top.
void USBDeviceManager::RebuildPanel() {
    ClearPanel();
    if (mDevices.empty()) {
        mPanelLayout->setAlignment(Qt::AlignCenter);
        mEmptyImage = new QLabel(mContent);
        mEmptyImage->setObjectName("noUsbTipImageLabel");
        mEmptyImage->setMinimumSize(120, 90);
        mEmptyText = new QLabel(QObject::tr("no usb device"), mContent);
        mPanelLayout->addWidget(mEmptyImage, 0, Qt::AlignCenter);
        mPanelLayout->addWidget(mEmptyText, 0, Qt::AlignHCenter);
        mNoDevices = 1;
        mTips->hide();
        mSpacer->show();
        return;
    }
    // Removes the centring left over from the empty state.
    mPanelLayout->setAlignment(Qt::Alignment());
    for (size_t i = 0; i < mDevices.size(); ++i) {
        auto* row = new USBDeviceItem(this, mDevices[i]);
        if (i == 0) {
            row->SetFolded(false);
        }
        mPanelLayout->addWidget(row->widget(), 0, Qt::AlignTop);
        mRows.append(row);
    }
    mPanelLayout->addStretch();
    mScroll->setWidget(mContent);
    mTips->show();
    mSpacer->hide();
    mNoDevices = 0;
}

// Centres the main widget on the primary screen and stretches the backdrop over that screen. For
// example, a 1920 by 1080 screen puts the 574 by 480 window at (673, 300). Without a primary
// screen, only visibility changes.
void USBDeviceManager::Show() {
    RebuildPanel();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        QRect area = screen->geometry();
        mMain->move((area.width() - mMain->width()) / 2, (area.height() - mMain->height()) / 2);
        mMain->setVisible(true);
        mBackdrop->resize(area.size());
        mBackdrop->move(area.topLeft());
    } else {
        mMain->setVisible(true);
    }
    mBackdrop->setVisible(true);
}

// Hides both windows. IsShown is true only while both are visible.
void USBDeviceManager::Close() {
    mMain->close();
    mBackdrop->close();
}

bool USBDeviceManager::IsShown() const {
    return mBackdrop->isVisible() && mMain->isVisible();
}

// Both the rows and the control area report through this method.
void USBDeviceManager::FireEvent(const USBManagerEvent& event) {
    emit UsbDeviceManagerEventFired(event);
}

}  // namespace fennig
