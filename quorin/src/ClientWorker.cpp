/*
 * Runs the client's background work: it answers JSON-RPC messages on the local quorin socket and
 * drives the sign-in chain, the second-factor steps, resource listing and session opening against
 * the VDC through the local and remote requesters. init must succeed before any slot runs, because
 * every slot uses the ConfigData, requester and RSA pointers that init fills. Most steps parse a
 * reply into the shared ConfigData and then read the auth result and note back from it, so each
 * read depends on the parse just before it. Outcomes leave only as Qt signals: errors through
 * WorkerErrorSignal, and progress through the step's own finished signal or LoginSuccess.
 */
#include "ClientWorker.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <new>

#include "ConfigData.h"
#include "Language.h"
#include "LocalWebRequester.h"
#include "RSAEncryptUtility.h"
#include "RemoteWebRequester.h"
#include "StartUp.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace {

// Translates in the QObject context, which is the context the QT_TRANSLATE_NOOP strings below are
// registered under, so T(kLoginNetError) finds their translations.
QString T(const char* text) {
    return QCoreApplication::translate("QObject", text);
}

// Converts through the shared qStringToStdString helper; used wherever a Qt string goes to a
// requester or to ConfigData.
std::string S(const QString& text) {
    return qStringToStdString(text);
}

// The replies carry the session cookie in the clear: only their size is logged.
void LogReply(const std::string& reply) {
    MV_LOGD("content is %zu bytes", reply.size());
}

// A reply that is exactly a decimal number; false otherwise.
bool ReplyCode(const std::string& reply, long long& code) {
    // The bounds span all of long long, so these arguments reject no decimal value for range; a
    // false return leaves callers treating code as unset.
    return torvin::ParseWholeDecimal(reply, LLONG_MIN, LLONG_MAX, code);
}

// QT_TRANSLATE_NOOP only marks these texts for translation and keeps them as plain char arrays; T
// translates them when they are shown, which lets several steps reuse the same message.
const char kLoginNetError[] = QT_TRANSLATE_NOOP(
    "QObject", "Login error. Please check the network connection and server address.");
const char kHidNetError[] = QT_TRANSLATE_NOOP(
    "QObject",
    "An error occurred during the hardware ID authentication. Please check the network "
    "connection.");
const char kVdcAuthError[] = QT_TRANSLATE_NOOP(
    "QObject", "VDC authentication error. Please check the network configuration.");
const char kVdcConnError[] =
    QT_TRANSLATE_NOOP("QObject", "VDC connection error. Please check the network configuration.");
const char kResourceError[] = QT_TRANSLATE_NOOP(
    "QObject", "Failed to obtain the VDI resources. Please check the network connection.");

}  // namespace

// The server is created with this as its Qt parent, so it is destroyed with the worker. Methods
// are registered at once, but the socket only listens after init calls CreateLocalServer.
ClientWorker::ClientWorker(QObject* parent)
    : QObject(parent),
      mLocalServer(new garvo::RpcQtServer(JsonRpcLog(), JsonRpcIdRule::kLow32Bits, this)) {
    garvo::RpcQtLimits limits;
    // Caps the size of an incoming request at kMaxSocketMessage.
    limits.maxRequest = kMaxSocketMessage;
    mLocalServer->SetLimits(limits);
    InitSocketMethods();
}

ClientWorker::~ClientWorker() = default;

// The trailing slash lets callers build a logo path by plain concatenation, as
// RequestAndParseRcXml does with folder + rc.logo.
std::string ClientWorker::LogoFolder() {
    return torvin::paths::Etc("sourceicon/");
}

// Returns 0 only when all three singletons were obtained, the socket listens and the RSA helper
// exists. On the first failure it returns -1, and members set later in the sequence are left as
// they were.
int ClientWorker::init() {
    mConfigData = ConfigData::getInstance();
    if (mConfigData == nullptr) {
        MV_LOGE("get config data instance failed.");
        return -1;
    }
    mLocalRequester = LocalWebRequester::getInstance();
    if (mLocalRequester == nullptr) {
        MV_LOGE("get local requester instance failed.");
        return -1;
    }
    mRemoteRequester = RemoteWebRequester::getInstance();
    if (mRemoteRequester == nullptr) {
        MV_LOGE("get remotere quester instance failed.");
        return -1;
    }
    const int ret = CreateLocalServer();
    if (ret != 0) {
        MV_LOGE("create local server failed, ret = %d", ret);
        return -1;
    }
    // nothrow new turns an allocation failure into a null pointer that the check below reports,
    // instead of throwing.
    mRsa.reset(new (std::nothrow) RSAEncryptUtility());
    if (!mRsa) {
        MV_LOGE("new RSAEncryptUtility instance failed.");
        return -1;
    }
    return 0;
}

// --- quorin.sock -------------------------------------------------------------

int ClientWorker::CreateLocalServer() {
    MV_LOGI("creat local server");
    // The listener removes a stale socket of our own and refuses anyone else's;
    // it accepts only our own user and root.
    if (!mLocalServer->Listen(quorin::QuorinSocketPath(), torvin::PeerPolicy::kSameUser)) {
        MV_LOGE("creat server error");
        return -1;
    }
    return 0;
}

