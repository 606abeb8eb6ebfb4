/*
 * Drives quorin's sequence of windows on the GUI thread. It holds the twelve pages, a notice
 * dialog and a stack of shown pages, and wires user actions to a ClientWorker and a
 * RetrievePwdWorker that both live on one worker thread. init needs a fixed order: config and
 * requester checks, page set-up, both workers, then every connection, and only then the thread
 * start. Worker results come back as signals whose handlers pick the next page. switchTo pushes
 * onto the stack, handlePagebackSignal pops, and logout or a timed-out session unwinds it.
 */
#include "ClientController.h"

#include <QApplication>
#include <QThread>

#include <functional>
#include <new>

#include "ClientWorker.h"
#include "ConfigData.h"
#include "HardIDAuthDialog.h"
#include "LocalWebRequester.h"
#include "LoginDialog.h"
#include "PreLoginDialog.h"
#include "RemoteWebRequester.h"
#include "ResourcePage.h"
#include "RetrievePasswdDialog.h"
#include "RetrievePwdWorker.h"
#include "SMSAuthDialog.h"
#include "TotpDialogs.h"
#include "TupalWidget.h"
#include "UserAgreementDialog.h"
#include "UserSettingDialog.h"
#include "WeakPasswdDialog.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

namespace {

// The notes of a portal session that has expired.
bool SessionTimedOut(const std::string& note) {
    // True when the auth note contains either of two timeout notes, one of them in English,
    // anywhere in its text.
    return note.find("用户已超时或已注销") != std::string::npos ||
           note.find("User timed out!") != std::string::npos;
}

}  // namespace

// Each page is allocated with plain new and handed back by value; the destructor deletes the pages
// held in mPages.
ClientController::Pages ClientController::MakePages() {
    Pages p;
    p.preLogin = new PreLoginDialog();
    p.login = new LoginDialog();
    p.hardId = new HardIDAuthDialog();
    p.sms = new SMSAuthDialog();
    p.token = new TOKENAuthDialog();
    p.totpBind = new TotpBindDialog();
    p.totpAuth = new TotpAuthDialog();
    p.resource = new ResourcePage();
    p.weakPasswd = new WeakPasswdDialog();
    p.userSetting = new UserSettingDialog();
    p.retrievePasswd = new RetrievePasswdDialog();
    p.userAgreement = new UserAgreementDialog();
    return p;
}

ClientController::ClientController(QWidget* parent) : QMainWindow(parent) {}

ClientController::~ClientController() {
    // The worker thread ends, and the worker with it, before the program goes.
    if (mWorkerThread != nullptr) {
        // quit ends the thread's event loop and wait blocks until the thread has finished. Both
        // workers are deleted through their finished connections to deleteLater before the pages
        // they signal are deleted below.
        mWorkerThread->quit();
        mWorkerThread->wait();
    }
    delete mNotice;
    // The pages go with the controller, after the worker that signals them.
    for (QWidget* page : std::initializer_list<QWidget*>{
             mPages.preLogin, mPages.login, mPages.hardId, mPages.sms, mPages.token,
             mPages.totpBind, mPages.totpAuth, mPages.resource, mPages.weakPasswd,
             mPages.userSetting, mPages.retrievePasswd, mPages.userAgreement}) {
        // Deleting a null pointer does nothing, so pages that were never made cause no harm here.
        delete page;
    }
}

std::string ClientController::FennigSocketPath() {
    return torvin::paths::Shared(morvane::shared::kFennigSocket);
}

// Returns -1 at the first failure, leaving later steps undone. The thread is started last, so no
// worker slot can run before connectAll has wired the signals.
int ClientController::init() {
    ConfigData* config = ConfigData::getInstance();
    if (config == nullptr) {
        MV_LOGE("get config data instance failed.");
        return -1;
    }
    config->init();
    // The requester singletons are fetched here only to check that they exist.
    if (LocalWebRequester::getInstance() == nullptr) {
        MV_LOGE("get local requester instance failed.");
        return -1;
    }
    if (RemoteWebRequester::getInstance() == nullptr) {
        MV_LOGE("get remotere quester instance failed.");
        return -1;
    }
    int ret = initPagesUI();
    if (ret != 0) {
        MV_LOGE("setup page ui failed, ret = %d", ret);
        return -1;
    }
    ret = initClientWorker();
    if (ret != 0) {
        MV_LOGE("init client worker failed, ret = %d", ret);
        return -1;
    }
    ret = initRetrievePwdWorker();
    if (ret != 0) {
        MV_LOGE("init retrieve password worker failed, ret = %d", ret);
        return -1;
    }
    connectAll();
    mWorkerThread->start(QThread::InheritPriority);
    return 0;
}

