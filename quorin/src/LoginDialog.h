// The user name and password page after a pre-login: the optional rows the
// VDC asks for (corporation ID, verification word, domain), "Remember me",
// "Auto login" and the user agreement. It checks the input and hands it to
// the worker with passwdLogin; it never talks to the network itself.
#pragma once

#include <string>
#include <vector>

#include "ConfigData.h"
#include "PageHeader.h"
#include "TupalWidget.h"

// setPreLoginConfig, setVdcLabel and setAdAuthsvr change what the page shows. The first two are
// applied only when setupUI or showWidget next lays the page out.
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMovie;
class QStandardItemModel;

class LoginDialog : public TupalWidget {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    int setupUI();
    // Returns the fixed page number 2.
    int pageType() override { return 2; }
    int setPreLoginConfig(const PreLoginConfig& config);
    void setVdcLabel(const std::string& label);
    void setUserLoginInfo(const std::string& corpId, const std::string& userName,
                          const std::string& password, bool autoLogin, bool savePassword,
                          bool acceptAgreement);
    // When specified is true, selects the enabled server whose id equals id; otherwise row 0, Not
    // Specified. An empty server list hides the domain row.
    void setAdAuthsvr(int id, bool specified);
    // The flag is set before a programmatic login and cleared by handleLoginBtnClick whichever way
    // it ends.
    void setAutoLoginFlag(bool on) { mAutoLoginFlag = on; }
    bool autoLoginFlag() const { return mAutoLoginFlag; }
    void doKeyEnterResponse() override;

    // The widgets, for the controller's wiring and for tests.
    QLineEdit* corpEdit() const { return mCorpEdit; }
    QLineEdit* userEdit() const { return mUserEdit; }
    QLineEdit* passwordEdit() const { return mPasswordEdit; }
    QLineEdit* randCodeEdit() const { return mRandCodeEdit; }
    QPushButton* randCodeButton() const { return mRandCodeButton; }
    QCheckBox* savePasswordBox() const { return mSavePasswordBox; }
    QCheckBox* autoLoginBox() const { return mAutoLoginBox; }
    QCheckBox* agreementBox() const { return mAgreementBox; }
    QComboBox* adBox() const { return mAdBox; }
    QPushButton* loginButton() const { return mLoginButton; }
    QPushButton* backButton() const { return mBackButton; }
    QPushButton* forgetButton() const { return mForgetButton; }
    QLabel* vdcLabel() const { return mVdcLabel; }
    const PageHeader& header() const { return mHeader; }

signals:
    void LoginRandCode();
    // Emitted only after the checks pass, with the inputs already disabled. adAuthsvrId is 0 when
    // isSpecifiedAdAuthsvr is false.
    void passwdLogin(QString corpID, QString username, QString passwd, QString randcode,
                     int adAuthsvrId, bool isSpecifiedAdAuthsvr, bool isSavePasswd,
                     bool IsAutoLogin, bool isAcceptUserAgreement);
    void quitClient(bool needLogoutOstrel);
    // Emitted with false by the Back button, after the inputs are disabled.
    void backup(bool resetSessionId);
    void forgetPasswd();
    void error(QString msg);
    void showUserAgreement();

public slots:
    void LoginRandCodeButtonClicked();
    void LoginRandCodeUpdatedSlot(int errCode);
    void handleLoginBtnClick();
    void handleMinBtnClick();
    void handleExitBtnClick();
    void handleBackBtnClick();
    void handleForgetPswBtnClick();
    void handleAutoLoginBtnClick();
    void handleSavePswBtnClick();
    void handleUserAgreementBtnClick();
    void handleUserAgreementCbClick();
    void showWidget() override;

private:
    int InitDialog();
    void Release();
    void SetFixComponetLocation();
    void setConfigureableComponentLocation();
    void updateComponentVisibility();
    void applyStyleSheet();
    void setInputsDisabled(bool disabled);
    void showAdAuthsvrRow();
    void hideAdAuthsvrRow();
    void reloadRandCodeImage();

    // Built first by InitDialog and released together with the other widgets.
    PageHeader mHeader;
    QLabel* mServerCaption = nullptr;
    QLabel* mVdcLabel = nullptr;
    QLabel* mCorpCaption = nullptr;
    QLineEdit* mCorpEdit = nullptr;
    QLabel* mUserCaption = nullptr;
    QLineEdit* mUserEdit = nullptr;
    QLabel* mPasswordCaption = nullptr;
    QLineEdit* mPasswordEdit = nullptr;
    QPushButton* mForgetButton = nullptr;
    QLabel* mRandCodeCaption = nullptr;
    QLineEdit* mRandCodeEdit = nullptr;
    QPushButton* mRandCodeButton = nullptr;
    QLabel* mRandCodeImage = nullptr;
    QMovie* mRandCodeMovie = nullptr;
    QCheckBox* mSavePasswordBox = nullptr;
    QLabel* mSavePasswordCaption = nullptr;
    QCheckBox* mAutoLoginBox = nullptr;
    QLabel* mAutoLoginCaption = nullptr;
    QCheckBox* mAgreementBox = nullptr;
    QLabel* mAgreementCaption = nullptr;
    QPushButton* mAgreementLink = nullptr;
    QLabel* mDomainCaption = nullptr;
    QComboBox* mAdBox = nullptr;
    QStandardItemModel* mAdModel = nullptr;
    QLabel* mAdHint = nullptr;
    QPushButton* mLoginButton = nullptr;
    QPushButton* mBackButton = nullptr;

    // These five flags come from setPreLoginConfig. They drive both the page height and which rows
    // are visible.
    bool mRndImg = false;
    bool mAllowResetPwd = false;
    bool mEnableSavePwd = false;
    bool mEnableAutoLogin = false;
    bool mCorpIdEnabled = false;
    std::vector<AdAuthsvr> mAdAuthsvrs;
    bool mAutoLoginFlag = false;
    QString mVdcLabelText;
    // Set by minimise and cleared by showWidget, so only the first show after a minimise skips the
    // re-layout.
    bool mMinimized = false;
    int mPageWidth = 480;
    // Overwritten by each layout: 310 to 380 depending on the optional rows.
    int mPageHeight = 310;
    // Counts layouts that had the verification row. It is used only to connect the code button
    // once.
    int mRandCodeLayouts = 0;
    // Last result given to LoginRandCodeUpdatedSlot; -1 until the first update.
    int mLastRandCodeResult = -1;
};
