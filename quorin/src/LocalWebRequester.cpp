/*
 * Talks to the local agent through one HTTPS GET per operation. A process-wide instance keeps the
 * agent port, pinned certificate, time-out, server address and token behind one mutex. Each public
 * operation builds a query tail and calls Operate, which resets the reply, sends it through
 * SendHttpsMsgToOstrel and, when asked, also requires the reply's success flag. Results that
 * outlive the call go to ConfigData or RemoteWebRequester. Calls that append TokenTail carry the
 * token GetOstrelToken last stored, so it has to succeed first.
 */
#include "LocalWebRequester.h"

#include <rapidjson/document.h>

#include "ConfigData.h"
#include "RemoteWebRequester.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"

namespace {

// Every value placed in a query goes through ECHttpRequest::EscapeUrl, so separators inside a
// host, token or argument cannot split the query.
std::string Escape(const std::string& text) {
    return ECHttpRequest::EscapeUrl(text);
}

}  // namespace

LocalWebRequester* LocalWebRequester::getInstance() {
    // Built on the first call and kept until exit; C++11 makes that initialisation run once.
    static LocalWebRequester instance;
    return &instance;
}

void LocalWebRequester::SetServerAddress(const std::string& host, const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    port_ = port.empty() ? "443" : port;
}

void LocalWebRequester::SetAgentEndpoint(int port, const std::string& certFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    agentPort_ = port;
    certFile_ = certFile;
}

void LocalWebRequester::SetTimeoutSeconds(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeoutSeconds_ = seconds;
}

void LocalWebRequester::ResetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    token_.clear();
    host_.clear();
    port_.clear();
    agentPort_ = kAgentPort;
    certFile_.clear();
    timeoutSeconds_ = 60;
}

std::string LocalWebRequester::token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

// token() takes mutex_ itself, so TokenTail, like HostPort, must not be called while the lock is
// held, because std::mutex is not recursive.
std::string LocalWebRequester::TokenTail() const {
    return "&token=" + Escape(token());
}

std::string LocalWebRequester::HostPort(const char* separator) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With separator "&arg2=", host h and port 443 give "h&arg2=443"; with "%20" they give
    // "h%20443", an encoded space.
    return Escape(host_) + separator + Escape(port_);
}

std::string LocalWebRequester::FormatReply(const AgentReply& reply) {
    // Used only for logging; type "T", success true, msg "m" and errCode 0 give
    // "type:T,success:true,msg:m,errcode:0".
    return "type:" + reply.type + ",success:" + (reply.success ? "true" : "false") +
           ",msg:" + reply.msg + ",errcode:" + std::to_string(reply.errCode);
}

// Members are read and stored in order, so on -1 the fields before the bad one are already filled
// and the rest keep what reply held before.
int LocalWebRequester::ParseReply(const std::string& body, AgentReply& reply) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("agent reply is not a JSON object");
        return -1;
    }
    auto type = doc.FindMember("type");
    if (type == doc.MemberEnd() || !type->value.IsString()) {
        return -1;
    }
    reply.type.assign(type->value.GetString(), type->value.GetStringLength());
    auto success = doc.FindMember("success");
    if (success == doc.MemberEnd() || !success->value.IsBool()) {
        return -1;
    }
    reply.success = success->value.GetBool();
    auto msg = doc.FindMember("msg");
    if (msg == doc.MemberEnd() || !msg->value.IsString()) {
        return -1;
    }
    reply.msg.assign(msg->value.GetString(), msg->value.GetStringLength());
    auto code = doc.FindMember("errCode");
    if (code == doc.MemberEnd() || !code->value.IsInt()) {
        return -1;
    }
    reply.errCode = code->value.GetInt();
    return 0;
}

int LocalWebRequester::TimeoutFor(const std::string& op, int configured) {
    // Only START_REMOTE_SESSION is raised: configured 60 gives 130 and configured 200 stays 200;
    // every other op returns configured unchanged.
    if (op == "START_REMOTE_SESSION" && configured < kRemoteSessionTimeoutSeconds) {
        return kRemoteSessionTimeoutSeconds;
    }
    return configured;
}