int ClientController::initPagesUI() {
    mNotice = new (std::nothrow) MorvaneMessageDialog();
    if (mNotice == nullptr) {
        MV_LOGE("new MorvaneMessageDialog failed");
        return -1;
    }
    // The notice first follows the address page and stays on top of other windows;
    // handleWorkerErrorSignal later moves it to the top page.
    mNotice->setFollowedWidget(mPages.preLogin);
    mNotice->setWindowFlags(mNotice->windowFlags() | Qt::WindowStaysOnTopHint);
    // Each step tells a page which page it follows, then runs its setupUI. The first null page or
    // failing setup returns -1, leaving the later pages unset. The address page follows none.
    const struct {
        TupalWidget* page;
        TupalWidget* followed;
        const char* name;
        std::function<int()> setup;
    } steps[] = {
        {mPages.login, mPages.preLogin, "loginwin", [this] { return mPages.login->setupUI(); }},
        {mPages.resource, mPages.login, "ResourceWin",
         [this] { return mPages.resource->setupUI(); }},
        {mPages.preLogin, nullptr, "PreLoginWin", [this] { return mPages.preLogin->setupUI(); }},
        {mPages.sms, mPages.login, "SMSAuthDialog", [this] { return mPages.sms->setupUI(); }},
        {mPages.token, mPages.login, "TOKENAuthDialog", [this] { return mPages.token->setupUI(); }},
        {mPages.hardId, mPages.login, "HardIDAuthDialog",
         [this] { return mPages.hardId->setupUI(); }},
        {mPages.totpBind, mPages.login, "TotpBindDialog",
         [this] { return mPages.totpBind->setupUI(); }},
        {mPages.totpAuth, mPages.login, "TotpAuthDialog",
         [this] { return mPages.totpAuth->setupUI(); }},
        {mPages.weakPasswd, mPages.login, "WeakPasswdDialog",
         [this] { return mPages.weakPasswd->setupUI(); }},
        {mPages.userSetting, mPages.resource, "UserSettingDialog",
         [this] { return mPages.userSetting->setupUI(); }},
        {mPages.retrievePasswd, mPages.login, "RetrievePasswdDialog",
         [this] { return mPages.retrievePasswd->setupUI(); }},
        {mPages.userAgreement, mPages.login, "UserAgreementDialog",
         [this] { return mPages.userAgreement->setupUI(); }},
    };
    for (const auto& step : steps) {
        if (step.page == nullptr) {
            MV_LOGE("invalid param");
            return -1;
        }
        step.page->setFollowedWidget(step.followed);
        const int ret = step.setup();
        if (ret != 0) {
            MV_LOGE("setup %s ui failed, ret = %d", step.name, ret);
            return -1;
        }
    }
    return 0;
}

int ClientController::initClientWorker() {
    // The thread is a child of the controller. If either allocation fails, the worker is deleted
    // (a no-op when null) and -1 returned.
    mWorkerThread = new (std::nothrow) QThread(this);
    mWorker = new (std::nothrow) ClientWorker();
    if (mWorkerThread == nullptr || mWorker == nullptr) {
        MV_LOGE("new ClientWorker failed");
        delete mWorker;
        mWorker = nullptr;
        return -1;
    }
    const int ret = mWorker->init();
    if (ret != 0) {
        MV_LOGE("mClientWorker init failed, ret = %d", ret);
        // deleteLater defers deletion to this thread's event loop rather than deleting at once.
        mWorker->deleteLater();
        mWorker = nullptr;
        return -1;
    }
    // Moved to the worker thread before any connection is made, so its slots run there and signals
    // cross between the threads. It is destroyed once the thread finishes.
    mWorker->moveToThread(mWorkerThread);
    connect(mWorkerThread, &QThread::finished, mWorker, &QObject::deleteLater);
    return 0;
}

// Uses mWorkerThread, so it must follow initClientWorker; both workers share that one thread.
int ClientController::initRetrievePwdWorker() {
    mRetrieveWorker = new (std::nothrow) RetrievePwdWorker();
    if (mRetrieveWorker == nullptr) {
        MV_LOGE("new mRetrievePwdWorker failed");
        return -1;
    }
    const int ret = mRetrieveWorker->init();
    if (ret != 0) {
        MV_LOGE("mRetrievePwdWorker init failed, ret = %d", ret);
        mRetrieveWorker->deleteLater();
        mRetrieveWorker = nullptr;
        return -1;
    }
    mRetrieveWorker->moveToThread(mWorkerThread);
    connect(mWorkerThread, &QThread::finished, mRetrieveWorker, &QObject::deleteLater);
    return 0;
}

