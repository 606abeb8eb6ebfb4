/*
 * Answers the hastor.sock methods that work on desktop resources and snapshots. Each handler
 * checks its params, acts on the resource AgentService records as current (its rc id or VM id)
 * through TupalClient or the desktop start helpers, and fills the answer. A return of -1 marks the
 * request as failed; the VM query instead returns 0 with an error object as its body, so the
 * caller reads the error from the answer.
 */
#include "HastorSockResources.h"

#include <signal.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AgentService.h"
#include "HastorSockParams.h"
#include "RcParser.h"
#include "SpiceSession.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"

// The pid must be an integer but is not range-checked: only its low 32 bits are kept, so
// 4294967297 records 1 and 4294967295 records -1. The list is answered for the VDC that
// TupalClient holds as current.
int HandlerGetRcList(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    const rapidjson::Value& params = request.params;
    if (!params.IsObject() || !params.HasMember("pid")) {
        MV_LOGE("Local message don't have member pid");
        return -1;
    }
    const rapidjson::Value& pid = params["pid"];
    if (!pid.IsInt64()) {
        MV_LOGE("Local message params type is error");
        return -1;
    }
    TupalClient* client = TupalClient::GetInstance();
    client->SetSessionBarPid(static_cast<int32_t>(static_cast<uint32_t>(pid.GetInt64())));

    if (!RcParser::GetInstance()->AnswerRcList(answer, client->GetCurVdcId())) {
        MV_LOGE("get resource list string failed!");
        return -1;
    }
    return 0;
}

// A negative vmid is refused; any other vmid that is not the current desktop's gets code -1002.
// The query result is mapped: -2 gives -1000 (time out), any other nonzero value gives -1001, and
// 0 puts the query's own result text in the body. Each of these returns 0.
int HandlerVirtualDesktopQuery(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    int64_t vmid = 0;
    if (!hastorsock::Int64Member(request, "vmid", vmid, 0)) {
        return -1;
    }
    AgentService* agent = AgentService::GetInstance();
    const uint64_t current = agent->GetVmId();
    if (static_cast<uint64_t>(vmid) != current) {
        answer.Body("{\"error\":{\"code\":-1002, \"message\":\"Invalide VM ID\"}}");
        MV_LOGE(" receive vmid[ %lu ]  and current vmid [ %lu ] are inconsistent",
                static_cast<unsigned long>(vmid), static_cast<unsigned long>(current));
        return 0;
    }
    const int rcId = agent->GetCurRcId();
    TupalClient* client = TupalClient::GetInstance();
    int ret = client->VDesktopQuery(rcId, false);
    if (ret == -2) {
        answer.Body("{\"error\":{\"code\":-1000, \"message\":\"Time Out\"}}");
    } else if (ret != 0) {
        answer.Body("{\"error\":{\"code\":-1001, \"message\":\"Other Error\"}}");
    } else {
        answer.Body(client->GetVDesktopQueryResult());
    }
    MV_LOGI("query current vdesktop [ %d ] success, state: [ %d ]", rcId, ret);
    return 0;
}

// The vmid is only checked to be a non-negative integer; what starts is always the current
// resource, with 0 as StartVdesktop's second argument, and a negative result fails the request.
int HandlerVirtualDesktopStart(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    int64_t vmid = 0;
    if (!hastorsock::Int64Member(request, "vmid", vmid, 0)) {
        return -1;
    }
    if (StartVdesktop(AgentService::GetInstance()->GetCurRcId(), 0) < 0) {
        MV_LOGE("start vdesktop failed.");
        return -1;
    }
    return 0;
}

// No params are read: reset here and power-off below both act on the current rc id, and any
// nonzero result fails the request.
int HandlerVirtualDesktopReset(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    const int rcId = AgentService::GetInstance()->GetCurRcId();
    if (TupalClient::GetInstance()->VDesktopReset(rcId) != 0) {
        MV_LOGE("reset virtual desktop [ %d ] failed", rcId);
        return -1;
    }
    MV_LOGI("reset vdesktop [ %d ] success", rcId);
    return 0;
}

