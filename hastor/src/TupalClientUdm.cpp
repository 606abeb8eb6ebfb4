// The current UDM VDC and the requests to its portal: the record of the VDC
// signed in to, its cookies, and the logout.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "AgentService.h"
#include "ServiceManager.h"
#include "TimeQryService.h"
#include "Torvin/CheckResOrConf.h"
#include "Torvin/CookieList.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/ECXmlReader.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "Torvin/VdcAddress.h"
#include "TupalClient.h"

// Keeps the record of the UDM VDC the client is signed in to and sends the HTTPS requests to that
// VDC's portal. AuthVDCByUDM posts the sign-on, reads the XML verdict through parseLoginXml, then
// stores the TWFID through UpdateTwfID and the address through SetVdcIPPort, in that order.
// LogoutVDC and ResetCurVdc undo that record. The VDC fields (id, access key, connect and origin
// host, port, session id) are written only under vdcMutex_. MakeVdcCookies builds the cookie set
// most portal requests carry from the held session id and the agent's device details;
// GetVdcClientVersion sends no cookies.
std::map<std::string, std::string> TupalClient::MakeVdcCookies() const {
    AgentService* agent = AgentService::GetInstance();
    return {{"TWFID", GetVdcSessionId()},
            {"dev_mac", agent->GetMac()},
            {"real_ip", agent->GetRealIp()},
            {"real_ipv6", agent->GetRealIpv6()},
            {"devSN", agent->GetSN()}};
}

// Returns the record to the signed-out state, with the port back to the same 443 default that
// SetVdcIPPort parses with. The emptied session id is what LogoutVDC reads as nothing to log out,
// so a second logout stops early.
void TupalClient::ResetCurVdc() {
    std::lock_guard<std::mutex> lock(vdcMutex_);
    curVdcId_ = -1;
    curVdcAccessKey_.clear();
    vdcConnectHost_.clear();
    vdcOriginHost_.clear();
    vdcPort_ = 443;
    vdcSessionId_.clear();
}

// Parses the address with 443 as the default port, so "host:8443" keeps 8443 and a bare "host"
// gets 443. The origin host keeps the address exactly as given, while the connect host is the
// resolved form. Nothing is stored unless both parsing and resolving succeed.
bool TupalClient::SetVdcIPPort(const std::string& address) {
    MV_LOGI("[UDM] set vdc addr[%s]", address.c_str());
    torvin::VdcAddress vdc;
    if (!vdc.Parse(address, 443)) {
        MV_LOGE("vdc addr[%s] is no host with an optional port", address.c_str());
        return false;
    }
    std::string resolved;
    std::string urlForm;
    if (!vdc.Resolve(resolved, urlForm)) {
        MV_LOGE("resolve host[%s] failed", vdc.bareHost().c_str());
        return false;
    }
    // The lock is taken only after resolving, so name lookup does not hold vdcMutex_. Origin,
    // connect host and port are then written in one locked section, so readers see them together.
    std::lock_guard<std::mutex> lock(vdcMutex_);
    vdcOriginHost_ = address;
    vdcConnectHost_ = resolved;
    vdcPort_ = vdc.port();
    MV_LOGD("host:%s, ip host:%s, tcp connect host:%s, port:%d", address.c_str(), resolved.c_str(),
            resolved.c_str(), vdcPort_);
    return true;
}

