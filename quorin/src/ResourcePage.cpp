/*
 * Shows the portal's resource window: a sidebar with resource groups, a user line and a logout
 * line, a title button bar, and an icon grid of the chosen group's resources. Each setter stores
 * its data and emits a signal that setupUI connects to a handler on the same object, and that
 * handler rebuilds the widgets, so setupUI must run before the setters for anything to appear.
 * setResourceInfoData feeds group id/name pairs to Sidebar and shows the first group's resources
 * in SimpleResourceList. Sidebar row clicks return as groupSelectionChanged and refill the grid,
 * and resource clicks become openResource. Small button events from the sidebar and title bar
 * arrive as integer ids in onInternalSimpleEventFired.
 */
#include "ResourcePage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMoveEvent>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include <new>

#include "Language.h"
#include "PortalResources.h"
#include "Torvin/LogFile.h"

namespace {

// Pixel width beyond which a group or user name is elided or gets a tooltip with the full text.
constexpr int kNameWidth = 140;
// Size hint of every grid cell; a resource name wider than kItemWidth also gets a tooltip.
constexpr int kItemWidth = 164;
constexpr int kItemHeight = 124;

}  // namespace

// --- IconNamePair ----------------------------------------------------------------------

IconNamePair::IconNamePair(QWidget* parent) : QPushButton(parent) {}

// Builds the icon and name labels inside this button; on any failed allocation it drops what was
// made and returns -1, so the other setters must tolerate null labels.
int IconNamePair::setupUI() {
    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mIconLabel = new (std::nothrow) QLabel(this);
    mNameLabel = new (std::nothrow) QLabel(this);
    if (mIconLabel == nullptr || mNameLabel == nullptr) {
        MV_LOGE("new QLabel failed.");
        quorin::DropLater(mIconLabel);
        quorin::DropLater(mNameLabel);
        quorin::DropLater(mLayout);
        return -1;
    }
    mIconLabel->setObjectName("iconlabel");
    mNameLabel->setObjectName("namelabel");
    // The user name comes from the server.
    mNameLabel->setTextFormat(Qt::PlainText);
    // The icon stays first and the name follows it; both are packed to the left edge.
    mLayout->setAlignment(Qt::AlignLeft);
    mLayout->addWidget(mIconLabel);
    mLayout->addWidget(mNameLabel);
    // setData and setName only store and emit, so without this connection the labels never change;
    // a failed connect is only logged and setup still reports success.
    if (!connect(this, &IconNamePair::dataUpdated, this, &IconNamePair::onDataUpdated)) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup iconname pair success.");
    return 0;
}

int IconNamePair::setData(const QString& iconPath, const QString& name) {
    mIconPath = iconPath;
    mName = name;
    emit dataUpdated();
    return 0;
}

int IconNamePair::setName(const QString& name) {
    mName = name;
    emit dataUpdated();
    return 0;
}

// Returns -1 when setupUI has not yet created the icon label.
int IconNamePair::setIconLabelSize(int w, int h) {
    if (mIconLabel == nullptr) {
        return -1;
    }
    mIconLabel->setFixedSize(w, h);
    return 0;
}

// A name wider than 140 px is cut with an ellipsis to fit 140 px and the full name goes into the
// tooltip. A narrower name is shown whole and the tooltip is set empty, which clears any tooltip
// left by an earlier longer name.
void IconNamePair::onDataUpdated() {
    if (mNameLabel != nullptr) {
        const QFontMetrics metrics(mNameLabel->font());
        mNameLabel->setToolTip(
            PlainToolTip(metrics.horizontalAdvance(mName) > kNameWidth ? mName : QString()));
        mNameLabel->setText(metrics.elidedText(mName, Qt::ElideRight, kNameWidth));
    }
    if (mIconLabel != nullptr) {
        quorin::ShowScaledImage(mIconLabel, mIconPath, false);
    }
}

// --- Sidebar ---------------------------------------------------------------------------

Sidebar::Sidebar(QWidget* parent) : QFrame(parent, Qt::WindowFlags()) {}

// Only relabels the caption; before setupUI it does nothing.
void Sidebar::setUdmMode(bool udm) {
    if (mCaption != nullptr) {
        mCaption->setText(udm ? tr("VDC Site Names") : tr("Resource Groups"));
    }
}

