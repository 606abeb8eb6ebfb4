// The endpoint's operations of the two other ways into a session: the UDM
// scene (the caller signed the user in and hands over cookie, address and
// access key) and the pendra scene (the agent exchanges a one-time code for
// the session cookie). They answer with the pendra form of the reply record
// unless noted.
#include "AuthKeep.h"
#include "SocketServer.h"
#include "Torvin/LogFile.h"
#include "WebServer.h"

namespace {

// True only when the argument exists and is not empty, so an empty string counts as missing; index
// 1 on a one-element list gives false.
bool HasArg(const Params& params, size_t index) {
    return params.args.size() > index && !params.args[index].empty();
}

// How long PendraLogout waits for hastor's logout notice.
constexpr int64_t kPendraLogoutWaitMs = 3000;
// The version UDM callers are told.
const char kUdmServerVersion[] = "5.9.0.40";

}  // namespace

// Keys are the operation names callers send. For SetUDMConfig and CheckPendraIsLogout these differ
// from the handler names. Setting a key a second time would replace its handler.
void WebServer::InitSceneHandlers() {
    CSAgentOpTable["UDMCheckLogout"] = &WebServer::UDMCheckLogout;
    CSAgentOpTable["SetUDMConfig"] = &WebServer::UDMSetConfig;
    CSAgentOpTable["UDMCheckReLogin"] = &WebServer::UDMCheckReLogin;
    CSAgentOpTable["UDMGetServerVersion"] = &WebServer::UDMGetServerVersion;
    CSAgentOpTable["UDMCheckUpdate"] = &WebServer::UDMCheckUpdate;
    CSAgentOpTable["UDMVdcLogout"] = &WebServer::UDMVdcLogout;
    CSAgentOpTable["UDMCheckVDCLogout"] = &WebServer::UDMCheckVDCLogout;
    CSAgentOpTable["UDMStartHastorAndAuth"] = &WebServer::UDMStartHastorAndAuth;
    CSAgentOpTable["UDMStartServiceClient"] = &WebServer::UDMStartServiceClient;
    CSAgentOpTable["UDMLogout"] = &WebServer::UDMLogout;
    CSAgentOpTable["UDMRefreshRcList"] = &WebServer::UDMRefreshRcList;
    CSAgentOpTable["CheckPendraIsLogout"] = &WebServer::PendraCheckIsLogout;
    CSAgentOpTable["GetServerVersion"] = &WebServer::GetServerVersion;
    CSAgentOpTable["PendraLogout"] = &WebServer::PendraLogout;
    CSAgentOpTable["StartHastorAndAuth"] = &WebServer::StartHastorAndAuth;
    CSAgentOpTable["PendraCheckReLogin"] = &WebServer::PendraCheckReLogin;
    // Eleven of the sixteen registered names go into shortOps_. SetUDMConfig, UDMRefreshRcList,
    // GetServerVersion, PendraLogout and StartHastorAndAuth are left out.
    for (const char* op :
         {"UDMCheckLogout", "UDMCheckReLogin", "UDMGetServerVersion", "UDMCheckUpdate",
          "UDMVdcLogout", "UDMCheckVDCLogout", "UDMStartHastorAndAuth", "UDMStartServiceClient",
          "UDMLogout", "CheckPendraIsLogout", "PendraCheckReLogin"}) {
        shortOps_.insert(op);
    }
}

// Answers 1 while no session cookie is held and 0 once one is set; PendraCheckIsLogout answers the
// same way.
int WebServer::UDMCheckLogout(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, "", agent_.GetSessionId().empty() ? 1 : 0, 0, params,
                         reply);
    return 0;
}