// Every connection goes through check, so a failed connect does not stop the others; one error is
// logged at the end. Each helper is called before "&& ok" so it still runs after an earlier
// failure.
void ClientController::connectAll() {
    ClientWorker* w = mWorker;
    const Pages& p = mPages;
    bool ok = true;
    auto check = [&ok](const QMetaObject::Connection& c) { ok = ok && bool(c); };
    // Closing the notice and confirming it both go to the same handler.
    check(connect(mNotice, &MorvaneMessageDialog::DialogQuit, this,
                  &ClientController::handlNotifyDialogQuitSignal));
    check(connect(mNotice, &MorvaneMessageDialog::DialogComfirm, this,
                  &ClientController::handlNotifyDialogQuitSignal));
    check(connect(p.preLogin, &PreLoginDialog::clickPreloginLink, w,
                  &ClientWorker::PreLoginHandleSlot));
    check(connect(p.preLogin, &PreLoginDialog::quitClient, this,
                  &ClientController::handlClientQuitSignal));
    check(connect(p.login, &LoginDialog::backup, this, &ClientController::handlePagebackSignal));
    check(
        connect(p.login, &LoginDialog::quitClient, this, &ClientController::handlClientQuitSignal));
    check(connect(p.login, &LoginDialog::passwdLogin, w, &ClientWorker::PswAuthLoginHandleSlot));
    check(connect(p.login, &LoginDialog::forgetPasswd, this,
                  &ClientController::handleRetrievePasswdSignal));
    check(connect(p.login, &LoginDialog::error, this, &ClientController::handleWorkerErrorSignal));
    check(connect(p.login, &LoginDialog::showUserAgreement, this,
                  &ClientController::handleShowUserAgreementSignal));
    check(connect(p.login, &LoginDialog::LoginRandCode, w, &ClientWorker::LoginRandCodeSlot));
    check(connect(w, &ClientWorker::LoginRandCodeUpdatedSignal, p.login,
                  &LoginDialog::LoginRandCodeUpdatedSlot));
    ok = connectSignInPages() && ok;
    check(connect(p.resource, &ResourcePage::openResource, w, &ClientWorker::OpenSessionSlot));
    check(connect(p.resource, &ResourcePage::logoutClient, w, &ClientWorker::LogoutHandleSlot));
    check(connect(p.resource, &ResourcePage::groupChangeSignal, w,
                  &ClientWorker::ChangeCurGroupIdSlot));
    check(connect(p.resource, &ResourcePage::closeResourcePage, this,
                  &ClientController::handleSourceClosetClickSignal));
    check(connect(p.resource, &ResourcePage::popupUserSettingDialog, this,
                  &ClientController::handlePopupUserSettingDialogSignal));
    check(connect(p.resource, &ResourcePage::sendMoveScreen, this,
                  &ClientController::sendMoveScreenSlot));
    check(
        connect(w, &ClientWorker::LoginSuccess, this, &ClientController::handleLoginSuccessSignal));
    check(connect(w, &ClientWorker::WorkerErrorSignal, this,
                  &ClientController::handleWorkerErrorSignal));
    check(connect(w, &ClientWorker::SmsAuthPreRequstFinishedSignal, this,
                  &ClientController::handleSmsPreRequstFinishedSignal));
    check(connect(w, &ClientWorker::TokenAuthPreRequstFinishedSignal, this,
                  &ClientController::handleTokenPreRequstFinishedSignal));
    check(connect(w, &ClientWorker::TotpAuthPreRequstFinishedSignal, this,
                  &ClientController::handleTotpPreRequstFinishedSignal));
    check(connect(w, &ClientWorker::PreLoginFinishedSignal, this,
                  &ClientController::handlePreLoginFinishedSignal));
    check(connect(w, &ClientWorker::LoginFinishedSignal, this,
                  &ClientController::handleStartServiceFinishedSignal));
    check(connect(w, &ClientWorker::StartSessionSignal, this,
                  &ClientController::handlClientShowResourceSignal));
    check(connect(w, &ClientWorker::QuitClientSignal, this,
                  &ClientController::handlClientQuitSignal));
    check(
        connect(w, &ClientWorker::LogoutSignal, this, &ClientController::handleSourceLogoutSignal));
    check(connect(w, &ClientWorker::ShowClientSignal, this,
                  &ClientController::handleShowCurrentWindowSignal));
    check(connect(w, &ClientWorker::OpenSessionFinishedSignal, p.resource,
                  &ResourcePage::OnOpenSessionFinished));
    check(
        connect(this, &ClientController::startClient, w, &ClientWorker::LoginResourceRequireSlot));
    check(connect(this, &ClientController::prepareSmsAuth, w, &ClientWorker::SmsAuthPreRequstSlot));
    check(connect(this, &ClientController::prepareHIDAuth, w, &ClientWorker::HidAuthPreRequstSlot));
    check(connect(this, &ClientController::prepareTokenAuth, w,
                  &ClientWorker::TokenAuthPreRequstSlot));
    check(
        connect(this, &ClientController::prepareTotpAuth, w, &ClientWorker::TotpAuthPreRequstSlot));
    check(connect(this, &ClientController::startRemoteSesion, w, &ClientWorker::OpenSessionSlot));
    check(connect(w, &ClientWorker::HardIDSubmitSignal, this,
                  &ClientController::handleHardIDSubmitRequstSignal));
    // The worker's own signal is connected to its own slot.
    check(
        connect(w, &ClientWorker::HardIDLoginSignal, w, &ClientWorker::HardIDAuthLoginHandleSlot));
    check(connect(this, &ClientController::submitHardIDReq, w,
                  &ClientWorker::HardIDAuthSubmitHandleSlot));
    check(connect(w, &ClientWorker::userSettingConfUpdated, this,
                  &ClientController::handleUserSettingConfUpdated));
    // Routed back to this controller, which handlClientShowUserSettingSignal uses to open the
    // settings dialog.
    check(connect(this, &ClientController::popUpUserSettingSignal, this,
                  &ClientController::handlePopupUserSettingDialogSignal));
    check(connect(w, &ClientWorker::OpenUserSettingSignal, this,
                  &ClientController::handlClientShowUserSettingSignal));
    ok = connectSettingsAndRetrieval() && ok;
    if (!ok) {
        MV_LOGE("connect failed");
    }
}

