/*
 * Handlers for the tray and local callers. Each checks request.params and then calls AgentService
 * or StartRemoteSession, or sends a notice to the tray's socket; none writes to the answer.
 * Malformed params return -1; most other paths return 0, even when the action itself fails.
 * UkeyAppNotice finds the shortcut resource named by res_id and sends a JSON-RPC request built
 * from it. IsBelowHomeFolder gates the file_path of a remote-application start.
 */
#include "HastorSockTray.h"

#include <algorithm>
#include <cstdint>

#include "AgentService.h"
#include "HastorSockParams.h"
#include "LomacySessions.h"
#include "RcParser.h"
#include "Shortcuts.h"
#include "SpiceSession.h"
#include "StartSession.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/LogFile.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"

namespace {

// An optional integer member: absent gives fallback; false (logged) when it
// is there with another type.
bool OptionalInt(const rapidjson::Value& params, const char* name, int64_t fallback, int64_t& out) {
    // FindMember looks the name up once instead of calling HasMember and then operator[].
    auto it = params.FindMember(name);
    if (it == params.MemberEnd()) {
        out = fallback;
        return true;
    }
    // Only integers are accepted; 3.0 is refused.
    if (!it->value.IsInt64()) {
        MV_LOGE("local message params type is not int64");
        return false;
    }
    out = it->value.GetInt64();
    return true;
}

// vdi_ukey_app_add and vdi_ukey_app_del: the notice for the tray about a
// resource of the shortcut list.
int UkeyAppNotice(const _MvJsonParamsObj& request, const char* method, bool withIcon) {
    const rapidjson::Value& params = request.params;
    // Both ids must be present and be strings; res_id is compared as text, so rc.id 12 matches
    // "12" but not "012".
    if (!params.IsObject() || !params.HasMember("res_id") || !params.HasMember("uks_id")) {
        MV_LOGE("json obj in Local message is invalid!");
        return -1;
    }
    const rapidjson::Value& resId = params["res_id"];
    const rapidjson::Value& uksId = params["uks_id"];
    if (!resId.IsString() || !uksId.IsString()) {
        MV_LOGE("local message params type is not string");
        return -1;
    }
    const std::string wanted(resId.GetString(), resId.GetStringLength());
    // The first matching resource sends the notice; when none matches, the handler returns -1
    // without a log.
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        if (std::to_string(rc.id) != wanted) {
            continue;
        }
        // The request has id 0, and only the add notice carries the icon name.
        const std::string message = JsonRpcRequestText(method, 0, [&](MvJsonRpc& b) {
            b.Add("uks_id", std::string(uksId.GetString(), uksId.GetStringLength()));
            b.Add("uks_name", std::string("remoteApp"));
            b.Add("app_name", rc.name);
            if (withIcon) {
                b.Add("app_icon", ResIconName(rc));
            }
        });
        MV_LOGI("jsonString:%s", message.c_str());
        TupalClient::LocalMessageSendOnly(message, TupalClient::FennigSocketPath());
        return 0;
    }
    return -1;
}

}  // namespace

bool IsBelowHomeFolder(const std::string& path, const std::string& home) {
    // With home "/home/u": "/home/u/a" is below it; "/home/u" and "/home/u/" are not (too short);
    // "/home/user/a" fails the check below because the character after the prefix is 'e'.
    if (home.empty() || path.size() <= home.size() + 1 || path.compare(0, home.size(), home) != 0) {
        return false;
    }
    // "/home/u" + "/...": a folder whose name only begins with the home's is
    // not below it. A home text that ends with "/" is followed by the name.
    return home.back() == '/' || path[home.size()] == '/';
}

int HandlerHasStartedTray(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    AgentService* agent = AgentService::GetInstance();
    // The failure to reach the agent is only logged; the handler still returns 0.
    agent->NotifyIconThread();
    if (!agent->HandleTrayStart()) {
        MV_LOGE("send tray started to the agent failed");
    }
    if (AgentService::GetOsType() == 1) {
        AgentService::uos_disable_force_quit();
    }
    return 0;
}

