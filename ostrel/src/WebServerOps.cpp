// The endpoint's operations for an ordinary sign-in: the session state, the
// hastor start and the resource starts through it, the version check and the
// client information. Every handler writes the plain reply record and
// returns 0.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "AuthKeep.h"
#include "OstrelTuning.h"
#include "SocketServer.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "WebServer.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// Reads the steady clock in milliseconds, so gaps measured with it do not jump when the wall clock
// is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An argument that is present but empty counts as missing, so every handler that uses this check
// treats "" the same as no argument.
bool HasArg(const Params& params, size_t index) {
    return params.args.size() > index && !params.args[index].empty();
}

// F_OK tests only that the path exists, not whether it can be read.
bool FileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

// The port of GET_CLIENT_INFO: decimal, "0x" hexadecimal or a leading-0
// octal number up to 65535; characters after the number are ignored.
static bool PortStrToUShort(const std::string& text, uint16_t& port) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets strtoul choose the base from the prefix: "0x1F90" gives 8080 and "010" gives 8.
    // errno is cleared just before the call because strtoul sets ERANGE only on overflow and never
    // clears it.
    unsigned long value = strtoul(start, &end, 0);
    // strtoul would accept a leading sign and negate the value, so text that starts with a sign is
    // refused outright. An empty string fails because end stays at start.
    if (end == start || errno == ERANGE || value > 65535 || text[0] == '-' || text[0] == '+') {
        MV_LOGE("convert port str(%s) to uint16_t failed.", text.c_str());
        return false;
    }
    // "8080abc" still yields 8080; only a warning is logged.
    if (*end != '\0') {
        MV_LOGW("port str(%s) has trailing characters, ignored", text.c_str());
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// The first call always passes. Each later call passes only if more than startGapMs_ has passed
// since the previous call. The timestamp is updated even when the check fails, so rapid retries
// keep being refused.
bool WebServer::StartTimeCheck() {
    int64_t now = SteadyMs();
    bool passed = !hadRemoteSessionStart_ || llabs(now - lastRemoteSessionStart_) > startGapMs_;
    hadRemoteSessionStart_ = true;
    lastRemoteSessionStart_ = now;
    return passed;
}

int WebServer::CheckIsLogin(const Params& params, std::string& reply) {
    // CheckVer upgrades only after this flag has been set, and it clears the flag once it has
    // acted.
    loginChecked_ = true;
    bool held = !agent_.GetSessionId().empty();
    std::string sn = agent_.GetSN();
    std::string mac = agent_.GetMac();
    // The message is "sn,mac", or empty only when both are empty; one empty part still gives a
    // comma, such as ",mac".
    std::string msg = sn.empty() && mac.empty() ? "" : sn + "," + mac;
    FormatResponse(params.op, held, msg, 0, params, reply);
    return 0;
}

int WebServer::SetBrower(const Params& params, std::string& reply) {
    long long type = 0;
    // The range 0..INT_MAX makes the int cast lossless. Text that is not a whole decimal number
    // answers with code 1.
    if (!HasArg(params, 0) || !torvin::ParseWholeDecimal(params.args[0], 0, INT_MAX, type)) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    agent_.SetBrowserType(static_cast<int>(type));
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::SetStartType(const Params& params, std::string& reply) {
    if (!HasArg(params, 0)) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    agent_.SetStartType(params.args[0]);
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::SetTWFID(const Params& params, std::string& reply) {
    if (!HasArg(params, 0)) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    // The id is stored before the two configs are fetched. The resource config is not fetched if
    // the main config fails. On either failure the id is cleared again, so CheckLogout and
    // GetSessionID report no session.
    agent_.SetSessionId(params.args[0]);
    bool passed = false;
    if (!agent_.GetConfig(XML_CONFIG)) {
        MV_LOGE("GetConfig XML_CONFIG is failed!");
    } else if (!agent_.GetConfig(XML_RESOURCE)) {
        MV_LOGE("GetConfig XML_RESOURCE is failed!");
    } else {
        passed = true;
    }
    if (!passed) {
        agent_.SetSessionId("");
    } else if (AuthKeepManager* keep = authKeep_.load()) {
        // A key for later sign-ins by the launcher; the sign-in stands without.
        if (!keep->InitAuthKeyManager()) {
            MV_LOGW("no authentication key is asked for this session");
        }
    }
    FormatResponse(params.op, passed, "", 0, params, reply);
    return 0;
}

int WebServer::StartService(const Params& params, std::string& reply) {
    // A local hardware feature is sought only when the MAC is the zero MAC. Its failure is logged
    // but does not stop the start.
    if (agent_.GetMac() == kZeroMac && !agent_.LocalCurrentHWFeature()) {
        MV_LOGE("[WebServer] LocalCurrentHWFeature failed!");
    }
    agent_.update_session();
    // hastor finds this agent only by ostrel.sock: a name lost meanwhile is
    // taken back before hastor starts, or the page is told who keeps it.
    SocketServerThread* sockets = sockets_.load();
    std::string lost;
    // If the socket name cannot be kept, the reply carries code 2 and the text filled by KeepName,
    // and hastor is not started.
    if (sockets != nullptr && !sockets->KeepName(&lost)) {
        MV_LOGE("%s: hastor not started", lost.c_str());
        FormatResponse(params.op, false, lost, 2, params, reply);
        return 0;
    }
    // Registered before the start, so that a notice that comes before the
    // wait still ends it.
    EventWait wait;
    LockEvent(wait, kEventServiceStarted);
    int error = 0;
    std::string why;
    // A failed start passes back the error code and the reason that StartMorvaneHastor filled in.
    if (agent_.StartMorvaneHastor(agent_.GetVdcHost(), agent_.GetVdcPort(), error, &why) != 0) {
        MV_LOGE("start hastor failed");
        FormatResponse(params.op, false, why, error, params, reply);
        return 0;
    }
    MV_LOGI("hastor starting......");
    // Binding to the current hastor generation lets the end of this hastor's session end the wait
    // early, which is what sets wait.ended.
    BindToHastor(wait, agent_.GetHastorGeneration());
    if (!WaitEvent(wait, serviceWaitMs_)) {
        // A hastor, or tray agent, that could not start said why before it
        // ended, and the caller is told; so is a name lost while it started.
        std::string why;
        if (wait.ended) {
            why = agent_.HastorStartFailure();
            MV_LOGE("hastor's session ended before its tray agent started%s%s",
                    why.empty() ? "" : ": ", why.c_str());
        } else {
            MV_LOGE("wait service event timeout !");
        }
        // When hastor left no reason, a socket name lost during the start is the next explanation
        // looked for.
        if (why.empty() && sockets != nullptr) {
            sockets->KeepName(&why);
        }
        if (why.empty()) {
            // The last resort is a fixed text. The wait is shown in whole seconds by integer
            // division: 30000 ms gives "30 s" and 2500 ms gives "2 s".
            why = wait.ended ? "hastor ended before its tray agent started"
                             : "hastor's tray agent did not start in " +
                                   std::to_string(serviceWaitMs_ / 1000) + " s";
        }
        FormatResponse(params.op, false, why, 2, params, reply);
        return 0;
    }
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::CheckLogout(const Params& params, std::string& reply) {
    // Success here means no session id is held.
    FormatResponse(params.op, agent_.GetSessionId().empty(), "", 0, params, reply);
    return 0;
}

int WebServer::GetSessionID(const Params& params, std::string& reply) {
    std::string id = agent_.GetSessionId();
    replySecret_ = id;
    FormatResponse(params.op, !id.empty(), id, 0, params, reply);
    return 0;
}

void WebServer::LogoutHastor() {
    if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendLogoutMsg();
    }
    // Clearing the shown flag lets CheckVer show the version error again in the next session.
    SetVersionErrorShown(0);
}

int WebServer::Logout(const Params& params, std::string& reply) {
    LogoutHastor();
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::GetHID(const Params& params, std::string& reply) {
    FormatResponse(params.op, true, agent_.GetHardId(), 0, params, reply);
    return 0;
}

int WebServer::GetAllHID(const Params& params, std::string& reply) {
    FormatResponse(params.op, true, agent_.GetAllHardId(), 0, params, reply);
    return 0;
}

int WebServer::StartRemoteSession(const Params& params, std::string& reply) {
    if (!HasArg(params, 0)) {
        // The busy flag is cleared even on a malformed call, so a caller can recover from a flag
        // left set.
        remoteSessionBusy_ = false;
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    // The timing check runs before the busy check, so a call refused for being too fast (code 6)
    // still moves the timestamp.
    if (!StartTimeCheck()) {
        MV_LOGE("start remote session is too fast");
        FormatResponse(params.op, false, "", 6, params, reply);
        return 0;
    }
    int32_t rcId = torvin::LeadingInt(params.args[0]);
    if (remoteSessionBusy_) {
        MV_LOGE("remote is start");
        // A start already in progress answers failure with code 0.
        FormatResponse(params.op, false, "", 0, params, reply);
        return 0;
    }
    std::string held = Agent::SessionNamesHeld();
    if (!held.empty()) {
        MV_LOGE("%s: the remote session cannot start", held.c_str());
        FormatResponse(params.op, false, held, 3, params, reply);
        return 0;
    }
    // The flag is set only after every early return above, and it is cleared at the end of each
    // path that follows.
    remoteSessionBusy_ = true;
    // An access key is sent only in UDM mode; otherwise an empty key is sent.
    std::string accessKey = agent_.IsUdmMode() ? agent_.GetUdmAccessKey() : "";

    // The start carries an event id of its own; only hastor's answer with
    // that id ends this wait.
    uint32_t eventId = NextEventId();
    EventWait wait;
    LockEvent(wait, kEventStartResult, eventId);
    // The end of this hastor's session ends the wait: no answer can come then.
    BindToHastor(wait, agent_.GetHastorGeneration());
    bool sent = false;
    if (SocketServerThread* sockets = sockets_.load()) {
        sent = sockets->StartRemoteSession(rcId, accessKey, eventId);
    } else {
        MV_LOGW("Has no valid client");
    }
    // An order that never went out gets no answer: the request ends now
    // rather than after the whole wait.
    bool notified = sent && WaitEvent(wait, remoteWaitMs_);
    int64_t errCode;
    if (notified && wait.result == 0) {
        errCode = 0;
    } else if (!notified) {
        if (!sent) {
            MV_LOGE("the start of rc id:%d could not be sent to hastor", rcId);
        } else if (wait.ended) {
            MV_LOGE("hastor's session ended before it answered the start of rc id:%d", rcId);
        } else {
            MV_LOGE("wait start remote session result timeout, rc id:%d", rcId);
        }
        errCode = 3;
    } else {
        // Hastor's result codes are mapped to reply codes: 1→6, 2→7, 3→8 and 4→4; any other code
        // becomes 3. For example, a result of 2 answers with code 7.
        switch (wait.result) {
            case 1:
                errCode = 6;
                break;
            case 2:
                errCode = 7;
                break;
            case 3:
                errCode = 8;
                break;
            case 4:
                errCode = 4;
                break;
            default:
                errCode = 3;
                break;
        }
    }
    remoteSessionBusy_ = false;
    FormatResponse(params.op, errCode == 0, "", errCode, params, reply);
    return 0;
}

int WebServer::SetLogLevel(const Params& params, std::string& reply) {
    long long level = 0;
    long long module = 0;
    if (!HasArg(params, 0) || !HasArg(params, 1) ||
        !torvin::ParseWholeDecimal(params.args[0], INT_MIN, INT_MAX, level) ||
        !torvin::ParseWholeDecimal(params.args[1], INT_MIN, INT_MAX, module)) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    // Module 1 sets this process's own log level. Any other module is forwarded to hastor. With no
    // socket server it is silently dropped, yet the reply still reports success.
    if (module == 1) {
        ::SetLogLevel(static_cast<int>(level));
    } else if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendLogLevel(static_cast<int>(level), static_cast<int>(module));
    }
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::SetLanguage(const Params& params, std::string& reply) {
    // With no argument nothing changes and the reply is a success.
    if (HasArg(params, 0)) {
        // The language reaches a script and hastor's command line: only a
        // language code is taken.
        if (!Agent::IsLanguageCode(params.args[0])) {
            MV_LOGE("[WebServer] language refused, not a language code");
            FormatResponse(params.op, false, "", 1, params, reply);
            return 0;
        }
        agent_.SetLanguage(params.args[0]);
        // One argument of the script, never shell text.
        agent_.RunLanguageSwitch(params.args[0]);
    }
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

int WebServer::GetClientInfo(const Params& params, std::string& reply) {
    uint16_t port = 0;
    // Exactly two arguments are needed: the host first, then a port in any form PortStrToUShort
    // accepts, such as "0x1F90".
    if (params.args.size() != 2 || !HasArg(params, 0) || !HasArg(params, 1) ||
        !PortStrToUShort(params.args[1], port)) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    std::string sn = agent_.GetSN();
    std::string mac = agent_.GetMac();
    std::string ipv4;
    std::string ipv6;
    // On failure both addresses are cleared, so the reply never carries a partial result.
    if (agent_.GetClientIpAddr(params.args[0], port, ipv4, ipv6) != 0) {
        MV_LOGE("get real ip failed");
        ipv4.clear();
        ipv6.clear();
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    const std::pair<const char*, const std::string*> members[] = {
        {"dev_sn", &sn}, {"mac", &mac}, {"ip", &ipv4}, {"real_ipv6", &ipv6}};
    for (const auto& member : members) {
        writer.Key(member.first);
        // Passing an explicit length keeps each value whole, including any embedded NUL bytes.
        writer.String(member.second->data(),
                      static_cast<rapidjson::SizeType>(member.second->size()));
    }
    writer.EndObject();
    // The JSON always has all four keys. Success only says that at least one value is non-empty.
    bool any = !sn.empty() || !mac.empty() || !ipv4.empty() || !ipv6.empty();
    FormatResponse(params.op, any, std::string(buffer.GetString(), buffer.GetSize()), 0, params,
                   reply);
    return 0;
}

int WebServer::GetClientVer(const Params& params, std::string& reply) {
    // Any argument at all is refused with code 1. An unknown local version answers with code 11.
    if (!params.args.empty()) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    std::string version = agent_.GetClientVersion();
    if (version.empty()) {
        FormatResponse(params.op, false, "", 11, params, reply);
        return 0;
    }
    FormatResponse(params.op, true, version, 0, params, reply);
    return 0;
}

int WebServer::CheckVer(const Params& params, std::string& reply) {
    // A missing version or the literal "null" is answered with success and no update.
    if (!HasArg(params, 0) || params.args[0] == "null") {
        MV_LOGI("[UDM] server client version is empty, maybe it's udm, don't update");
        FormatResponse(params.op, true, "", 0, params, reply);
        return 0;
    }
    const std::string& offered = params.args[0];
    if (!agent_.GetAutoUpdateSetting()) {
        MV_LOGI("vdc not allow autostart!,we don't auto update!!");
        FormatResponse(params.op, true, "", 0, params, reply);
        return 0;
    }
    // ok starts as an exact string match between the offered version and the local version.
    bool ok = offered == agent_.GetClientVersion();
    // Pendra mode is a second argument of exactly "1". A pending download error is reported once
    // with code 12 and then cleared.
    bool pendra = params.args.size() > 1 && params.args[1] == "1";
    if (pendra) {
        agent_.SetStartType("pendra");
        if (IsDownloadError()) {
            SetDownloadError(false);
            FormatResponse(params.op, false, "", 12, params, reply);
            return 0;
        }
    }
    // The update's own lock, which no user can forge; a marker in the shared
    // run folder could be made by anyone.
    if (agent_.ClientIsUpdating()) {
        ok = false;
    }
    // Whether an upgrade is possible is decided from the offered version before the pendra
    // override below can change ok.
    bool upgradable = agent_.CheckUpgrade(offered);
    if (pendra && !ok && !agent_.checkVersionUpdatePendraScene(offered)) {
        ok = true;  // the server's version is not taken in the pendra scene
    }
    if (agent_.CheckIsSameUser()) {
        // An upgrade runs only on a version mismatch, after CheckIsLogin has set the flag, and
        // when CheckUpgrade allows it. Clearing the flag stops a repeat until the next
        // CheckIsLogin. In pendra mode the screen argument is "1".
        if (!ok && loginChecked_ && upgradable) {
            std::string screen = HasArg(params, 1) ? params.args[1] : "0";
            agent_.Upgrade(agent_.GetVdcHost(), agent_.GetVdcPort(), screen);
            loginChecked_ = false;
        }
        // Error 6 is shown at most once until LogoutHastor resets the flag.
        if (!upgradable && GetVersionErrorShown() == 0) {
            SetVersionErrorShown(1);
            loginChecked_ = false;
            agent_.ShowErrorMsg(6);
        }
        // While the dependency-install marker exists, the reply is always failure.
        if (FileExists(torvin::paths::Etc("is_installing_depend"))) {
            ok = false;
        }
    } else {
        // When the request comes from a different user, the reply is always failure and neither an
        // upgrade nor an error message is triggered.
        ok = false;
    }
    FormatResponse(params.op, ok, "", 0, params, reply);
    return 0;
}