bool ClientController::connectSettingsAndRetrieval() {
    ClientWorker* w = mWorker;
    RetrievePwdWorker* r = mRetrieveWorker;
    UserSettingDialog* settings = mPages.userSetting;
    RetrievePasswdDialog* wizard = mPages.retrievePasswd;
    bool ok = true;
    auto check = [&ok](const QMetaObject::Connection& c) { ok = ok && bool(c); };
    check(connect(settings, &UserSettingDialog::phoneNumUpdateSignal, w,
                  &ClientWorker::PhoneNumUpdateHandleSlot));
    check(connect(settings, &UserSettingDialog::personNoteUpdateSignal, w,
                  &ClientWorker::PersonNoteUpdateHandleSlot));
    check(connect(settings, &UserSettingDialog::pwdUpdateSignal, w,
                  &ClientWorker::WeakPswChangeHandleSlot));
    // The same worker signal is also connected to the controller's handleUserSettingConfUpdated in
    // connectAll, so both receive it.
    check(connect(w, &ClientWorker::userSettingConfUpdated, settings,
                  &UserSettingDialog::handleSettingUpdate));
    check(connect(wizard, &RetrievePasswdDialog::cancelButtonClicked, this,
                  &ClientController::handlePagebackSignal));
    check(connect(wizard, &RetrievePasswdDialog::startRetrieve, r,
                  &RetrievePwdWorker::startRetrievePwd));
    check(connect(wizard, &RetrievePasswdDialog::retrieveRandCode, r,
                  &RetrievePwdWorker::retrieveRandCodeSlot));
    check(connect(wizard, &RetrievePasswdDialog::verifyRandCode, r,
                  &RetrievePwdWorker::verifyRandCodeSlot));
    check(connect(wizard, &RetrievePasswdDialog::retrieveSMSCode, r,
                  &RetrievePwdWorker::retrieveSMSCodeSlot));
    check(connect(wizard, &RetrievePasswdDialog::verifySmsCode, r,
                  &RetrievePwdWorker::verifySmsCodeSlot));
    check(connect(wizard, &RetrievePasswdDialog::resetPwd, r, &RetrievePwdWorker::resetPwdSlot));
    check(connect(r, &RetrievePwdWorker::retrieveBegunSignal, wizard,
                  &RetrievePasswdDialog::retrieveBegunSlot));
    check(connect(r, &RetrievePwdWorker::randCodeUpdatedSignal, wizard,
                  &RetrievePasswdDialog::randCodeUpdatedSlot));
    check(connect(r, &RetrievePwdWorker::randCodeVerifiedSignal, wizard,
                  &RetrievePasswdDialog::randCodeVerifiedSlot));
    check(connect(r, &RetrievePwdWorker::smsCodeUpdatedSignal, wizard,
                  &RetrievePasswdDialog::smsCodeUpdatedSlot));
    check(connect(r, &RetrievePwdWorker::smsCodeVerifiedSignal, wizard,
                  &RetrievePasswdDialog::smsCodeVerifiedSlot));
    check(connect(r, &RetrievePwdWorker::pwdResetSignal, wizard,
                  &RetrievePasswdDialog::pwdResetSlot));
    return ok;
}