// Registers handlers by method name. The four plain routes only log and emit a signal, while
// LOGOUT_CLIENT refreshes the session before it decides between logout and quit.
void ClientWorker::InitSocketMethods() {
    // A local table keeps the four similar routes together. Each row pairs the wire method name,
    // the log text and the signal to emit.
    const struct {
        const char* method;
        const char* log;
        std::function<void()> act;
    } routes[] = {
        {"SHOW_RESOURCE", "recieve client show resources message",
         [this] { emit StartSessionSignal(); }},
        {"show_personal_setting", "recieve client show personal message",
         [this] { emit OpenUserSettingSignal(); }},
        {"show_current_window", "recieve client show current window message",
         [this] { emit ShowClientSignal(); }},
        {"QUITCLIENT", "recieve client quit message", [this] { emit QuitClientSignal(false); }},
    };
    for (const auto& route : routes) {
        // The log text and the action are copied into the handler because routes is a local array
        // that ends when this function returns. The this captured inside act stays valid because
        // the worker owns the server.
        std::string log = route.log;
        std::function<void()> act = route.act;
        mLocalServer->methods().Add(
            route.method,
            [log, act](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer&) {
                MV_LOGI("%s", log.c_str());
                act();
                // These handlers never fill the answer; 0 is their only result.
                return 0;
            });
    }
    mLocalServer->methods().Add(
        "LOGOUT_CLIENT",
        [this](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer&) {
            MV_LOGI("recieve client logout_c message");
            QString error;
            // A fresh pre-login must succeed first. If it fails the client quits; if it succeeds
            // the stored twfid is cleared and LogoutSignal is emitted.
            const int ret = UpdateSessionInfo(error);
            if (ret != 0) {
                emit QuitClientSignal(false);
            } else {
                mConfigData->setTwfid("");
                emit LogoutSignal();
            }
            // The handler returns ret, so a failed refresh goes back to the caller as -1.
            return ret;
        });
}

// Dispatches text that arrives by other means through the same method table as the socket, with
// default-built peer credentials. Only a refused request returns -1. An unknown method is logged
// and, like success, returns 0, and the reply text is dropped.
int ClientWorker::ParseSocketMessage(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::string reply;
    switch (mLocalServer->methods().Dispatch(std::string(bytes.constData(), bytes.size()),
                                             torvin::PeerCredentials(), reply)) {
        case garvo::RpcOutcome::kRefused:
            return -1;
        case garvo::RpcOutcome::kUnknownMethod:
            MV_LOGE("unsupport message type");
            return 0;
        default:
            return 0;
    }
}

// --- sign-in chain -----------------------------------------------------------

int ClientWorker::RequestAndParseConfXml() {
    // Fetches the VDC configuration document and stores it in ConfigData; a failure of either the
    // request or the parse returns -1.
    std::string reply;
    if (mRemoteRequester->ConfRequest(reply) != 0) {
        MV_LOGE("request xml failed!");
        return -1;
    }
    if (mConfigData->ParseConfXml(reply) != 0) {
        MV_LOGE("parse config xml failed!");
        return -1;
    }
    return 0;
}

// Decides whether a refusal note can be recovered from. A note that contains pwp_errorcode
// triggers a config reload and counts as handled (0) when the reload works. Any other note becomes
// the error text and returns -1. Example: a note with pwp_errorcode and a working config request
// returns 0, so the caller carries on as if the step had succeeded.
int ClientWorker::handWithAuthFailed(QString& error, const std::string& note) {
    if (note.find("pwp_errorcode") != std::string::npos) {
        if (RequestAndParseConfXml() != 0) {
            MV_LOGE("request for client failed!");
            error = QObject::tr(
                "Failed to obtain the client configuration information. Please check the "
                "network connection.");
            return -1;
        }
        return 0;
    }
    //: Not shown: the VDC's own word in its refusal notes, matched as it writes it.
    if (note.find(S(QObject::tr("Word verification"))) != std::string::npos) {
        MV_LOGI("set randcode enable");
        mConfigData->setRndImg(true);
        error = QString::fromStdString(note);
        return -1;
    }
    MV_LOGE("login auth failed, msg is %s", note.c_str());
    error = QString::fromStdString(note);
    return -1;
}

