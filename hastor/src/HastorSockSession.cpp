/*
 * Handlers for session methods. Several of them reply with the raw text of a document held by a
 * singleton (through ReplyText), one formats the VDC address as JSON, one writes the net-detect
 * thresholds as a method result, and others set flags on TimeQryService or the tcmgrd worker.
 * HandlerExceptionLogParse checks each element of "delay-jitter" into an ExceptionReport, packs it
 * with BuildExceptionRecord into a fixed 114-byte record, and pushes it into the ring buffer.
 * Handlers that need the tcmgrd worker return -1 when there is none.
 */
#include "HastorSockSession.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AgentService.h"
#include "HastorSockParams.h"
#include "RcParser.h"
#include "Shortcuts.h"
#include "TimeQryService.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "TupalClient.h"
#include "nadrel/RingBufferInterface.h"

namespace {

// Little-endian whatever the host's order: 0x01020304 becomes the bytes 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The raw text of a document, or no reply (logged) when there is none yet.
int ReplyText(const std::string& text, const char* missing, garvo::RpcAnswer& answer) {
    // An empty document still returns 0, so the server's exchange callback does not log it as a
    // handler error; the answer just has no body.
    if (text.empty()) {
        MV_LOGE("%s", missing);
        return 0;
    }
    answer.Body(text);
    return 0;
}

// Fetched on every call; when it is null the failure is logged once here, and callers only return
// -1.
std::shared_ptr<CLongConnTcmgrdWorker> TcmgrdWorker() {
    std::shared_ptr<CLongConnTcmgrdWorker> worker =
        TimeQryService::GetInstance()->GetTcmgrdWorker();
    if (!worker) {
        MV_LOGE("GetTcmgrdWorker failed!");
    }
    return worker;
}

// A JSON number truncated to 32 unsigned bits, as the record stores it.
bool TruncatedU32(const rapidjson::Value& value, uint32_t& out) {
    // Int64 is tried first and Uint64 covers values above INT64_MAX; both wrap modulo 2^32, so -1
    // gives 0xFFFFFFFF and 4294967301 gives 5.
    if (value.IsInt64()) {
        out = static_cast<uint32_t>(value.GetInt64());
        return true;
    }
    if (value.IsUint64()) {
        out = static_cast<uint32_t>(value.GetUint64());
        return true;
    }
    // A double is taken only when IntegerOfDouble yields a whole value within long long bounds; it
    // is then truncated the same way.
    long long whole = 0;
    if (value.IsDouble() &&
        torvin::IntegerOfDouble(value.GetDouble(), LLONG_MIN, LLONG_MAX, whole)) {
        out = static_cast<uint32_t>(whole);
        return true;
    }
    return false;
}

// One element of "delay-jitter"; false when a member is missing or of a type
// the record cannot hold.
bool ReadExceptionElement(const rapidjson::Value& element, ExceptionReport& report) {
    static const char* const kMembers[] = {"event_time", "server_ip", "delay",    "jitter",
                                           "link_proto", "vm_tag",    "user_name"};
    if (!element.IsObject()) {
        return false;
    }
    // All seven names are checked before any is read, so the operator[] lookups below never ask
    // for an absent member.
    for (const char* name : kMembers) {
        if (!element.HasMember(name)) {
            return false;
        }
    }
    const rapidjson::Value& delay = element["delay"];
    const rapidjson::Value& jitter = element["jitter"];
    const rapidjson::Value& proto = element["link_proto"];
    const rapidjson::Value& user = element["user_name"];
    // Only the three 32-bit fields go through TruncatedU32; delay, jitter and link_proto must be
    // plain integers, so 5.0 is refused there.
    if (!TruncatedU32(element["event_time"], report.eventTime) ||
        !TruncatedU32(element["server_ip"], report.serverIp) ||
        !TruncatedU32(element["vm_tag"], report.vmTag) || !delay.IsInt64() || !jitter.IsInt64() ||
        !proto.IsInt64() || !user.IsString()) {
        return false;
    }
    // Narrowed by the casts: a delay of 70000 is stored as 4464 (70000 - 65536).
    report.delay = static_cast<uint16_t>(delay.GetInt64());
    report.jitter = static_cast<uint16_t>(jitter.GetInt64());
    report.linkProto = static_cast<uint8_t>(proto.GetInt64());
    report.userName.assign(user.GetString(), user.GetStringLength());
    return true;
}

}  // namespace

void BuildExceptionRecord(const ExceptionReport& report, uint8_t record[kExceptionRecordSize]) {
    // The zero fill supplies the padding after a short user name. The layout is eventTime at 0,
    // serverIp at 4, delay at 8, jitter at 10, link proto at 12, vmTag at 13 and the name at 17,
    // which ends at 17 + 97 = 114.
    memset(record, 0, kExceptionRecordSize);
    PutLe32(record + 0, report.eventTime);
    PutLe32(record + 4, report.serverIp);
    record[8] = static_cast<uint8_t>(report.delay);
    record[9] = static_cast<uint8_t>(report.delay >> 8);
    record[10] = static_cast<uint8_t>(report.jitter);
    record[11] = static_cast<uint8_t>(report.jitter >> 8);
    record[12] = report.linkProto;
    PutLe32(record + 13, report.vmTag);
    // Names longer than 97 bytes are cut, and a name of exactly 97 bytes has no terminator.
    memcpy(record + 17, report.userName.data(),
           std::min(report.userName.size(), kExceptionUserNameSize));
}

