// The session-parameter table that hastor fills while it queries and starts a
// desktop, and get_session_params, which hands it to the desktop session.
#include "SessionParams.h"

#include <cinttypes>
#include <cstdlib>
#include <map>

#include "AgentService.h"
#include "RcParser.h"
#include "SpiceSession.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "TupalClient.h"

namespace {

// Values are sent cut to this many characters.
constexpr size_t kMaxValueLength = 511;

// Positions in VdMapKeys: 13 is rclength and 40 is securestart, so both must move with the table.
constexpr int kRcLengthIndex = 13;
constexpr int kSecureStartIndex = 40;

// The value as a log line may show it.
std::string ForLog(const std::string& key, const std::string& value) {
    // Masking is chosen by key name alone, so a value is shown whole under any key that is not
    // secret.
    return torvin::IsSecretKey(key) ? torvin::MaskSecret(value) : value;
}

}  // namespace

// The order here is the order of the fields in the get_session_params answer;
// HandlerGetSessionParams walks exactly 42 entries.
const char* const TupalClient::VdMapKeys[42] = {
    "corvel",      "host",           "port",        "vmid",       "vmtag",       "user",
    "domain",      "password",       "safepwd",     "loginmode",  "vdiuser",     "title",
    "addtype",     "rclength",       "adddomain",   "bisbind",    "binddomain",  "binduser",
    "resid",       "rcmode",         "os_type",     "graphic",    "twfid",       "vhost",
    "vport",       "homepath",       "desktoppath", "pathaccess", "isswitchrc",  "rctype",
    "showappmax",  "singleinstance", "apppath",     "appparam",   "appdir",      "usefilepath",
    "fileapppath", "relatefilepath", "mappath",     "fullscreen", "securestart", "voriginhost",
};

void TupalClient::StoreInMap(const char* key, const std::string& value, int level) {
    bool replaced;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // insert_or_assign overwrites, so the latest value for a key wins; the lock is released
        // before logging.
        auto inserted = VdMap.insert_or_assign(key, value);
        replaced = !inserted.second;
    }
    MV_LOG(level, "Insert VdMap[%s]:%s, %s", key, ForLog(key, value).c_str(),
           replaced ? "replaced" : "new");
}

void TupalClient::InsertMap(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        MV_FATAL("InsertMap called without a key or value");
    }
    StoreInMap(key, value, LOG_LEVEL_DEBUG);
}

void TupalClient::InsertMap(const char* key, uint64_t value) {
    if (key == nullptr) {
        MV_FATAL("InsertMap called without a key");
    }
    // 24 bytes hold the largest uint64_t, 18446744073709551615, which has 20 digits, plus the
    // terminator.
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, value);
    // Numbers are logged at info level and texts at debug level.
    StoreInMap(key, text, LOG_LEVEL_INFO);
}

bool TupalClient::GetVdMapValue(const std::string& key, std::string& value) const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    auto found = VdMap.find(key);
    if (found == VdMap.end()) {
        return false;
    }
    value = found->second;
    return true;
}

std::map<std::string, std::string> TupalClient::GetVdMap() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // A copy taken under the lock, so the handler reads a consistent table.
    return VdMap;
}

// Answers get_session_params: it fills in the per-request entries, then sends the table as one
// object in VdMapKeys order.
int HandlerGetSessionParams(const _MvJsonParamsObj& request, garvo::RpcAnswer& answer) {
    TupalClient* client = TupalClient::GetInstance();
    AgentService* agent = AgentService::GetInstance();
    int32_t sessionPid;
    {
        // A corvel that asks at once is known once its start has recorded it.
        std::lock_guard<std::mutex> lock(SessionStartMutex());
        sessionPid = agent->GetSessionPid();
    }

    // A malformed request returns -1 before anything is written to answer.
    if (!request.params.IsObject()) {
        MV_LOGE("local message params type is not object");
        return -1;
    }
    auto pid = request.params.FindMember("pid");
    if (pid == request.params.MemberEnd()) {
        MV_LOGE("local message member is error");
        return -1;
    }
    if (!pid->value.IsInt64()) {
        MV_LOGE("local message params type is not int64");
        return -1;
    }
    // Only the desktop session itself is told to start securely.
    const bool foreign = static_cast<int32_t>(pid->value.GetInt64()) != sessionPid;

    // A plain desktop carries no remote-application options from an earlier start.
    if (agent->GetCurRcType() == 0) {
        // Set through InsertMap, so these keys stay present with neutral values instead of being
        // removed.
        for (const char* key : {"isswitchrc", "showappmax", "singleinstance", "usefilepath"}) {
            client->InsertMap(key, "0");
        }
        client->InsertMap("rctype", static_cast<uint64_t>(0));
        for (const char* key :
             {"apppath", "appparam", "appdir", "fileapppath", "relatefilepath", "mappath"}) {
            client->InsertMap(key, "");
        }
    }

    // An empty origin host fails the request with -1 after the rc options have already been reset.
    const std::string originHost = client->GetVdcOriginHost();
    if (originHost.empty()) {
        MV_LOGE("Origin host is empty");
        return -1;
    }
    client->InsertMap("voriginhost", originHost.c_str());

    const std::map<std::string, std::string> params = client->GetVdMap();
    // The answer, and the same with the secrets masked for the log.
    garvo::RpcAnswer logged(request.id);
    MvJsonRpc& builder = answer.OpenResult();
    MvJsonRpc& logBuilder = logged.OpenResult();
    for (MvJsonRpc* b : {&builder, &logBuilder}) {
        b->StartObject();
    }
    // Keys are sent in table order; a key missing from the copy is skipped, not sent empty.
    for (int i = 0; i < 42; ++i) {
        const std::string key = TupalClient::VdMapKeys[i];
        // A caller whose pid is not the session's gets securestop in place of the stored
        // securestart value.
        if (i == kSecureStartIndex && foreign) {
            builder.Add(key, std::string("securestop"));
            logBuilder.Add(key, std::string("securestop"));
            continue;
        }
        // rclength always comes from RcParser's current count, never from VdMap.
        if (i == kRcLengthIndex) {
            const std::string count = std::to_string(RcParser::GetInstance()->GetRcCount());
            builder.Add(key, count);
            logBuilder.Add(key, count);
            continue;
        }
        auto found = params.find(key);
        if (found == params.end()) {
            MV_LOGE("not found key[ %s ] value", key.c_str());
            continue;
        }
        // Cut to 511 characters; the log copy masks secret keys.
        const std::string value = found->second.substr(0, kMaxValueLength);
        builder.Add(key, value);
        logBuilder.Add(key, ForLog(key, value));
        MV_LOGD("login parameter key:[ %s ], value:[ %s ]", key.c_str(),
                ForLog(key, value).c_str());
    }
    for (MvJsonRpc* b : {&builder, &logBuilder}) {
        b->EndObject();
    }
    MV_LOGI("params sendString :%s", logged.Text().c_str());
    // Only the desktop session's own request is reported to the agent.
    if (!foreign) {
        agent->NoteSessionParamsFetched(sessionPid);
    }
    return 0;
}