// Rebuilds the session. The local service's token, server, client info and hardware ID are fetched
// in that order, then the VDC pre-login reply is parsed. The chain stops at the first failure, and
// every failure maps to the same network error text.
int ClientWorker::UpdateSessionInfo(QString& error) {
    // The twfid is kept only while getRndImg is true; otherwise the pre-login below starts from an
    // empty twfid.
    if (!mConfigData->getRndImg()) {
        mConfigData->setTwfid("");
    }
    bool ok = true;
    if (mLocalRequester->GetOstrelToken() != 0) {
        MV_LOGE("get ostrel token failed");
        ok = false;
    } else if (mLocalRequester->SetOstrelServer() != 0) {
        MV_LOGE("set ostrel server failed");
        ok = false;
    } else if (mLocalRequester->GetOstrelClientInfo() != 0) {
        MV_LOGE("get ostrel client info failed");
        ok = false;
    } else if (mLocalRequester->GetOstrelHID() != 0) {
        MV_LOGE("get ostrel hid failed");
        ok = false;
    }
    if (ok) {
        std::string reply;
        if (mRemoteRequester->PreLoginRequest(reply) != 0) {
            MV_LOGE("get preLogin request failed!");
            ok = false;
        } else if (mConfigData->ParsePreLoginXml(reply) != 0) {
            MV_LOGE("parse preLogin xml failed!");
            ok = false;
        }
    }
    if (!ok) {
        error = T(kLoginNetError);
        return -1;
    }
    // The remote requester gets the UDM mode from the pre-login reply just parsed, so the later
    // IsUdmMode checks depend on this call.
    mRemoteRequester->SetUdmMode(mConfigData->isUdmMode());
    return 0;
}

// Runs before credentials are sent: language, login status, address parsing, session refresh, then
// the client version check. Every failure goes out through WorkerErrorSignal via refuse and
// returns -1, and success ends with PreLoginFinishedSignal.
int ClientWorker::PreLoginHandleSlot(QString inputVDCAddress, int screenId) {
    MV_LOGI("handle pre login request!");
    QString text;
    // refuse captures by reference and returns -1, so each check can end with a single return
    // statement.
    auto refuse = [&](const QString& message) {
        MV_LOGE("preLogin failed");
        emit WorkerErrorSignal(message);
        return -1;
    };
    if (mLocalRequester->SetOstrelLanguage(isChineseLanguage ? "zh_CN" : "en_US") != 0) {
        return refuse(T(kLoginNetError));
    }
    if (mLocalRequester->CheckOstrelLogin() != 0) {
        return refuse(QObject::tr("Failed to check the login status. Please try again."));
    }
    if (mConfigData->isAgentLoggedIn()) {
        return refuse(
            QObject::tr("A logged-in connection to VDI already exists. Please end the connection "
                        "and log in again."));
    }
    std::string parseError;
    // ParserVDCAddress fills the host and port that the next line passes to the local requester.
    // Its own error text is shown unchanged.
    if (mConfigData->ParserVDCAddress(S(inputVDCAddress), parseError) != 0) {
        return refuse(QString::fromStdString(parseError));
    }
    mLocalRequester->SetServerAddress(mConfigData->getHost(), mConfigData->getPort());
    if (UpdateSessionInfo(text) != 0) {
        MV_LOGE("update local and remote session info failed!");
        return refuse(text);
    }
    // A version from the pre-login reply is used first. When it is empty, the login page's cached
    // copy is read, and in UDM mode a failed read is tolerated.
    std::string version = mConfigData->getClientVersion();
    if (version.empty()) {
        MV_LOGI("the VDC names no client version at pre-login, reading its login page");
        // Example: in UDM mode with no version found, version stays empty and is stored empty, and
        // the check below emits PreLoginFinishedSignal without any version check.
        if (mRemoteRequester->GetVersionFromHttpCache(version) != 0 && !mConfigData->isUdmMode()) {
            return refuse(
                QObject::tr("Failed to obtain the client version due to the VDC configuration "
                            "error. Please contact the administrator."));
        }
        mConfigData->setClientVersion(version);
    }
    if (version.empty()) {
        emit PreLoginFinishedSignal();
        return 0;
    }
    bool accepted = true;
    // accepted starts true and is set by CheckOstrelVer. It is stored whatever its value, and
    // PreLoginFinishedSignal is emitted either way.
    if (mLocalRequester->CheckOstrelVer(version, screenId, accepted) != 0) {
        return refuse(QObject::tr("Login error. Please check the network connection."));
    }
    mConfigData->setVersionAccepted(accepted);
    emit PreLoginFinishedSignal();
    return 0;
}

// Common failure exit of the password login. When an image code is required, a new image is
// requested first and the outcome of that request is ignored; then text is reported and -1
// returned.
int ClientWorker::FailPswLogin(const QString& text) {
    if (mConfigData->getRndImg()) {
        std::string image;
        mRemoteRequester->RandCodeRequest(image);
    }
    emit WorkerErrorSignal(text);
    return -1;
}

