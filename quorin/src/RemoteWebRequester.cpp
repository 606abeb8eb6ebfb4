/*
 * Builds and sends the client's HTTPS requests to the VDC portal through one shared instance.
 * Setters store the server address, device identity, UDM mode and timeout under mutex_. Each
 * request method picks a path, a URL mode and a method; Send turns them into a URL with
 * BuildVDCUrl, and VDCRequest adds the cookies, logs with secrets masked, sends, and copies a new
 * TWFID from the reply's cookies into ConfigData. Further helpers fetch the server's client
 * version from its login page, download resource logos and quote text for a shell.
 */
#include "RemoteWebRequester.h"

#include <cstdio>

#include "ConfigData.h"
#include "Language.h"
#include "Torvin/CookieList.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace {

using Form = std::map<std::string, std::string>;

std::string Escape(const std::string& text) {
    return ECHttpRequest::EscapeUrl(text);
}

}  // namespace

// A function-local static, made on the first call and returned unchanged afterwards.
RemoteWebRequester* RemoteWebRequester::getInstance() {
    static RemoteWebRequester instance;
    return &instance;
}

void RemoteWebRequester::SetServerAddress(const std::string& host, const std::string& port) {
    // BuildVDCUrl and DownloadLogo read these back under the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    port_ = port;
}

void RemoteWebRequester::SetDeviceInfo(const std::string& devSn, const std::string& devMac,
                                       const std::string& realIp, const std::string& realIpv6) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored URL-escaped because they go into query strings and cookies as they are; the plain MAC
    // is kept as well for the hardware-ID forms.
    devSn_ = Escape(devSn);
    devMac_ = Escape(devMac);
    devMacPlain_ = devMac;
    realIp_ = Escape(realIp);
    realIpv6_ = Escape(realIpv6);
}

void RemoteWebRequester::SetUdmMode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    udm_ = on;
}

bool RemoteWebRequester::IsUdmMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return udm_;
}

void RemoteWebRequester::SetTimeoutSeconds(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeoutSeconds_ = seconds;
}

void RemoteWebRequester::urlEncodeParams(std::string& text) {
    text = Escape(text);
}

void RemoteWebRequester::BuildVDCUrl(std::string& url, const std::string& path, int mode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    url = "https://" + host_;
    if (!port_.empty()) {
        url += ":" + port_;
    }
    url += path + "?" + (isChineseLanguage ? "language=zh_CN" : "language=en_US");
    if (mode == 2) {
        url += "&type=cs";
    }
    if (mode == 1 || mode == 2) {
        url += "&dev=linux-pc&dev_sn=" + devSn_ + "&dev_mac=" + devMac_;
    }
}

std::map<std::string, std::string> RemoteWebRequester::Cookies() const {
    // The TWFID is read from ConfigData before mutex_ is taken, so the lock is not held during
    // that call.
    const std::string twfid = ConfigData::getInstance()->getTwfid();
    std::lock_guard<std::mutex> lock(mutex_);
    // A cookie value must not carry ";" or blanks: the TWFID comes from a
    // server and is encoded like every other value that goes out.
    return {{"TWFID", Escape(twfid)},
            {"devSN", devSn_},
            {"dev_mac", devMac_},
            {"real_ip", realIp_},
            {"real_ipv6", realIpv6_}};
}

int RemoteWebRequester::VDCRequest(const std::string& url, std::string& reply, int kind,
                                   const std::map<std::string, std::string>& form) {
    const auto cookies = Cookies();
    // The timeout is copied under the lock so that the send itself runs without holding it.
    int timeout = 60;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timeout = timeoutSeconds_;
    }
    MV_LOGD("vdc url(%d):%s", kind, torvin::RedactQuery(url).c_str());
    for (const auto& cookie : cookies) {
        MV_LOGD("cookie: %s = %s", cookie.first.c_str(),
                cookie.first == "TWFID" ? torvin::MaskSecret(cookie.second).c_str()
                                        : cookie.second.c_str());
    }
    for (const auto& field : form) {
        // Form values are passwords, codes and phone numbers: never in the clear.
        MV_LOGD("form: %s = %s", field.first.c_str(), torvin::MaskSecret(field.second).c_str());
    }
    std::string body;
    std::string err;
    long status = 0;
    std::vector<std::string> cookieLines;
    int rc = 0;
    // Only the POST call fills cookieLines, so a new TWFID can come only from POST replies.
    switch (kind) {
        case kGet:
            rc = ECHttpRequest::SendSynRequest(url, cookies, 0, timeout, body, status, err);
            break;
        case kPost:
            rc = ECHttpRequest::SendSynPostRequest(url, form, cookies, 1, timeout, body,
                                                   cookieLines, status, err);
            break;
        case kDownload:
            rc = ECHttpRequest::SendSynDownloadFileWithCooKie(url, cookies, 0, timeout,
                                                              RandCodeFile(), status, err);
            break;
        default:
            // Nothing was sent, so nothing can count as answered.
            MV_LOGE("not support request type！");
            return -1;
    }
    UpdateTwfidFromCookies(cookieLines);
    if (rc == 0) {
        // reply is written whenever the transfer itself worked, even for a status other than 200,
        // which still returns -1. A download leaves reply empty because its body went to
        // RandCodeFile().
        reply = kind == kDownload ? std::string() : body;
    }
    if (rc != 0 || status != 200) {
        // The status is logged as 0 when the transfer failed, since in that case it carries no
        // meaning.
        MV_LOGE("http response is error,status(%ld)", rc == 0 ? status : 0L);
        if (!err.empty()) {
            MV_LOGE("request error: %s", err.c_str());
        }
        return -1;
    }
    return 0;
}

