/*
 * Holds one client's session and host facts and uses them to talk to the VDC portal over HTTPS and
 * to local helper services over Unix sockets. Initialize must run first: it fills the serial, MAC,
 * hardware ids and client IP from a wardeck JSON-RPC reply and reads the installed client version,
 * both of which later portal URLs carry. The address setters fill vdcHost_ and vdcPort_, from
 * which PortalBase builds every portal URL; config and resource fetches send the session id as the
 * TWFID cookie and pass integrity checks before being stored. Most fields share the fields_ mutex,
 * while the session id, the XML texts and the hastor pid state each have their own lock. The
 * Network hooks, when set, replace the HTTP get, name resolution and connect calls.
 */
#include "Agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "Torvin/CheckResOrConf.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/TcpSocket.h"
#include "Torvin/Util.h"
#include "Torvin/VdcAddress.h"
#include "OstrelTuning.h"
#include "garvo/JsonRpcRequest.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/conf.h"
#include "nadrel/ProcessExitMonitor.h"
#include "rapidjson/document.h"

const char* const kZeroMac = "00:00:00:00:00:00";

namespace {

// Local socket requests: 60 s to send and to receive.
constexpr int kLocalSocketTimeoutMs = 60 * 1000;
// The largest answer taken from wardeck.
constexpr size_t kMaxLocalReply = 64 * 1024;
// How long a connection attempt towards the VDC may take.
constexpr long kConnectTimeoutUs = 5000000;
// A line of a systemd user file.
constexpr int kSysUserLine = 256;

const char* const kBrowserSection = "web_browser";
const char* const kBrowserKey = "browser_type";

// Each counter gives its request kind a fresh JSON-RPC id, so a reply can be matched to its
// request. Being atomic, concurrent callers never share an id.
std::atomic<int> g_hwRequestId{0};
std::atomic<int> g_quitRequestId{0};
std::atomic<int> g_logoutRequestId{0};

std::string HastorConfPath() {
    return torvin::paths::Etc("hastor.conf");
}
std::string WardeckSocket() {
    return torvin::paths::Shared(morvane::shared::kWardeckSocket);
}
std::string QuorinSocket() {
    return torvin::paths::Shared(morvane::shared::kQuorinSocket);
}

// Returns an empty string when inet_ntop fails, and callers treat an empty result as "no address".
std::string AddressText(int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(family, address, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

// An interface name of getifaddrs that belongs to `name`: the name itself or
// one of its alias labels ("eth0:1").
bool SameInterface(const char* entry, const std::string& name) {
    // The check on the character after the prefix is what keeps "eth01" from counting as "eth0".
    // "eth0" and "eth0:1" both match.
    size_t n = name.size();
    return strncmp(entry, name.c_str(), n) == 0 && (entry[n] == '\0' || entry[n] == ':');
}

}  // namespace

Agent::Agent()
    : hastorExitWaitMs_(
          ostrel::MillisecondsFromEnv(ostrel::kHastorExitWaitEnv, ostrel::kHastorExitWaitMs)) {
    // -1 means no usable stored choice, and browserType_ then keeps its default.
    int type = GetBrowserTypeFromConf();
    if (type != -1) {
        browserType_ = type;
    }
}

Agent::~Agent() {}

// Hardware facts load before the version, and a failure in either makes the whole call fail with
// -1.
int Agent::Initialize() {
    if (!LocalCurrentHWFeature()) {
        MV_LOGE("Load hardware failed");
        return -1;
    }
    if (!LoadCurrentVersion()) {
        MV_LOGE("Load version failed");
        return -1;
    }
    return 0;
}

void Agent::UnInitial() {
    Reset();
}

// ---- Address and session

bool Agent::SetVDCAddress(const std::string& text) {
    std::vector<std::string> words;
    ECStringUtil::Split(text, " ", words);
    torvin::VdcAddress address;
    if (words.size() < 2 || !address.SetHost(words[0]) || !address.SetPort(words[1])) {
        MV_LOGE("[Agent] handle ssl vpn address arg is invalid.");
        return false;
    }
    // The host and port are assigned together under one lock, so a reader never sees a new host
    // paired with an old port.
    std::lock_guard<std::mutex> lock(fields_);
    vdcHost_ = address.host();
    vdcPort_ = address.portText();
    return true;
}

bool Agent::SetServiceAddress(const std::string& text) {
    torvin::VdcAddress address;
    if (text.find_first_of("[]") == std::string::npos) {
        // "host:port", anything after a further colon ignored.
        std::vector<std::string> pieces;
        ECStringUtil::Split(text, ":", pieces);
        if (pieces.size() < 2 || !address.SetHost(pieces[0]) || !address.SetPort(pieces[1])) {
            MV_LOGE("[Agent] handle ssl vpn address arg is invalid.");
            return false;
        }
    } else if (text[0] != '[' || !address.Parse(text, 0)) {
        MV_LOGE("[Agent] web server send address error");
        return false;
    }
    std::lock_guard<std::mutex> lock(fields_);
    vdcHost_ = address.host();
    vdcPort_ = address.portText();
    return true;
}

std::string Agent::GetVdcHost() {
    std::lock_guard<std::mutex> lock(fields_);
    return vdcHost_;
}

std::string Agent::GetVdcPort() {
    std::lock_guard<std::mutex> lock(fields_);
    return vdcPort_;
}

void Agent::SetVdcHost(const std::string& host) {
    torvin::VdcAddress address;
    if (!address.SetHost(host)) {
        MV_LOGE("[Agent] refused vdc host");
        return;
    }
    std::lock_guard<std::mutex> lock(fields_);
    vdcHost_ = address.host();
}

void Agent::SetSessionId(const std::string& id) {
    sessionLock_.Lock();
    sessionId_ = id;
    sessionLock_.Unlock();
}

std::string Agent::GetSessionId() {
    sessionLock_.Lock();
    std::string id = sessionId_;
    sessionLock_.Unlock();
    return id;
}

// Expands into a setter and a getter that both hold fields_, so each string is copied whole under
// the lock.
#define AGENT_TEXT_FIELD(Setter, Getter, field)    \
    void Agent::Setter(const std::string& value) { \
        std::lock_guard<std::mutex> lock(fields_); \
        field = value;                             \
    }                                              \
    std::string Agent::Getter() {                  \
        std::lock_guard<std::mutex> lock(fields_); \
        return field;                              \
    }

AGENT_TEXT_FIELD(SetStartType, GetStartType, startType_)
AGENT_TEXT_FIELD(SetLanguage, GetLanguage, language_)
AGENT_TEXT_FIELD(SetPendraUser, GetPendraUser, pendraUser_)
AGENT_TEXT_FIELD(SetUdmAccessKey, GetUdmAccessKey, udmAccessKey_)
#undef AGENT_TEXT_FIELD

#define AGENT_GETTER(Type, Getter, field)          \
    Type Agent::Getter() {                         \
        std::lock_guard<std::mutex> lock(fields_); \
        return field;                              \
    }

AGENT_GETTER(bool, IsUdmMode, udmMode_)
AGENT_GETTER(int, GetBrowserType, browserType_)
AGENT_GETTER(std::string, GetSN, sn_)
AGENT_GETTER(std::string, GetMac, mac_)
AGENT_GETTER(std::string, GetHardId, hardId_)
AGENT_GETTER(std::string, GetAllHardId, allHardId_)
AGENT_GETTER(std::string, GetClientIp, clientIp_)
AGENT_GETTER(std::string, GetRealIp, realIp_)
AGENT_GETTER(std::string, GetRealIpv6, realIpv6_)
AGENT_GETTER(std::string, GetClientVersion, clientVersion_)
#undef AGENT_GETTER

void Agent::SetUdmMode(bool on) {
    std::lock_guard<std::mutex> lock(fields_);
    udmMode_ = on;
}

void Agent::SetBrowserType(int type) {
    SaveBrowserTypeToConf(type);
    std::lock_guard<std::mutex> lock(fields_);
    browserType_ = type;
}

void Agent::LockXml() {
    xmlLock_.Lock();
}
void Agent::UnlockXml() {
    xmlLock_.Unlock();
}
// These return references without taking xmlLock_, so callers must hold LockXml/UnlockXml for as
// long as they use the reference, or a concurrent Set could replace the string underneath them.
const std::string& Agent::GetConfXml() {
    return confXml_;
}
const std::string& Agent::GetRcXml() {
    return rcXml_;
}
const std::string& Agent::GetCheckedConfXml() {
    return checkedConfXml_;
}

void Agent::SetRcXml(const std::string& text) {
    xmlLock_.Lock();
    rcXml_ = text;
    xmlLock_.Unlock();
}

void Agent::SetConfXml(const std::string& text) {
    xmlLock_.Lock();
    confXml_ = text;
    xmlLock_.Unlock();
}

void Agent::SetCheckedConfXml(const std::string& text) {
    xmlLock_.Lock();
    checkedConfXml_ = text;
    xmlLock_.Unlock();
}

void Agent::SetHastorPid(pid_t pid) {
    // hastorPid_ is cleared when the child exits, but startedHastorPid_ keeps the pid. The
    // generation snapshot tags this pid so OnChildExit can report which start ended.
    std::lock_guard<std::mutex> lock(pidMutex_);
    hastorPid_ = pid;
    startedHastorPid_ = pid;
    hastorPidGeneration_ = hastorGeneration_;
}

pid_t Agent::GetHastorPid() {
    std::lock_guard<std::mutex> lock(pidMutex_);
    return hastorPid_;
}

pid_t Agent::GetStartedHastorPid() {
    std::lock_guard<std::mutex> lock(pidMutex_);
    return startedHastorPid_;
}

uint64_t Agent::GetHastorGeneration() {
    std::lock_guard<std::mutex> lock(pidMutex_);
    return hastorGeneration_;
}

void Agent::SetPortalTimeouts(long fetchSeconds, long reportSeconds) {
    std::lock_guard<std::mutex> lock(fields_);
    fetchTimeout_ = fetchSeconds;
    reportTimeout_ = reportSeconds;
}

void Agent::SetNetworkForTesting(const Network& network) {
    std::lock_guard<std::mutex> lock(fields_);
    network_ = network;
}

Agent::Network Agent::GetNetwork() {
    std::lock_guard<std::mutex> lock(fields_);
    return network_;
}

// ---- Portal requests

int Agent::HttpsGet(const std::string& url, const std::map<std::string, std::string>& cookies,
                    int timeout, std::string& out, long& status, std::string& err) {
    // The Network copy is taken under fields_, so the request itself runs without that lock held.
    Network network = GetNetwork();
    if (network.get) {
        return network.get(url, cookies, timeout, out, status, err);
    }
    return ECHttpRequest::SendSynRequest(url, cookies, 0, timeout, out, status, err);
}

std::string Agent::PortalBase() {
    std::lock_guard<std::mutex> lock(fields_);
    std::string url = "https://" + vdcHost_;
    if (!vdcPort_.empty()) {
        url += ":" + vdcPort_;
    }
    return url;
}

int Agent::FetchFromVDC(const std::string& path, std::string& text, long& status) {
    std::string url = PortalBase() + path;
    long timeout;
    {
        std::lock_guard<std::mutex> lock(fields_);
        timeout = fetchTimeout_;
    }
    std::map<std::string, std::string> cookies;
    // The portal identifies the session through the TWFID cookie.
    cookies["TWFID"] = GetSessionId();
    std::string body;
    std::string error;
    status = 0;
    if (HttpsGet(url, cookies, static_cast<int>(timeout), body, status, error) != 0) {
        MV_LOGE("[Agent] status(%ld): error(%s), url(%s)", status, error.c_str(),
                torvin::RedactQuery(url).c_str());
        // A transfer that broke off is no answer, whatever status it saw.
        return -1;
    }
    // The body is handed back even for a non-200 status, so the caller can see the error page, yet
    // the call still returns -1.
    text = body;
    if (status != 200) {
        MV_LOGE("http response is error,status(%ld)", status);
        return -1;
    }
    return 0;
}

bool Agent::GetConfigPath(int kind, std::string& path) {
    switch (kind) {
        case XML_CONFIG:
            path = "/por/conf.csp?clientver=" + ECHttpRequest::EscapeUrl(GetClientVersion());
            return true;
        case XML_RESOURCE:
            path = "/por/rclist.csp?rnd=1234";
            return true;
        case XML_UDM_RESOURCE:
            path = "/por/udm_rclist.csp?rnd=1234";
            return true;
        default:
            return false;
    }
}

// A kind with no portal path counts as success with nothing fetched.
bool Agent::GetConfig(int kind) {
    std::string path;
    if (!GetConfigPath(kind, path)) {
        return true;
    }
    std::string text;
    long status = 0;
    if (FetchFromVDC(path, text, status) != 0) {
        MV_LOGE("[Agent] get config error %d", kind);
        return false;
    }
    // CheckRcOrConfSha1 takes an int length, so a body over INT32_MAX bytes is marked -1 and fails
    // the check.
    int length = text.size() > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(text.size());
    switch (kind) {
        case XML_CONFIG:
            xmlLock_.Lock();
            // confXml_ keeps the raw text whether or not it passes the check. checkedConfXml_ is
            // set only when it passes.
            confXml_ = text;
            xmlLock_.Unlock();
            if (length < 0 || !CheckRcOrConfSha1(CONF_TYPE, text.data(), length)) {
                MV_LOGE("[Agent] configuration integrity check failed");
                return false;
            }
            SetCheckedConfXml(text);
            return true;
        case XML_RESOURCE:
            if (length < 0 || !CheckRcOrConfSha1(RES_TYPE, text.data(), length)) {
                MV_LOGE("[Agent] resource list integrity check failed");
                return false;
            }
            SetRcXml(text);
            return true;
        default:
            SetRcXml(text);
            return true;
    }
}

bool Agent::GetAutoUpdateSetting() {
    std::string text;
    long status = 0;
    std::string path =
        "/por/client_update_msg.csp?csver=" + ECHttpRequest::EscapeUrl(GetClientVersion());
    if (FetchFromVDC(path, text, status) != 0 || text.empty()) {
        MV_LOGE("[Agent] get auto update setting failed");
        return false;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        MV_LOGE("[Agent] auto update setting is not a json object");
        return false;
    }
    auto result = document.FindMember("result");
    if (result == document.MemberEnd() || !result->value.IsString()) {
        MV_LOGE("[Agent] auto update setting has no result");
        return false;
    }
    // Only a string result of exactly "1" gives true. "0", any other value and every failure all
    // give false.
    return std::string(result->value.GetString(), result->value.GetStringLength()) == "1";
}

void Agent::update_session() {
    std::string host;
    std::string portText;
    {
        // The host and port are copied once under the lock, and these copies are used for the IP
        // lookup.
        std::lock_guard<std::mutex> lock(fields_);
        host = vdcHost_;
        portText = vdcPort_;
    }
    // The URL is built before GetClientIpAddr runs, so it uses the host as set by the caller, even
    // though the lookup rewrites vdcHost_ through SetVdcHost.
    std::string url = PortalBase() + "/por/update_session.csp?action=updateClientInfo&twfid=" +
                      ECHttpRequest::EscapeUrl(GetSessionId()) +
                      "&sn=" + ECHttpRequest::EscapeUrl(GetSN()) +
                      "&mac=" + ECHttpRequest::EscapeUrl(GetMac()) +
                      "&version=" + ECHttpRequest::EscapeUrl(GetClientVersion());
    uint16_t port = 0;
    torvin::VdcAddress::ParsePort(portText, port);
    std::string ipv4;
    std::string ipv6;
    // When the port text leaves port at 0, GetClientIpAddr refuses at once, and then no report is
    // sent at all.
    if (GetClientIpAddr(host, port, ipv4, ipv6) != 0) {
        MV_LOGE("GetClientIpAddr failed, stop start processs ...");
        return;
    }
    url += "&real_ip=" + ECHttpRequest::EscapeUrl(ipv4) +
           "&real_ipv6=" + ECHttpRequest::EscapeUrl(ipv6);
    long timeout;
    {
        std::lock_guard<std::mutex> lock(fields_);
        // The real addresses are stored before the report is sent, so they stay set even if the
        // HTTPS call then fails.
        realIp_ = ipv4;
        realIpv6_ = ipv6;
        timeout = reportTimeout_;
    }
    // No cookie is sent here; the session id travels as the twfid query value instead.
    std::map<std::string, std::string> noCookies;
    std::string body;
    std::string error;
    long status = 0;
    if (HttpsGet(url, noCookies, static_cast<int>(timeout), body, status, error) != 0) {
        MV_LOGE("[Agent] update session failed: %s, url(%s)", error.c_str(),
                torvin::RedactQuery(url).c_str());
    }
}

// ---- Client addresses

bool Agent::GetAddrInfoStrPresent(const struct sockaddr* address, std::string& text,
                                  std::string& host) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
        host = AddressText(AF_INET, &in->sin_addr);
        if (host.empty()) {
            return false;
        }
        text = host + ":" + std::to_string(ntohs(in->sin_port));
        return true;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
        std::string bare = AddressText(AF_INET6, &in6->sin6_addr);
        if (bare.empty()) {
            return false;
        }
        // IPv6 hosts come back bracketed, for example "[::1]" with text "[::1]:443", so a port can
        // follow without confusion.
        host = "[" + bare + "]";
        text = host + ":" + std::to_string(ntohs(in6->sin6_port));
        return true;
    }
    return false;
}

