#include "PendingPages.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <new>

#include "Torvin/LogFile.h"

PendingPage::PendingPage(int kind, const QString& title, bool cancelLogout, QWidget* parent)
    : TupalWidget(parent), mKind(kind), mTitle(title), mCancelLogout(cancelLogout) {}

int PendingPage::setupUI() {
    setWindowTitle(mTitle);
    setFixedSize(480, 240);
    auto* layout = new (std::nothrow) QVBoxLayout(this);
    mTitleLabel = new (std::nothrow) QLabel(mTitle, this);
    mNoteLabel = new (std::nothrow) QLabel(this);
    mCancelButton = new (std::nothrow) QPushButton(tr("Cancel"), this);
    if (layout == nullptr || mTitleLabel == nullptr || mNoteLabel == nullptr ||
        mCancelButton == nullptr) {
        MV_LOGE("new QWidget failed.");
        return -1;
    }
    // Server texts are never read as rich text.
    mNoteLabel->setTextFormat(Qt::PlainText);
    mNoteLabel->setWordWrap(true);
    layout->addWidget(mTitleLabel);
    layout->addWidget(mNoteLabel, 1);
    layout->addWidget(mCancelButton, 0, Qt::AlignRight);
    if (!connect(mCancelButton, &QPushButton::clicked, this,
                 [this] { emit cancelButtonClicked(mCancelLogout); })) {
        MV_LOGE("connect failed");
    }
    return 0;
}

void PendingPage::setNote(const QString& text) {
    if (mNoteLabel != nullptr) {
        mNoteLabel->setText(text);
    }
}

ResourcePage::ResourcePage(QWidget* parent) : TupalWidget(parent) {}

int ResourcePage::setupUI() {
    setWindowTitle("Morvane tUpal VDI");
    setFixedSize(640, 420);
    auto* layout = new (std::nothrow) QVBoxLayout(this);
    auto* buttons = new (std::nothrow) QHBoxLayout();
    mUserLabel = new (std::nothrow) QLabel(this);
    mList = new (std::nothrow) QListWidget(this);
    mLogoutButton = new (std::nothrow) QPushButton(tr("Log Out"), this);
    mCloseButton = new (std::nothrow) QPushButton(tr("Close"), this);
    if (layout == nullptr || buttons == nullptr || mUserLabel == nullptr || mList == nullptr ||
        mLogoutButton == nullptr || mCloseButton == nullptr) {
        MV_LOGE("new QWidget failed.");
        delete buttons;
        return -1;
    }
    mUserLabel->setTextFormat(Qt::PlainText);
    mList->setViewMode(QListView::IconMode);
    mList->setIconSize(QSize(64, 64));
    mList->setGridSize(QSize(120, 110));
    mList->setMovement(QListView::Static);
    mList->setWordWrap(true);
    layout->addWidget(mUserLabel);
    layout->addWidget(mList, 1);
    buttons->addStretch(1);
    buttons->addWidget(mLogoutButton);
    buttons->addWidget(mCloseButton);
    layout->addLayout(buttons);
    connect(mList, &QListWidget::itemDoubleClicked, this, &ResourcePage::onItemDoubleClicked);
    connect(mLogoutButton, &QPushButton::clicked, this, [this] { emit logoutClient(); });
    connect(mCloseButton, &QPushButton::clicked, this, [this] { emit closeResourcePage(); });
    return 0;
}

void ResourcePage::setResourceInfoData(const std::vector<GroupRcInfo>& groups) {
    if (mList == nullptr) {
        return;
    }
    mList->clear();
    for (const GroupRcInfo& group : groups) {
        for (const RcInfo& rc : group.resources) {
            auto* item = new (std::nothrow) QListWidgetItem(QIcon(QString::fromStdString(rc.logo)),
                                                            QString::fromStdString(rc.name), mList);
            if (item != nullptr) {
                item->setData(Qt::UserRole, rc.rcid);
                item->setData(Qt::UserRole + 1, group.groupId);
            }
        }
    }
    if (!groups.empty()) {
        emit groupChangeSignal(groups.front().groupId);
    }
}

void ResourcePage::setLoginUserInfo(const std::string& userName) {
    if (mUserLabel != nullptr) {
        mUserLabel->setText(QString::fromStdString(userName));
    }
}

void ResourcePage::onItemDoubleClicked(QListWidgetItem* item) {
    if (item == nullptr || mOpening) {
        return;
    }
    mOpening = true;
    emit groupChangeSignal(item->data(Qt::UserRole + 1).toInt());
    emit openResource(item->data(Qt::UserRole).toInt());
}

void ResourcePage::OnOpenSessionFinished() {
    mOpening = false;
}
