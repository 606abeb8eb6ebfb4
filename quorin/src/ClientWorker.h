// Every network step of quorin, on the worker thread: the sign-in chain
// (pre-login, password, the further factors, the forced password change),
// the resource list with its logos, opening a resource through the local
// agent, the account changes of the settings page, and quorin.sock, through
// which the suite's other programs bring pages forward or end the client.
//
// Pages and the controller reach it only through queued signals; it answers
// with signals, every failure or notice as WorkerErrorSignal.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Torvin/LocalSocket.h"
#include "garvo/RpcQtServer.h"

class ConfigData;
class LocalWebRequester;
class QSocketNotifier;
class RemoteWebRequester;
class RSAEncryptUtility;

class ClientWorker : public QObject {
    Q_OBJECT
public:
    // A quorin.sock message larger than this is dropped unread.
    static constexpr size_t kMaxSocketMessage = 64 * 1024;

    explicit ClientWorker(QObject* parent = nullptr);
    ~ClientWorker() override;

    int init();
    int CreateLocalServer();

    int UpdateSessionInfo(QString& error);
    int handWithAuthFailed(QString& error, const std::string& note);
    int RequestAndParseConfXml();
    int RequestAndParseRcXml(QString& error, unsigned& count);
    // Checks one quorin.sock message and acts on it: -1 when it is not a
    // JSON-RPC 2.0 request, else 0 (an unknown method is logged and ignored).
    int ParseSocketMessage(const QString& text);

    // Set by the controller (GUI thread) when the portal session must be
    // logged out before the next password login.
    void setSessionReset(bool on) { mSessionReset = on; }
    bool sessionReset() const { return mSessionReset; }
    int currentGroupId() const { return mCurGroupId; }
    // The folder resource logos are kept in (tests point it elsewhere).
    static std::string LogoFolder();

signals:
    void LoginSuccess(int authResult, int nextAuth, QString note);
    void WorkerErrorSignal(QString errorMessage);
    void SmsAuthPreRequstFinishedSignal();
    void TokenAuthPreRequstFinishedSignal();
    void TotpAuthPreRequstFinishedSignal();
    void PreLoginFinishedSignal();
    void LoginFinishedSignal(int sourcesNum);
    void LogoutSignal();
    void StartSessionSignal();
    void OpenUserSettingSignal();
    void QuitClientSignal(bool needLogoutOstrel);
    void ShowClientSignal();
    void OpenSessionFinishedSignal();
    void HardIDSubmitSignal(int flag);
    void HardIDLoginSignal(int flag);
    void userSettingConfUpdated(int event);
    void LoginRandCodeUpdatedSignal(int errCode);
    void PhoneBindResultSignal(int result, QString note, int Intervel);

public slots:
    void LoginRandCodeSlot();
    int SmsVerifyCodeRequireSlot(QString phoneNum);
    int SmsAuthHandleSlot(QString smsCode);
    int SmsAuthPreRequstSlot();
    int TotpAuthHandleSlot(QString verificationCode, QString keyString);
    int TotpAuthPreRequstSlot();
    int HardIDAuthLoginHandleSlot(int flag);
    int HardIDAuthSubmitHandleSlot(int flag);
    int HidAuthPreRequstSlot();
    int TokenAuthPreRequstSlot();
    int TokenAuthHandleSlot(QString tokenCode);
    int PswAuthLoginHandleSlot(QString corpID, QString userName, QString userPsw, QString randcode,
                               int adAuthsvrId, bool isSpecifiedAdAuthsvr, bool isSavePsw,
                               bool isAutoLogin, bool isAcceptUserAgreement);
    int PreLoginHandleSlot(QString inputVDCAddress, int screenId);
    int LoginResourceRequireSlot();
    int OpenSessionSlot(int sourceId);
    void LogoutHandleSlot();
    void WeakPswChangeHandleSlot(QString newPasswd, QString oldPasswd, bool oldValid);
    void PhoneNumUpdateHandleSlot(QString passwd, QString newNum);
    void PersonNoteUpdateHandleSlot(QString newNote);
    void ForgetPswlHanldleSlot();
    void ChangeCurGroupIdSlot(int newGroupId);

private:
    // The reply step of the second factors: parse, classify a refusal,
    // report. sent is the request's result.
    int AuthReplyStep(int sent, const std::string& reply, const QString& requestFailed,
                      const QString& parseFailed, bool bindMode = false);
    int FailPswLogin(const QString& text);
    // The logo of one resource from its site; false when no address served it.
    bool DownloadSiteLogo(int groupId, const std::string& logo);
    void InitSocketMethods();
    // The settings page's account changes: the outcome text, and on a reply
    // of 0 the new value stored and the page told which one changed.
    using ResultParser = int (ConfigData::*)(const std::string&, std::string&) const;
    void AccountChange(int sent, const std::string& reply, const char* requestFailed,
                       const char* resultFailed, ResultParser parse,
                       const std::function<void()>& store, int event);

    ConfigData* mConfigData = nullptr;
    std::unique_ptr<RSAEncryptUtility> mRsa;
    LocalWebRequester* mLocalRequester = nullptr;
    RemoteWebRequester* mRemoteRequester = nullptr;
    int mCurGroupId = -1;
    // A child: it moves to the worker's thread with it, and its notifiers serve there.
    garvo::RpcQtServer* mLocalServer = nullptr;
    std::atomic<bool> mSessionReset{false};
};