void RemoteWebRequester::UpdateTwfidFromCookies(const std::vector<std::string>& lines) {
    std::string twfid;
    // kLast means that when the reply sets TWFID more than once, the last value wins; with no
    // TWFID the stored id stays as it was.
    if (torvin::FindCookie(lines, "TWFID", torvin::CookieMatch::kLast, twfid)) {
        ConfigData::getInstance()->setTwfid(twfid);
        MV_LOGI("session id replaced from the reply's cookie");
    }
}

int RemoteWebRequester::Send(const char* path, int mode, int kind, std::string& reply,
                             const Form& form, const std::string& extraQuery) {
    std::string url;
    BuildVDCUrl(url, path, mode);
    // extraQuery is appended as it is, so it must start with "&" to follow the query BuildVDCUrl
    // always opens.
    url += extraQuery;
    return VDCRequest(url, reply, kind, form);
}

int RemoteWebRequester::PreLoginRequest(std::string& reply) {
    return Send("/por/login_auth.csp", 1, kGet, reply);
}

int RemoteWebRequester::PasswordLoginRequest(std::string& reply, const std::string& randCode,
                                             const std::string& user, const std::string& password,
                                             int authSvrId) {
    const std::string id = std::to_string(authSvrId);
    // The same credentials go both into the query, escaped, and into the POST form; for example,
    // authSvrId 3 adds "&svpn_auth_svr_id=3".
    const std::string query = "&svpn_name=" + Escape(user) + "&svpn_password=" + Escape(password) +
                              "&svpn_auth_svr_id=" + Escape(id) +
                              "&svpn_rand_code=" + Escape(randCode) + "&encrypt=1";
    const Form form = {{"svpn_auth_svr_id", id},
                       {"svpn_name", user},
                       {"svpn_password", password},
                       {"svpn_rand_code", randCode},
                       {"udm_support", "1"}};
    return Send("/por/login_psw.csp", 2, kPost, reply, form, query);
}

int RemoteWebRequester::RandCodeRequest(std::string& reply) {
    // Mode 2 with kDownload saves the picture to RandCodeFile(), and reply comes back empty.
    return Send("/por/rand_code.csp", 2, kDownload, reply);
}

int RemoteWebRequester::SmsAuthPreRequest(std::string& reply) {
    return Send("/por/login_sms.csp", 2, kGet, reply);
}

int RemoteWebRequester::SmsCodeRequest(std::string& reply) {
    return Send("/por/post_sms.csp", 2, kGet, reply);
}

int RemoteWebRequester::BindPhoneSmsCodeRequest(std::string& reply, const std::string& phone) {
    // The number goes in the form here, while PhoneNumUpdateRequest puts it in the query.
    return Send("/por/get_sms.csp", 2, kPost, reply, {{"phone_number", phone}});
}

int RemoteWebRequester::SmsAuthRequest(std::string& reply, const std::string& code) {
    return Send("/por/login_sms1.csp", 2, kPost, reply, {{"svpn_inputsms", code}});
}

int RemoteWebRequester::BindPhoneSmsAuthRequest(std::string& reply, const std::string& code) {
    return Send("/por/auth_bind_sms.csp", 2, kPost, reply, {{"svpn_inputsms", code}});
}

int RemoteWebRequester::TokenAuthRequest(std::string& reply, const std::string& code) {
    return Send("/por/login_token.csp", 2, kPost, reply, {{"svpn_inputtoken", code}});
}

int RemoteWebRequester::TotpParamsRequest(std::string& reply) {
    return Send("/por/totp_get_param.csp", 2, kPost, reply);
}

