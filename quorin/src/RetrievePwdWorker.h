// The server side of the forgotten-password wizard, on quorin's worker
// thread: a retrieval session of its own on the portal (its own TWFID, no
// device cookies, no query keys), the verification picture, the user name
// and picture-word check, the SMS code and its check, and the new password
// sent RSA-encrypted with the key the SMS check hands out.
//
// Each slot makes its requests synchronously and ends with exactly one result
// signal; -1 in a result is a failure on this side (transfer, HTTP status,
// malformed reply, no usable key), any other value the VDC's own code.
#pragma once

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

class ConfigData;
class RSAEncryptUtility;
class RemoteWebRequester;

class RetrievePwdWorker : public QObject {
    Q_OBJECT
public:
    // Connect and total time-out of every request, in seconds.
    static constexpr int kTimeoutSeconds = 6;
    static constexpr const char* kRsaExponent = "010001";

    struct RandVerifiedReply {
        int code = -1;
        std::string telephone;
    };
    struct SmsVerifiedReply {
        int code = -1;
        int policyMask = 0;
        int minPwdLength = 0;
        std::string encryptKey;
    };

    explicit RetrievePwdWorker(QObject* parent = nullptr);
    ~RetrievePwdWorker() override;

    int init();
    // Connect and total time-out of every later request; tests on a busy
    // machine give their loopback portal longer than the user is given.
    void SetTimeoutSeconds(int seconds) { mTimeoutSeconds = seconds; }

    // The reply parsers: 0, or -1 for a body that is not one JSON object
    // with an integer "code".
    int parseRandVerifiedRespone(const std::string& body, RandVerifiedReply& out) const;
    int parseSmsCodeRetrieveRespone(const std::string& body, int& code) const;
    int parseSMSVerifiedRespone(const std::string& body, SmsVerifiedReply& out) const;
    int parsePwdResetRespone(const std::string& body, int& code) const;

    // The value of name in the reply's cookie lines (torvin::FindCookie, a
    // later line replacing an earlier one); empty when absent or no plain
    // cookie value.
    static std::string CookieValue(const std::vector<std::string>& lines, const std::string& name);
    // Where the verification picture is written, and read by the wizard.
    static std::string RandCodeFile();

    // For tests: the session as it stands.
    QString sessionCookie() const { return mSessionCookie; }
    QString telephone() const { return mTelephone; }
    QString encryptKey() const { return mEncryptKey; }
    int smsInterval() const { return mSmsInterval; }

signals:
    void retrieveBegunSignal(int errCode);
    void randCodeUpdatedSignal(int errCode);
    void randCodeVerifiedSignal(int errCode, QString telPhone);
    void smsCodeUpdatedSignal(int errCode, int interval);
    void smsCodeVerifiedSignal(int errCode, int policyMask, int minPwdLen);
    void pwdResetSignal(int errorCode);

public slots:
    void startRetrievePwd();
    void retrieveRandCodeSlot();
    void verifyRandCodeSlot(QString userName, QString randCode);
    void retrieveSMSCodeSlot();
    void verifySmsCodeSlot(QString smsCode);
    void resetPwdSlot(QString pwd);

private:
    // One POST to the path; 0 when the transfer completed with status 200.
    int Post(const char* path, const std::map<std::string, std::string>& fields, bool withCookie,
             std::string& body, std::vector<std::string>& cookieLines) const;
    // The picture into its file; 0 when it arrived with status 200 and is an image.
    int FetchRandCode() const;
    std::map<std::string, std::string> SessionCookies() const;
    std::string Url(const char* path) const;

    ConfigData* mConfigData = nullptr;
    std::unique_ptr<RSAEncryptUtility> mRsa;
    RemoteWebRequester* mRemoteRequester = nullptr;
    QString mSessionCookie;
    int mSmsInterval = 0;
    QString mTelephone;
    int mMinPwdLength = -1;
    int mPolicyMask = 0;
    QString mEncryptKey;
    int mTimeoutSeconds = kTimeoutSeconds;
};
