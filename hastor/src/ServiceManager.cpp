/*
 * Keeps hastor's start-up login state in a single ServiceManager and drives its services.
 * ProcessCmdLine reads the command line and the handed-over session id into a StartParams record,
 * and LoadPortHostSessionID checks that record into the manager. The host, port and session id
 * stored there are what LogoutSession and GetAuthCode later send to the VDC portal over HTTPS.
 * StartServices creates the exception ring buffer, then starts the agent, time-query and client
 * services in that order. StopServices logs out first, stops the services in the opposite order
 * and clears g_serviceRun last; the service threads read that flag through IsServiceRunning.
 */
#include "ServiceManager.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "AgentService.h"
#include "ClientService.h"
#include "TimeQryService.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "Torvin/VdcAddress.h"
#include "Torvin/LocalSocket.h"
#include "rapidjson/document.h"
#include "nadrel/RingBufferInterface.h"

namespace {

// Starts true, so the service threads run from start-up until StopServices clears it as its final
// step.
std::atomic<bool> g_serviceRun{true};

// The exception records of hastor.sock travel to the terminal manager in this ring.
constexpr uint64_t kRingUnits = 100;
constexpr uint64_t kRingUnitBytes = 114;

}  // namespace

bool IsServiceRunning() {
    return g_serviceRun.load();
}
void SetServiceRunning(bool running) {
    g_serviceRun = running;
}

ServiceManager* ServiceManager::GetInstance() {
    static ServiceManager instance;
    return &instance;
}

// shortRequestTimeout_ is not reset here; tests set it through SetShortRequestTimeoutForTesting.
void ServiceManager::ResetForTesting() {
    host_.clear();
    port_ = 0;
    sessionId_.clear();
    language_ = "zh_CN";
    startType_.clear();
    activeLogout_ = false;
    udm_ = false;
    originHost_.clear();
    resolvedHost_.clear();
}

bool ServiceManager::SetPort(const std::string& port) {
    // Like atoi: leading digits count, anything else gives 0.
    port_ = torvin::LeadingIntOrZero(port);
    // Never fails, and LoadPortHostSessionID does not check its result.
    return true;
}

bool ServiceManager::SetHost(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    // Kept before resolving, so the raw text stays even when the host is refused.
    originHost_ = host;
    torvin::VdcAddress vdc;
    if (!vdc.SetHost(host)) {
        MV_LOGE("get vdc real host fail");
        return false;
    }
    // Resolve fills both resolvedHost_ and host_; its failure returns without a log line here.
    if (!vdc.Resolve(resolvedHost_, host_)) {
        return false;
    }
    MV_LOGI("host:%s, ip host:%s, tcp connect host:%s", originHost_.c_str(), host_.c_str(),
            resolvedHost_.c_str());
    return true;
}

bool ServiceManager::SetSessionId(const std::string& sessionId) {
    if (sessionId.empty()) {
        return false;
    }
    sessionId_ = sessionId;
    return true;
}

bool ServiceManager::SetLanguage(const std::string& language) {
    if (language.empty()) {
        return false;
    }
    language_ = language;
    return true;
}

bool ServiceManager::SetStartType(const std::string& startType) {
    if (startType.empty()) {
        return false;
    }
    startType_ = startType;
    return true;
}

bool ServiceManager::StartServices() {
    // Created before any service starts; StopServices destroys it after the last service has
    // stopped.
    if (RingBufferCreate(kRingUnits, kRingUnitBytes) != 0) {
        MV_LOGE("RingBufferCreate failed");
        return false;
    }
    struct Step {
        ECService* service;
        const char* name;
    } steps[] = {
        {AgentService::GetInstance(), "AgentService"},
        {TimeQryService::GetInstance(), "TimeQryService"},
        {ClientService::GetInstance(), "ClientService"},
    };
    // Stops at the first service that fails; the services started before it and the ring buffer
    // are left as they are for the caller.
    for (const auto& step : steps) {
        if (!step.service->InitService()) {
            MV_LOGE("[cs] %s service start failed.", step.name);
            return false;
        }
        MV_LOGI("[cs] %s service start success.", step.name);
    }
    MV_LOGI(" all services start success.");
    return true;
}