int WebServer::UDMSetConfig(const Params& params, std::string& reply) {
    // Both the session cookie and the "host port" address must be present and non-empty. This
    // failure answers in the plain reply form, not the pendra one.
    if (!HasArg(params, 0) || !HasArg(params, 1)) {
        MV_LOGE("[UDM] SetUDMConfig needs the session cookie and the address");
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    // UDM mode and the cookie are set before the resource list is fetched, because portal requests
    // carry the stored session id as the TWFID cookie. A bad address is only logged, and the start
    // goes on.
    agent_.SetUdmMode(true);
    agent_.SetSessionId(params.args[0]);
    if (!agent_.SetVDCAddress(params.args[1])) {
        MV_LOGE("[UDM] SetUDMConfig: the address is no \"host port\"");
    }
    if (!agent_.GetConfig(XML_UDM_RESOURCE)) {
        MV_LOGW("[UDM] the UDM resource list could not be fetched; hastor gets the one held");
    }
    // StartService writes the reply, and its return value becomes this handler's.
    return StartService(params, reply);
}

// Answers 2 whatever the state, without comparing host, user or session.
int WebServer::UDMCheckReLogin(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, "", 2, 0, params, reply);
    return 0;
}

int WebServer::UDMGetServerVersion(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, kUdmServerVersion, 1, 0, params, reply);
    return 0;
}

// Always answers a failed check with 0, without contacting anything.
int WebServer::UDMCheckUpdate(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, false, "", 0, 0, params, reply);
    return 0;
}

// The socket server may not exist yet, so the notice is skipped when the pointer is null. Clearing
// the access key is what makes UDMCheckVDCLogout answer 1 afterwards.
int WebServer::UDMVdcLogout(const Params& params, std::string& reply) {
    if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendLogoutVdcMsg();
    }
    agent_.SetUdmAccessKey("");
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

// 1 means the access key is empty, whether it was never given or was cleared by UDMVdcLogout.
int WebServer::UDMCheckVDCLogout(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, "", agent_.GetUdmAccessKey().empty() ? 1 : 0, 0, params,
                         reply);
    return 0;
}

