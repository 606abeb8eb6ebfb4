// The first window: the VDC address, typed or chosen from the saved ones.
// The page contacts nothing itself; it hands the address and its screen to
// the controller and stays locked until the controller shows it again.
#pragma once

#include <string>
#include <vector>

#include "PageHeader.h"
#include "TupalWidget.h"

class QComboBox;

class PreLoginDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit PreLoginDialog(QWidget* parent = nullptr);
    ~PreLoginDialog() override;

    int setupUI();
    int pageType() override { return 1; }
    void setAddressList(const std::vector<std::string>& addresses);
    bool canAutoConnect() const;
    void setControlsDisabled(bool disabled);
    int screenId() const { return mScreenId; }

    QComboBox* addressBox() const { return mAddressBox; }
    QLabel* noteLabel() const { return mNoteLabel; }
    QPushButton* connectButton() const { return mConnectButton; }
    QPushButton* cancelButton() const { return mCancelButton; }
    const PageHeader& header() const { return mHeader; }

signals:
    void clickPreloginLink(QString vdcAddress, int screenId);
    void quitClient(bool needLogoutOstrel);

public slots:
    void clickLink();
    void minWindow();
    void exit();
    void doKeyEnterResponse() override;
    void showWidget() override;

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    int initDialog();
    void layoutDialog();
    void updateScreenId();
    void Release();

    PageHeader mHeader;
    QPushButton* mCancelButton = nullptr;
    QPushButton* mConnectButton = nullptr;
    QLabel* mAddressLabel = nullptr;
    QComboBox* mAddressBox = nullptr;
    QLabel* mNoteLabel = nullptr;
    int mFixedWidth = 0;
    int mFixedHeight = 0;
    int mScreenId = 0;
    bool mFirstConnect = true;
};
