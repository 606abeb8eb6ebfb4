/*
 * Runs each wizard step as synchronous HTTP exchanges with the portal. The steps are tied together
 * by the TWFID cookie that startRetrievePwd takes from its first reply and that SessionCookies
 * sends back on every later request. startRetrievePwd has to run first: it clears all session
 * state, opens the session and downloads the first picture. The picture-word check stores the
 * telephone that the SMS request then posts, and the SMS check stores the key that resetPwdSlot
 * encrypts with. Each slot reports -1 for any failure that happens before a server code is known.
 */
#include "RetrievePwdWorker.h"

#include <QImageReader>

#include <new>

#include <rapidjson/document.h>

#include "ConfigData.h"
#include "RSAEncryptUtility.h"
#include "RemoteWebRequester.h"
#include "Torvin/CookieList.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace {

// A reply body in a log line: bounded, and keys or codes it may carry masked.
std::string ForLog(const std::string& body) {
    // The reply is cut to 512 bytes before masking, so a long body cannot flood the log.
    return torvin::RedactJson(body.substr(0, 512));
}

// The body as one JSON object with an integer code, or false after logging.
bool ParseCode(const std::string& body, rapidjson::Document& doc, int& code) {
    // Parsing with the given size reads exactly the body's bytes and does not depend on where a
    // terminator falls.
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("json parse failed, str:%s", ForLog(body).c_str());
        return false;
    }
    auto member = doc.FindMember("code");
    // A code that is not an integer counts as missing, so {"code":"0"} fails the parse just as a
    // reply without the key does.
    if (member == doc.MemberEnd() || !member->value.IsInt()) {
        MV_LOGE("no code node or not int type, str:%s", ForLog(body).c_str());
        return false;
    }
    code = member->value.GetInt();
    return true;
}

// ParseCode, then the result object into result (null when there is none).
bool ParseWithResult(const std::string& body, rapidjson::Document& doc, int& code,
                     const rapidjson::Value*& result) {
    if (!ParseCode(body, doc, code)) {
        return false;
    }
    auto member = doc.FindMember("result");
    // A missing or non-object result is no error: {"code":5} still yields code 5, with result set
    // to null.
    if (member == doc.MemberEnd() || !member->value.IsObject()) {
        MV_LOGW("no result object node.");
        result = nullptr;
    } else {
        result = &member->value;
    }
    return true;
}

// A string detail of the result; a missing one keeps its default.
void ResultString(const rapidjson::Value& result, const char* name, std::string& out) {
    auto member = result.FindMember(name);
    if (member == result.MemberEnd() || !member->value.IsString()) {
        MV_LOGW("no %s string in result object.", name);
        return;
    }
    // Assigning with the stored length keeps a string whole even when it contains NUL characters.
    out.assign(member->value.GetString(), member->value.GetStringLength());
}

std::string Utf8(const QString& text) {
    return qStringToStdString(text);
}

}  // namespace

RetrievePwdWorker::RetrievePwdWorker(QObject* parent) : QObject(parent) {}

RetrievePwdWorker::~RetrievePwdWorker() = default;

int RetrievePwdWorker::init() {
    // Url dereferences mConfigData, so init has to return 0 before any slot runs.
    mConfigData = ConfigData::getInstance();
    if (mConfigData == nullptr) {
        MV_LOGE("get config data instance failed.");
        return -1;
    }
    mRemoteRequester = RemoteWebRequester::getInstance();
    if (mRemoteRequester == nullptr) {
        MV_LOGE("get remotere quester instance failed.");
        return -1;
    }
    return 0;
}

std::string RetrievePwdWorker::RandCodeFile() {
    return torvin::paths::Etc("sourceicon/retrievepwdrandcode.gif");
}

std::string RetrievePwdWorker::CookieValue(const std::vector<std::string>& lines,
                                           const std::string& name) {
    std::string value;
    torvin::FindCookie(lines, name, torvin::CookieMatch::kLast, value);
    return value;
}

std::string RetrievePwdWorker::Url(const char* path) const {
    // The configured portal base with the path appended, for example that base followed by
    // "/por/rand_code.csp".
    return mConfigData->getVdcLabel() + path;
}

std::map<std::string, std::string> RetrievePwdWorker::SessionCookies() const {
    // The cookie comes from the server: encoded like every value that goes
    // out, so that it cannot end the header's cookie list early.
    return {{"TWFID", ECHttpRequest::EscapeUrl(Utf8(mSessionCookie))}};
}

int RetrievePwdWorker::Post(const char* path, const std::map<std::string, std::string>& fields,
                            bool withCookie, std::string& body,
                            std::vector<std::string>& cookieLines) const {
    long status = 0;
    std::string err;
    // The empty cookie map used when withCookie is false, as in the opening request of
    // startRetrievePwd.
    const std::map<std::string, std::string> none;
    // The request function percent-encodes every form value itself.
    const int ret =
        ECHttpRequest::SendSynPostRequest(Url(path), fields, withCookie ? SessionCookies() : none,
                                          1, mTimeoutSeconds, body, cookieLines, status, err);
    // Any status other than 200, such as 302 or 500, counts as a failure. Callers then return
    // without reading the body.
    if (ret != 0 || status != 200) {
        MV_LOGE("http request failed, ret = %d, status = %d", ret, static_cast<int>(status));
        if (!err.empty()) {
            MV_LOGE("request error: %s", err.c_str());
        }
        return -1;
    }
    return 0;
}