int RemoteWebRequester::TotpAuthRequest(std::string& reply, const std::string& code,
                                        const std::string& secret) {
    std::string query = "&token=" + Escape(code);
    // The secret is sent only when one is given; the form stays empty and everything goes in the
    // query.
    if (!secret.empty()) {
        query += "&secret=" + Escape(secret);
    }
    return Send("/por/login_totp.csp", 2, kPost, reply, {}, query);
}

int RemoteWebRequester::SendHardId(const char* path, std::string& reply, const std::string& hid,
                                   const std::string& hostname) {
    // The unescaped MAC goes into the form, while the escaped one is used for the URL and cookies.
    std::string mac;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mac = devMacPlain_;
    }
    return Send(path, 2, kPost, reply,
                {{"hid", hid}, {"hostname", hostname}, {"macaddress", mac}, {"ignore", "0"}});
}

int RemoteWebRequester::HardIdPreAuthRequest(std::string& reply, const std::string& hid,
                                             const std::string& hostname) {
    return SendHardId("/por/hardid.csp", reply, hid, hostname);
}

int RemoteWebRequester::HardIdSubmitRequest(std::string& reply, const std::string& hid,
                                            const std::string& hostname) {
    return SendHardId("/por/submithid.csp", reply, hid, hostname);
}

int RemoteWebRequester::HardIdLoginRequest(std::string& reply, const std::string& hid,
                                           const std::string& hostname) {
    return SendHardId("/por/login_hid.csp", reply, hid, hostname);
}

int RemoteWebRequester::ConfRequest(std::string& reply) {
    ConfigData* config = ConfigData::getInstance();
    // The client version is sent only outside UDM mode, judged by ConfigData rather than by udm_.
    const std::string query =
        config->isUdmMode() ? std::string() : "&clientver=" + Escape(config->getClientVersion());
    return Send("/por/conf.csp", 0, kGet, reply, {}, query);
}

int RemoteWebRequester::ResourceListRequest(std::string& reply) {
    // This request does follow udm_, set by SetUdmMode, to pick the list path.
    return Send(IsUdmMode() ? "/por/udm_rclist.csp" : "/por/rclist.csp", 0, kGet, reply, {},
                "&rnd=1234");
}

int RemoteWebRequester::LogoutSessionRequest(std::string& reply) {
    // Built by hand so the session id can be added to the query; the URL is logged with its query
    // redacted.
    std::string url;
    BuildVDCUrl(url, "/por/logout.csp", 0);
    url += "&twfid=" + Escape(ConfigData::getInstance()->getTwfid());
    MV_LOGI("logout session request is %s", torvin::RedactQuery(url).c_str());
    return VDCRequest(url, reply, kGet);
}

int RemoteWebRequester::PasswordChangeRequest(std::string& reply, const std::string& oldPassword,
                                              const std::string& newPassword) {
    // Shares its path with PersonNoteUpdateRequest: cknote 0 asks for a password change, and 1
    // asks for a note update.
    return Send("/por/changepwd.csp", 2, kPost, reply,
                {{"cknote", "0"}, {"newpsw", newPassword}, {"pripsw", oldPassword}});
}

int RemoteWebRequester::PersonNoteUpdateRequest(std::string& reply, const std::string& note) {
    return Send("/por/changepwd.csp", 2, kPost, reply, {{"cknote", "1"}, {"newnote", note}});
}

int RemoteWebRequester::PhoneNumUpdateRequest(std::string& reply, const std::string& password,
                                              const std::string& phone) {
    return Send("/por/changetelnum.csp", 2, kPost, reply, {{"private_psw", password}},
                "&newtel=" + Escape(phone));
}

int RemoteWebRequester::RetrievePwdSendSmsRequest(std::string& reply, const std::string& phone) {
    return Send("/por/sendmessage.csp", 2, kPost, reply, {{"telphone", phone}});
}

int RemoteWebRequester::RetrievePwdSmsVerifyRequest(std::string& reply, const std::string& code) {
    return Send("/por/smsverify.csp", 2, kPost, reply, {{"svpn_smscode", code}});
}

int RemoteWebRequester::RetrievePwdResetRequest(std::string& reply,
                                                const std::string& newPassword) {
    return Send("/por/resetpwd.csp", 2, kPost, reply, {{"svpn_newpwd", newPassword}});
}

int RemoteWebRequester::RetrievePwdVerifyRandCodeRequest(std::string& reply,
                                                         const std::string& user,
                                                         const std::string& code) {
    return Send("/por/verify_randcode.csp", 2, kPost, reply,
                {{"svpn_user", user}, {"svpn_vcode", code}});
}