// Encrypts the password, checks the login state, optionally ends the old session, refreshes the
// session, sends the credentials and interprets the reply. A refusal that handWithAuthFailed
// recovers from still counts as success, and the login info is saved before LoginSuccess is
// emitted.
int ClientWorker::PswAuthLoginHandleSlot(QString corpID, QString userName, QString userPsw,
                                         QString randcode, int adAuthsvrId,
                                         bool isSpecifiedAdAuthsvr, bool isSavePsw,
                                         bool isAutoLogin, bool isAcceptUserAgreement) {
    const std::string corp = S(corpID);
    const std::string user = S(userName);
    const std::string password = S(userPsw);
    // The image code is sent only when ConfigData requires one; otherwise an empty string goes out
    // even if the page passed text.
    const std::string image = mConfigData->getRndImg() ? S(randcode) : std::string();

    std::string encrypted;
    // The key is read before this call's own UpdateSessionInfo, so it is whatever ConfigData held
    // from an earlier step.
    if (mRsa->setRSAKey(mConfigData->getRsaEncryptKey(), "010001") != 0 ||
        mRsa->rsaPublicKeyEncrypt(reinterpret_cast<const unsigned char*>(password.data()),
                                  static_cast<long>(password.size()), encrypted) != 0) {
        MV_LOGE("encrypt password failed");
        return FailPswLogin(QObject::tr("Login error. Please check the network connection."));
    }
    MV_LOGI("Psw Auth login!");
    if (mLocalRequester->CheckOstrelLogin() != 0) {
        return FailPswLogin(
            QObject::tr("Failed to check the login status. Please try to log in again."));
    }
    if (mConfigData->isAgentLoggedIn()) {
        return FailPswLogin(
            QObject::tr("A logged-in connection to VDI already exists. Please end the "
                        "connection and log in again."));
    }
    // exchange(false) reads and clears the flag in one step, so each reset request causes at most
    // one logout. A failed logout is only logged.
    if (mSessionReset.exchange(false)) {
        MV_LOGI("reset session id!");
        std::string reply;
        if (mRemoteRequester->LogoutSessionRequest(reply) != 0) {
            MV_LOGE("logout session id  failed");
        }
    }
    QString text;
    if (UpdateSessionInfo(text) != 0) {
        MV_LOGE("update local and remote session info failed!");
        return FailPswLogin(text);
    }
    // Example: with getDaasEnable() == 1, user u1 and corp c1, loginName is u1#c1; with an empty
    // corp it stays u1.
    std::string loginName = user;
    if (mConfigData->getDaasEnable() == 1 && !corp.empty()) {
        loginName = user + "#" + corp;
    }
    std::string reply;
    if (mRemoteRequester->PasswordLoginRequest(reply, image, loginName, encrypted,
                                               isSpecifiedAdAuthsvr ? adAuthsvrId : 0) != 0) {
        return FailPswLogin(QObject::tr("Login error. Please check the network connection."));
    }
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        return FailPswLogin(QObject::tr("Login error. Please check the network connection."));
    }
    const int result = mConfigData->getAuthResult();
    const std::string note = mConfigData->getAuthNote();
    // Only kAuthRefused goes through handWithAuthFailed. Any other result falls through to saving,
    // and the result is forwarded to LoginSuccess together with getNextAuth.
    if (result == kAuthRefused && handWithAuthFailed(text, note) != 0) {
        return FailPswLogin(text);
    }
    // getAuthAvrId is read after the login parse, so the stored server id is the one ConfigData
    // holds from the reply, not adAuthsvrId.
    mConfigData->setUserLoginInfo(corp, user, password, mConfigData->getAuthAvrId(),
                                  isSpecifiedAdAuthsvr, isSavePsw, isAutoLogin,
                                  isAcceptUserAgreement);
    mConfigData->SaveLoginConfig();
    emit LoginSuccess(result, mConfigData->getNextAuth(), QString::fromStdString(note));
    return 0;
}

void ClientWorker::LoginRandCodeSlot() {
    std::string reply;
    // The image reply is not used here; only 0 or -1 goes out through LoginRandCodeUpdatedSignal.
    const int ret = mRemoteRequester->RandCodeRequest(reply);
    if (ret != 0) {
        MV_LOGE("get Login RandCode failed, ret = %d", ret);
        emit LoginRandCodeUpdatedSignal(-1);
        return;
    }
    emit LoginRandCodeUpdatedSignal(0);
}

// Shared tail of the second-factor steps. A nonzero sent reports requestFailed, a parse error
// reports parseFailed, and a refusal goes through handWithAuthFailed. Otherwise LoginSuccess
// carries the result, the next step and the note, and a recovered refusal also reaches
// LoginSuccess.
int ClientWorker::AuthReplyStep(int sent, const std::string& reply, const QString& requestFailed,
                                const QString& parseFailed, bool bindMode) {
    if (sent != 0) {
        emit WorkerErrorSignal(requestFailed);
        return -1;
    }
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        emit WorkerErrorSignal(parseFailed);
        return -1;
    }
    const int result = mConfigData->getAuthResult();
    const std::string note = mConfigData->getAuthNote();
    if (result == kAuthRefused) {
        if (bindMode) {
            // The page stays in bind mode for the next try.
            mConfigData->setIsNeedBindTel(1);
        }
        QString error;
        if (handWithAuthFailed(error, note) != 0) {
            emit WorkerErrorSignal(error);
            return -1;
        }
    }
    emit LoginSuccess(result, mConfigData->getNextAuth(), QString::fromStdString(note));
    return 0;
}