int RetrievePwdWorker::FetchRandCode() const {
    long status = 0;
    std::string err;
    const std::string file = RandCodeFile();
    // The picture is written to RandCodeFile and tied to this session by its cookie.
    const int ret = ECHttpRequest::SendSynDownloadFileWithCooKie(
        Url("/por/rand_code.csp"), SessionCookies(), 0, mTimeoutSeconds, file, status, err);
    if (ret != 0 || status != 200) {
        MV_LOGE("http request failed, ret = %d, status = %d", ret, static_cast<int>(status));
        if (!err.empty()) {
            MV_LOGE("request error: %s", err.c_str());
        }
        return -1;
    }
    // The wizard would show an empty box for anything else.
    QImageReader reader(QString::fromStdString(file));
    // canRead checks the saved file's format from its content, so an HTML error page delivered
    // with status 200 is rejected.
    if (!reader.canRead()) {
        MV_LOGE("verification picture is not an image: %s",
                reader.errorString().toUtf8().constData());
        return -1;
    }
    return 0;
}

// --- reply parsers ---------------------------------------------------------------

int RetrievePwdWorker::parseRandVerifiedRespone(const std::string& body,
                                                RandVerifiedReply& out) const {
    rapidjson::Document doc;
    const rapidjson::Value* result = nullptr;
    // ParseWithResult writes the server's code straight into out.code.
    if (!ParseWithResult(body, doc, out.code, result)) {
        return -1;
    }
    // Without a result object the telephone stays empty, and verifyRandCodeSlot then stores that
    // empty value when the code is 0.
    if (result != nullptr) {
        ResultString(*result, "telephone", out.telephone);
    }
    return 0;
}

int RetrievePwdWorker::parseSmsCodeRetrieveRespone(const std::string& body, int& code) const {
    rapidjson::Document doc;
    return ParseCode(body, doc, code) ? 0 : -1;
}

int RetrievePwdWorker::parseSMSVerifiedRespone(const std::string& body,
                                               SmsVerifiedReply& out) const {
    rapidjson::Document doc;
    const rapidjson::Value* result = nullptr;
    if (!ParseWithResult(body, doc, out.code, result)) {
        return -1;
    }
    if (result == nullptr) {
        return 0;
    }
    // Name and destination pairs, so that both integers are read the same way. Each missing one
    // keeps the reply's default of 0 and the other is still read.
    const struct {
        const char* name;
        int* value;
    } ints[] = {{"policy_mask", &out.policyMask}, {"min_pwd_length", &out.minPwdLength}};
    for (const auto& item : ints) {
        auto member = result->FindMember(item.name);
        if (member == result->MemberEnd() || !member->value.IsInt()) {
            MV_LOGW("no %s int in result object.", item.name);
            continue;
        }
        *item.value = member->value.GetInt();
    }
    // When encrypt_key is absent the key stays empty, and resetPwdSlot later refuses to send
    // anything.
    ResultString(*result, "encrypt_key", out.encryptKey);
    return 0;
}

int RetrievePwdWorker::parsePwdResetRespone(const std::string& body, int& code) const {
    rapidjson::Document doc;
    return ParseCode(body, doc, code) ? 0 : -1;
}

// --- the steps ---------------------------------------------------------------------

void RetrievePwdWorker::startRetrievePwd() {
    // Every piece of session state is reset first, so a failed start leaves no telephone or key
    // from an earlier session for the later steps.
    mSessionCookie.clear();
    mSmsInterval = -1;
    mTelephone.clear();
    mMinPwdLength = -1;
    mPolicyMask = 0;
    mEncryptKey.clear();
    std::string body;
    std::vector<std::string> cookieLines;
    // The opening POST sends no fields and no cookie; only its cookie lines are used.
    if (Post("/por/rand_code.csp", {}, false, body, cookieLines) != 0) {
        emit retrieveBegunSignal(-1);
        return;
    }
    // If the reply set no TWFID, the cookie stays empty and later requests send an empty value.
    mSessionCookie = QString::fromStdString(CookieValue(cookieLines, "TWFID"));
    MV_LOGI("retrieval session %s", torvin::MaskSecret(Utf8(mSessionCookie)).c_str());
    // The picture is fetched with the new cookie. A session that opened but whose picture failed
    // is also reported as -1.
    emit retrieveBegunSignal(FetchRandCode() == 0 ? 0 : -1);
}

void RetrievePwdWorker::retrieveRandCodeSlot() {
    // A new picture within the same session; no session state changes.
    emit randCodeUpdatedSignal(FetchRandCode() == 0 ? 0 : -1);
}