bool ClientController::connectSignInPages() {
    ClientWorker* w = mWorker;
    const Pages& p = mPages;
    bool ok = true;
    auto check = [&ok](const QMetaObject::Connection& c) { ok = ok && bool(c); };
    check(connect(p.userAgreement, &UserAgreementDialog::gobackLogin, this,
                  &ClientController::handlePagebackSignal));
    check(connect(p.weakPasswd, &WeakPasswdDialog::changePsw, w,
                  &ClientWorker::WeakPswChangeHandleSlot));
    check(connect(p.weakPasswd, &WeakPasswdDialog::backupPreWin, this,
                  &ClientController::handlePagebackSignal));
    check(
        connect(p.sms, &SMSAuthDialog::confirmButtonClicked, w, &ClientWorker::SmsAuthHandleSlot));
    check(connect(p.sms, &SMSAuthDialog::retrieveButtonClicked, w,
                  &ClientWorker::SmsVerifyCodeRequireSlot));
    check(connect(p.sms, &SMSAuthDialog::cancelButtonClicked, this,
                  &ClientController::handlePagebackSignal));
    check(connect(w, &ClientWorker::PhoneBindResultSignal, p.sms,
                  &SMSAuthDialog::onPhoneBindResponse));
    check(connect(p.token, &TOKENAuthDialog::confirmButtonClicked, w,
                  &ClientWorker::TokenAuthHandleSlot));
    check(connect(p.token, &TOKENAuthDialog::cancelButtonClicked, this,
                  &ClientController::handlePagebackSignal));
    // Both TOTP pages are cast to their shared base TotpCodePage so one loop wires confirm and
    // cancel for each.
    for (TotpCodePage* page :
         {static_cast<TotpCodePage*>(p.totpBind), static_cast<TotpCodePage*>(p.totpAuth)}) {
        check(connect(page, &TotpCodePage::confirmButtonClicked, w,
                      &ClientWorker::TotpAuthHandleSlot));
        check(connect(page, &TotpCodePage::cancelButtonClicked, this,
                      &ClientController::handlePagebackSignal));
    }
    check(connect(p.hardId, &HardIDAuthDialog::confirmButtonClicked, w,
                  &ClientWorker::HardIDAuthSubmitHandleSlot));
    check(connect(p.hardId, &HardIDAuthDialog::cancelButtonClicked, this,
                  &ClientController::handlePagebackSignal));
    // Cancel and a page-back request on the hardware-ID page both pop back one page.
    check(connect(p.hardId, &HardIDAuthDialog::pageBackRequest, this,
                  &ClientController::handlePagebackSignal));
    return ok;
}

// --- pages --------------------------------------------------------------------

void ClientController::switchTo(TupalWidget* page) {
    // The new page follows the page it replaces. With an empty stack it keeps whatever widget it
    // followed before. A page already on the stack is pushed again.
    if (!mStack.empty()) {
        mStack.back()->hideWidget();
        page->setFollowedWidget(mStack.back());
    }
    page->showWidget();
    mStack.push_back(page);
}

void ClientController::prepareToShowWidget(TupalWidget* page) {
    if (page == nullptr) {
        MV_LOGE("invalid param");
        return;
    }
    // Only for a page of type 2, the login page's label and pre-login config are refreshed from
    // ConfigData; other pages are left as they are.
    if (page->pageType() == 2) {
        ConfigData* config = ConfigData::getInstance();
        mPages.login->setVdcLabel(config->getVdcLabel());
        mPages.login->setPreLoginConfig(config->getPreLoginConfig());
    }
}

void ClientController::fillLoginPage() {
    ConfigData* config = ConfigData::getInstance();
    const PreLoginConfig pre = config->getPreLoginConfig();
    const UserLoginInfo saved = config->getUserLoginInfo();
    mPages.login->setPreLoginConfig(pre);
    // Auto login and save password are set only when both the saved choice and the server's config
    // allow them: a saved auto login with enableautologin false is passed as false.
    mPages.login->setUserLoginInfo(saved.corpid, saved.username, saved.userpwd,
                                   saved.autologin && pre.enableautologin,
                                   saved.savepwd && pre.enablesavepwd, saved.acceptuseragreement);
}

void ClientController::showDialog(const std::string& address) {
    ConfigData* config = ConfigData::getInstance();
    std::vector<std::string> addresses = config->getVdcAddrList();
    if (!address.empty()) {
        // A given address goes first in the list, ahead of those saved in the config.
        addresses.insert(addresses.begin(), address);
    }
    mPages.preLogin->setAddressList(addresses);
    mPages.preLogin->showWidget();
    // The address page is pushed before any link click, so later pages follow it.
    mStack.push_back(mPages.preLogin);
    // Connects at once when an address was given or the page can connect on its own. Otherwise it
    // connects only for a saved login with a user name, address, auto login and saved password.
    if (!address.empty() || mPages.preLogin->canAutoConnect()) {
        MV_LOGI("emit preLogin signal");
        mPages.preLogin->clickLink();
        return;
    }
    const UserLoginInfo saved = config->getUserLoginInfo();
    if (!saved.username.empty() && !saved.vdcaddr.empty() && saved.autologin && saved.savepwd) {
        MV_LOGI("emit preLogin signale");
        mPages.preLogin->clickLink();
    }
}