int HandlerVirtualDesktopPoweroff(const _MvJsonParamsObj& /*request*/,
                                  garvo::RpcAnswer& /*answer*/) {
    const int rcId = AgentService::GetInstance()->GetCurRcId();
    if (TupalClient::GetInstance()->VDesktopPowerOff(rcId) != 0) {
        MV_LOGE("poweroff virtual desktop[%d] failed", rcId);
        return -1;
    }
    MV_LOGI("poweroff vdesktop [ %d ]  success", rcId);
    return 0;
}

// rcid may be any integer and is cut to int. The title is set and the old corvel is killed before
// the new start, whatever the bar check found.
int HandlerVirtualDesktopSwitch(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    int64_t rcid = 0;
    if (!hastorsock::Int64Member(request, "rcid", rcid)) {
        return -1;
    }
    const int rcId = static_cast<int>(rcid);
    TupalClient* client = TupalClient::GetInstance();
    AgentService* agent = AgentService::GetInstance();
    client->SetTitle(rcId);
    // The session bar's pid came from a caller: it is passed to wardeck only
    // when it is a process of the desktop session hastor started. Looked at
    // before corvel ends, while the bar still hangs below it.
    const int32_t sessionPid = agent->GetSessionPid();
    const int32_t barPid = client->GetSessionBarPid();
    const bool barOfOurSession =
        barPid > 0 && IsLiveChild(sessionPid, "corvel") && IsDescendantOf(barPid, sessionPid);
    ForceKillProcess(sessionPid, "corvel");
    if (barOfOurSession) {
        // The SIGTERM for the bar is handed to wardeck through its socket path.
        TupalClient::SendKillSignal(SIGTERM, barPid, TupalClient::WardeckSocketPath());
    } else if (barPid > 0) {
        MV_LOGE("session bar pid %d is no process of the desktop session, not signalled",
                static_cast<int>(barPid));
    }
    if (StartVdesktop(rcId) < 0) {
        MV_LOGE("start vdesktop failed");
        return -1;
    }
    MV_LOGI("switch vdesktop [ %d ] success", rcId);
    return 0;
}

int HandlerSwitchRc(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    HandleSwitchRc();
    return 0;
}

int HandlerClearSpicec(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    TupalClient::ClearSpicec();
    return 0;
}

// A query that succeeds but yields an empty list still fails the request, so this answer never
// carries an empty body.
int HandlerSnapshotGetList(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    TupalClient* client = TupalClient::GetInstance();
    if (client->SnatshotQuery(AgentService::GetInstance()->GetCurRcId()) != 0) {
        MV_LOGE("SnatshotQuery get list failed");
        return -1;
    }
    std::string list = client->GetSnapshotList();
    if (list.empty()) {
        MV_LOGE("SnatshotQuery list is empty");
        return -1;
    }
    answer.Body(list);
    return 0;
}