void RetrievePwdWorker::verifyRandCodeSlot(QString userName, QString randCode) {
    std::string body;
    std::vector<std::string> cookieLines;
    if (Post("/por/verify_randcode.csp",
             {{"svpn_user", Utf8(userName)}, {"svpn_vcode", Utf8(randCode)}}, true, body,
             cookieLines) != 0) {
        emit randCodeVerifiedSignal(-1, QString());
        return;
    }
    RandVerifiedReply reply;
    const int ret = parseRandVerifiedRespone(body, reply);
    if (ret != 0) {
        MV_LOGE("parseRandVerifiedRespone failed, ret:%d", ret);
        emit randCodeVerifiedSignal(-1, QString());
        return;
    }
    // Only an accepted check updates mTelephone. After a rejected word the signal carries the
    // telephone from an earlier accepted check, or an empty string.
    if (reply.code == 0) {
        mTelephone = QString::fromStdString(reply.telephone);
    }
    emit randCodeVerifiedSignal(reply.code, mTelephone);
}

void RetrievePwdWorker::retrieveSMSCodeSlot() {
    std::string body;
    std::vector<std::string> cookieLines;
    // Posts the telephone stored by the last accepted picture-word check.
    if (Post("/por/sendmessage.csp", {{"telphone", Utf8(mTelephone)}}, true, body, cookieLines) !=
        0) {
        emit smsCodeUpdatedSignal(-1, -1);
        return;
    }
    // The resend interval comes from an SMS_INTERVAL cookie, not from the body. An absent cookie
    // gives 0; otherwise torvin::LeadingInt turns its value into the count.
    const std::string interval = CookieValue(cookieLines, "SMS_INTERVAL");
    if (interval.empty()) {
        MV_LOGW("invalid sms interval str:%s.", interval.c_str());
        mSmsInterval = 0;
    } else {
        mSmsInterval = torvin::LeadingInt(interval);
    }
    // mSmsInterval is already updated at this point, even when the body then fails to parse and
    // the signal reports -1.
    int code = -1;
    const int ret = parseSmsCodeRetrieveRespone(body, code);
    if (ret != 0) {
        MV_LOGE("parseSmsCodeRetrieveRespone failed, ret = %d", ret);
        emit smsCodeUpdatedSignal(-1, -1);
        return;
    }
    emit smsCodeUpdatedSignal(code, mSmsInterval);
}

void RetrievePwdWorker::verifySmsCodeSlot(QString smsCode) {
    std::string body;
    std::vector<std::string> cookieLines;
    if (Post("/por/smsverify.csp", {{"svpn_smscode", Utf8(smsCode)}}, true, body, cookieLines) !=
        0) {
        emit smsCodeVerifiedSignal(-1, -1, -1);
        return;
    }
    SmsVerifiedReply reply;
    const int ret = parseSMSVerifiedRespone(body, reply);
    if (ret != 0) {
        MV_LOGE("parseSMSVerifiedRespone failed, ret = %d", ret);
        emit smsCodeVerifiedSignal(-1, -1, -1);
        return;
    }
    // These are stored whatever the server's code. A rejected check therefore still replaces the
    // policy and key, and a reply without a result object stores 0, 0 and an empty key.
    mPolicyMask = reply.policyMask;
    mMinPwdLength = reply.minPwdLength;
    mEncryptKey = QString::fromStdString(reply.encryptKey);
    emit smsCodeVerifiedSignal(reply.code, mPolicyMask, mMinPwdLength);
}

void RetrievePwdWorker::resetPwdSlot(QString pwd) {
    // A fresh encryptor is made for each attempt and released on every path before the request
    // goes out.
    mRsa.reset(new (std::nothrow) RSAEncryptUtility());
    if (!mRsa) {
        emit pwdResetSignal(-1);
        return;
    }
    // Without a key from the SMS check there is nothing to encrypt with, so the slot reports -1
    // without contacting the portal.
    if (mEncryptKey.isEmpty()) {
        MV_LOGE("no encryption key for the new password");
        mRsa.reset();
        emit pwdResetSignal(-1);
        return;
    }
    // A key that cannot be used, or a cipher text cut short, would send the
    // password unprotected or broken: nothing goes out then.
    const std::string plain = Utf8(pwd);
    std::string cipher;
    int ret = mRsa->setRSAKey(Utf8(mEncryptKey), kRsaExponent);
    if (ret == 0) {
        // The password is encrypted as its UTF-8 bytes, so its length is a byte count rather than
        // a character count.
        ret = mRsa->rsaPublicKeyEncrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<long>(plain.size()), cipher);
    }
    mRsa.reset();
    if (ret != 0 || cipher.empty()) {
        MV_LOGE("encrypt new password failed, ret = %d", ret);
        emit pwdResetSignal(-1);
        return;
    }
    std::string body;
    std::vector<std::string> cookieLines;
    // The cipher text goes out as the only form field, under the session cookie.
    if (Post("/por/resetpwd.csp", {{"svpn_newpwd", cipher}}, true, body, cookieLines) != 0) {
        emit pwdResetSignal(-1);
        return;
    }
    int code = -1;
    ret = parsePwdResetRespone(body, code);
    if (ret != 0) {
        MV_LOGE("parsePwdResetRespone failed, ret = %d", ret);
        emit pwdResetSignal(-1);
        return;
    }
    emit pwdResetSignal(code);
}
