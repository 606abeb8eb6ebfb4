/*
 * Keeps the process-wide session record and reads the address the user typed into it.
 * ParserVDCAddress splits a URL into host, port and a label, and GetVdcRealIpAddr may replace the
 * host with the first resolved address that accepts a TCP connection before both requesters are
 * given the address. init and SaveLoginConfig move saved logins between Localconf and the
 * in-memory lists, newest login first. Every read or write of s_ holds the recursive mutex, but
 * the network probe runs unlocked: it copies host, port and time-out in, then writes back only the
 * winning address.
 */
#include "ConfigData.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <QCoreApplication>
#include <QString>

#include <cerrno>
#include <cstring>
#include <new>

#include "LocalWebRequester.h"
#include "Localconf.h"
#include "RemoteWebRequester.h"
#include "Torvin/LogFile.h"

// The byte count is passed explicitly, so an embedded NUL in the text is kept instead of ending
// the string.
std::string qStringToStdString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

namespace {

// Looks the text up in the "QObject" context, the same context the QT_TRANSLATE_NOOP markers below
// use, and returns it as UTF-8.
std::string Tr(const char* text) {
    return qStringToStdString(QCoreApplication::translate("QObject", text));
}

}  // namespace

// A function-local static is built on the first call, and C++11 makes that construction
// thread-safe; Reset clears its state without destroying it.
ConfigData* ConfigData::getInstance() {
    static ConfigData instance;
    return &instance;
}

ConfigData::ConfigData() = default;

ConfigData::~ConfigData() = default;

int ConfigData::init() {
    return init(Localconf::DefaultPath());
}

int ConfigData::init(const std::string& path) {
    // Allocation failure is the only -1 path of this method: the nothrow new returns null instead
    // of throwing.
    std::unique_ptr<Localconf> conf(new (std::nothrow) Localconf(path));
    if (!conf) {
        MV_LOGE("new Localconf failed");
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        localconf_ = std::move(conf);
    }
    LoadLoclConfig();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // setSavedLogins sorts newest first, so front() is the most recently used login; an empty list
    // leaves current as it was.
    if (!s_.saved.empty()) {
        s_.current = s_.saved.front();
    }
    return 0;
}

int ConfigData::LoadLoclConfig() {
    // The logins are copied out under the lock; setSavedLogins then sorts, removes duplicates and
    // takes the lock itself.
    std::vector<UserLoginInfo> logins;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (localconf_) {
            // Before init or after Reset localconf_ is null, so logins stays empty and the
            // in-memory lists are cleared.
            localconf_->getSortedUserLoginInfo(logins);
        }
    }
    setSavedLogins(std::move(logins));
    return 0;
}

void ConfigData::SaveLoginConfig() {
    UserLoginInfo copy;
    // LoginToSave fails when no server is current, and then nothing is written or reloaded.
    if (!LoginToSave(copy)) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (localconf_) {
            localconf_->saveUserLoginInfo(copy);
        }
    }
    // Re-reads the file so that saved, savedByLabel and addrHistory match it after the write.
    LoadLoclConfig();
}

void ConfigData::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Every field returns to its State default, but probeSeconds_ is kept; with localconf_ gone,
    // loading and saving do nothing until init runs again.
    s_ = State();
    localconf_.reset();
}

void ConfigData::setProbeTimeoutSeconds(int seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // ConnectToAddr refuses a time-out of zero or less, so such a value makes every probe fail and
    // the host stays as typed.
    probeSeconds_ = seconds;
}

// --- server address ----------------------------------------------------------