void ServiceManager::StopServices() {
    MV_LOGI("[cs] service logout begin.");
    if (AgentService::GetOsType() == 1) {
        AgentService::uos_enable_force_quit();
    }
    // The portal logout runs first, while the services are still up.
    LogoutSession();
    ClientService::GetInstance()->UninitService();
    MV_LOGI("[cs] ClientService service stop success.");
    TimeQryService::GetInstance()->UninitService();
    MV_LOGI("[cs] TimeQryService service stop success.");
    AgentService* agent = AgentService::GetInstance();
    // The agent stops last: it logs out and flushes its messages before UninitService.
    agent->Logout();
    agent->FlushMsg();
    agent->UninitService();
    MV_LOGI("[cs] AgentService service stop success.");
    RingBufferDestroy();
    SetServiceRunning(false);
    MV_LOGI("[cs] All service logout end.");
}

void ServiceManager::LogoutSession() {
    MV_LOGI("LogoutSession begin");
    // In UDM mode the VDC logout comes first and does not depend on a session id.
    if (IsUDMMode()) {
        TupalClient::LogoutVDC(GetActiveLogout(), false);
    }
    if (sessionId_.empty()) {
        MV_LOGI("twfid is null, not need logout");
        return;
    }
    const bool active = GetActiveLogout();
    std::string url = "https://" + GetHost() + ":" + std::to_string(GetPort()) +
                      "/por/logout.csp?twfid=" + ECHttpRequest::EscapeUrl(sessionId_) +
                      (active ? "&active_logout=1" : "");
    if (active) {
        SetActiveLogout(false);
    }
    std::string out, err;
    long code = 0;
    int ret =
        ECHttpRequest::SendSynRequest(url, {}, 0, shortRequestTimeout_.load(), out, code, err);
    // A failed request is only logged; the URL is redacted because its query carries the session
    // id.
    if (ret != 0) {
        MV_LOGE("[main] Logout failed,url %s ,ret :%d , respond:%s",
                torvin::RedactQuery(url).c_str(), ret, err.c_str());
    }
    MV_LOGI("LogoutSession end, url:%s", torvin::RedactQuery(url).c_str());
}

std::string ServiceManager::GetAuthCode() {
    MV_LOGI("[UDM] get auth code begin");
    if (sessionId_.empty()) {
        MV_LOGE("[UDM] twfid is null, can't get auth code");
        return std::string();
    }
    const std::string url =
        "https://" + GetHost() + ":" + std::to_string(GetPort()) + "/por/get_auth_code.csp";
    std::string out, err;
    std::vector<std::string> cookieLines;
    long code = 0;
    int ret =
        ECHttpRequest::SendSynPostRequest(url, {}, {{"TWFID", sessionId_}}, 0,
                                          shortRequestTimeout_.load(), out, cookieLines, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] get auth code failed,url %s ,ret:%d, error:%s, respond:%s", url.c_str(), ret,
                err.c_str(), torvin::RedactJson(out).c_str());
        TupalClient::SendErrorMsg2Tray(std::string(), 257, false);
        return std::string();
    }
    rapidjson::Document reply;
    // An over-deep reply is not parsed; the document then stays null, which fails the IsObject
    // check below just as a parse error does.
    if (torvin::JsonFrameScanner::DepthWithinLimit(out)) {
        reply.Parse<rapidjson::kParseIterativeFlag>(out.c_str(), out.size());
    }
    if (reply.HasParseError() || !reply.IsObject() || !reply.HasMember("code") ||
        !reply["code"].IsInt()) {
        MV_LOGE("[UDM] get auth code failed and has no code");
        TupalClient::SendErrorMsg2Tray(std::string(), 257, false);
        return std::string();
    }
    const int result = reply["code"].GetInt();
    if (result != 0) {
        std::string message;
        if (reply.HasMember("err_msg") && reply["err_msg"].IsString()) {
            message = reply["err_msg"].GetString();
        }
        MV_LOGE("[UDM] get auth code failed, code: %d, error message: %s", result, message.c_str());
        // The portal's message goes to the tray; the last argument is true only for code 1.
        TupalClient::SendErrorMsg2Tray(message, -1, result == 1);
        return std::string();
    }
    // Unlike the failures above, this one sends nothing to the tray.
    if (!reply.HasMember("auth_code") || !reply["auth_code"].IsString()) {
        MV_LOGE("[UDM] get auth code failed and has no code");
        return std::string();
    }
    return reply["auth_code"].GetString();
}

