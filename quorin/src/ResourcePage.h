// The portal after the sign-in: the groups (or, in UDM mode, the VDC sites)
// in a side bar with the user and the log-out button, and the resources of
// the selected group as a grid of icons. It shows what the controller gives
// it and reports the user's choices by signals.
#pragma once

#include <QFrame>
#include <QList>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QString>

#include <string>
#include <vector>

#include "ConfigData.h"
#include "TupalWidget.h"

class QHBoxLayout;
class QLabel;
class QMoveEvent;
class QCloseEvent;
class QVBoxLayout;

struct IdNamePair {
    int id = 0;
    QString name;
};

// A flat button with an icon and a name elided to 140 px.
class IconNamePair : public QPushButton {
    Q_OBJECT
public:
    explicit IconNamePair(QWidget* parent = nullptr);
    int setupUI();
    int setData(const QString& iconPath, const QString& name);
    int setName(const QString& name);
    int setIconLabelSize(int w, int h);
    QLabel* nameLabel() const { return mNameLabel; }
    QLabel* iconLabel() const { return mIconLabel; }

signals:
    void dataUpdated();

private slots:
    void onDataUpdated();

private:
    QHBoxLayout* mLayout = nullptr;
    QLabel* mIconLabel = nullptr;
    QLabel* mNameLabel = nullptr;
    QString mIconPath;
    QString mName;
};

class Sidebar : public QFrame {
    Q_OBJECT
public:
    explicit Sidebar(QWidget* parent = nullptr);
    int setupUI();
    void setUdmMode(bool udm);
    int setUserName(const QString& name);
    int setGroupInfo(const QList<IdNamePair>& groups);
    QListWidget* groupList() const { return mGroupList; }
    QLabel* caption() const { return mCaption; }
    IconNamePair* userInfoLine() const { return mUserInfoLine; }
    IconNamePair* logoutButton() const { return mLogoutButton; }

signals:
    void groupSelectionChanged(int currentGroupID);
    void SimpleEventFired(int eventID);
    void groupInfoDataUpdated();
    void userInfoDataUpdated();

public slots:
    void onGroupInfoDataUpdated();
    void onUserInfoDataUpdated();
    void onGroupListItemClicked(QListWidgetItem* item);
    void onLogoutButtonClicked();
    void onUserInfoLineButtonClicked();

private:
    QVBoxLayout* mLayout = nullptr;
    QLabel* mLogo = nullptr;
    QLabel* mCaption = nullptr;
    QListWidget* mGroupList = nullptr;
    IconNamePair* mUserInfoLine = nullptr;
    IconNamePair* mLogoutButton = nullptr;
    QMap<QListWidgetItem*, int> mItemIds;
    QList<IdNamePair> mGroups;
    QString mUserName;
};

class SimpleResourceList : public QListWidget {
    Q_OBJECT
public:
    explicit SimpleResourceList(QWidget* parent = nullptr);
    int setupUI();
    int setResourceGroupInfo(const GroupRcInfo& group);
    void refreshResourceListUI();
    // Empties the grid (no group to show).
    void clearResources();

signals:
    void resourceItemClicked(int resourcID);
    void resourceInfoDataUpdated();

private slots:
    void onListItemClicked(QListWidgetItem* item);
    void onResourceInfoDataUpdated();

private:
    void removeItems();
    int mGroupId = -1;
    std::string mGroupName;
    std::vector<RcInfo> mResources;
    QMap<QListWidgetItem*, RcInfo> mItems;
};

class ResourcePage : public TupalWidget {
    Q_OBJECT
public:
    explicit ResourcePage(QWidget* parent = nullptr);
    ~ResourcePage() override;
    int setupUI();
    int pageType() override { return 3; }
    void setUdmMode(bool udm);
    int setResourceInfoData(const std::vector<GroupRcInfo>& groups);
    int setLoginUserInfo(const std::string& userName);
    void showWidget() override;

    Sidebar* sidebar() const { return mSidebar; }
    SimpleResourceList* list() const { return mResourceList; }
    TittleButtonBar* buttonBar() const { return mButtonBar; }
    MorvaneMessageDialog* logoutQuestion() const { return mLogoutQuestion; }
    bool opening() const { return mOpening; }
    int screenIndex() const { return mScreenIndex; }

signals:
    void openResource(int resourceID);
    void logoutClient();
    void closeResourcePage();
    void popupUserSettingDialog();
    void resourceInfoDataUpdated();
    void loginUserInfoDataUpdated();
    void groupChangeSignal(int currentGroupID);
    void sendMoveScreen(int screen_id);

public slots:
    void OnOpenSessionFinished();

private slots:
    void onResourceInfoDataUpdated();
    void onLoginUserInfoDataUpdated();
    void onGroupSelectionChanaged(int currentGroupID);
    void onResourceItemClicked(int resourcID);
    void onInternalSimpleEventFired(int eventID);
    void onLogoutConfirmButtonClicked();

protected:
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int applyUIEffect(const QString& file);
    int currentScreenIndex() const;
    void release();

    QHBoxLayout* mLayout = nullptr;
    QVBoxLayout* mRightLayout = nullptr;
    Sidebar* mSidebar = nullptr;
    TittleButtonBar* mButtonBar = nullptr;
    SimpleResourceList* mResourceList = nullptr;
    MorvaneMessageDialog* mLogoutQuestion = nullptr;
    int mScreenIndex = 0;
    std::vector<GroupRcInfo> mGroups;
    std::string mUserName;
    bool mOpening = false;
};