int ClientWorker::SmsAuthPreRequstSlot() {
    // When a phone must be bound first, no pre-request is sent and the finished signal goes out at
    // once.
    const int bind = mConfigData->getIsNeedBindTel();
    if (bind == 1) {
        MV_LOGI("need bind phone(%d), no need to send sms auth prerequest", bind);
        emit SmsAuthPreRequstFinishedSignal();
        return 0;
    }
    MV_LOGI("sms Auth prerequest!");
    const QString failed = QObject::tr(
        "An error occurred during the SMS authentication. Please check the network connection.");
    std::string reply;
    if (mRemoteRequester->SmsAuthPreRequest(reply) != 0) {
        emit WorkerErrorSignal(failed);
        return -1;
    }
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        emit WorkerErrorSignal(failed);
        return -1;
    }
    // Only a refusal is examined; any other result ends in the finished signal.
    if (mConfigData->getAuthResult() == kAuthRefused) {
        QString error;
        if (handWithAuthFailed(error, mConfigData->getAuthNote()) != 0) {
            emit WorkerErrorSignal(error);
            return -1;
        }
    }
    emit SmsAuthPreRequstFinishedSignal();
    return 0;
}

// There are two paths. In bind mode the number is sent for binding, and the result goes out
// through PhoneBindResultSignal with the resend interval. Otherwise a plain SMS code is requested,
// and the reply must be exactly 0.
int ClientWorker::SmsVerifyCodeRequireSlot(QString phoneNum) {
    MV_LOGI("sms code request!");
    std::string reply;
    const QString failed =
        QObject::tr("VDC connection error. Please check the network connection.");
    if (mConfigData->getIsNeedBindTel() == 1) {
        if (mRemoteRequester->BindPhoneSmsCodeRequest(reply, S(phoneNum)) != 0) {
            emit WorkerErrorSignal(failed);
            return -1;
        }
        if (mConfigData->ParseBindPhoneNumXml(reply) != 0) {
            MV_LOGE("bind phone num xml parsed failed");
            // A bad bind reply is reported as result -3 through PhoneBindResultSignal but returns
            // 0, and no WorkerErrorSignal is emitted.
            emit PhoneBindResultSignal(-3, T(kVdcAuthError), 0);
            return 0;
        }
        const int result = mConfigData->getAuthResult();
        const QString note = QString::fromStdString(mConfigData->getAuthNote());
        emit PhoneBindResultSignal(result, note, mConfigData->getSmsInterval());
        // Any nonzero bind result is also shown as an error, after the bind signal has gone out.
        if (result != 0) {
            emit WorkerErrorSignal(note);
            return -1;
        }
        return 0;
    }
    if (mRemoteRequester->SmsCodeRequest(reply) != 0) {
        emit WorkerErrorSignal(failed);
        return -1;
    }
    // Example: a reply of 0 passes, while a reply of 1 or a text body fails with the SMS error.
    long long code = -1;
    // A reply that is not a number counts as a refusal.
    if (!ReplyCode(reply, code) || code != 0) {
        MV_LOGE("get rancode failed");
        emit WorkerErrorSignal(
            QObject::tr("Failed to obtain the SMS verification code for VDC. Please "
                        "check the network connection."));
        return -1;
    }
    return 0;
}

int ClientWorker::SmsAuthHandleSlot(QString smsCode) {
    MV_LOGI("sms Auth!");
    // bind selects the request to send and also tells AuthReplyStep to keep bind mode after a
    // refusal.
    const bool bind = mConfigData->getIsNeedBindTel() == 1;
    std::string reply;
    const int sent = bind ? mRemoteRequester->BindPhoneSmsAuthRequest(reply, S(smsCode))
                          : mRemoteRequester->SmsAuthRequest(reply, S(smsCode));
    return AuthReplyStep(sent, reply, T(kVdcConnError), T(kVdcAuthError), bind);
}

int ClientWorker::TokenAuthPreRequstSlot() {
    // No request is needed before token auth, so the finished signal is sent at once.
    emit TokenAuthPreRequstFinishedSignal();
    return 0;
}

int ClientWorker::TokenAuthHandleSlot(QString tokenCode) {
    MV_LOGI("token Auth!");
    std::string reply;
    const int sent = mRemoteRequester->TokenAuthRequest(reply, S(tokenCode));
    return AuthReplyStep(sent, reply, T(kVdcConnError), T(kVdcAuthError));
}

int ClientWorker::TotpAuthPreRequstSlot() {
    // TOTP parameters are fetched only when no TOTP binding exists yet; an account that is already
    // bound goes straight to the finished signal.
    if (!mConfigData->isBindTotp()) {
        const QString failed = QObject::tr(
            "An error occurred during the TOTP authentication. Please check "
            "the network connection.");
        std::string reply;
        if (mRemoteRequester->TotpParamsRequest(reply) != 0) {
            MV_LOGE("totp param request failed");
            emit WorkerErrorSignal(failed);
            return -1;
        }
        if (mConfigData->ParseTotpParamsXml(reply) != 0) {
            MV_LOGE("parse totp param failed");
            emit WorkerErrorSignal(failed);
            return -1;
        }
    }
    emit TotpAuthPreRequstFinishedSignal();
    return 0;
}