// The three members are looked up in turn, and the first missing one ends the request; all three
// must then be strings.
int HandlerSnapshotRecover(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    const rapidjson::Value* params = hastorsock::ParamsObject(request);
    if (params == nullptr) {
        return -1;
    }
    const rapidjson::Value* id = hastorsock::Member(*params, "snatid");
    const rapidjson::Value* cmd = id != nullptr ? hastorsock::Member(*params, "cmd") : nullptr;
    const rapidjson::Value* name = cmd != nullptr ? hastorsock::Member(*params, "name") : nullptr;
    if (name == nullptr) {
        return -1;
    }
    // The snapshot id is sent as text like the other two.
    if (!id->IsString() || !cmd->IsString() || !name->IsString()) {
        MV_LOGE("local message params type is not string");
        return -1;
    }
    // Read as "%u" reads it (blanks, a sign, then digits; whatever follows is
    // ignored, and "-n" wraps around), with a text that does not start with
    // a number leaving the all-ones value. A number beyond 32 bits is refused.
    unsigned int command = 4294967295u;
    const torvin::DecimalScan scan =
        torvin::ScanDecimal(std::string(cmd->GetString(), cmd->GetStringLength()));
    if (scan.digits) {
        if (scan.wideOverflow || scan.magnitude > UINT_MAX) {
            MV_LOGE("snapshot recover command out of range");
            return -1;
        }
        const auto magnitude = static_cast<unsigned int>(scan.magnitude);
        // Traced through the cast below, which keeps the low 16 bits: "5" sends 5, "-1" becomes
        // 4294967295 and sends 65535, "abc" keeps the all-ones value and also sends 65535, "70000"
        // sends 4464, and "4294967296" is refused above.
        command = scan.negative ? 0u - magnitude : magnitude;
    }
    const std::string snapshotId(id->GetString(), id->GetStringLength());
    const std::string snapshotName(name->GetString(), name->GetStringLength());
    TupalClient* client = TupalClient::GetInstance();
    if (client->SnatshotRecover(AgentService::GetInstance()->GetCurRcId(), snapshotId.c_str(),
                                static_cast<uint16_t>(command), snapshotName.c_str()) < 0) {
        MV_LOGE("SnatshotQuery status failed");
        return -1;
    }
    answer.Body(client->GetSnapshotRecoverResult());
    // An empty result is only logged: the request still counts as done, with an empty answer.
    if (answer.empty()) {
        MV_LOGE("get snapshot recover result failed");
    }
    return 0;
}

int HandlerSnapshotQuery(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    TupalClient* client = TupalClient::GetInstance();
    if (client->SnatshotQueryStatus(AgentService::GetInstance()->GetCurRcId()) != 0) {
        MV_LOGE("SnatshotQuery get status failed");
        return -1;
    }
    answer.Body(client->GetSnapshotProgress());
    if (answer.empty()) {
        MV_LOGE("get snapshot query status failed");
    }
    return 0;
}

// Maps a requested socket to the full shared path of either the fennig socket or the kimbal
// socket, taking the bare name or that full path; anything else, another folder included, yields
// empty text, which the caller refuses.
std::string UsedResesInfoSocket(const std::string& filePath) {
    for (const morvane::shared::Name* name :
         {&morvane::shared::kFennigSocket, &morvane::shared::kKimbalSocket}) {
        const std::string path = torvin::paths::Shared(*name);
        if (filePath == name->name || filePath == path) {
            return path;
        }
    }
    return std::string();
}

int HandlerGetUsedResesInfo(const _MvJsonParamsObj& request, garvo::RpcAnswer& /*answer*/) {
    std::string filePath;
    if (!hastorsock::StringMember(request, "file_path", filePath)) {
        return -1;
    }
    MV_LOGI("peer unix sock add:%s", filePath.c_str());
    const std::string path = UsedResesInfoSocket(filePath);
    if (path.empty()) {
        MV_LOGE("used resources are sent only to the tray's or the session bar's socket, not %s",
                filePath.c_str());
        return -1;
    }
    // The list goes out as a usb_manage_used_res_info request, with one object per used-resources
    // entry and rcid written signed; the hastor.sock answer itself stays empty.
    const std::string message = JsonRpcRequestText("usb_manage_used_res_info", 0, [](MvJsonRpc& b) {
        b.AddKey("result");
        b.StartArray();
        for (const AgentService::UsedResInfo& info :
             AgentService::GetInstance()->GetUsedResInfo()) {
            b.StartObject();
            b.Add("rcid", static_cast<int32_t>(info.rcId));
            b.Add("rc_type", info.rcType);
            b.Add("pid", info.pid);
            b.EndObject();
        }
        b.EndArray();
    });
    // The message is sent to the resolved full path, never to the caller's text, so a bare name
    // reaches the same socket as its full path.
    TupalClient::SendLocalMessage(message, path);
    MV_LOGI("result sendString :%s", message.c_str());
    return 0;
}