int RemoteWebRequester::GetVersionFromHttpCache(std::string& version) {
    std::string url;
    BuildVDCUrl(url, "/por/login_psw.csp", 0);
    int timeout = 60;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timeout = timeoutSeconds_;
    }
    std::string page;
    std::string err;
    long status = 0;
    // Sent with a browser User-Agent header and no cookies; the returned page is then parsed for
    // the version.
    const int rc = ECHttpRequest::SendSynRequestWithHeader(
        url, {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:91.0) Gecko/20100101 Firefox/91.0"},
        {}, 0, timeout, page, status, err);
    if (rc != 0 || status != 200) {
        MV_LOGE("FetchServerSideClientVer http request failed. error(%s)", err.c_str());
        return -1;
    }
    std::string found;
    if (ParseServerSideClientVer(page, found) != 0 || found.empty()) {
        // An empty match also counts as failure, so version is written only with a non-empty
        // result.
        MV_LOGE("parse server side client ver failed！");
        return -1;
    }
    version = found;
    MV_LOGI("server side client ver ：%s", version.c_str());
    return 0;
}

int RemoteWebRequester::ParseServerSideClientVer(const std::string& page, std::string& version) {
    if (page.empty()) {
        MV_LOGE("ParseServerSideClientVer: reponse empty.");
        return -1;
    }
    const size_t first = page.find("G.version");
    if (first == std::string::npos) {
        MV_LOGE("find first G.version failed, pos = npos");
        return -1;
    }
    // The search restarts one position past the first match, so the version is taken after the
    // second occurrence of G.version.
    const size_t second = page.find("G.version", first + 1);
    if (second == std::string::npos) {
        MV_LOGE("find second G.version failed, pos = npos");
        return -1;
    }
    const size_t left = page.find('\'', second);
    if (left == std::string::npos) {
        MV_LOGE("find left single quotes failed, pos = npos");
        return -1;
    }
    const size_t right = page.find('\'', left + 1);
    // Worked example: in "...G.version... G.version = '1.2.3';" the quotes frame 5 characters,
    // giving 1.2.3. A missing closing quote gives -1, which fails the length check.
    const long length = right == std::string::npos ? -1 : static_cast<long>(right - left - 1);
    // A version is a short text; anything longer is not one.
    if (length <= 0 || length > 64) {
        MV_LOGE("version str len invaild. len = %ld", length);
        return -1;
    }
    version = page.substr(left + 1, static_cast<size_t>(length));
    return 0;
}

int RemoteWebRequester::DownloadLogo(const std::string& logo, const std::string& folder,
                                     const std::string& server) {
    if (logo.empty()) {
        MV_LOGE("empty rc logo");
        return -1;
    }
    std::string base;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A non-empty server replaces the configured host and port entirely.
        if (!server.empty()) {
            base = "https://" + server;
        } else if (host_.empty()) {
            MV_LOGE("empty vdc ip");
            return -1;
        } else {
            base = "https://" + host_ + (port_.empty() ? std::string() : ":" + port_);
        }
    }
    const std::string target = folder + logo;
    // The name comes from the VDC: it must stay one file inside the folder.
    bool badName = ContainsParentDir(target) || logo.find('/') != std::string::npos;
    for (unsigned char c : logo) {
        badName = badName || c < 0x20 || c == 0x7f;
    }
    if (badName) {
        MV_LOGE("%s contains parent dir, for security, return", target.c_str());
        return -1;
    }
    const std::string url = base + "/por/svpnrcico/" + Escape(logo);
    const std::string part = target + ".part";
    int status = 0;
    std::string err;
    // The download goes to a .part file with a 5-second timeout and is renamed only after a 200,
    // so a failed download never replaces the target; any failure also removes the .part file.
    const int rc = ECHttpRequest::SendSynDownloadFile(url, 0, 5, part, status, err);
    if (rc != 0 || status != 200 || std::rename(part.c_str(), target.c_str()) != 0) {
        std::remove(part.c_str());
        MV_LOGE("download logo ERROR [%s] status %d %s", url.c_str(), status, err.c_str());
        return -1;
    }
    MV_LOGI("download logo SUCCESS [%s]", url.c_str());
    return 0;
}

// Wraps the text in single quotes and turns each quote into '\'' so a shell reads it back
// literally; for example, it's becomes 'it'\''s'.
void RemoteWebRequester::ShellQuote(const std::string& text, std::string& quoted) {
    quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
}

bool RemoteWebRequester::ContainsParentDir(const std::string& text) {
    // An empty text counts as having no parent reference.
    return !text.empty() && text.find("..") != std::string::npos;
}

std::string RemoteWebRequester::RandCodeFile() {
    return torvin::paths::Etc("sourceicon/randcode.gif");
}
