// What the tests of the VDC link, the desktop query and the session
// parameters share: a private root with the tray's socket folder, the start-up
// login state pointed at a loopback VDC test server, the configuration that
// carries the link's server context text, and a fresh session state.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "VdcPeer.h"
#include "AgentService.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "TimeQryService.h"
#include "TupalClient.h"

namespace vdctest {

constexpr const char* kTwfid = "0123456789abcdef";
// 128 characters; the link's key half is the hexadecimal decoding of
// characters 96 to 127.
const std::string kSslCtx = std::string(96, 'x') + "00112233445566778899AABBCCDDEEFF";
constexpr const char* kLoginName = "alice.login";

inline std::string ConfXml(const std::string& otherAttributes) {
    return "<Conf><Other " + otherAttributes + "/><SpiceConf NoInputTimeout=\"0\"/></Conf>";
}

inline std::string DefaultConf() {
    return ConfXml("sslctx=\"" + kSslCtx + "\" login_name=\"" + kLoginName + "\"");
}

// A ResourceInfo reply; {state} is replaced by the peer.
inline std::string ReplyXml(const std::string& rootAttributes, const std::string& children) {
    return "<ResourceInfo " + rootAttributes + ">" + children + "</ResourceInfo>";
}

constexpr const char* kRootAttributes =
    "State=\"{state}\" ErrorCode=\"0\" ExCode=\"0\" VmId=\"4242\" vm_tag=\"7\" "
    "SafePwd=\"safe12345\" SpiceIp=\"127.0.0.1\" SpicePort=\"5900\" Graphic=\"1\" OS=\"2\" "
    "LoginMode=\"0\" rc_mode=\"3\"";

constexpr const char* kChildren =
    "<DomainUserAuth IsAddToUserGroup=\"1\"><AuthDomain>auth.test</AuthDomain></DomainUserAuth>"
    "<BindDomainUser is_bind_vm_user=\"1\"><username>binder</username>"
    "<bind_domain>bind.test</bind_domain></BindDomainUser>"
    "<User>alice</User><Domain>WORKGROUP</Domain><Pwd>secret</Pwd>"
    "<optErrorMessage>all fine</optErrorMessage>";

// Script text for the test server: the reply template, the VM states in
// order, and extra members (each starting with a comma).
inline std::string PeerScript(const std::string& xml, const std::string& states = "[3]",
                              const std::string& extra = "") {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(xml.c_str());
    std::string quotedXml = buffer.GetString();
    return "{\"sslctx\":\"" + kSslCtx + "\",\"states\":" + states + ",\"xml\":" + quotedXml +
           extra + "}";
}

// What the tests give a portal request that the client limits to 2 s.
constexpr int kPortalWaitSeconds = 60;

// A fixture with the VDC pointed at a test server started by StartPeer.
class VdcTest : public ::testing::Test {
protected:
    void SetUp() override {
        runDir_ = root_.MakeDir("/run/morvane/hastor");
        ServiceManager::GetInstance()->ResetForTesting();
        // The portal requests that the client gives 2 s meet a loaded machine
        // here: a TLS handshake with a sanitized client may take longer.
        ServiceManager::GetInstance()->SetShortRequestTimeoutForTesting(kPortalWaitSeconds);
        TupalClient::GetInstance()->SetLogoutTimeoutForTesting(kPortalWaitSeconds);
        AgentService::GetInstance()->ResetSessionForTesting();
        TupalClient::GetInstance()->ResetVdcStateForTesting();
        client_.ResetVdcStateForTesting();
        ASSERT_TRUE(RcParser::GetInstance()->ParseConfXml(DefaultConf()));
        ASSERT_TRUE(ServiceManager::GetInstance()->SetSessionId(kTwfid));
    }
    void TearDown() override {
        // The links a test started (a resource list, a sign-on) end with it.
        TimeQryService::GetInstance()->UninitService();
        ServiceManager::GetInstance()->ResetForTesting();
        ServiceManager::GetInstance()->SetShortRequestTimeoutForTesting(
            ServiceManager::kShortRequestTimeoutSeconds);
        TupalClient::GetInstance()->SetLogoutTimeoutForTesting(TupalClient::kLogoutTimeoutSeconds);
        AgentService::GetInstance()->ResetSessionForTesting();
        TupalClient::GetInstance()->ResetVdcStateForTesting();
    }

    // Starts the test server and points the start-up login state at it.
    bool StartPeer(const std::string& script, const vdcpeer::PortalOptions& portal = {}) {
        peer_ = std::make_unique<vdcpeer::VdcPeer>(MORVANE_PEERS_DIR, script, "127.0.0.1", portal);
        if (!peer_->Started()) {
            return false;
        }
        PointAt("127.0.0.1", peer_->Port());
        return true;
    }

    static void PointAt(const std::string& host, int port) {
        ServiceManager::GetInstance()->SetHost(host);
        ServiceManager::GetInstance()->SetPort(std::to_string(port));
    }

    std::string TrayPath() const { return runDir_ + "/fennig.sock"; }

    // A folder <root>/portal with the portal side's certificate and key (made
    // once per build folder); the portal options for a script and a request
    // log in it. False when the certificate cannot be made.
    bool MakePortalFolder(std::string& dir) {
        dir = root_.MakeDir("/portal");
        return testsupport::RunCachedMaker(
            {"python3", std::string(MORVANE_PEERS_DIR) + "/vdc_portal.py", "make-cert", "--cert",
             dir + "/cert.pem", "--key", dir + "/key.pem"},
            {dir + "/cert.pem", dir + "/key.pem"});
    }
    static vdcpeer::PortalOptions Portal(const std::string& dir, const std::string& script,
                                         const std::string& log) {
        return {dir + "/cert.pem", dir + "/key.pem", dir + "/" + script, dir + "/" + log};
    }

    testsupport::TempRoot root_;
    std::string runDir_;
    TupalClient client_;  // a session object of the test's own
    std::unique_ptr<vdcpeer::VdcPeer> peer_;
};

// A tray answer to a state report.
inline std::string TrayAnswer(const std::string& state) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"update_progress_state\":\"" + state +
           "\"}}";
}

// The params object of a recorded tray message (null when it has none).
inline rapidjson::Document Parsed(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

}  // namespace vdctest
