// Stand-ins for the pages whose own layouts follow: each is a window with
// its title and a Cancel button that sends the controller back a page, so
// the sign-in chain can be walked end to end. The resource portal lists the
// granted resources and opens one per double click.
#pragma once

#include <QString>

#include <vector>

#include "ConfigData.h"
#include "TupalWidget.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

// A second-factor, password-change, settings, retrieval or agreement page:
// its own layout and input wait for the pages' issue.
class PendingPage : public TupalWidget {
    Q_OBJECT
public:
    // cancelLogout: what Cancel hands back (true on the sign-in pages).
    PendingPage(int kind, const QString& title, bool cancelLogout, QWidget* parent = nullptr);
    int setupUI();
    int pageType() override { return mKind; }
    QPushButton* cancelButton() const { return mCancelButton; }
    QLabel* noteLabel() const { return mNoteLabel; }
    void setNote(const QString& text);

signals:
    void cancelButtonClicked(bool logoutSession);

private:
    int mKind;
    QString mTitle;
    bool mCancelLogout;
    QLabel* mTitleLabel = nullptr;
    QLabel* mNoteLabel = nullptr;
    QPushButton* mCancelButton = nullptr;
};

class ResourcePage : public TupalWidget {
    Q_OBJECT
public:
    explicit ResourcePage(QWidget* parent = nullptr);
    int setupUI();
    int pageType() override { return 3; }
    void setUdmMode(bool on) { mUdm = on; }
    void setResourceInfoData(const std::vector<GroupRcInfo>& groups);
    void setLoginUserInfo(const std::string& userName);
    QListWidget* list() const { return mList; }
    QPushButton* logoutButton() const { return mLogoutButton; }
    // Whether an open is in progress (clicks are ignored meanwhile).
    bool opening() const { return mOpening; }

signals:
    void openResource(int sourceId);
    void logoutClient();
    void groupChangeSignal(int groupId);
    void closeResourcePage();
    void popupUserSettingDialog();
    void sendMoveScreen(int screenId);

public slots:
    void OnOpenSessionFinished();

private slots:
    void onItemDoubleClicked(QListWidgetItem* item);

private:
    bool mUdm = false;
    bool mOpening = false;
    QLabel* mUserLabel = nullptr;
    QListWidget* mList = nullptr;
    QPushButton* mLogoutButton = nullptr;
    QPushButton* mCloseButton = nullptr;
};