int ConfigData::ParserVDCAddress(const std::string& url, std::string& errText) {
    std::string rest = url;
    MV_LOGI("parse vdc address %s", url.c_str());
    const size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        const std::string scheme = rest.substr(0, schemeEnd);
        rest = rest.substr(schemeEnd + 3);
        if (scheme != "https") {
            errText = Tr(QT_TRANSLATE_NOOP("QObject", "Not supported by the current client")) +
                      scheme + Tr(QT_TRANSLATE_NOOP("QObject", "Protocol."));
            MV_LOGE("scheme %s refused", scheme.c_str());
            return -1;
        }
    } else {
        MV_LOGI("no scheme, taken as https");
    }
    // Each cut keeps only the text before the first occurrence of its character, so fragment,
    // query and path are all removed whatever order they appear in.
    for (char cut : {'#', '?', '/'}) {
        const size_t at = rest.find(cut);
        if (at != std::string::npos) {
            rest.erase(at);
        }
    }
    const std::string badFormat = Tr(QT_TRANSLATE_NOOP("QObject", "Address ")) + url +
                                  Tr(QT_TRANSLATE_NOOP("QObject", " incorrect format."));
    if (rest.empty()) {
        errText = badFormat;
        return -1;
    }
    // Example: in "[fe80::1]:443" the brackets are at 0 and 8, the ':' search starts at the
    // closing bracket and finds 9, giving host "[fe80::1]" with its brackets and port "443". The
    // close > open + 1 test refuses "[]".
    const size_t open = rest.find('[');
    const size_t close = rest.find(']');
    size_t separator = std::string::npos;
    if (open == std::string::npos && close == std::string::npos) {
        separator = rest.find(':');
    } else if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        separator = rest.find(':', close);
    } else {
        // One bracket alone, "[]", or "]" before "[".
        errText = badFormat;
        return -1;
    }
    std::string host = rest;
    std::string port;
    // A trailing ':' as in "vdc.local:" also leaves the port empty; an empty port skips the probe
    // and shows as 443 in the label.
    if (separator == std::string::npos) {
        MV_LOGI("no port");
    } else {
        host = rest.substr(0, separator);
        port = rest.substr(separator + 1);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.host = host;
        s_.port = port;
    }
    // Runs after the lock is released because it can block for up to probeSeconds_ per resolved
    // address; it may replace s_.host with an address literal.
    GetVdcRealIpAddr();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The agent client encodes every value it sends itself: it takes the
    // host and port before the portal's encoding.
    LocalWebRequester::getInstance()->SetServerAddress(s_.host, s_.port);
    s_.label = "https://" + host + ":" + (port.empty() ? std::string("443") : port);
    // A bracketed IPv6 host, typed or returned by the probe, skips URL encoding so its brackets
    // and colons reach the portal client unchanged; in that case the port is not encoded either.
    if (s_.host.find_first_of("[]") == std::string::npos) {
        RemoteWebRequester::urlEncodeParams(s_.host);
        RemoteWebRequester::urlEncodeParams(s_.port);
    }
    // The portal client gets the encoded host and port, while the agent client above got the raw
    // values.
    ApplyAddress(s_.host, s_.port);
    MV_LOGI("parse vdc address is %s, vdc label is %s", s_.host.c_str(), s_.label.c_str());
    return 0;
}

void ConfigData::ApplyAddress(const std::string& host, const std::string& port) {
    RemoteWebRequester::getInstance()->SetServerAddress(host, port);
}

void ConfigData::GetVdcRealIpAddr() {
    std::string host;
    std::string port;
    int seconds = 5;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        host = s_.host;
        port = s_.port;
        seconds = probeSeconds_;
    }
    if (port.empty()) {
        // An empty service name resolves to port 0, where nothing can be
        // reached: the host stays as typed without a network round.
        MV_LOGI("no port to probe, host stays %s", host.c_str());
        return;
    }
    // AF_UNSPEC returns IPv4 and IPv6 candidates in resolver order, and each is tried in turn.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    // On resolution failure no list was allocated, so the function returns without freeaddrinfo
    // and the host stays as typed.
    if (rc != 0) {
        MV_LOGW("getaddrinfo: %s", gai_strerror(rc));
        return;
    }
    // The first address that connects within the time-out wins, and the break still reaches
    // freeaddrinfo below.
    for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
        const int fd = ConnectToAddr(it, seconds);
        if (fd < 0) {
            MV_LOGW("probe of one address failed (%d)", fd);
            continue;
        }
        // INET6_ADDRSTRLEN fits the longest address text of either family. An IPv6 result is
        // bracketed so that the port split and the no-encoding test treat it as a literal.
        char text[INET6_ADDRSTRLEN] = {0};
        std::string real;
        if (it->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text,
                      sizeof(text));
            real = text;
        } else if (it->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text,
                      sizeof(text));
            real = std::string("[") + text + "]";
        }
        // The connection only proves the address can be reached, so it is closed at once.
        close(fd);
        if (real.empty()) {
            MV_LOGW("connected address of family %d skipped", it->ai_family);
            continue;
        }
        MV_LOGI("VDC real ip is %s.", real.c_str());
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s_.host = real;
        break;
    }
    freeaddrinfo(results);
}