int HandlerStartUpRemoteApp(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    MV_LOGI("get start up remote app msg !");
    const rapidjson::Value& params = request.params;
    if (!params.IsObject() || !params.HasMember("rcid")) {
        MV_LOGE("Local message don't have member rcid");
        return -1;
    }
    const rapidjson::Value& rcid = params["rcid"];
    // The range 0 to INT32_MAX makes the cast to int32_t exact.
    if (!rcid.IsInt64() || rcid.GetInt64() < 0 || rcid.GetInt64() > INT32_MAX) {
        MV_LOGE("Local message params %s type is error", "rcid");
        return -1;
    }
    MV_LOGI("get rcid is %lu", static_cast<unsigned long>(rcid.GetInt64()));
    torvin::AgentStartSession start;
    start.rcId = static_cast<int32_t>(rcid.GetInt64());
    auto file = params.FindMember("file_path");
    if (file == params.MemberEnd()) {
        // Without file_path, the resource is started with no file.
        StartRemoteSession(&start, std::string());
        return 0;
    }
    if (!file->value.IsString()) {
        MV_LOGE("Local message params %s type is error", "file_path");
        return -1;
    }
    const std::string path(file->value.GetString(), file->value.GetStringLength());
    MV_LOGI("get file_path is %s", path.c_str());
    // A path outside the home folder is not opened; error message 4 is shown instead, and 0 is
    // still returned.
    if (IsBelowHomeFolder(path, XdgUserHomeDir())) {
        StartRemoteSession(&start, path);
    } else {
        TupalClient::ShowErrMsg(4);
    }
    return 0;
}

int HandlerStartSession(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    MV_LOGI("handler start session message");
    const rapidjson::Value& params = request.params;
    if (!params.IsObject() || !params.HasMember("rcid")) {
        MV_LOGE("Handler start session has no rcId");
        return -1;
    }
    int64_t rcid = 0;
    int64_t eventId = 0;
    // rcid is known to be present, so only event_id can fall back to 0.
    if (!OptionalInt(params, "rcid", 0, rcid) || !OptionalInt(params, "event_id", 0, eventId)) {
        return -1;
    }
    torvin::AgentStartSession start;
    start.rcId = static_cast<int32_t>(rcid);
    start.eventId = static_cast<uint32_t>(eventId);
    auto key = params.FindMember("vdi_access_key");
    if (key != params.MemberEnd()) {
        if (!key->value.IsString()) {
            MV_LOGE("local message params type is not string");
            return -1;
        }
        // A longer access key is cut to kAccessKeySize bytes.
        start.accessKey.assign(key->value.GetString(),
                               std::min<size_t>(key->value.GetStringLength(),
                                                torvin::AgentStartSession::kAccessKeySize));
    }
    StartRemoteSession(&start, std::string());
    return 0;
}

int HandRappAddMesage(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    return UkeyAppNotice(request, "vdi_ukey_app_add", true);
}

int HandRappDelMesage(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    return UkeyAppNotice(request, "vdi_ukey_app_del", false);
}

int HandlerRappCloseAllWindow(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    const rapidjson::Value& params = request.params;
    if (!params.IsObject() || !params.HasMember("vdi_msg_rapp_sequence")) {
        MV_LOGE("msg params not have sequence");
        return -1;
    }
    const rapidjson::Value& sequence = params["vdi_msg_rapp_sequence"];
    if (!sequence.IsInt64()) {
        MV_LOGE("local message params type is not int64");
        return -1;
    }
    AgentService::GetInstance()->SetHasRappRunning(static_cast<int>(sequence.GetInt64()), false);
    return 0;
}

int HandlerClearLomacy(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    TupalClient* client = TupalClient::GetInstance();
    const uint32_t serverId = client->GetRappServerId();
    MV_LOGI("clear currentServer id=%d", static_cast<int>(serverId));
    const int sequence = AgentService::GetInstance()->GetLomacySeq(serverId);
    // A sequence of -1, or a nonzero idle-state answer, ends the handler without any action.
    if (sequence == -1) {
        return 0;
    }
    if (TupalClient::QueryIdleState(sequence) != 0) {
        return 0;
    }
    // The logoff is followed by SetQueryCancel(1) on the client.
    LogoffLomacy(sequence);
    client->SetQueryCancel(1);
    return 0;
}

int HandlerSbcReconnect(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    HandleSBCReconnect();
    return 0;
}

int HandlerCancelUpgrade(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    int64_t eventId = 0;
    // Params that are not an object give event_id 0; an event_id of another type returns -1.
    if (request.params.IsObject() && !OptionalInt(request.params, "event_id", 0, eventId)) {
        return -1;
    }
    AgentService::GetInstance()->ReportUpgradeCanceled(static_cast<uint32_t>(eventId));
    return 0;
}