void ClientController::StartLoginPage() {
    MV_LOGI("start login page!");
    ConfigData* config = ConfigData::getInstance();
    const PreLoginConfig pre = config->getPreLoginConfig();
    const UserLoginInfo saved = config->getUserLoginInfo();
    // The login page follows the page it replaces, as in switchTo, and is pushed even if already
    // on the stack.
    if (!mStack.empty()) {
        mStack.back()->hideWidget();
        mPages.login->setFollowedWidget(mStack.back());
    }
    fillLoginPage();
    mPages.login->setVdcLabel(config->getVdcLabel());
    mPages.login->setAdAuthsvr(saved.adAuthsvrID, saved.adAuthsvrSpecified);
    mStack.push_back(mPages.login);
    mPages.login->showWidget();
    // Logs in by itself only when all five conditions hold. The flag is set before the click so
    // the page can tell this login from a user's click.
    if (!saved.username.empty() && saved.autologin && saved.savepwd && pre.enableautologin &&
        pre.enablesavepwd) {
        MV_LOGI("auto login with the saved login");
        mPages.login->setAutoLoginFlag(true);
        mPages.login->handleLoginBtnClick();
    }
}

void ClientController::showWeakPasswdPage(const std::string& code) {
    std::string text;
    ConfigData::getInstance()->GetPwdPolicyNote(code, text, false);
    QString note = QString::fromStdString(text);
    mPages.weakPasswd->setNoteInfo(note);
    switchTo(mPages.weakPasswd);
}

// --- worker results -------------------------------------------------------------

void ClientController::handleLoginSuccessSignal(int authResult, int nextAuth, QString note) {
    // authResult 1 starts the client, and 2 asks for the factor named by nextAuth. 0 is a failure.
    // Any other value starts the client anyway.
    if (authResult == 1) {
        MV_LOGI("auth success");
        emit startClient();
        return;
    }
    if (authResult == 2) {
        switch (nextAuth) {
            case 1:
                // Pushes the login page again through StartLoginPage.
                StartLoginPage();
                return;
            case 2:
                MV_LOGI("current auth is sms auth");
                emit prepareSmsAuth();
                return;
            case 4:
                MV_LOGI("current auth is hid auth");
                emit prepareHIDAuth();
                return;
            case 7:
                MV_LOGI("current auth is token auth");
                emit prepareTokenAuth();
                return;
            case 13:
                MV_LOGI("current auth is totp auth");
                emit prepareTotpAuth();
                return;
            default:
                MV_LOGE("unsupport auth type %d", nextAuth);
                handleWorkerErrorSignal(tr(
                    "Only password, SMS, dynamic token, TOTP, and hardware ID authentications are "
                    "supported. Please contact the administrator."));
                return;
        }
    }
    if (authResult == 0) {
        // "pwp_errorcode" is 13 characters, so mid(at + 14) skips one more character. For example,
        // "pwp_errorcode:456" yields "456" for the weak-password page.
        const int at = note.indexOf("pwp_errorcode");
        if (at >= 0) {
            showWeakPasswdPage(qStringToStdString(note.mid(at + 14)));
            return;
        }
        MV_LOGE("login auth failed, msg is %s", qStringToStdString(note).c_str());
        handleWorkerErrorSignal(note);
        return;
    }
    MV_LOGE("unsupport Auth type,we just try to start resource page");
    emit startClient();
}

void ClientController::handleWorkerErrorSignal(QString errorMessage) {
    MV_LOGE("recieve error msg is %s", qStringToStdString(errorMessage).c_str());
    // The notice follows the top page, or nothing when the stack is empty.
    mNotice->setFollowedWidget(mStack.empty() ? nullptr : mStack.back());
    mNotice->setMessage(1, tr("Message"), errorMessage);
    mNotice->showWidget();
}

void ClientController::logoutSession() {
    std::string reply;
    // The reply is not used; a failed logout is only logged.
    if (RemoteWebRequester::getInstance()->LogoutSessionRequest(reply) != 0) {
        MV_LOGE("logout session id  failed");
    }
}

void ClientController::handlNotifyDialogQuitSignal() {
    MV_LOGI("error dialog quit");
    // With nothing on the stack there is no page to show again.
    if (mStack.empty()) {
        return;
    }
    // On a timed-out session with more pages than one, the session is logged out and the worker
    // told to reset. Pages are then popped until a type-2 page is on top or one page is left.
    if (SessionTimedOut(ConfigData::getInstance()->getAuthNote()) && mStack.size() > 1) {
        logoutSession();
        MV_LOGI("set logout session flag!");
        mWorker->setSessionReset(true);
        while (mStack.size() > 1 && mStack.back()->pageType() != 2) {
            mStack.back()->hideWidget();
            mStack.pop_back();
        }
    }
    TupalWidget* top = mStack.back();
    prepareToShowWidget(top);
    // The page is made to follow itself before being shown again.
    top->setFollowedWidget(top);
    top->showWidget();
}

void ClientController::handlePreLoginFinishedSignal() {
    MV_LOGI("preLoginFnihsed finished signal!");
    ConfigData* config = ConfigData::getInstance();
    config->LoadCurVdcLoginInfo();
    // A version the server does not accept saves the login config and leaves the event loop with
    // 0.
    if (!config->isVersionAccepted()) {
        MV_LOGI("client update! quit client and wait to start");
        config->SaveLoginConfig();
        QCoreApplication::exit(0);
        return;
    }
    const int start = config->getCurAuth();
    MV_LOGI("currentAuth is %d", start);
    // Only authentication type 1 goes on to the login page; anything else shows an error.
    if (start == 1) {
        StartLoginPage();
        return;
    }
    handleWorkerErrorSignal(
        tr("The current client only supports password authentication. "
           "Please contact the administrator."));
}