int LocalWebRequester::SendHttpsMsgToOstrel(const std::string& op, const std::string& tail,
                                            AgentReply& reply) {
    ECHttpTlsOptions tls;
    int port = kAgentPort;
    int timeout = 60;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = agentPort_;
        timeout = TimeoutFor(op, timeoutSeconds_);
        // Only the agent's own certificate is accepted, and only from a
        // listener of our own user: another local user may take the port first.
        tls.expectedCertFile = certFile_.empty() ? torvin::paths::AgentCertFile() : certFile_;
        tls.serverOfOwnUser = true;
    }
    const std::string url =
        "https://127.0.0.1:" + std::to_string(port) + "/CSAgent?op=" + op + tail;
    // The URL and the body are logged only after RedactQuery or RedactJson, because the query can
    // carry the token.
    MV_LOGI("url:%s", torvin::RedactQuery(url).c_str());
    std::string body;
    std::string err;
    long status = 0;
    if (ECHttpRequest::SendSynRequest(url, {}, 0, timeout, body, status, err, &tls) != 0) {
        MV_LOGE("agent request failed: %s", err.c_str());
        return -1;
    }
    // A transport success with any status other than 200 still returns -1, and the body is not
    // parsed.
    if (status != 200) {
        MV_LOGE("http response is error,status(%ld)", status);
        return -1;
    }
    MV_LOGI("content:%s", torvin::RedactJson(body).c_str());
    return ParseReply(body, reply);
}

int LocalWebRequester::Operate(const std::string& op, const std::string& tail, bool needSuccess,
                               AgentReply& reply) {
    // Cleared first so that fields from an earlier call cannot show through when the request or
    // the parse fails part way.
    reply = AgentReply();
    const int rc = SendHttpsMsgToOstrel(op, tail, reply);
    // The CHECK_* queries pass needSuccess false, because for them success=false is an answer to
    // store, not a failure.
    if (rc != 0 || (needSuccess && !reply.success)) {
        MV_LOGE("operate ostrel failed, ret=%d, result:%s", rc,
                torvin::RedactJson(FormatReply(reply)).c_str());
        return -1;
    }
    return 0;
}

int LocalWebRequester::SetOstrelLanguage(const std::string& language) {
    AgentReply reply;
    return Operate("SET_LANGUAGE", "&arg1=" + Escape(language), true, reply);
}

int LocalWebRequester::GetOstrelToken() {
    AgentReply reply;
    if (Operate("GET_TOKEN", "", true, reply) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The msg of a GET_TOKEN reply becomes the token that every later TokenTail sends.
    token_ = reply.msg;
    return 0;
}

int LocalWebRequester::SetOstrelServer() {
    AgentReply reply;
    // Here HostPort's separator makes host and port two query arguments, arg1 and arg2.
    return Operate("SET_SERVER", TokenTail() + "&arg1=" + HostPort("&arg2="), true, reply);
}

int LocalWebRequester::GetOstrelClientInfo() {
    AgentReply reply;
    if (Operate("GET_CLIENT_INFO", "&arg1=" + HostPort("&arg2=") + TokenTail(), true, reply) != 0) {
        return -1;
    }
    rapidjson::Document doc;
    // The reply's msg is itself a JSON object; all four keys must be strings or nothing is passed
    // on.
    doc.Parse(reply.msg.c_str(), reply.msg.size());
    const char* const keys[] = {"dev_sn", "mac", "ip", "real_ipv6"};
    std::string values[4];
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("client info is not a JSON object");
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        auto member = doc.FindMember(keys[i]);
        if (member == doc.MemberEnd() || !member->value.IsString()) {
            MV_LOGE("client info lacks %s", keys[i]);
            return -1;
        }
        values[i].assign(member->value.GetString(), member->value.GetStringLength());
    }
    // values keep the order of keys: dev_sn, mac, ip, real_ipv6.
    RemoteWebRequester::getInstance()->SetDeviceInfo(values[0], values[1], values[2], values[3]);
    MV_LOGD("get client info is dev %s, mac:%s, real ipv4 : %s, real ipv6 : %s", values[0].c_str(),
            values[1].c_str(), values[2].c_str(), values[3].c_str());
    return 0;
}

int LocalWebRequester::GetOstrelHID() {
    AgentReply reply;
    if (Operate("GET_HID", TokenTail(), true, reply) != 0) {
        return -1;
    }
    // msg "A|B" has only one '|', so second is npos and -1 is returned; with two or more, the
    // hardware id is the text before the first one, "A" for "A|B|C".
    const size_t first = reply.msg.find('|');
    const size_t second = first == std::string::npos ? first : reply.msg.find('|', first + 1);
    if (second == std::string::npos) {
        // Not the agent's form: nothing usable to store.
        MV_LOGE("hardware id reply without its two separators");
        return -1;
    }
    ConfigData::getInstance()->setHardwareId(reply.msg.substr(0, first));
    ConfigData::getInstance()->setHostName(reply.msg.substr(second));
    return 0;
}

