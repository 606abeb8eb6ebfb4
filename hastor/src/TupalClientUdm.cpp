// The current UDM VDC and the requests to its portal: the record of the VDC
// signed in to, its cookies, and the logout.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "AgentService.h"
#include "ServiceManager.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "TupalClient.h"

namespace {

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when what
// follows the host is not ":" and a decimal port from 1 to 65535.
bool SplitAddress(const std::string& address, std::string& host, int& port) {
    size_t hostEnd = address.find(':');
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos) {
            return false;
        }
        hostEnd = close + 1 < address.size() ? close + 1 : std::string::npos;
        if (hostEnd != std::string::npos && address[hostEnd] != ':') {
            return false;
        }
    }
    host = address.substr(0, hostEnd);
    port = 443;
    if (hostEnd == std::string::npos) {
        return true;
    }
    const std::string portText = address.substr(hostEnd + 1);
    if (!ECHttpRequest::IsValidPort(portText)) {
        return false;
    }
    port = atoi(portText.c_str());
    return true;
}

}  // namespace

std::map<std::string, std::string> TupalClient::MakeVdcCookies() const {
    AgentService* agent = AgentService::GetInstance();
    return {{"TWFID", GetVdcSessionId()},
            {"dev_mac", agent->GetMac()},
            {"real_ip", agent->GetRealIp()},
            {"real_ipv6", agent->GetRealIpv6()},
            {"devSN", agent->GetSN()}};
}

void TupalClient::ResetCurVdc() {
    std::lock_guard<std::mutex> lock(vdcMutex_);
    curVdcId_ = -1;
    curVdcAccessKey_.clear();
    vdcConnectHost_.clear();
    vdcOriginHost_.clear();
    vdcPort_ = 443;
    vdcSessionId_.clear();
}

bool TupalClient::SetVdcIPPort(const std::string& address) {
    MV_LOGI("[UDM] set vdc addr[%s]", address.c_str());
    std::string host;
    int port = 443;
    if (!SplitAddress(address, host, port)) {
        MV_LOGE("vdc addr[%s] is no host with an optional port", address.c_str());
        return false;
    }
    std::string real = GetRealVdcIpAddress(host.c_str());
    if (real.empty()) {
        MV_LOGE("get vdc real host fail");
        return false;
    }
    char resolved[46] = {0};
    if (resolveHost(real.c_str(), resolved, sizeof(resolved)) < 0) {
        MV_LOGE("resolve host[%s] failed", real.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(vdcMutex_);
    vdcOriginHost_ = address;
    vdcConnectHost_ = resolved;
    vdcPort_ = port;
    MV_LOGD("host:%s, ip host:%s, tcp connect host:%s, port:%d", address.c_str(), resolved,
            resolved, port);
    return true;
}

int TupalClient::UpdateTwfID(const std::vector<std::string>& cookieLines) {
    MV_LOGI("update vdc twfId");
    for (const std::string& line : cookieLines) {
        size_t last = line.rfind('\t');
        if (last == std::string::npos || last == 0) {
            continue;
        }
        size_t before = line.rfind('\t', last - 1);
        std::string name = line.substr(before == std::string::npos ? 0 : before + 1,
                                       last - (before == std::string::npos ? 0 : before + 1));
        if (name == "TWFID") {
            std::lock_guard<std::mutex> lock(vdcMutex_);
            vdcSessionId_ = line.substr(last + 1);
            return 0;
        }
    }
    return -1;
}

void TupalClient::LogoutVDC(bool active, bool keepTimeQuery) {
    MV_LOGI("[UDM] LogoutSession begin");
    TupalClient* self = GetInstance();
    ClearSpicec();
    // Waits for the time-query service's StopTimeQueryThread (terminal-manager
    // worker and time query); until then there is no link to stop.
    (void)keepTimeQuery;
    AgentService* agent = AgentService::GetInstance();
    if (agent->AnyRappRunning()) {
        agent->TermAllLomacyPid();
    }
    const std::string twfid = self->GetVdcSessionId();
    if (twfid.empty()) {
        MV_LOGI("twfid is null, not need logout");
        return;
    }
    std::string url = "https://" + self->GetVdcHost() + ":" + std::to_string(self->GetVdcPort()) +
                      "/por/logout.csp?twfid=" + ECHttpRequest::EscapeUrl(twfid) +
                      (active ? "&active_logout=1" : "");
    std::string out, err;
    long code = 0;
    int ret = ECHttpRequest::SendSynRequest(url, self->MakeVdcCookies(), 0,
                                            self->logoutTimeout_.load(), out, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] Logout failed,url %s ,ret :%d , respond:%s",
                torvin::RedactQuery(url).c_str(), ret, err.c_str());
    }
    self->ResetCurVdc();
    MV_LOGI("LogoutSession end, active[%d]", active ? 1 : 0);
}