int Agent::ConnectToAddr(const struct addrinfo* address, long timeoutUs) {
    if (address == nullptr) {
        return -1;
    }
    // Whole milliseconds, rounded up, so that a short time-out still waits.
    auto budget = torvin::tcp::WaitBudget::Total((timeoutUs < 0 ? 0 : timeoutUs + 999) / 1000);
    torvin::tcp::ConnectResult result;
    int fd = torvin::tcp::OpenConnected(*address, budget, false, &result);
    if (fd < 0) {
        // -2 means the connect ran out its time; -1 means any other failure.
        return result.status == torvin::tcp::ConnectResult::kTimeout ? -2 : -1;
    }
    return fd;
}

bool Agent::IsLinkLocalV6(const struct in6_addr& address) {
    // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10. So
    // fe80:: matches, while fec0:: fails because 0xc0 & 0xc0 is 0xc0.
    return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

std::string Agent::GetNetIpInfo(const std::string& name, int family) {
    if (family != AF_INET && family != AF_INET6) {
        MV_LOGE("[Agent] unsupported address family %d", family);
        return std::string();
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        MV_LOGE("[Agent] getifaddrs failed: %s", strerror(errno));
        return std::string();
    }
    std::string found;
    // Returns the first address of the requested family on the named interface or its aliases,
    // skipping IPv6 link-local addresses. When nothing is found the result is empty.
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr ||
            entry->ifa_addr->sa_family != family || !SameInterface(entry->ifa_name, name)) {
            continue;
        }
        if (family == AF_INET) {
            found = AddressText(AF_INET,
                                &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr);
        } else {
            auto* in6 = reinterpret_cast<struct sockaddr_in6*>(entry->ifa_addr);
            if (IsLinkLocalV6(in6->sin6_addr)) {
                continue;
            }
            found = AddressText(AF_INET6, &in6->sin6_addr);
        }
        if (!found.empty()) {
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

// family names the address to fill in: the interface is found from the other family's address,
// which is already known, and then the requested family is read from that interface.
void Agent::GetIpInfo(std::string& ipv4, std::string& ipv6, int family) {
    if (family != AF_INET && family != AF_INET6) {
        MV_LOGE("[Agent] unsupported address family %d", family);
        return;
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        MV_LOGE("[Agent] getifaddrs failed: %s", strerror(errno));
        return;
    }
    // The interface that holds the address already known.
    std::string name;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        if (family == AF_INET6 && entry->ifa_addr->sa_family == AF_INET &&
            AddressText(AF_INET,
                        &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr) ==
                ipv4) {
            name = entry->ifa_name;
            break;
        }
        if (family == AF_INET && entry->ifa_addr->sa_family == AF_INET6 &&
            AddressText(AF_INET6,
                        &reinterpret_cast<struct sockaddr_in6*>(entry->ifa_addr)->sin6_addr) ==
                ipv6) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (name.empty()) {
        return;
    }
    // An alias label ("eth0:1") stands for its interface.
    name = name.substr(0, name.find(':'));
    if (family == AF_INET6) {
        ipv6 = GetNetIpInfo(name, AF_INET6);
    } else {
        ipv4 = GetNetIpInfo(name, AF_INET);
    }
}

int Agent::GetClientIpAddr(const std::string& address, uint16_t port, std::string& ipv4,
                           std::string& ipv6) {
    ipv4.clear();
    ipv6.clear();
    torvin::VdcAddress vdc;
    if (port == 0 || !vdc.SetHost(address)) {
        return -1;
    }
    // The bare host, without brackets, is the form handed to name resolution.
    const std::string host = vdc.bareHost();
    Network network = GetNetwork();
    struct addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc;
    if (network.resolve) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        rc = network.resolve(host.c_str(), service.c_str(), &hints, &list);
    } else {
        rc = torvin::tcp::Resolve(host.c_str(), service.c_str(), 0, &list);
    }
    if (rc != 0) {
        MV_LOGE("[Agent] getaddrinfo failed for %s: %s", host.c_str(), gai_strerror(rc));
        return -1;
    }
    int result = -1;
    // Resolved addresses are tried in order until one connects and yields a usable local address.
    // The local end of that connection is taken as the client's real IP toward the VDC.
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        std::string text;
        std::string entryHost;
        if (!GetAddrInfoStrPresent(entry->ai_addr, text, entryHost)) {
            continue;
        }
        // vdcHost_ is rewritten for every address tried, so after a full failure it holds the last
        // address tried, and after a success it holds the one that connected.
        SetVdcHost(entryHost);
        int fd = network.connect ? network.connect(entry, kConnectTimeoutUs)
                                 : ConnectToAddr(entry, kConnectTimeoutUs);
        if (fd < 0) {
            MV_LOGW("[Agent] connect to %s failed (%d)", text.c_str(), fd);
            continue;
        }
        struct sockaddr_storage local;
        socklen_t length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) {
            close(fd);
            continue;
        }
        if (local.ss_family == AF_INET) {
            ipv4 = AddressText(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&local)->sin_addr);
            // With the IPv4 source known, the IPv6 address of the same interface is looked up, and
            // vice versa below.
            GetIpInfo(ipv4, ipv6, AF_INET6);
        } else if (local.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&local);
            // A link-local source address is not reported; the loop moves on to the next resolved
            // address instead.
            if (IsLinkLocalV6(in6->sin6_addr)) {
                close(fd);
                continue;
            }
            ipv6 = AddressText(AF_INET6, &in6->sin6_addr);
            GetIpInfo(ipv4, ipv6, AF_INET);
        } else {
            close(fd);
            continue;
        }
        close(fd);
        result = 0;
        break;
    }
    freeaddrinfo(list);
    return result;
}