void ClientController::handleStartServiceFinishedSignal(int sourcesNum) {
    ConfigData* config = ConfigData::getInstance();
    const UserLoginInfo user = config->getUserLoginInfo();
    MV_LOGI("user name is %s, source num is %d", user.username.c_str(), sourcesNum);
    // Marked logged in before the page changes, which the logout and show handlers check.
    mLoggedIn = true;
    mPages.resource->setUdmMode(config->isUdmMode());
    mPages.resource->setResourceInfoData(config->getGroupRcList());
    mPages.resource->setLoginUserInfo(user.username);
    const std::string remind = config->getPwpRemindMsg();
    if (!mStack.empty()) {
        mStack.back()->hideWidget();
        mPages.resource->setFollowedWidget(mStack.back());
    }
    // Pushed before any reminder, so the notice follows the portal page.
    mStack.push_back(mPages.resource);
    if (!remind.empty()) {
        handleWorkerErrorSignal(QString::fromStdString(remind));
    }
    mPages.resource->showWidget();
    // With one resource, the first of getRcList is opened. Otherwise the default resource is
    // opened when its id is at least 1.
    if (sourcesNum == 1) {
        const std::vector<RcInfo> list = config->getRcList();
        if (!list.empty()) {
            emit startRemoteSesion(list.front().rcid);
        }
    } else if (config->getDefaultRcId() >= 1) {
        MV_LOGI("auto start rc %d", config->getDefaultRcId());
        emit startRemoteSesion(config->getDefaultRcId());
    }
}

void ClientController::handleSmsPreRequstFinishedSignal() {
    ConfigData* config = ConfigData::getInstance();
    const int bind = config->getIsNeedBindTel();
    // 1 puts the SMS page in bind mode. Otherwise it shows the existing number, the still-valid
    // note when the config says 1, and the resend interval.
    if (bind == 1) {
        MV_LOGI("current auth is bind phone auth, isNeedBindTel:%d", bind);
        mPages.sms->setWorkMode(1);
    } else {
        MV_LOGI("current auth is use exist phone auth, isNeedBindTel:%d", bind);
        mPages.sms->setWorkMode(0);
        mPages.sms->setStateNote(config->getSmsIsStillValid() == 1
                                     ? tr("The SMS verification code is still valid.")
                                     : QString());
        mPages.sms->setPhoneNumber(QString::fromStdString(config->getBindPhone()));
        mPages.sms->setSmsInterval(config->getSmsInterval());
    }
    switchTo(mPages.sms);
}

void ClientController::handleTokenPreRequstFinishedSignal() {
    switchTo(mPages.token);
}

void ClientController::handleTotpPreRequstFinishedSignal() {
    ConfigData* config = ConfigData::getInstance();
    // A user already bound goes to the TOTP code page. Otherwise the bind page is filled with the
    // service and user names and refreshed first.
    if (config->isBindTotp()) {
        switchTo(mPages.totpAuth);
        return;
    }
    mPages.totpBind->setBindInfo(QString::fromStdString(config->getTotpServiceName()),
                                 QString::fromStdString(config->getTotpUserName()));
    mPages.totpBind->refresh();
    switchTo(mPages.totpBind);
}

void ClientController::handleHardIDSubmitRequstSignal(int flag) {
    // Flag 0 submits at once with 0 and shows no page; any other flag is set on the hardware-ID
    // page, which is then shown.
    if (flag == 0) {
        emit submitHardIDReq(0);
        return;
    }
    mPages.hardId->setAuthFlag(flag);
    switchTo(mPages.hardId);
}

void ClientController::handleRetrievePasswdSignal() {
    switchTo(mPages.retrievePasswd);
}

void ClientController::handleShowUserAgreementSignal() {
    switchTo(mPages.userAgreement);
}

void ClientController::handlePagebackSignal(bool logoutSession) {
    MV_LOGI("back to last winowd!");
    // The bottom page is never popped: with one page or none this does nothing.
    if (mStack.size() <= 1) {
        return;
    }
    if (logoutSession) {
        this->logoutSession();
        mWorker->setSessionReset(true);
    }
    TupalWidget* removed = mStack.back();
    removed->hideWidget();
    mStack.pop_back();
    TupalWidget* top = mStack.back();
    prepareToShowWidget(top);
    // The page now on top follows the one just removed.
    top->setFollowedWidget(removed);
    top->showWidget();
}