// Builds the sidebar top to bottom; each allocation check drops everything created so far and
// returns -1, leaving the sidebar empty.
int Sidebar::setupUI() {
    setObjectName("sidebar");
    mLayout = new (std::nothrow) QVBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QVBoxLayout failed.");
        return -1;
    }
    mLayout->setSpacing(0);
    mLogo = new (std::nothrow) QLabel(this);
    mCaption = new (std::nothrow) QLabel(tr("Resource Groups"), this);
    if (mLogo == nullptr || mCaption == nullptr) {
        MV_LOGE("new QLabel failed.");
        quorin::DropLater(mLogo);
        quorin::DropLater(mCaption);
        quorin::DropLater(mLayout);
        return -1;
    }
    mGroupList = new (std::nothrow) QListWidget(this);
    if (mGroupList == nullptr) {
        MV_LOGE("new QListWidget failed.");
        quorin::DropLater(mLogo);
        quorin::DropLater(mCaption);
        quorin::DropLater(mLayout);
        return -1;
    }
    mUserInfoLine = new (std::nothrow) IconNamePair(this);
    mLogoutButton = new (std::nothrow) IconNamePair(this);
    if (mUserInfoLine == nullptr || mLogoutButton == nullptr || mUserInfoLine->setupUI() != 0 ||
        mLogoutButton->setupUI() != 0) {
        MV_LOGE("new IconNamePair failed.");
        quorin::DropLater(mUserInfoLine);
        quorin::DropLater(mLogoutButton);
        quorin::DropLater(mGroupList);
        quorin::DropLater(mLogo);
        quorin::DropLater(mCaption);
        quorin::DropLater(mLayout);
        return -1;
    }
    // The logo image depends on the interface language and is capped at 64 px high by its style.
    mLogo->resize(280, 40);
    mLogo->setStyleSheet("max-height:64px;");
    quorin::ShowScaledImage(mLogo,
                            isChineseLanguage ? ":/Resources/images/morvanevdiicon.png"
                                              : ":/Resources/images/morvanevdiicon_en_US.png",
                            true);
    mCaption->setObjectName("grouplistnamelabel");
    mCaption->setStyleSheet("max-height:30px;");
    mGroupList->setObjectName("resgrouplist");
    mGroupList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    mUserInfoLine->setObjectName("userinfoline");
    mUserInfoLine->setFocusPolicy(Qt::NoFocus);
    mUserInfoLine->setIconLabelSize(18, 18);
    mUserInfoLine->setData(":/Resources/images/usericon.png", tr("welcome"));
    mLogoutButton->setObjectName("logoutbutton");
    mLogoutButton->setFocusPolicy(Qt::NoFocus);
    mLogoutButton->setIconLabelSize(16, 16);
    mLogoutButton->setData(":/Resources/images/logouticon.png", tr("Log Out"));

    // The stretch pushes the user line and logout line to the bottom while logo, caption and list
    // stay at the top.
    mLayout->addWidget(mLogo, 0, Qt::AlignTop);
    mLayout->addWidget(mCaption, 0, Qt::AlignTop);
    mLayout->addWidget(mGroupList, 0, Qt::AlignTop);
    mLayout->addStretch(1);
    mLayout->addWidget(mUserInfoLine, 0, Qt::AlignBottom);
    mLayout->addWidget(mLogoutButton, 0, Qt::AlignBottom);

    // Each connect is evaluated before "&& ok", so every connection is still attempted after one
    // fails, and a single warning covers them all.
    bool ok = bool(
        connect(mUserInfoLine, &QPushButton::clicked, this, &Sidebar::onUserInfoLineButtonClicked));
    ok = bool(connect(mLogoutButton, &QPushButton::clicked, this,
                      &Sidebar::onLogoutButtonClicked)) &&
         ok;
    ok = bool(connect(this, &Sidebar::groupInfoDataUpdated, this,
                      &Sidebar::onGroupInfoDataUpdated)) &&
         ok;
    ok =
        bool(connect(this, &Sidebar::userInfoDataUpdated, this, &Sidebar::onUserInfoDataUpdated)) &&
        ok;
    ok = bool(connect(mGroupList, &QListWidget::itemClicked, this,
                      &Sidebar::onGroupListItemClicked)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup sidebar ui success");
    return 0;
}

int Sidebar::setUserName(const QString& name) {
    mUserName = name;
    emit userInfoDataUpdated();
    return 0;
}