int ClientWorker::TotpAuthHandleSlot(QString verificationCode, QString keyString) {
    std::string secret;
    const std::string key = S(keyString);
    // The key string is encrypted only when one is given; an empty key sends an empty secret. mRsa
    // gets no key here and uses the one set by PswAuthLoginHandleSlot.
    if (!key.empty() &&
        mRsa->rsaPublicKeyEncrypt(reinterpret_cast<const unsigned char*>(key.data()),
                                  static_cast<long>(key.size()), secret) != 0) {
        MV_LOGE("encrypt totp secret failed");
        emit WorkerErrorSignal(T(kVdcAuthError));
        return -1;
    }
    std::string reply;
    const int sent = mRemoteRequester->TotpAuthRequest(reply, S(verificationCode), secret);
    // Both failure texts are the authentication error here.
    return AuthReplyStep(sent, reply, T(kVdcAuthError), T(kVdcAuthError));
}

// The pre-auth result picks the next step: 1 asks for a hardware ID submit, 2 goes to the hardware
// ID login, and 0 is a refusal handled by handWithAuthFailed. Any other value, or a recovered
// refusal, returns 0 without a signal.
int ClientWorker::HidAuthPreRequstSlot() {
    std::string reply;
    if (mRemoteRequester->HardIdPreAuthRequest(reply, mConfigData->getHardwareId(),
                                               mConfigData->getHostName()) != 0) {
        emit WorkerErrorSignal(T(kHidNetError));
        return -1;
    }
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        emit WorkerErrorSignal(
            QObject::tr("An error occurred during the hardware ID authentication. Please "
                        "try again later."));
        return -1;
    }
    const int result = mConfigData->getAuthResult();
    if (result == 1) {
        emit HardIDSubmitSignal(0);
    } else if (result == 2) {
        emit HardIDLoginSignal(0);
    } else if (result == 0) {
        QString error;
        if (handWithAuthFailed(error, mConfigData->getAuthNote()) != 0) {
            emit WorkerErrorSignal(error);
            return -1;
        }
    }
    return 0;
}

// Accepted results are 0, 2, 3 and 9; any other result goes through handWithAuthFailed first. flag
// then picks the outcome: 0 emits LoginSuccess with 1 when accepted and 0 otherwise, 1 moves on to
// the hardware ID login, and any other value shows the note and returns -1.
int ClientWorker::HardIDAuthSubmitHandleSlot(int flag) {
    std::string reply;
    if (mRemoteRequester->HardIdSubmitRequest(reply, mConfigData->getHardwareId(),
                                              mConfigData->getHostName()) != 0) {
        emit WorkerErrorSignal(
            QObject::tr("Failed to submit the hardware ID for authentication. Please "
                        "try again."));
        return -1;
    }
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        emit WorkerErrorSignal(
            QObject::tr("Hardware ID authentication failed. Please try again later."));
        return -1;
    }
    const int result = mConfigData->getAuthResult();
    const std::string note = mConfigData->getAuthNote();
    const bool accepted = result == 0 || result == 2 || result == 3 || result == 9;
    if (!accepted) {
        QString error;
        if (handWithAuthFailed(error, note) != 0) {
            emit WorkerErrorSignal(error);
            return -1;
        }
    }
    if (flag == 0) {
        // Example: result 5 recovered by a pwp_errorcode note with flag 0 gives LoginSuccess(0,
        // ...), because 5 is not an accepted result.
        emit LoginSuccess(accepted ? 1 : 0, mConfigData->getNextAuth(),
                          QString::fromStdString(note));
        return 0;
    }
    if (flag == 1) {
        emit HardIDLoginSignal(1);
        return 0;
    }
    emit WorkerErrorSignal(QString::fromStdString(note));
    return -1;
}

// Result 0 is a refusal. If handWithAuthFailed cannot recover, flag 0 sends the page to the submit
// step and returns 0, while other flags show the pending-approval message. Any other result, or a
// recovered refusal, ends in LoginSuccess.
int ClientWorker::HardIDAuthLoginHandleSlot(int flag) {
    std::string reply;
    // An unanswered request leaves the reply empty, which fails to parse.
    mRemoteRequester->HardIdLoginRequest(reply, mConfigData->getHardwareId(),
                                         mConfigData->getHostName());
    LogReply(reply);
    if (mConfigData->ParseLoginXml(reply) != 0) {
        emit WorkerErrorSignal(T(kHidNetError));
        return -1;
    }
    const int result = mConfigData->getAuthResult();
    const std::string note = mConfigData->getAuthNote();
    if (result == 0) {
        QString error;
        if (handWithAuthFailed(error, note) != 0) {
            if (flag == 0) {
                emit HardIDSubmitSignal(1);
                return 0;
            }
            emit WorkerErrorSignal(
                QObject::tr("The local hardware ID has been submitted successfully. "
                            "Please wait for approval by the administrator."));
            return -1;
        }
    }
    emit LoginSuccess(result, mConfigData->getNextAuth(), QString::fromStdString(note));
    return 0;
}