void ClientController::handleSourceLogoutSignal() {
    MV_LOGI("hide user setting dialog");
    // Hidden even when not logged in; the rest applies only after a login.
    mPages.userSetting->hideWidget();
    if (!mLoggedIn) {
        MV_LOGI("client not login ,we don't deal with logout signal");
        return;
    }
    ConfigData::getInstance()->setLastOpenedRcId(-1);
    TupalWidget* remembered = mStack.empty() ? nullptr : mStack.back();
    // Unwinds to at most two pages; for example, three pages down to the first two. The page then
    // on top follows the page that was on top before.
    while (mStack.size() > 2) {
        mStack.back()->hideWidget();
        mStack.pop_back();
    }
    if (!mStack.empty()) {
        TupalWidget* top = mStack.back();
        prepareToShowWidget(top);
        if (top == mPages.login) {
            fillLoginPage();
        }
        top->setFollowedWidget(remembered);
        top->showWidget();
    }
    mLoggedIn = false;
}

void ClientController::handleShowCurrentWindowSignal() {
    MV_LOGI("show windows!");
    ConfigData* config = ConfigData::getInstance();
    const int last = config->getLastOpenedRcId();
    // Reopens the last resource when one was opened and exactly one resource exists, instead of
    // showing a window.
    if (last != -1 && config->getRcCount() == 1) {
        MV_LOGI("open source !");
        emit startRemoteSesion(last);
        return;
    }
    // With an empty stack the address page is used. It is restored from minimized, then hidden and
    // shown again after prepareToShowWidget, and brought to the front.
    TupalWidget* top = mStack.empty() ? mPages.preLogin : mStack.back();
    if (top->isMinimized()) {
        top->showNormal();
    }
    top->hideWidget();
    prepareToShowWidget(top);
    top->showWidget();
    top->raise();
    top->activateWindow();
}

void ClientController::handlClientShowResourceSignal() {
    if (mLoggedIn) {
        MV_LOGI("dealwith source windows show!");
        switchTo(mPages.resource);
        return;
    }
    MV_LOGI("client not login, we don't show rc with browser!");
    // Not logged in: the request goes to the fennig socket instead of showing a page.
    sendFennig(JsonRpcRequestText("show_browser_resource"));
}

void ClientController::handlClientShowUserSettingSignal() {
    if (mLoggedIn) {
        MV_LOGI("deal with user setting windows show!");
        emit popUpUserSettingSignal();
        return;
    }
    MV_LOGI("client not login, we don't show user setting with client!");
    sendFennig(JsonRpcRequestText("show_browser_user_setting"));
}

void ClientController::handlePopupUserSettingDialogSignal() {
    MV_LOGI("pop up user setting dialog");
    handleUserSettingConfUpdated();
    mPages.userSetting->setFollowedWidget(mPages.resource);
    mPages.userSetting->showWidget();
}

void ClientController::handleUserSettingConfUpdated() {
    MV_LOGI("update conf for user setting dialog");
    mPages.userSetting->setAccountInfo(AccountInfoFromConfig());
}

AccountInfoData ClientController::AccountInfoFromConfig() {
    ConfigData* config = ConfigData::getInstance();
    AccountInfoData info;
    info.pwdChangeable = config->getChgPwdEnable() == 1;
    info.descriptionChangeable = config->getChgNoteEnable() == 1;
    info.phoneChangeable = config->getChgPhoneEnable() == 1;
    // A user who is not a local VDC user can change nothing. An AD user whose AD allows it gets
    // the password change back, so such a user has only that flag set.
    if (config->getIsVdcLocalUser() != 1) {
        info.pwdChangeable = info.descriptionChangeable = info.phoneChangeable = false;
    }
    if (config->getIsAdUser() == 1 && config->getAdEnableChgPwd() == 1) {
        info.pwdChangeable = true;
    }
    info.userName = QString::fromStdString(config->getUserLoginInfo().username);
    info.phoneNumber = QString::fromStdString(config->getMobilePhone());
    info.description = QString::fromStdString(config->getUserNote());
    return info;
}

void ClientController::handleSourceClosetClickSignal() {
    if (!mStack.empty()) {
        mStack.back()->hideWidget();
    }
}

void ClientController::sendMoveScreenSlot(int screen_id) {
    MV_LOGI("send move window screen info");
    // The notice keeps the blank after the method's comma it has always
    // carried, which the builder does not write.
    sendFennig(QString("{\"jsonrpc\":\"2.0\",\"method\":\"move_window_screen_info\", "
                       "\"params\":{\"screenid\":%1}}")
                   .arg(screen_id)
                   .toStdString());
}

void ClientController::sendFennig(const std::string& text) {
    const int ret = LocalWebRequester::SendSocketMessage(text, FennigSocketPath());
    // A failed send is only logged.
    if (ret != 0) {
        MV_LOGE("send socket message failed, ret = %d", ret);
    }
}

void ClientController::handlClientQuitSignal(bool needLogoutOstrel) {
    // Logs out ostrel first when asked, then leaves the event loop with 0.
    if (needLogoutOstrel) {
        LocalWebRequester::getInstance()->LogoutOstrel();
    }
    QCoreApplication::exit(0);
}