int Sidebar::setGroupInfo(const QList<IdNamePair>& groups) {
    mGroups = groups;
    emit groupInfoDataUpdated();
    return 0;
}

// Rebuilds the list from mGroups; takeItem hands back ownership, so each removed item is deleted
// here, and mItemIds is cleared so no stale item pointer still maps to an id.
void Sidebar::onGroupInfoDataUpdated() {
    MV_LOGI("idnamepair num:%d", static_cast<int>(mGroups.size()));
    if (mGroupList == nullptr) {
        return;
    }
    while (mGroupList->count() > 0) {
        delete mGroupList->takeItem(0);
    }
    mGroupList->clear();
    mItemIds.clear();
    if (mGroups.isEmpty()) {
        MV_LOGW("no group, return");
        return;
    }
    QFont font = mGroupList->font();
    font.setPixelSize(14);
    const QFontMetrics metrics(font);
    for (const IdNamePair& group : mGroups) {
        // A failed item is skipped, so the list may hold fewer rows than mGroups.
        auto* item = new (std::nothrow) QListWidgetItem(group.name, mGroupList);
        if (item == nullptr) {
            MV_LOGE("new QListWidgetItem failed.");
            continue;
        }
        item->setFont(font);
        // The tooltip test uses the 14 px font the items are drawn with, not the list's own font.
        if (metrics.horizontalAdvance(group.name) > kNameWidth) {
            item->setToolTip(PlainToolTip(group.name));
        }
        mItemIds.insert(item, group.id);
    }
    mGroupList->scrollToTop();
    // Highlights the first row, which matches the first group that ResourcePage shows after a data
    // update.
    mGroupList->setCurrentRow(0);
}

void Sidebar::onUserInfoDataUpdated() {
    MV_LOGD("user name: %s", mUserName.toUtf8().constData());
    if (mUserInfoLine != nullptr) {
        mUserInfoLine->setName(mUserName);
    }
}

// An item missing from mItemIds yields id 0, and that 0 is still emitted.
void Sidebar::onGroupListItemClicked(QListWidgetItem* item) {
    const int id = mItemIds.value(item, 0);
    MV_LOGD("%p:%d", static_cast<void*>(item), id);
    emit groupSelectionChanged(id);
}

// 3 and 4 are the ids that ResourcePage::onInternalSimpleEventFired treats as logout question and
// user settings.
void Sidebar::onLogoutButtonClicked() {
    MV_LOGD("logout button clicked");
    emit SimpleEventFired(3);
}

void Sidebar::onUserInfoLineButtonClicked() {
    MV_LOGD("user info line button clicked");
    emit SimpleEventFired(4);
}

// --- SimpleResourceList ----------------------------------------------------------------

SimpleResourceList::SimpleResourceList(QWidget* parent) : QListWidget(parent) {}