// ---- Installed state

bool Agent::LoadCurrentVersion() {
    std::string version = GetCurrentClientVersion();
    if (version.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(fields_);
    clientVersion_ = version;
    return true;
}

void Agent::SaveBrowserTypeToConf(int type) {
    std::string path = HastorConfPath();
    // An existing conf is loaded so that its other sections survive the save. A fresh empty conf
    // is used only when loading fails.
    void* conf = conf_new_ex(path.c_str());
    if (conf == nullptr) {
        conf = conf_new();
    }
    if (conf == nullptr) {
        MV_LOGE("[Agent] create conf failed");
        return;
    }
    conf_set(conf, kBrowserSection, kBrowserKey, std::to_string(type).c_str());
    // A failed save is only logged, and the caller carries on regardless.
    if (!conf_save(conf, path.c_str())) {
        MV_LOGE("[Agent] save browser type failed, path:%s", path.c_str());
    }
    conf_delete(conf);
}

int Agent::GetBrowserTypeFromConf() {
    std::string path = HastorConfPath();
    if (access(path.c_str(), F_OK) != 0) {
        return -1;
    }
    void* conf = conf_new_ex(path.c_str());
    if (conf == nullptr) {
        return -1;
    }
    // Values that do not fit the 8-byte buffer cannot be read whole.
    char value[8] = {0};
    int length = conf_get_ex(conf, kBrowserSection, kBrowserKey, value, sizeof(value));
    conf_delete(conf);
    if (length <= 0) {
        return -1;
    }
    int type = 0;
    // A nonzero result from ToInt is taken as failure, and negative types are refused as well.
    if (ECStringUtil::ToInt(value, type) || type < 0) {
        return -1;
    }
    return type;
}

// ---- wardeck and quorin

bool Agent::SendLocalMessage(const std::string& request, const std::string& path,
                             std::string* reply) {
    torvin::LocalTimeouts timeouts;
    timeouts.sendMs = kLocalSocketTimeoutMs;
    timeouts.receiveMs = kLocalSocketTimeoutMs;
    // Sends and receives each get 60 s, and at most 64 KiB of reply is accepted. A null reply
    // pointer is used for notifications whose answer is not needed.
    return torvin::SendLocalRequest(path, request, timeouts, reply, kMaxLocalReply) ==
           torvin::LocalRequestStatus::kOk;
}

bool Agent::LocalCurrentHWFeature() {
    int id = ++g_hwRequestId;
    const std::string request = JsonRpcRequestText("hwfeature", id);
    std::string reply;
    if (!SendLocalMessage(request, WardeckSocket(), &reply)) {
        MV_LOGE("Send message to super agent failed");
        return false;
    }
    // The reply must carry the id just sent, or it is not taken.
    if (!HandleHWFeatureMsg(reply, id)) {
        MV_LOGE("HardWare Info Get failed");
        return false;
    }
    return true;
}

bool Agent::HandleHWFeatureMsg(const std::string& text, int id) {
    JsonRpcReply reply;
    // An error answer counts as handled whatever its error holds.
    if (!ParseJsonRpcReply(text, id, reply) &&
        reply.fault != JsonRpcReplyFault::kErrorNotAnObject) {
        return false;
    }
    if (!reply.isError) {
        return GetHWFeature(reply.result) == 0;
    }
    MV_LOGE("Get hardware info failed, code[%d]:msg[%s]", static_cast<int>(reply.error.code),
            reply.error.message.c_str());
    return true;
}

int Agent::GetHWFeature(const rapidjson::Value& value) {
    if (!value.IsObject()) {
        MV_LOGE("[Agent] hardware result is not an object");
        return -1;
    }
    struct Member {
        const char* name;
        std::string Agent::*field;
    } members[] = {
        {"sn", &Agent::sn_},
        {"mac", &Agent::mac_},
        {"hardid", &Agent::hardId_},
        {"allhardid", &Agent::allHardId_},
        {"clientip", &Agent::clientIp_},
    };
    // All five members must be strings. They are stored one at a time, so if "hardid" is missing
    // after "sn" and "mac" are present, sn_ and mac_ are already updated when -1 is returned.
    for (const Member& m : members) {
        auto found = value.FindMember(m.name);
        if (found == value.MemberEnd() || !found->value.IsString()) {
            MV_LOGE("[Agent] hardware result has no string %s", m.name);
            return -1;
        }
        std::lock_guard<std::mutex> lock(fields_);
        this->*m.field = std::string(found->value.GetString(), found->value.GetStringLength());
    }
    return 0;
}

bool Agent::NotifyLocalClientForceQuit() {
    // With an empty params object, as quorin has always been sent it.
    const std::string request = JsonRpcRequestText("QUITCLIENT", ++g_quitRequestId, nullptr);
    if (!SendLocalMessage(request, QuorinSocket(), nullptr)) {
        MV_LOGE("Send message to local client failed");
        return false;
    }
    return true;
}

bool Agent::NotifyLocalClientQuit() {
    // LOGOUT is the ordinary quit message, while QUITCLIENT above is the forced one.
    const std::string request = JsonRpcRequestText("LOGOUT", ++g_logoutRequestId, nullptr);
    if (!SendLocalMessage(request, QuorinSocket(), nullptr)) {
        MV_LOGE("Send message to local client failed");
        return false;
    }
    return true;
}

// ---- Session end and children

int Agent::Logout() {
    // A failed notice to quorin does not stop the logout, and the session is reset either way.
    NotifyLocalClientQuit();
    SetStartType("browser");
    Reset();
    MV_LOGI("[Agent] logout success, reset session");
    return 0;
}

void Agent::PendraForceLogout() {
    NotifyLocalClientForceQuit();
    SetStartType("browser");
    Reset();
    MV_LOGI("[Agent] logout success, reset session");
}

void Agent::Reset() {
    ResetSession();
}

void Agent::ResetSession() {
    // The session id and the UDM fields live under different locks, so they are cleared one after
    // the other, not together.
    SetSessionId("");
    std::lock_guard<std::mutex> lock(fields_);
    udmAccessKey_.clear();
    udmMode_ = false;
}

void Agent::OnChildExit(pid_t pid) {
    // The exit is passed to nadrel first, whether or not it is hastor's.
    nadrel::NotifyProcessExit(pid);
    uint64_t ended = 0;
    std::function<void(uint64_t)> handler;
    {
        std::lock_guard<std::mutex> lock(pidMutex_);
        // Only the pid recorded as hastor's matches here, and a generation of 0 triggers no
        // handler.
        if (hastorPid_ == pid) {
            hastorPid_ = -1;
            ended = hastorPidGeneration_;
            handler = hastorEnded_;
        }
    }
    // A hastor that ends before its link is up would otherwise leave the
    // waits for its answers to run out their whole time.
    if (ended != 0 && handler) {
        // The handler is copied and called after pidMutex_ is released, so it can call the pid
        // getters, which lock the same non-recursive mutex, without deadlocking.
        handler(ended);
    }
}

void Agent::SetHastorEndHandler(std::function<void(uint64_t generation)> handler) {
    std::lock_guard<std::mutex> lock(pidMutex_);
    hastorEnded_ = std::move(handler);
}

// ---- Desktop user

void Agent::SplitText(const std::string& text, const std::string& separators,
                      std::vector<std::string>& pieces) {
    // Each character of separators splits, and empty pieces are dropped. For example, "a==b" split
    // on "=" gives {"a", "b"}.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
}

void Agent::getSysUser(FILE* file, std::string& name, bool& active) {
    char line[kSysUserLine];
    // Lines longer than 255 characters arrive in parts, and each part is tested on its own.
    while (fgets(line, sizeof(line), file) != nullptr) {
        std::string text(line);
        // Any line containing "NAME" sets the name to the text after its last '=', so "NAME=user1"
        // gives "user1", and a later matching line overrides an earlier one.
        if (text.find("NAME") != std::string::npos) {
            text = text.substr(0, text.find('\n'));
            std::vector<std::string> pieces;
            SplitText(text, "=", pieces);
            if (!pieces.empty()) {
                name = pieces.back();
            }
        }
        // Any line containing both "STATE" and "active" marks the user active.
        if (text.find("STATE") != std::string::npos && text.find("active") != std::string::npos) {
            active = true;
        }
    }
}

bool Agent::CheckIsSameUser() {
    std::string folder = torvin::paths::System("/run/systemd/users");
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        MV_LOGE("[Agent] open %s failed", folder.c_str());
        return false;
    }
    std::string desktopUser;
    // Each per-user file is read. The last active, named, non-root user found in readdir order
    // becomes the desktop user.
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string path = folder + "/" + entry->d_name;
        // O_NOFOLLOW makes open fail when the final component is a symlink, and such entries are
        // skipped.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        FILE* file = fdopen(fd, "r");
        if (file == nullptr) {
            close(fd);
            continue;
        }
        std::string name;
        bool active = false;
        getSysUser(file, name, active);
        fclose(file);
        if (active && !name.empty() && name != "root") {
            desktopUser = name;
        }
    }
    closedir(dir);
    std::string current;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    // The current user's name comes from the real uid. If the lookup fails, the name stays empty
    // and the check fails.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        current = found->pw_name;
    }
    // No active desktop user, or a different one, both return false.
    if (!desktopUser.empty() && desktopUser == current) {
        return true;
    }
    MV_LOGE("install client user is %s,the current use user is %s", desktopUser.c_str(),
            current.c_str());
    return false;
}