bool LoadPortHostSessionID(ServiceManager* manager, const StartParams& params) {
    // The port and language results are ignored; host, session id and start type must be accepted,
    // in that order, or loading stops.
    manager->SetPort(params.port);
    if (!manager->SetHost(params.host)) {
        MV_LOGE("[main] set host failed");
        return false;
    }
    if (!manager->SetSessionId(params.sessionid)) {
        MV_LOGE("[main] set sessionid failed");
        return false;
    }
    if (!manager->SetStartType(params.startType)) {
        MV_LOGE("[main] set starttype failed");
        return false;
    }
    manager->SetLanguage(params.language);
    manager->SetUDMMode(params.isEnableUDM);
    return true;
}

int ProcessCmdLine(int argc, char** argv) {
    static const struct option kLongOptions[] = {
        {"mHost", required_argument, nullptr, 'h'},
        {"mPort", required_argument, nullptr, 'p'},
        {"mSessionID", required_argument, nullptr, 's'},
        {"mStartType", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    StartParams params;
    // ostrel hands the session id over in the environment; -s still names
    // one, and wins when both are given.
    std::string handedOver = torvin::TakeSessionIdFromEnvironment();
    bool sessionIdGiven = false;
    // Restarts getopt's scan so the command line can be processed again in the same process;
    // opterr 0 silences getopt's own messages for unknown options.
    optind = 1;
    opterr = 0;
    int option;
    // Short options h, p, s, t, k, a and l all take an argument; only the first four have long
    // names.
    while ((option = getopt_long(argc, argv, "h:p:s:t:k:a:l:", kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 'h':
                params.host = optarg;
                MV_LOGD("[main] argv ip:%s", optarg);
                break;
            case 'p':
                params.port = optarg;
                MV_LOGD("[main] argv port:%s", optarg);
                break;
            case 's':
                params.sessionid = optarg;
                sessionIdGiven = true;
                MV_LOGD("[main] argv Sessionid:%s", torvin::MaskSecret(optarg).c_str());
                break;
            case 't':
                params.startType = optarg;
                MV_LOGD("[main] argv StartType:%s", optarg);
                break;
            case 'l':
                params.language = optarg;
                MV_LOGD("[main] argv Language:%s", optarg);
                break;
            case 'a':
                // Only the exact text 1 turns UDM on; anything else, such as 1x or true, turns it
                // off.
                params.isEnableUDM = std::string(optarg) == "1";
                MV_LOGD("[main] argv isEnableUDM:%d", params.isEnableUDM);
                break;
            default:  // -k and anything unknown are ignored
                break;
        }
    }
    // An explicit -s with an empty value still wins and leaves the session id empty, so
    // SetSessionId refuses it and the function returns -1.
    if (!sessionIdGiven) {
        params.sessionid = handedOver;
    }
    MV_LOGI("[main] host:%s, port:%s, sessionid:%s, startType:%s, language:%s, isEnableUDM: %d",
            params.host.c_str(), params.port.c_str(), torvin::MaskSecret(params.sessionid).c_str(),
            params.startType.c_str(), params.language.c_str(), params.isEnableUDM);
    if (!LoadPortHostSessionID(ServiceManager::GetInstance(), params)) {
        MV_LOGE("[main] load LoadPortHostSessionID failed");
        return -1;
    }
    return 0;
}
