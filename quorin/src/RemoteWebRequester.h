// quorin's client of the VDC portal web API: one blocking HTTPS request per
// portal operation, sent through ECHttpRequest (and so judged by the suite's
// TLS trust rules), the raw reply handed back for ConfigData's parsers.
//
// Requests run on the calling thread (quorin's worker thread); the fields are
// guarded because the GUI thread sets the address and reads the UDM flag.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

class RemoteWebRequester {
public:
    static RemoteWebRequester* getInstance();

    // Kinds of VDCRequest.
    enum Kind { kGet = 0, kPost = 1, kDownload = 2 };

    void SetServerAddress(const std::string& host, const std::string& port);
    void SetDeviceInfo(const std::string& devSn, const std::string& devMac,
                       const std::string& realIp, const std::string& realIpv6);
    void SetUdmMode(bool on);
    bool IsUdmMode() const;
    // Connect and total time-out of every portal request; tests shorten it.
    void SetTimeoutSeconds(int seconds);

    // Percent-encodes the text in place (every byte but A-Z a-z 0-9 - . _ ~).
    static void urlEncodeParams(std::string& text);
    // "https://" host [":" port] path "?" the query of the mode (0, 1 or 2).
    void BuildVDCUrl(std::string& url, const std::string& path, int mode) const;
    // 0 when the HTTP status is 200. The body replaces reply whenever the
    // transfer completed, also with another status.
    int VDCRequest(const std::string& url, std::string& reply, int kind,
                   const std::map<std::string, std::string>& form = {});

    int PreLoginRequest(std::string& reply);
    int PasswordLoginRequest(std::string& reply, const std::string& randCode,
                             const std::string& user, const std::string& password, int authSvrId);
    int RandCodeRequest(std::string& reply);
    int SmsAuthPreRequest(std::string& reply);
    int SmsCodeRequest(std::string& reply);
    int BindPhoneSmsCodeRequest(std::string& reply, const std::string& phone);
    int SmsAuthRequest(std::string& reply, const std::string& code);
    int BindPhoneSmsAuthRequest(std::string& reply, const std::string& code);
    int TokenAuthRequest(std::string& reply, const std::string& code);
    int TotpParamsRequest(std::string& reply);
    int TotpAuthRequest(std::string& reply, const std::string& code, const std::string& secret);
    int HardIdPreAuthRequest(std::string& reply, const std::string& hid,
                             const std::string& hostname);
    int HardIdSubmitRequest(std::string& reply, const std::string& hid,
                            const std::string& hostname);
    int HardIdLoginRequest(std::string& reply, const std::string& hid, const std::string& hostname);
    int ConfRequest(std::string& reply);
    int ResourceListRequest(std::string& reply);
    int LogoutSessionRequest(std::string& reply);
    int PasswordChangeRequest(std::string& reply, const std::string& oldPassword,
                              const std::string& newPassword);
    int PersonNoteUpdateRequest(std::string& reply, const std::string& note);
    int PhoneNumUpdateRequest(std::string& reply, const std::string& password,
                              const std::string& phone);
    int RetrievePwdSendSmsRequest(std::string& reply, const std::string& phone);
    int RetrievePwdSmsVerifyRequest(std::string& reply, const std::string& code);
    int RetrievePwdResetRequest(std::string& reply, const std::string& newPassword);
    int RetrievePwdVerifyRandCodeRequest(std::string& reply, const std::string& user,
                                         const std::string& code);

    // The client version the server publishes in its login page.
    int GetVersionFromHttpCache(std::string& version);
    static int ParseServerSideClientVer(const std::string& page, std::string& version);
    // Fetches one resource logo into folder; server (when not empty) names
    // the site that serves it.
    int DownloadLogo(const std::string& logo, const std::string& folder, const std::string& server);
    static void ShellQuote(const std::string& text, std::string& quoted);
    static bool ContainsParentDir(const std::string& text);

    // The captcha image that RandCodeRequest writes.
    static std::string RandCodeFile();

private:
    RemoteWebRequester() = default;
    int Send(const char* path, int mode, int kind, std::string& reply,
             const std::map<std::string, std::string>& form = {},
             const std::string& extraQuery = "");
    // The three hardware-id steps share their form.
    int SendHardId(const char* path, std::string& reply, const std::string& hid,
                   const std::string& hostname);
    // A POST reply's TWFID cookie (the last one taken by torvin::FindCookie)
    // replaces the session's.
    void UpdateTwfidFromCookies(const std::vector<std::string>& lines);
    std::map<std::string, std::string> Cookies() const;

    mutable std::mutex mutex_;
    std::string devSn_;
    std::string port_;
    std::string host_;
    std::string devMac_;
    std::string devMacPlain_;  // for forms, which the request function encodes itself
    std::string realIp_;
    std::string realIpv6_;
    bool udm_ = false;
    int timeoutSeconds_ = 60;
};