int WebServer::UDMStartHastorAndAuth(const Params& params, std::string& reply) {
    // Without a key the reply is a failure with 0 and 1 as its last two numbers, the same shape
    // StartHastorAndAuth uses for bad arguments.
    if (!HasArg(params, 0)) {
        MV_LOGE("[UDM] UDMStartHastorAndAuth needs the access key");
        FormatPendraResponse(params.op, false, "", 0, 1, params, reply);
        return 0;
    }
    // Only stores the key, which turns UDMCheckVDCLogout's answer to 0.
    agent_.SetUdmAccessKey(params.args[0]);
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

// Answers success with 1 and does nothing else.
int WebServer::UDMStartServiceClient(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

// Only the socket server is told, and the agent's session is not reset here; PendraLogout also
// calls PendraForceLogout.
int WebServer::UDMLogout(const Params& params, std::string& reply) {
    if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendLogoutMsg();
    }
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

int WebServer::UDMRefreshRcList(const Params& params, std::string& reply) {
    // A failed fetch is only a warning; SendRcList still runs with whatever list the agent already
    // holds.
    if (!agent_.GetConfig(XML_UDM_RESOURCE)) {
        MV_LOGW("[UDM] the UDM resource list could not be fetched; hastor gets the one held");
    }
    if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendRcList();
    }
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

int WebServer::PendraCheckIsLogout(const Params& params, std::string& reply) {
    FormatPendraResponse(params.op, true, "", agent_.GetSessionId().empty() ? 1 : 0, 0, params,
                         reply);
    return 0;
}

int WebServer::GetServerVersion(const Params& params, std::string& reply) {
    if (params.args.empty()) {
        MV_LOGE("[pendra-start-vdi] illegal GetServerVersion params args size value");
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    // An address that does not parse still answers success, with 0 and 1 as the last two numbers.
    if (!agent_.SetServiceAddress(params.args[0])) {
        FormatPendraResponse(params.op, true, "", 0, 1, params, reply);
        return 0;
    }
    // authKeep_ may still be null. That case and a failed fetch both answer an empty text with 0,
    // while a fetched version comes back as the text with 1.
    AuthKeepManager* keep = authKeep_.load();
    std::string version;
    if (keep != nullptr && keep->authService().getVersion(params.args[0], version)) {
        FormatPendraResponse(params.op, true, version, 1, 0, params, reply);
    } else {
        FormatPendraResponse(params.op, true, "", 0, 0, params, reply);
    }
    return 0;
}

int WebServer::PendraLogout(const Params& params, std::string& reply) {
    EventWait wait;
    // The wait is set up before the logout is sent, so a notice that comes back at once is already
    // waited for.
    LockEvent(wait, kEventLogout);
    if (SocketServerThread* sockets = sockets_.load()) {
        sockets->SendLogoutMsg();
    }
    // Runs whether or not the socket server exists.
    agent_.PendraForceLogout();
    SetVersionErrorShown(0);
    // Normally hastor's logout notice; without one the logout still stands.
    if (!WaitEvent(wait, kPendraLogoutWaitMs)) {
        MV_LOGI("[pendra-start-vdi] no logout notice within %lld ms",
                static_cast<long long>(kPendraLogoutWaitMs));
    }
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

int WebServer::StartHastorAndAuth(const Params& params, std::string& reply) {
    // Needs exactly six arguments, with host and port non-empty. Index 2 is the pendra user and 3
    // the one-time code; 4 and 5 are not read here.
    if (params.args.size() != 6 || !HasArg(params, 0) || !HasArg(params, 1)) {
        FormatPendraResponse(params.op, false, "", 0, 1, params, reply);
        return 0;
    }
    const std::string& host = params.args[0];
    const std::string& port = params.args[1];
    if (!agent_.SetVDCAddress(host + " " + port)) {
        MV_LOGE("[pendra-start-vdi] the VDC address is no host and port");
        FormatPendraResponse(params.op, false, "", 0, 1, params, reply);
        return 0;
    }
    AuthKeepManager* keep = authKeep_.load();
    std::string twfid;
    std::string note;
    bool passed = false;
    // A null authKeep_ counts as failed auth. On success the twfid becomes the session id. The
    // user, the start type "pendra" and the VDC host are the three values PendraCheckReLogin later
    // compares.
    if (keep == nullptr ||
        !keep->authService().AuthByPendraCode(params.args[3], host + ":" + port, twfid, note)) {
        MV_LOGE("[pendra-start-vdi] pendra auth failed");
    } else {
        agent_.SetSessionId(twfid);
        agent_.SetPendraUser(params.args[2]);
        agent_.SetStartType("pendra");
        // The resource list is fetched only after the configuration succeeded; either failure
        // leaves passed false.
        if (!agent_.GetConfig(XML_CONFIG)) {
            MV_LOGE("get config xml failed");
        } else if (!agent_.GetConfig(XML_RESOURCE)) {
            MV_LOGE("get resource xml failed");
        } else {
            passed = true;
        }
    }
    if (!passed) {
        // Every failure here resets the session through agent_.Logout(), dropping a twfid already
        // stored. The reply still says success, with 0 and whatever note the auth call left, which
        // is empty when authKeep_ was null.
        agent_.Logout();
        FormatPendraResponse(params.op, true, note, 0, 0, params, reply);
        return 0;
    }
    FormatPendraResponse(params.op, true, "", 1, 0, params, reply);
    return 0;
}

int WebServer::PendraCheckReLogin(const Params& params, std::string& reply) {
    // Needs exactly two non-empty arguments: the VDC host and the pendra user.
    if (params.args.size() != 2 || !HasArg(params, 0) || !HasArg(params, 1)) {
        FormatPendraResponse(params.op, false, "", 0, 1, params, reply);
        return 0;
    }
    // Set once the arguments pass, whatever result follows.
    loginChecked_ = true;
    int64_t result;
    // 2 means no session. 0 means pendra started the session for this host and user. 1 means a
    // session is held for something else. After a pendra start with host "vdc.test" and user "u",
    // ("vdc.test","u") gives 0 and ("vdc.test","v") gives 1. Hosts compare as stored, so an IPv6
    // host must be sent in brackets, as in "[2001:db8::1]".
    if (agent_.GetSessionId().empty()) {
        result = 2;
    } else if (params.args[0] == agent_.GetVdcHost() && params.args[1] == agent_.GetPendraUser() &&
               agent_.GetStartType() == "pendra") {
        result = 0;
    } else {
        result = 1;
    }
    FormatPendraResponse(params.op, true, "", result, 0, params, reply);
    return 0;
}