// When oldValid is false, the password stored by setUserLoginInfo is sent as the old one, and
// success emits LoginSuccess(1, -1, empty). When it is true, success shows a notice and emits
// userSettingConfUpdated(0).
void ClientWorker::WeakPswChangeHandleSlot(QString newPasswd, QString oldPasswd, bool oldValid) {
    const std::string oldPassword =
        oldValid ? S(oldPasswd) : mConfigData->getUserLoginInfo().userpwd;
    std::string reply;
    if (mRemoteRequester->PasswordChangeRequest(reply, oldPassword, S(newPasswd)) != 0) {
        MV_LOGE("weak psw change failed!");
        emit WorkerErrorSignal(
            QObject::tr("Failed to change the password because an error occurred when "
                        "accessing the server."));
        return;
    }
    MV_LOGI("handle psw change");
    std::string text;
    // GetPwdPolicyNote fills text with the server's reason, which is shown unchanged on failure.
    if (mConfigData->GetPwdPolicyNote(reply, text, true) != 0) {
        MV_LOGE("weak psw change failed!");
        emit WorkerErrorSignal(QString::fromStdString(text));
        return;
    }
    if (oldValid) {
        emit WorkerErrorSignal(QObject::tr("Password changed successfully."));
        emit userSettingConfUpdated(0);
        return;
    }
    emit LoginSuccess(1, -1, QString());
}

// --- resources and sessions ---------------------------------------------------

bool ClientWorker::DownloadSiteLogo(int groupId, const std::string& logo) {
    RcGroupInfo site;
    if (!mConfigData->findRcGroup(groupId, site)) {
        MV_LOGE("not found group by id[%d]", groupId);
        return false;
    }
    const std::string folder = LogoFolder();
    if (!site.confirmedAddr.empty()) {
        return mRemoteRequester->DownloadLogo(logo, folder, site.confirmedAddr) == 0;
    }
    for (const std::string& address : {site.lanAddr, site.wanAddr}) {
        if (!address.empty() && mRemoteRequester->DownloadLogo(logo, folder, address) == 0) {
            mConfigData->setRcGroupConfirmedAddr(groupId, address);
            return true;
        }
    }
    return false;
}

// Fetches and parses the resource list, downloads each distinct logo once, then rebuilds the
// grouped list with logo paths that point into the logo folder. Download failures are only logged.
// count is the number of resources, including any whose group is not listed.
int ClientWorker::RequestAndParseRcXml(QString& error, unsigned& count) {
    std::string reply;
    if (mRemoteRequester->ResourceListRequest(reply) != 0) {
        error = QObject::tr(
            "Failed to obtain the resource information. Please check the network "
            "connection.");
        return -1;
    }
    if (mConfigData->ParseRcList(reply) != 0) {
        error = QObject::tr(
            "Failed to parse the resource information. Please check the network "
            "connection.");
        return -1;
    }
    const std::vector<RcInfo> resources = mConfigData->getRcList();
    const std::vector<RcGroupInfo> groups = mConfigData->getRcGroupList();
    count = static_cast<unsigned>(resources.size());

    const std::string folder = LogoFolder();
    // mkpath creates missing parents and leaves an existing folder alone; its result is not
    // checked.
    QDir().mkpath(QString::fromStdString(folder));
    const bool udm = mRemoteRequester->IsUdmMode();
    std::set<std::string> fetched;
    for (const RcInfo& rc : resources) {
        // Resources that share a logo name cause only one download.
        if (!fetched.insert(rc.logo).second) {
            continue;
        }
        // In UDM mode the logo comes from the resource's own site; otherwise it is requested with
        // an empty address.
        const bool ok = udm ? DownloadSiteLogo(rc.groupId, rc.logo)
                            : mRemoteRequester->DownloadLogo(rc.logo, folder, "") == 0;
        if (!ok) {
            MV_LOGE("download icon %s failed", rc.logo.c_str());
        }
    }
    std::vector<GroupRcInfo> grouped;
    // Groups without resources still get an entry. Resources are matched by groupId and copied, so
    // the list held by ConfigData keeps the bare logo names.
    for (const RcGroupInfo& group : groups) {
        GroupRcInfo entry;
        entry.groupId = group.id;
        entry.groupName = group.name;
        for (const RcInfo& rc : resources) {
            if (rc.groupId == group.id) {
                RcInfo copy = rc;
                copy.logo = folder + rc.logo;
                entry.resources.push_back(copy);
            }
        }
        grouped.push_back(entry);
    }
    mConfigData->setGroupRcList(grouped);
    return 0;
}

// Runs after login. It loads the resources and config, configures the local service, then either
// starts it or, in UDM mode, hands it the UDM config. Any failing step gives the same resource
// error, and success passes on the resource count.
int ClientWorker::LoginResourceRequireSlot() {
    MV_LOGI("start client service!");
    QString error;
    unsigned count = 0;
    bool ok = false;
    if (RequestAndParseRcXml(error, count) != 0) {
        MV_LOGE("get vdc source id failed!");
    } else if (RequestAndParseConfXml() != 0) {
        MV_LOGE("get vdc config id failed!");
    } else if (mLocalRequester->SetOstrelBrowser("1") != 0) {
        MV_LOGE("set webserver failed");
    } else if (mLocalRequester->SetOstrelStartType("client") != 0) {
        MV_LOGE("set client start type failed");
    } else if (mLocalRequester->SetOstrelTWFID() != 0) {
        MV_LOGE("set twfid failed");
    } else if ((mRemoteRequester->IsUdmMode() ? mLocalRequester->SetUDMConfig()
                                              : mLocalRequester->StartOstrelService()) != 0) {
        MV_LOGE("start vdi service failed");
    } else {
        ok = true;
    }
    if (!ok) {
        emit WorkerErrorSignal(T(kResourceError));
        return -1;
    }
    emit LoginFinishedSignal(static_cast<int>(count));
    return 0;
}