int LocalWebRequester::CheckOstrelLogin() {
    AgentReply reply;
    if (Operate("CHECK_LOGIN", "", false, reply) != 0) {
        return -1;
    }
    // reply.success is the logged-in state; CheckOstrelLogout stores its negation in the same
    // setting.
    ConfigData::getInstance()->setAgentLoggedIn(reply.success);
    return 0;
}

int LocalWebRequester::CheckOstrelVer(const std::string& version, int screenId, bool& accepted) {
    AgentReply reply;
    if (Operate("CHECK_VER",
                TokenTail() + "&arg1=" + Escape(version) + "&arg2=" + std::to_string(screenId),
                false, reply) != 0) {
        return -1;
    }
    // The reply's success is taken as the version check's verdict, which the log calls needing an
    // update.
    accepted = reply.success;
    if (accepted) {
        MV_LOGI("need update is true");
    }
    return 0;
}

int LocalWebRequester::SetOstrelBrowser(const std::string& browser) {
    AgentReply reply;
    return Operate("SET_BROWSER", TokenTail() + "&arg1=" + Escape(browser), true, reply);
}

int LocalWebRequester::SetOstrelStartType(const std::string& type) {
    AgentReply reply;
    return Operate("SET_START_TYPE", TokenTail() + "&arg1=" + Escape(type), true, reply);
}

int LocalWebRequester::SetOstrelTWFID() {
    AgentReply reply;
    return Operate("SET_TWFID",
                   TokenTail() + "&arg1=" + Escape(ConfigData::getInstance()->getTwfid()), true,
                   reply);
}

int LocalWebRequester::StartOstrelService() {
    AgentReply reply;
    return Operate("START_SERVICE", TokenTail(), true, reply);
}

int LocalWebRequester::SetUDMConfig() {
    AgentReply reply;
    // arg2 carries host and port as one value, joined by an encoded space.
    return Operate("SetUDMConfig",
                   TokenTail() + "&arg1=" + Escape(ConfigData::getInstance()->getTwfid()) +
                       "&arg2=" + HostPort("%20"),
                   true, reply);
}

int LocalWebRequester::UDMStartHastorAndAuth(const std::string& accessKey) {
    AgentReply reply;
    return Operate("UDMStartHastorAndAuth", TokenTail() + "&arg1=" + Escape(accessKey), true,
                   reply);
}

int LocalWebRequester::StartOstrelRemoteSession(int rcId) {
    AgentReply reply;
    // rcId goes out as a decimal without Escape, and TimeoutFor raises the time-out for this op.
    return Operate("START_REMOTE_SESSION", TokenTail() + "&arg1=" + std::to_string(rcId), true,
                   reply);
}

int LocalWebRequester::LogoutOstrel() {
    AgentReply reply;
    return Operate("LOGOUT", TokenTail(), true, reply);
}

int LocalWebRequester::CheckOstrelAlive() {
    AgentReply reply;
    if (Operate("CHECK_ALIVE", "&arg1=" + HostPort("%20"), false, reply) != 0) {
        return -1;
    }
    ConfigData::getInstance()->setAgentAlive(reply.success);
    return 0;
}

int LocalWebRequester::GetOstrelSessionID() {
    AgentReply reply;
    if (Operate("GET_SESSIONID", TokenTail(), true, reply) != 0) {
        return -1;
    }
    ConfigData::getInstance()->setTwfid(reply.msg);
    return 0;
}

int LocalWebRequester::GetOstrelClientVer() {
    AgentReply reply;
    // An empty version is refused even when success is set, so ConfigData never gets an empty one.
    if (Operate("GET_CLIENT_VER", "", true, reply) != 0 || reply.msg.empty()) {
        return -1;
    }
    ConfigData::getInstance()->setAgentClientVersion(reply.msg);
    return 0;
}

int LocalWebRequester::CheckOstrelLogout() {
    AgentReply reply;
    if (Operate("CHECK_LOGOUT", "", false, reply) != 0) {
        return -1;
    }
    ConfigData::getInstance()->setAgentLoggedIn(!reply.success);
    return 0;
}

int LocalWebRequester::SetOstrelPendraFlag(const std::string& flag) {
    AgentReply reply;
    return Operate("SET_PENDRA_FLAG", TokenTail() + "&arg1=" + Escape(flag), true, reply);
}

int LocalWebRequester::SendSocketMessage(const std::string& message, const std::string& path) {
    MV_LOGI("socket destpath:%s", path.c_str());
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 5000;
    timeouts.sendMs = 5000;
    const auto status = torvin::SendLocalRequest(path, message, timeouts, nullptr);
    if (status != torvin::LocalRequestStatus::kOk) {
        MV_LOGE("send socket message failed, ret = %d", static_cast<int>(status));
        return -1;
    }
    return 0;
}