// Connects without blocking and waits with poll, then restores the original flags. The result is a
// blocking socket, -1 on bad parameters or any socket, fcntl or connect failure, and -2 on
// time-out.
int ConfigData::ConnectToAddr(const addrinfo* addr, int timeoutSeconds) {
    if (addr == nullptr || timeoutSeconds <= 0) {
        MV_LOGE("parameters are invalid. addr = NULL, timeout = %d", timeoutSeconds);
        return -1;
    }
    const int fd = socket(addr->ai_family, addr->ai_socktype | SOCK_CLOEXEC, addr->ai_protocol);
    if (fd < 0) {
        MV_LOGE("socket failed, errno=%d, reason=%s", errno, strerror(errno));
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        MV_LOGE("fcntl failed, errno=%d, reason=%s", errno, strerror(errno));
        close(fd);
        return -1;
    }
    // A connect that succeeds at once skips the wait.
    if (connect(fd, addr->ai_addr, addr->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            MV_LOGE(" connect error, errno=%d, reason=%s", errno, strerror(errno));
            close(fd);
            return -1;
        }
        // poll, not select: a descriptor above FD_SETSIZE must not overrun the set.
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int ready;
        do {
            // A retry after EINTR waits the full time-out again, so a series of interruptions can
            // stretch the total wait.
            ready = poll(&p, 1, timeoutSeconds * 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            close(fd);
            return -1;
        }
        if (ready == 0) {
            MV_LOGE("select timeout, errno=%d, reason=%s", errno, strerror(errno));
            close(fd);
            return -2;
        }
        // Readiness after a non-blocking connect does not mean it succeeded; SO_ERROR holds the
        // actual outcome.
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            MV_LOGE("connect failed, error=%d", error);
            close(fd);
            return -1;
        }
    }
    // Restoring the saved flags clears O_NONBLOCK, so the caller receives a blocking descriptor.
    if (fcntl(fd, F_SETFL, flags) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// --- saved logins in memory ---------------------------------------------------

void ConfigData::setSavedLogins(std::vector<UserLoginInfo> logins) {
    MV_LOGI("load local config data");
    // Sorts newest first, and equal times keep their input order, so the first login met for each
    // vdcaddr is the one kept. Example: A(X, 5), B(X, 9), C(Y, 7) sort to B, C, A; saved becomes
    // [B, C], addrHistory [X, Y], and A is dropped.
    std::stable_sort(logins.begin(), logins.end(),
                     [](const UserLoginInfo& a, const UserLoginInfo& b) {
                         return a.lastusedtime > b.lastusedtime;
                     });
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_.saved.clear();
    s_.savedByLabel.clear();
    s_.addrHistory.clear();
    for (const UserLoginInfo& login : logins) {
        if (s_.savedByLabel.count(login.vdcaddr) != 0) {
            continue;  // an older login to the same server
        }
        s_.savedByLabel[login.vdcaddr] = login;
        s_.addrHistory.push_back(login.vdcaddr);
        s_.saved.push_back(login);
    }
}

void ConfigData::LoadCurVdcLoginInfo() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Looks up by the label that ParserVDCAddress set; a server with no saved login gets a blank
    // login carrying only its vdcaddr.
    auto found = s_.savedByLabel.find(s_.label);
    if (found != s_.savedByLabel.end()) {
        s_.current = found->second;
        return;
    }
    s_.current = UserLoginInfo();
    s_.current.vdcaddr = s_.label;
}

void ConfigData::setUserLoginInfo(const std::string& corpid, const std::string& username,
                                  const std::string& userpwd, int adAuthsvrID,
                                  bool adAuthsvrSpecified, bool savepwd, bool autologin,
                                  bool acceptuseragreement) {
    // vdcaddr and lastusedtime are left as they were; LoginToSave sets vdcaddr from the label when
    // it copies.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UserLoginInfo& c = s_.current;
    c.corpid = corpid;
    c.username = username;
    c.userpwd = userpwd;
    c.adAuthsvrID = adAuthsvrID;
    c.adAuthsvrSpecified = adAuthsvrSpecified;
    c.savepwd = savepwd;
    c.autologin = autologin;
    c.acceptuseragreement = acceptuseragreement;
}

bool ConfigData::LoginToSave(UserLoginInfo& out) const {
    MV_LOGI("save login info");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (s_.current.vdcaddr.empty()) {
        MV_LOGW("configData is NUll, we do not save to config");
        return false;
    }
    out = s_.current;
    out.vdcaddr = s_.label;
    // The password is written only when the user chose to keep it.
    if (!out.savepwd) {
        out.userpwd.clear();
    }
    return true;
}

// --- accessors ------------------------------------------------------------------

#define MV_GET(type, name, expr)                            \
    type ConfigData::name() const {                         \
        std::lock_guard<std::recursive_mutex> lock(mutex_); \
        return expr;                                        \
    }
#define MV_SET(name, type, field)                           \
    void ConfigData::name(type value) {                     \
        std::lock_guard<std::recursive_mutex> lock(mutex_); \
        s_.field = value;                                   \
    }

// Each generated accessor holds the lock, getters return by value so the caller gets a copy, and
// isUdmMode and isBindTotp turn a non-zero int into true.
MV_GET(std::string, getVdcLabel, s_.label)
MV_GET(std::string, getHost, s_.host)
MV_GET(std::string, getPort, s_.port)
MV_GET(std::vector<std::string>, getVdcAddrList, s_.addrHistory)
MV_GET(std::vector<UserLoginInfo>, getSavedLogins, s_.saved)
MV_GET(UserLoginInfo, getUserLoginInfo, s_.current)
MV_GET(std::string, getTwfid, s_.twfid)
MV_SET(setTwfid, const std::string&, twfid)
MV_GET(PreLoginConfig, getPreLoginConfig, s_.preLogin)
MV_GET(bool, getRndImg, s_.preLogin.RndImg)
MV_SET(setRndImg, bool, preLogin.RndImg)
MV_GET(std::string, getRsaEncryptKey, s_.rsaKey)
MV_GET(int, getCurAuth, s_.curAuth)
MV_GET(int, getSmsInterval, s_.smsInterval)
MV_GET(int, getDaasEnable, s_.daasValue)
MV_GET(bool, isUdmMode, s_.udm != 0)
MV_GET(std::string, getClientVersion, s_.clientVersion)
MV_SET(setClientVersion, const std::string&, clientVersion)
MV_GET(int, getAuthResult, s_.authResult)
MV_GET(std::string, getAuthNote, s_.authNote)
MV_GET(int, getNextAuth, s_.nextAuth)
MV_GET(int, getSmsIsStillValid, s_.smsStillValid)
MV_GET(int, getIsNeedBindTel, s_.needBindTel)
MV_SET(setIsNeedBindTel, int, needBindTel)
MV_GET(std::string, getBindPhone, s_.phone)
MV_GET(bool, isBindTotp, s_.bindTotp != 0)
MV_GET(int, getAuthAvrId, s_.authAvrId)
MV_GET(std::string, getTotpUserName, s_.totpUser)
MV_GET(std::string, getTotpServiceName, s_.totpService)
MV_GET(int, getTotpErrCode, s_.totpErrCode)
MV_GET(std::string, getTotpErrMsg, s_.totpErrMsg)
MV_GET(std::string, getPwpRemindMsg, s_.pwpRemindMsg)
MV_GET(int, getPswMinLen, s_.pswMinLen)
MV_GET(int, getChgPwdEnable, s_.chgPwd)
MV_GET(int, getChgNoteEnable, s_.chgNote)
MV_GET(int, getChgPhoneEnable, s_.chgPhone)
MV_GET(std::string, getMobilePhone, s_.mobilePhone)
MV_SET(setMobilePhone, const std::string&, mobilePhone)
MV_GET(std::string, getUserNote, s_.userNote)
MV_SET(setUserNote, const std::string&, userNote)
MV_GET(int, getIsAdUser, s_.isAdUser)
MV_GET(int, getAdEnableChgPwd, s_.adEnableChgPwd)
MV_GET(int, getIsVdcLocalUser, s_.isVdcLocalUser)
MV_GET(std::vector<RcInfo>, getRcList, s_.rcList)
MV_GET(std::vector<RcGroupInfo>, getRcGroupList, s_.groupList)
MV_GET(std::vector<GroupRcInfo>, getGroupRcList, s_.groupRcList)
MV_SET(setGroupRcList, const std::vector<GroupRcInfo>&, groupRcList)
MV_GET(int, getDefaultRcId, s_.defaultRcId)
MV_GET(int, getRcCount, s_.rcCount)
MV_GET(int, getLastOpenedRcId, s_.lastOpenedRcId)
MV_SET(setLastOpenedRcId, int, lastOpenedRcId)
MV_GET(bool, isAgentLoggedIn, s_.agentLoggedIn)
MV_SET(setAgentLoggedIn, bool, agentLoggedIn)
MV_SET(setAgentAlive, bool, agentAlive)
MV_GET(bool, isVersionAccepted, s_.versionAccepted)
MV_SET(setVersionAccepted, bool, versionAccepted)
MV_GET(std::string, getHardwareId, s_.hardwareId)
MV_SET(setHardwareId, const std::string&, hardwareId)
MV_GET(std::string, getHostName, s_.hostName)
MV_SET(setHostName, const std::string&, hostName)
MV_SET(setAgentClientVersion, const std::string&, agentClientVersion)

#undef MV_GET
#undef MV_SET

bool ConfigData::findRcGroup(int id, RcGroupInfo& out) const {
    // A linear search returns the first group with the id; out is left untouched when none
    // matches.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const RcGroupInfo& group : s_.groupList) {
        if (group.id == id) {
            out = group;
            return true;
        }
    }
    return false;
}

std::string ConfigData::getRcGroupAccessKey(int id) const {
    RcGroupInfo group;
    // An unknown group id gives an empty key.
    return findRcGroup(id, group) ? group.accessKey : std::string();
}

void ConfigData::setRcGroupConfirmedAddr(int id, const std::string& address) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Every group with this id is updated, not only the first one.
    for (RcGroupInfo& group : s_.groupList) {
        if (group.id == id) {
            group.confirmedAddr = address;
        }
    }
}
