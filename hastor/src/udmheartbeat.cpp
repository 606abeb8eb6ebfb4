/*
 * Keeps a UDM portal session alive from its own thread. Run takes host, port and session from
 * ServiceManager, asks the portal once for its heartbeat interval and session time-out, then sends
 * one keep-alive per interval, pausing second by second. Each second it counts the seconds with no
 * current VDC and signals the tray once that count reaches the time-out. Uninit wakes the pause so
 * a stop is seen at once.
 */
#include "udmheartbeat.h"

#include <signal.h>

#include <map>
#include <vector>

#include "ClientState.h"
#include "ServiceManager.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/ECXmlReader.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "TupalClient.h"
#include "Torvin/ProcessSignal.h"

namespace {

constexpr int kRequestTimeout = 1000;
// The length of one pause second in milliseconds; tests shorten it.
std::atomic<int> g_secondMs{1000};

bool ReadNumber(ECXmlNode* root, const char* path, int& value) {
    const ECXmlNode* node = ECXmlReader::FindECNodeByName(root, path);
    if (node == nullptr || node->Text() == nullptr) {
        MV_LOGE("parse root node failed");
        return false;
    }
    value = torvin::LeadingIntOrZero(*node->Text());
    return true;
}

}  // namespace

// These definitions give the static constants storage for any odr-use under pre-C++17 rules.
constexpr int UDMHeartBeat::kDefaultInterval;
constexpr int UDMHeartBeat::kDefaultLogoutTimeout;

UDMHeartBeat::UDMHeartBeat() : ECThread("UDMHeartBeat") {}

void UDMHeartBeat::SetSecondMsForTesting(int ms) {
    g_secondMs = ms;
}

bool UDMHeartBeat::Init() {
    // Clearing here keeps a signal left by an earlier Uninit from cutting the new run's pauses
    // short.
    wake_.Clear();
    return true;
}

void UDMHeartBeat::Uninit() {
    wake_.Signal();
}

bool UDMHeartBeat::PauseOneSecond() {
    wake_.Wait(g_secondMs.load());
    return running_;
}

bool UDMHeartBeat::Get(const char* page, std::string& out) const {
    const std::string url = "https://" + host_ + ":" + std::to_string(port_) + page +
                            "?dev=linux-pc&type=cs&language=zh_CN";
    std::string err;
    std::vector<std::string> cookieList;
    long code = 0;
    // The session id goes as the TWFID cookie; only a nonzero ret is a failure, and the HTTP code
    // is not checked.
    int ret = ECHttpRequest::SendSynPostRequest(url, {}, {{"TWFID", sessionId_}}, 0,
                                                kRequestTimeout, out, cookieList, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] auth vdc failed,url %s ,ret :%d , respond:%s", url.c_str(), ret,
                err.c_str());
        return false;
    }
    return true;
}

int UDMHeartBeat::ParseIntervalConfig(const std::string& xml, int& interval, int& timeout) {
    ECXmlReader reader;
    ECXmlNode* root = reader.InitXmlData(xml.c_str(), static_cast<int>(xml.size()));
    if (root == nullptr) {
        MV_LOGE("[UDM] init xmldata failed.");
        return -1;
    }
    int value = 0;
    if (!ReadNumber(root, "Auth.heartbeatInterval", value)) {
        return -1;
    }
    // A pause of 0 or less would send keep-alives without end.
    if (value > 0) {
        interval = value;
    } else {
        MV_LOGW("[UDM] heartbeat interval %d refused, keeping %d", value, interval);
    }
    if (!ReadNumber(root, "Auth.sessionTimeout", value)) {
        return -1;
    }
    // The time-out is taken as read: 0 or less turns off the logout check in Run.
    timeout = value;
    return 0;
}

int UDMHeartBeat::GetIntervalConfig() {
    MV_LOGI("[UDM] get interval config");
    std::string out;
    if (!Get("/por/login_auth.csp", out)) {
        return -1;
    }
    int interval = interval_.load();
    int timeout = logoutTimeout_.load();
    int rc = ParseIntervalConfig(out, interval, timeout);
    // Stored even on failure, so a value read before a missing one, or the previous value, stays.
    interval_ = interval;
    logoutTimeout_ = timeout;
    if (rc == 0) {
        MV_LOGI("[UDM] heartbeat interval[%d], logout timeout[%d]", interval, timeout);
    }
    return rc;
}

void UDMHeartBeat::SendHeartBeatToUDM() {
    MV_LOGI("[UDM] send heart beat");
    std::string out;
    Get("/por/udm_keepalive.csp", out);
}

void UDMHeartBeat::Run() {
    ServiceManager* manager = ServiceManager::GetInstance();
    host_ = manager->GetHost();
    port_ = manager->GetPort();
    sessionId_ = manager->GetSessionId();
    // Each run starts from the defaults and a zero count, whatever an earlier run left.
    interval_ = kDefaultInterval;
    logoutTimeout_ = kDefaultLogoutTimeout;
    noVdcSeconds_ = 0;
    if (GetIntervalConfig() != 0) {
        MV_LOGE("[UDM] get config failed; use default interval[%d], logout timeout[%d]",
                interval_.load(), logoutTimeout_.load());
    }
    while (running_) {
        SendHeartBeatToUDM();
        // The interval is read once per round and the time-out each second, so changes apply at
        // the next round or second.
        const int interval = interval_.load();
        for (int second = 0; second < interval && running_; ++second) {
            const int timeout = logoutTimeout_.load();
            if (timeout > 0 && TupalClient::GetInstance()->GetCurVdcId() == -1) {
                // The count is a member, so it runs on across rounds. With the defaults, 3600
                // seconds while GetCurVdcId returns -1, or 60 rounds of 60, bring the SIGTERM.
                if (++noVdcSeconds_ >= timeout) {
                    MV_LOGI("[UDM] not connect vdc timeout, logout UDM");
                    pid_t tray = ClientState::GetInstance()->GetTrayPid();
                    if (tray > 0) {
                        torvin::SignalChild(tray, SIGTERM);
                    } else {
                        MV_LOGE("tray already abnormal exit !!");
                    }
                    // Resetting the count repeats the signal every time-out seconds while no VDC
                    // appears.
                    noVdcSeconds_ = 0;
                }
            } else {
                noVdcSeconds_ = 0;
            }
            if (!PauseOneSecond()) {
                break;
            }
        }
    }
    MV_LOGI("[UDM] heartbeat thread end");
}
