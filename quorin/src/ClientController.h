// quorin's coordinator on the GUI thread: owns the pages and the notice
// box, keeps the stack of pages the user walked through, runs the worker
// thread and turns each worker result into the next page, a message, a
// request to the worker or a notice to the tray agent.
#pragma once

#include <QMainWindow>
#include <QString>

#include <string>
#include <vector>

class ClientWorker;
class HardIDAuthDialog;
class LoginDialog;
class MorvaneMessageDialog;
class PreLoginDialog;
class QThread;
class ResourcePage;
class RetrievePasswdDialog;
class RetrievePwdWorker;
class SMSAuthDialog;
class TOKENAuthDialog;
class TotpAuthDialog;
class TotpBindDialog;
class TupalWidget;
class UserAgreementDialog;
class UserSettingDialog;
class WeakPasswdDialog;
struct AccountInfoData;

class ClientController : public QMainWindow {
    Q_OBJECT
public:
    // The pages the controller switches between, in the order main makes them.
    struct Pages {
        PreLoginDialog* preLogin = nullptr;
        LoginDialog* login = nullptr;
        HardIDAuthDialog* hardId = nullptr;
        SMSAuthDialog* sms = nullptr;
        TOKENAuthDialog* token = nullptr;
        TotpBindDialog* totpBind = nullptr;
        TotpAuthDialog* totpAuth = nullptr;
        ResourcePage* resource = nullptr;
        WeakPasswdDialog* weakPasswd = nullptr;
        UserSettingDialog* userSetting = nullptr;
        RetrievePasswdDialog* retrievePasswd = nullptr;
        UserAgreementDialog* userAgreement = nullptr;
    };
    // Makes the twelve pages (without parent; they live as long as the program).
    static Pages MakePages();

    explicit ClientController(QWidget* parent = nullptr);
    ~ClientController() override;

    void setPages(const Pages& pages) { mPages = pages; }
    const Pages& pages() const { return mPages; }
    int init();
    void showDialog(const std::string& address);
    void StartLoginPage();
    void prepareToShowWidget(TupalWidget* page);
    void showWeakPasswdPage(const std::string& code);

    // For tests and the tray notices.
    const std::vector<TupalWidget*>& pageStack() const { return mStack; }
    bool loggedIn() const { return mLoggedIn; }
    ClientWorker* worker() const { return mWorker; }
    RetrievePwdWorker* retrieveWorker() const { return mRetrieveWorker; }
    // The settings page's record, from the session state.
    static AccountInfoData AccountInfoFromConfig();
    MorvaneMessageDialog* noticeDialog() const { return mNotice; }
    static std::string FennigSocketPath();

signals:
    void startClient();
    void prepareSmsAuth();
    void prepareHIDAuth();
    void prepareTokenAuth();
    void prepareTotpAuth();
    void submitHardIDReq(int flag);
    void startRemoteSesion(int sourceId);
    void popUpUserSettingSignal();

public slots:
    void handlClientQuitSignal(bool needLogoutOstrel);
    void handleSourceClosetClickSignal();
    void handleSourceLogoutSignal();
    void sendMoveScreenSlot(int screen_id);
    void handlePopupUserSettingDialogSignal();
    void handleUserSettingConfUpdated();
    void handleLoginSuccessSignal(int authResult, int nextAuth, QString note);
    void handleWorkerErrorSignal(QString errorMessage);
    void handleSmsPreRequstFinishedSignal();
    void handleTokenPreRequstFinishedSignal();
    void handleTotpPreRequstFinishedSignal();
    void handleHardIDSubmitRequstSignal(int flag);
    void handlePreLoginFinishedSignal();
    void handleStartServiceFinishedSignal(int sourcesNum);
    void handleShowCurrentWindowSignal();
    void handlePagebackSignal(bool logoutSession);
    void handlNotifyDialogQuitSignal();
    void handlClientShowResourceSignal();
    void handlClientShowUserSettingSignal();
    void handleRetrievePasswdSignal();
    void handleShowUserAgreementSignal();

private:
    int initPagesUI();
    int initClientWorker();
    int initRetrievePwdWorker();
    void connectAll();
    bool connectSettingsAndRetrieval();
    // The sign-in pages' own signals; false when one did not connect.
    bool connectSignInPages();
    // Hide the top, let page follow it, show page and push it.
    void switchTo(TupalWidget* page);
    void fillLoginPage();
    void sendFennig(const std::string& text);
    void logoutSession();

    Pages mPages;
    ClientWorker* mWorker = nullptr;
    RetrievePwdWorker* mRetrieveWorker = nullptr;
    QThread* mWorkerThread = nullptr;
    std::vector<TupalWidget*> mStack;
    MorvaneMessageDialog* mNotice = nullptr;
    bool mLoggedIn = false;
};