// Takes the first TWFID cookie among the response's cookie lines. With none, it returns -1 and the
// stored session id is left as it was.
int TupalClient::UpdateTwfID(const std::vector<std::string>& cookieLines) {
    MV_LOGI("update vdc twfId");
    std::string twfid;
    if (!torvin::FindCookie(cookieLines, "TWFID", torvin::CookieMatch::kFirst, twfid)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(vdcMutex_);
    vdcSessionId_ = twfid;
    return 0;
}

// The local teardown (spice client, time query thread, running apps) happens whether or not a
// session is held. The portal logout follows only for a non-empty TWFID. keepTimeQuery is handed
// straight to StopTimeQueryThread.
void TupalClient::LogoutVDC(bool active, bool keepTimeQuery) {
    MV_LOGI("[UDM] LogoutSession begin");
    TupalClient* self = GetInstance();
    ClearSpicec();
    TimeQryService::GetInstance()->StopTimeQueryThread(keepTimeQuery);
    AgentService* agent = AgentService::GetInstance();
    if (agent->AnyRappRunning()) {
        agent->TermAllLomacyPid();
    }
    // The id is read before ResetCurVdc clears it. The URL uses the bracketed connect host and the
    // port, and adds active_logout=1 only for an active logout.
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
    // A failed request is only logged with the query redacted. The reset below runs either way, so
    // the local record is cleared even when the portal cannot be reached.
    if (ret != 0) {
        MV_LOGE("[UDM] Logout failed,url %s ,ret :%d , respond:%s",
                torvin::RedactQuery(url).c_str(), ret, err.c_str());
    }
    self->ResetCurVdc();
    MV_LOGI("LogoutSession end, active[%d]", active ? 1 : 0);
}

// Writes result and note only when the matching node is found. The caller must set them
// beforehand: an empty text, a parse failure or a missing Auth.Result leaves both untouched.
// Auth.Note is optional.
void TupalClient::parseLoginXml(const std::string& xml, int& result, std::string& note) {
    MV_LOGI("[UDM] parseLoginXml begin");
    if (xml.empty()) {
        MV_LOGE("[UDM] xmlStr is Empty");
        return;
    }
    ECXmlReader reader;
    ECXmlNode* root = reader.InitXmlData(xml.c_str(), static_cast<int>(xml.size()));
    if (root == nullptr) {
        MV_LOGE("ConfigData init xmldata failed.");
        return;
    }
    const ECXmlNode* resultNode = ECXmlReader::FindECNodeByName(root, "Auth.Result");
    if (resultNode == nullptr || resultNode->Text() == nullptr) {
        return;
    }
    result = torvin::LeadingIntOrZero(*resultNode->Text());
    const ECXmlNode* noteNode = ECXmlReader::FindECNodeByName(root, "Auth.Note");
    if (noteNode != nullptr && noteNode->Text() != nullptr) {
        note = *noteNode->Text();
    }
    MV_LOGI("client get resource has finished!");
}

// Returns -2 for missing input or a failed transport, -3 when the portal refuses or gives no
// TWFID, and 0 on success. The cookies sent carry whatever session id is held at that moment,
// which may be empty.
int TupalClient::AuthVDCByUDM(const std::string& address, const std::string& authCode,
                              const std::string& accessKey) {
    MV_LOGI("[UDM] auth vdc begin");
    if (address.empty()) {
        MV_LOGE("[UDM] vdc addr is empty, can't auth");
        return -2;
    }
    if (authCode.empty() || accessKey.empty()) {
        MV_LOGE("[UDM] authcode or accessKey is empty, can't auth");
        return -2;
    }
    AgentService* agent = AgentService::GetInstance();
    const std::string url =
        "https://" + address + "/por/udm_sso_auth.csp?language=" +
        ECHttpRequest::EscapeUrl(ServiceManager::GetInstance()->GetLanguage()) +
        "&dev=linux-pc&type=cs&dev_sn=" + ECHttpRequest::EscapeUrl(agent->GetSN()) +
        "&auth_code=" + ECHttpRequest::EscapeUrl(authCode) +
        "&access_key=" + ECHttpRequest::EscapeUrl(accessKey);
    std::string out, err;
    std::vector<std::string> cookieLines;
    long code = 0;
    // The POST has an empty body, and cookieLines receives the response's cookies for UpdateTwfID.
    int ret = ECHttpRequest::SendSynPostRequest(url, {}, MakeVdcCookies(), 0, signOnTimeout_.load(),
                                                out, cookieLines, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] auth vdc failed,url %s ,ret :%d, error:%s, respond:%s",
                torvin::RedactQuery(url).c_str(), ret, err.c_str(),
                torvin::RedactXmlAttributes(out).c_str());
        return -2;
    }
    // Starting at 0 means an unparsable reply counts as a refusal. For example, an empty body
    // leaves result 0, and the call returns -3.
    int result = 0;
    std::string note;
    parseLoginXml(out, result, note);
    if (result != 1) {
        MV_LOGE("[UDM] auth vdc failed, note msg: %s", note.c_str());
        // The tray gets the portal's note with code -1. When there is no note, it gets an empty
        // text with code 256.
        if (!note.empty()) {
            SendErrorMsg2Tray(note, -1, false);
        } else {
            SendErrorMsg2Tray(std::string(), 256, false);
        }
        return -3;
    }
    // The session id is stored before the address, and only after a result of 1.
    if (UpdateTwfID(cookieLines) != 0) {
        MV_LOGE("[UDM] update twfid failed");
        return -3;
    }
    SetVdcIPPort(address);
    return 0;
}