int HandlerGetClientSN(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    return ReplyText(AgentService::GetInstance()->GetSN(), "get client sn failed", answer);
}

int HandlerSessionGetRcConf(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    return ReplyText(TupalClient::GetInstance()->GetDesktopPolicy(), "get resouce config failed",
                     answer);
}

int HandlerSessionGetConfXml(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    return ReplyText(RcParser::GetInstance()->GetConfXmlText(), "get  config xml failed", answer);
}

int HandlerRappGetConf(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    // Returns the same text as session_get_conf_xml, with its own log message.
    return ReplyText(RcParser::GetInstance()->GetConfXmlText(), "get rapp config xml failed",
                     answer);
}

int HandlerRappGetRcInfo(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    return ReplyText(TupalClient::GetInstance()->GetRappRcInfo(), "get rapp rc failed", answer);
}

int HandRappGetVDCInfo(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    TupalClient* client = TupalClient::GetInstance();
    // The host is a checked address (numeric, or a name that resolved), so it
    // needs no escaping.
    char text[512];
    // The port is written as a JSON string; snprintf cuts the text at 511 characters.
    snprintf(text, sizeof(text), "{\"vdc_ip\": \"%s\", \"vdc_port\": \"%d\"}",
             client->GetVdcHost().c_str(), client->GetVdcPort());
    answer.Body(text);
    return 0;
}

int HandlerExceptionLogParse(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    std::shared_ptr<CLongConnTcmgrdWorker> worker = TcmgrdWorker();
    if (!worker) {
        return -1;
    }
    // When no report is wanted, the handler succeeds without reading params and leaves the answer
    // untouched.
    if (!worker->IsNeedToReportException()) {
        return 0;
    }
    const rapidjson::Value* params = hastorsock::ParamsObject(request);
    const rapidjson::Value* list =
        params != nullptr ? hastorsock::Member(*params, "delay-jitter") : nullptr;
    if (list == nullptr) {
        return -1;
    }
    if (!list->IsArray()) {
        MV_LOGE("local message member type error");
        return -1;
    }
    // Records are pushed one at a time, so a bad element or a full buffer returns -1 after the
    // earlier records are already queued.
    for (const rapidjson::Value& element : list->GetArray()) {
        ExceptionReport report;
        if (!ReadExceptionElement(element, report)) {
            MV_LOGE("json array has error!");
            return -1;
        }
        uint8_t record[kExceptionRecordSize];
        BuildExceptionRecord(report, record);
        if (RingBufferPushOne(record) != 0) {
            MV_LOGE("RingBufferPushOne buffer is full!");
            return -1;
        }
    }
    // Success sends an empty answer.
    answer.Clear();
    return 0;
}

int HandlerNetDetectParmSync(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& answer) {
    std::shared_ptr<CLongConnTcmgrdWorker> worker = TcmgrdWorker();
    if (!worker) {
        return -1;
    }
    // The keys are ordered by GetThreshold's index 0 to 5.
    static const char* const kThresholdKeys[CLongConnTcmgrdWorker::kThresholdCount] = {
        "latency_threshold_vorn", "jitter_threshold_vorn", "latency_threshold_hedc",
        "jitter_threshold_hedc",  "latency_threshold_3d",  "jitter_threshold_3d"};
    // The peer takes the answer as a notice of the method, on a line of its own.
    MvJsonRpc& result = answer.OpenMethodResult("netdetect_parm_sync", true);
    result.StartObject();
    result.AddBool("is_support_netdetect", worker->IsSupportNetdet());
    result.AddBool("is_vdc_connected", worker->IsVdcConnected());
    for (size_t i = 0; i < CLongConnTcmgrdWorker::kThresholdCount; ++i) {
        result.Add(kThresholdKeys[i], static_cast<uint32_t>(worker->GetThreshold(i)));
    }
    result.EndObject();
    return 0;
}

int HandlerGetVdcTime(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    if (!TcmgrdWorker()) {
        return -1;
    }
    // Only sets the wanted flag; the worker lookup above just makes the call fail when there is no
    // tcmgrd link.
    TimeQryService::GetInstance()->SetVdcTimeWanted(true);
    return 0;
}

int HandlerCloseGetVdcTime(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    if (!TcmgrdWorker()) {
        return -1;
    }
    TimeQryService::GetInstance()->SetVdcTimeWanted(false);
    return 0;
}

int HandlerUpdateClientName(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    MV_LOGI("HandlerUpdateClientName");
    std::shared_ptr<CLongConnTcmgrdWorker> worker = TcmgrdWorker();
    if (!worker) {
        return -1;
    }
    worker->SetChangeClientName();
    return 0;
}

int HandlerResetShortcuts(const _MvJsonParamsObj& /*request*/, garvo::RpcAnswer& /*answer*/) {
    MV_LOGI("get reset shortcuts msg !");
    ShortcutService::GetInstance()->ResetShortcuts();
    return 0;
}