int ClientWorker::OpenSessionSlot(int sourceId) {
    MV_LOGI("open source request!");
    if (mRemoteRequester->IsUdmMode()) {
        // The access key is that of the site the resource belongs to.
        std::string key;
        // An unknown sourceId leaves the key empty, and the empty key is still passed on.
        for (const RcInfo& rc : mConfigData->getRcList()) {
            if (rc.rcid == sourceId) {
                key = mConfigData->getRcGroupAccessKey(rc.groupId);
                break;
            }
        }
        if (mLocalRequester->UDMStartHastorAndAuth(key) != 0) {
            MV_LOGE("udm start hastor and auth failed");
            emit OpenSessionFinishedSignal();
            return -1;
        }
    }
    // OpenSessionFinishedSignal goes out on every path, failure included.
    if (mLocalRequester->StartOstrelRemoteSession(sourceId) != 0) {
        MV_LOGE("open source failed");
        emit OpenSessionFinishedSignal();
        return -1;
    }
    // Only a successful start records the resource as the last one opened.
    mConfigData->setLastOpenedRcId(sourceId);
    emit OpenSessionFinishedSignal();
    return 0;
}

void ClientWorker::ChangeCurGroupIdSlot(int newGroupId) {
    MV_LOGI("change cur group id %d", newGroupId);
    mCurGroupId = newGroupId;
}

void ClientWorker::LogoutHandleSlot() {
    mLocalRequester->LogoutOstrel();
}

// Shared tail of the account edits. A failed request shows requestFailed. Otherwise parse fills
// text, falling back to resultFailed when it fails without giving text. The local copy is updated
// and event emitted only when the reply is exactly 0, whatever parse returned.
void ClientWorker::AccountChange(int sent, const std::string& reply, const char* requestFailed,
                                 const char* resultFailed, ResultParser parse,
                                 const std::function<void()>& store, int event) {
    std::string text;
    if (sent != 0) {
        text = S(T(requestFailed));
    } else {
        // parse is a pointer to a ConfigData member, called on mConfigData through ->*.
        if ((mConfigData->*parse)(reply, text) != 0 && text.empty()) {
            text = S(T(resultFailed));
        }
        long long code = -1;
        // Example: a reply of 0 whose parse fills a success note stores the new value, emits the
        // event and then shows the note.
        if (ReplyCode(reply, code) && code == 0) {
            store();
            emit userSettingConfUpdated(event);
        }
    }
    // The outcome, success included, goes to the notice box.
    emit WorkerErrorSignal(QString::fromStdString(text));
}

void ClientWorker::PhoneNumUpdateHandleSlot(QString passwd, QString newNum) {
    MV_LOGI("handle phonenum change");
    std::string reply;
    const int sent = mRemoteRequester->PhoneNumUpdateRequest(reply, S(passwd), S(newNum));
    // The store lambda captures by reference. It runs inside AccountChange before this slot
    // returns, so newNum is still alive; event 1 marks a phone change.
    AccountChange(
        sent, reply,
        QT_TRANSLATE_NOOP(
            "QObject",
            "Failed to change the mobile number because an error occurred when accessing "
            "the server."),
        QT_TRANSLATE_NOOP(
            "QObject",
            "Failed to change the mobile number because an error occurred when obtaining "
            "the change result."),
        &ConfigData::ParsPhoneNumUpdateContent, [&] { mConfigData->setMobilePhone(S(newNum)); }, 1);
}

void ClientWorker::PersonNoteUpdateHandleSlot(QString newNote) {
    std::string reply;
    const int sent = mRemoteRequester->PersonNoteUpdateRequest(reply, S(newNote));
    // Event 2 marks a personal note change for userSettingConfUpdated.
    AccountChange(
        sent, reply,
        QT_TRANSLATE_NOOP(
            "QObject",
            "Failed to change the personal description because an error occurred when "
            "accessing the server."),
        QT_TRANSLATE_NOOP(
            "QObject",
            "Failed to change the personal description because an error occurred when "
            "obtaining the change result."),
        &ConfigData::ParsPersonNoteUpdateContent, [&] { mConfigData->setUserNote(S(newNote)); }, 2);
}

void ClientWorker::ForgetPswlHanldleSlot() {
    // The address comes from the user and the VDC: it goes to the opener as
    // one argument, never through a shell.
    const std::string url = mConfigData->getVdcLabel() + "/com/forgetPassword.html";
    torvin::SpawnOptions options;
    const pid_t pid = torvin::Runner().Spawn({"xdg-open", url}, options);
    // Only whether Spawn returned a negative pid is logged, as -1 or 0.
    MV_LOGI("open(%d) url: [ %s ]", pid < 0 ? -1 : 0, url.c_str());
}