// Reports the client's device details to the portal. It uses the origin host as given, with any
// port included, where LogoutVDC uses the connect host and port. A failure is only logged and
// nothing is returned.
void TupalClient::UpdateSession() {
    AgentService* agent = AgentService::GetInstance();
    const std::string url = "https://" + GetVdcOriginHost() +
                            "/por/update_session.csp?action=updateClientInfo&twfid=" +
                            ECHttpRequest::EscapeUrl(GetVdcSessionId()) +
                            "&sn=" + ECHttpRequest::EscapeUrl(agent->GetSN()) +
                            "&mac=" + ECHttpRequest::EscapeUrl(agent->GetMac()) +
                            "&version=" + ECHttpRequest::EscapeUrl(AgentService::GetVersion()) +
                            "&real_ip=" + ECHttpRequest::EscapeUrl(agent->GetRealIp()) +
                            "&real_ipv6=" + ECHttpRequest::EscapeUrl(agent->GetRealIpv6());
    MV_LOGD("[UDM] update session url is %s", torvin::RedactQuery(url).c_str());
    std::string out, err;
    long code = 0;
    int ret = ECHttpRequest::SendSynRequest(url, MakeVdcCookies(), 0, signOnTimeout_.load(), out,
                                            code, err);
    if (ret != 0) {
        MV_LOGE(
            "[UDM] update session failed url(%s) result(%d), status(%ld), response(%s), "
            "error(%s)",
            torvin::RedactQuery(url).c_str(), ret, code, out.c_str(), err.c_str());
    }
}

// Every failure, including an empty address, gives an empty string, so callers cannot tell the
// kinds of failure apart.
std::string TupalClient::GetVdcConf(const std::string& address) {
    if (address.empty()) {
        MV_LOGE("[UDM] vdc addr is empty");
        return std::string();
    }
    std::string out, err;
    long code = 0;
    int ret =
        ECHttpRequest::SendSynRequest("https://" + address + "/por/conf.csp?", MakeVdcCookies(), 0,
                                      confTimeout_.load(), out, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] get vdc conf failed, ret[%d], error[%s]", ret, err.c_str());
        return std::string();
    }
    // A configuration altered on its way is not applied; the sign-on goes on
    // with the one held.
    if (out.size() > static_cast<size_t>(INT32_MAX) ||
        !CheckRcOrConfSha1(CONF_TYPE, out.data(), static_cast<int>(out.size()))) {
        MV_LOGE("[UDM] vdc conf integrity check failed");
        return std::string();
    }
    return out;
}

// Sends no cookies and returns the text of Auth.VDI_LINUX_CLIENT_VERSION from the login_auth
// reply, or an empty string on any failure.
std::string TupalClient::GetVdcClientVersion(const std::string& address) {
    if (address.empty()) {
        MV_LOGE("[UDM] vdc addr is empty");
        return std::string();
    }
    std::string out, err;
    long code = 0;
    int ret = ECHttpRequest::SendSynRequest("https://" + address + "/por/login_auth.csp", {}, 0,
                                            confTimeout_.load(), out, code, err);
    if (ret != 0) {
        MV_LOGE("[UDM] get vdc conf failed, ret[%d], error[%s]", ret, err.c_str());
        return std::string();
    }
    ECXmlReader reader;
    ECXmlNode* root = reader.InitXmlData(out.c_str(), static_cast<int>(out.size()));
    if (root == nullptr) {
        MV_LOGE("[UDM] init xmldata failed.");
        return std::string();
    }
    const ECXmlNode* node = ECXmlReader::FindECNodeByName(root, "Auth.VDI_LINUX_CLIENT_VERSION");
    if (node == nullptr || node->Text() == nullptr) {
        MV_LOGE("parse root node failed");
        return std::string();
    }
    return *node->Text();
}