// Sets up a static icon grid that flows left to right and wraps, re-laid out on resize, so only
// vertical scrolling is ever needed.
int SimpleResourceList::setupUI() {
    setObjectName("simpleresourcelist");
    setMovement(QListView::Static);
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    bool ok = bool(
        connect(this, &QListWidget::itemClicked, this, &SimpleResourceList::onListItemClicked));
    ok = bool(connect(this, &SimpleResourceList::resourceInfoDataUpdated, this,
                      &SimpleResourceList::onResourceInfoDataUpdated)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup SimpleResourceList ui success.");
    return 0;
}

// Copies the group's resources; the grid is rebuilt by the handler of resourceInfoDataUpdated.
int SimpleResourceList::setResourceGroupInfo(const GroupRcInfo& group) {
    MV_LOGI("there are %lu resource int %s.", static_cast<unsigned long>(group.resources.size()),
            group.groupName.c_str());
    mGroupId = group.groupId;
    mGroupName = group.groupName;
    mResources = group.resources;
    emit resourceInfoDataUpdated();
    return 0;
}

// Group id -1 marks that no group is shown.
void SimpleResourceList::clearResources() {
    mGroupId = -1;
    mGroupName.clear();
    mResources.clear();
    removeItems();
}

void SimpleResourceList::removeItems() {
    while (count() > 0) {
        delete takeItem(0);
    }
    clear();
    mItems.clear();
}

void SimpleResourceList::onResourceInfoDataUpdated() {
    MV_LOGI("update list ui");
    refreshResourceListUI();
}

// Each pass keeps the order of mResources, and resources with any other type value are never
// shown. With passes = 2, all type 0 items come first, then all type 1. A logo that fails to load
// leaves an empty icon but the item is still added; a 144x56 logo is scaled to 72x28 to fit 72x56
// with its aspect kept.
void SimpleResourceList::refreshResourceListUI() {
    removeItems();
    setIconSize(QSize(72, 56));
    QFont font = this->font();
    font.setPixelSize(15);
    const QFontMetrics metrics(font);
    // Desktops first; remote applications only in the Chinese interface.
    const int passes = isChineseLanguage ? 2 : 1;
    for (int type = 0; type < passes; ++type) {
        for (const RcInfo& rc : mResources) {
            if (rc.type != type) {
                continue;
            }
            const QString name = QString::fromStdString(rc.name);
            QPixmap logo(QString::fromStdString(rc.logo));
            QIcon icon;
            if (!logo.isNull()) {
                icon = QIcon(logo.scaled(72, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            }
            auto* item = new (std::nothrow) QListWidgetItem(icon, name, this);
            if (item == nullptr) {
                MV_LOGE("new QListWidgetItem failed.");
                continue;
            }
            item->setSizeHint(QSize(kItemWidth, kItemHeight));
            item->setFont(font);
            if (metrics.horizontalAdvance(name) > kItemWidth) {
                item->setToolTip(PlainToolTip(name));
            }
            // Each item maps to a copy of its RcInfo so a click can find the resource id.
            mItems.insert(item, rc);
        }
    }
}

// An unknown item yields id 0, which is still emitted.
void SimpleResourceList::onListItemClicked(QListWidgetItem* item) {
    const int id = mItems.contains(item) ? mItems.value(item).rcid : 0;
    MV_LOGI("%p:%d", static_cast<void*>(item), id);
    emit resourceItemClicked(id);
}

// --- ResourcePage ----------------------------------------------------------------------

ResourcePage::ResourcePage(QWidget* parent) : TupalWidget(parent) {
    quorin::InitPortalPageResources();
}

ResourcePage::~ResourcePage() {
    // The question box has no parent; the rest goes with the page.
    delete mLogoutQuestion;
    mLogoutQuestion = nullptr;
}

// Drops every child created so far; setupUI calls it on each failure path before returning -1.
void ResourcePage::release() {
    quorin::DropLater(mLogoutQuestion);
    quorin::DropLater(mResourceList);
    quorin::DropLater(mButtonBar);
    quorin::DropLater(mSidebar);
    quorin::DropLater(mRightLayout);
    quorin::DropLater(mLayout);
}

// Only two values: 0 when the page overlaps the primary screen or no primary screen exists,
// otherwise 1, so every non-primary screen counts as 1.
int ResourcePage::currentScreenIndex() const {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary == nullptr) {
        return 0;
    }
    return geometry().intersects(primary->geometry()) ? 0 : 1;
}

// The window is sized first so that the screen index and the centering both use the final 1145x704
// geometry.
int ResourcePage::setupUI() {
    setWindowIcon(QIcon(":/Resources/images/Hastor.png"));
    setWindowTitle("Morvane tUpal VDI");
    setDoubleClickMaximize(true);
    resize(1145, 704);
    setObjectName("resourcepage");
    mScreenIndex = currentScreenIndex();
    moveToCenter(1145, 704);

    mLayout = new (std::nothrow) QHBoxLayout(this);
    if (mLayout == nullptr) {
        MV_LOGE("new QHBoxLayout failed.");
        return -1;
    }
    mRightLayout = new (std::nothrow) QVBoxLayout();
    if (mRightLayout == nullptr) {
        MV_LOGE("new QVBoxLayout failed.");
        release();
        return -1;
    }
    mLayout->setContentsMargins(0, 0, 0, 0);
    mRightLayout->setContentsMargins(0, 0, 0, 0);
    // Every "made" value is computed when the array is initialized, so all three widgets are
    // allocated before any setupUI runs. The loop then stops at the first failed allocation or
    // setup and releases everything.
    const struct {
        bool made;
        int (*setup)(ResourcePage*);
        const char* newFailed;
        const char* setupFailed;
    } parts[] = {
        {(mSidebar = new (std::nothrow) Sidebar(this)) != nullptr,
         [](ResourcePage* p) { return p->mSidebar->setupUI(); }, "new Sidebar failed.",
         "setup Sidebar UI failed."},
        {(mButtonBar = new (std::nothrow) TittleButtonBar(this)) != nullptr,
         [](ResourcePage* p) { return p->mButtonBar->setupUI(); }, "new TittleButtonBar failed.",
         "setup TittleButtonBar UI failed."},
        {(mResourceList = new (std::nothrow) SimpleResourceList(this)) != nullptr,
         [](ResourcePage* p) { return p->mResourceList->setupUI(); },
         "new SimpleResourceList failed.", "setup SimpleResourceList UI failed."},
    };
    for (const auto& part : parts) {
        if (!part.made) {
            MV_LOGE("%s", part.newFailed);
            release();
            return -1;
        }
        if (part.setup(this) != 0) {
            MV_LOGE("%s", part.setupFailed);
            release();
            return -1;
        }
    }
    // Sidebar on the left; the right column holds the button bar above the resource grid.
    mLayout->addWidget(mSidebar);
    mRightLayout->addWidget(mButtonBar);
    mRightLayout->addWidget(mResourceList);
    mLayout->addLayout(mRightLayout);

    // The dialog is created without a parent and is deleted in the destructor.
    mLogoutQuestion = new (std::nothrow) MorvaneMessageDialog(nullptr, true);
    if (mLogoutQuestion == nullptr) {
        MV_LOGE("new MorvaneMessageDialog failed.");
        release();
        return -1;
    }
    mLogoutQuestion->setFollowedWidget(this);
    mLogoutQuestion->hide();

    // A missing or unreadable stylesheet fails the whole page setup.
    if (applyUIEffect(":/Resources/qss/resourcepageuieffect.qss") != 0) {
        MV_LOGE("apply UI Effect failed.");
        release();
        return -1;
    }

    // Same pattern as in Sidebar::setupUI: every connection is tried, and failures are only
    // logged.
    bool ok = bool(connect(this, &ResourcePage::resourceInfoDataUpdated, this,
                           &ResourcePage::onResourceInfoDataUpdated));
    ok = bool(connect(this, &ResourcePage::loginUserInfoDataUpdated, this,
                      &ResourcePage::onLoginUserInfoDataUpdated)) &&
         ok;
    ok = bool(connect(mSidebar, &Sidebar::groupSelectionChanged, this,
                      &ResourcePage::onGroupSelectionChanaged)) &&
         ok;
    ok = bool(connect(mResourceList, &SimpleResourceList::resourceItemClicked, this,
                      &ResourcePage::onResourceItemClicked)) &&
         ok;
    ok = bool(connect(mSidebar, &Sidebar::SimpleEventFired, this,
                      &ResourcePage::onInternalSimpleEventFired)) &&
         ok;
    ok = bool(connect(mButtonBar, &TittleButtonBar::simpleEventFired, this,
                      &ResourcePage::onInternalSimpleEventFired)) &&
         ok;
    ok = bool(connect(mLogoutQuestion, &MorvaneMessageDialog::DialogComfirm, this,
                      &ResourcePage::onLogoutConfirmButtonClicked)) &&
         ok;
    if (!ok) {
        MV_LOGW("connect failed");
    }
    MV_LOGI("setup resource page ui success.");
    return 0;
}

// Replaces the page's whole style sheet with the file's UTF-8 text; returns -1 when the file
// cannot be opened.
int ResourcePage::applyUIEffect(const QString& file) {
    QFile qss(file);
    if (!qss.open(QFile::ReadOnly)) {
        MV_LOGE("open QFile(%s) failed.", file.toLocal8Bit().constData());
        return -1;
    }
    setStyleSheet(QString::fromUtf8(qss.readAll()));
    return 0;
}

void ResourcePage::setUdmMode(bool udm) {
    if (mSidebar != nullptr) {
        mSidebar->setUdmMode(udm);
    }
}

// Copies the groups; the sidebar and grid are rebuilt by onResourceInfoDataUpdated.
int ResourcePage::setResourceInfoData(const std::vector<GroupRcInfo>& groups) {
    MV_LOGI("there are %lu groups.", static_cast<unsigned long>(groups.size()));
    mGroups = groups;
    emit resourceInfoDataUpdated();
    return 0;
}

int ResourcePage::setLoginUserInfo(const std::string& userName) {
    MV_LOGI("set login user info");
    mUserName = userName;
    emit loginUserInfoDataUpdated();
    return 0;
}

// Refreshes the sidebar even when there are no groups, then either empties the grid or shows the
// first group. Showing the first group also emits groupChangeSignal.
void ResourcePage::onResourceInfoDataUpdated() {
    MV_LOGI("there are %lu groups.", static_cast<unsigned long>(mGroups.size()));
    if (mSidebar == nullptr || mResourceList == nullptr) {
        return;
    }
    QList<IdNamePair> pairs;
    for (const GroupRcInfo& group : mGroups) {
        pairs.append({group.groupId, QString::fromStdString(group.groupName)});
    }
    mSidebar->setGroupInfo(pairs);
    if (mGroups.empty()) {
        MV_LOGW("no group, return");
        mResourceList->clearResources();
        return;
    }
    onGroupSelectionChanaged(mGroups.front().groupId);
}

void ResourcePage::onLoginUserInfoDataUpdated() {
    MV_LOGI("user info updated, username:%s", mUserName.c_str());
    if (mSidebar != nullptr) {
        mSidebar->setUserName(QString::fromStdString(mUserName));
    }
}

// The scan does not stop at a match, so with duplicate ids the last matching group is the one
// shown. groupChangeSignal is emitted even when no group matches.
void ResourcePage::onGroupSelectionChanaged(int currentGroupID) {
    MV_LOGI("current group id:%d", currentGroupID);
    for (const GroupRcInfo& group : mGroups) {
        if (group.groupId == currentGroupID && mResourceList != nullptr) {
            MV_LOGI("found group %d", currentGroupID);
            mResourceList->setResourceGroupInfo(group);
        }
    }
    emit groupChangeSignal(currentGroupID);
}

// While mOpening is set, further clicks are ignored until OnOpenSessionFinished clears the flag.
void ResourcePage::onResourceItemClicked(int resourcID) {
    MV_LOGI("open resource:%d", resourcID);
    if (mOpening) {
        return;
    }
    mOpening = true;
    emit openResource(resourcID);
}

void ResourcePage::OnOpenSessionFinished() {
    MV_LOGI("open session finished");
    mOpening = false;
}

// The sidebar and the title bar share one numbering: 0 minimize, 1 toggle maximize, 2 close
// request, 3 logout question, 4 user settings. Any other id is ignored.
void ResourcePage::onInternalSimpleEventFired(int eventID) {
    MV_LOGI("internal simple event:%d fired.", eventID);
    switch (eventID) {
        case 0:
            showMinimized();
            break;
        case 1:
            if (windowState() == Qt::WindowMaximized) {
                showNormal();
            } else {
                showMaximized();
            }
            break;
        case 2:
            emit closeResourcePage();
            break;
        case 3:
            if (mLogoutQuestion != nullptr) {
                mLogoutQuestion->setMessage(
                    2, tr("Whether to log out immediately?"),
                    tr("If any remote application or shared desktop is opened, please save the "
                       "data before logging out to avoid data loss."));
                // QT_TRANSLATE_NOOP only marks the text for translation under the
                // MorvaneMessageDialog context and passes it on untranslated.
                mLogoutQuestion->setConfirmButtonText(
                    QT_TRANSLATE_NOOP("MorvaneMessageDialog", "Log Out"));
                mLogoutQuestion->showWidget();
            }
            break;
        case 4:
            emit popupUserSettingDialog();
            break;
        default:
            break;
    }
}

// The page does not log out itself; it emits logoutClient only after the question is confirmed.
void ResourcePage::onLogoutConfirmButtonClicked() {
    MV_LOGI("request logout");
    emit logoutClient();
}

// Restores a minimized window before showing it, then reports the screen stored at setup or at the
// last move.
void ResourcePage::showWidget() {
    if (isMinimized()) {
        showNormal();
    }
    TupalWidget::showWidget();
    emit sendMoveScreen(mScreenIndex);
}

// Emits only when the index changes, e.g. dragging the window off the primary screen turns 0 into
// 1 and sends 1 once.
void ResourcePage::moveEvent(QMoveEvent* event) {
    TupalWidget::moveEvent(event);
    const int index = currentScreenIndex();
    if (index != mScreenIndex) {
        mScreenIndex = index;
        emit sendMoveScreen(index);
    }
}

// Closing only hides the page; ignoring the event keeps the window and its state alive for the
// next showWidget.
void ResourcePage::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}
