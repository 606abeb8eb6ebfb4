// The fixture of the tests that drive the real ostrel process over HTTPS:
// the wardeck and VDC portal stand-ins, a scripted stand-in for hastor (or
// the real hastor) started by the agent itself, and stand-ins for pelgrim
// and the language script that record their command lines.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventFile.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WebServer.h"
#include "rapidjson/document.h"
#include "Torvin/Paths.h"

namespace ostreltest {

using Clock = std::chrono::steady_clock;
using testsupport::ReadFile;
using testsupport::WaitUntil;

const char* const kWardeck =
    R"({"answers":[{"result":{"sn":"SN-OPS","mac":"52:54:00:12:34:56","hardid":"HID-OPS","allhardid":"HID-OPS,HID-2","clientip":"127.0.0.1"}}]})";
const char* const kVersion = "5.6.0.1";
const char* const kConf = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Conf><RemoteApp/></Conf>";
const char* const kRcList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Resource><Rc id=\"1\" name=\"desk\"/></Resource>";

// The agent's waits here: long enough for a Python stand-in of hastor to
// start and answer on a loaded machine, short enough to be waited out where
// a test lets one run out.
constexpr int kServiceWaitMs = 15000;
constexpr int kRemoteWaitMs = 10000;

inline std::string Record(const std::string& type, bool success, int code,
                          const std::string& msg = "") {
    return R"({"type":")" + type + R"(","success":)" + (success ? "true" : "false") +
           R"(,"msg":")" + msg + R"(","errCode":)" + std::to_string(code) + "}";
}

// One line of the hastor stand-in's record.
struct HastorEvent {
    std::string event;
    int pid = 0;
    int type = -1;
    std::string payload;  // raw bytes
    std::vector<std::string> argv;
    std::string sessionId;  // what hastor was handed in its environment
    int rcId = 0;
    unsigned eventId = 0;
};

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

class OstrelOperations : public ::testing::Test {
protected:
    void SetUp() override {
        ostreltest::InstallAgentFiles(root_, kVersion);
        root_.MakeDir("/run/morvane/hastor");
        setenv(WebServer::kBasePortEnv, std::to_string(ostreltest::PickBasePort()).c_str(), 1);
        setenv("MORVANE_OSTREL_SERVICE_WAIT_MS", std::to_string(kServiceWaitMs).c_str(), 1);
        setenv("MORVANE_OSTREL_REMOTE_WAIT_MS", std::to_string(kRemoteWaitMs).c_str(), 1);
        setenv("MORVANE_OSTREL_HASTOR_EXIT_WAIT_MS", "1000", 1);
        hastorRecord_ = root_.path() + "/hastor-peer.jsonl";
        pelgrimRecord_ = root_.path() + "/pelgrim.args";
        langRecord_ = root_.path() + "/lang.args";
        root_.WriteFile("/usr/local/morvane/hastor/bin/pelgrim",
                        "#!/bin/sh\necho \"$@\" >> '" + pelgrimRecord_ + "'\n", 0755);
        root_.WriteFile("/usr/local/morvane/hastor/bin/vdi_lang_switch.sh",
                        "#!/bin/sh\necho \"$@\" >> '" + langRecord_ + "'\n", 0755);
        portal_.reset(new ostreltest::PortalPeer(root_));
        ASSERT_TRUE(portal_->ok());
        ServePortal(ostreltest::Marked(0, kRcList), "1");
    }

    void TearDown() override {
        agent_.Kill();
        for (const char* name :
             {WebServer::kBasePortEnv, "MORVANE_OSTREL_SERVICE_WAIT_MS",
              "MORVANE_OSTREL_REMOTE_WAIT_MS", "MORVANE_OSTREL_HASTOR_EXIT_WAIT_MS",
              "MORVANE_OSTREL_START_GAP_MS"}) {
            unsetenv(name);
        }
    }

    // The portal's answers: the configuration, the resource list as given,
    // and the automatic-update setting.
    void ServePortal(const std::string& rcList, const std::string& updateAllowed) {
        portal_->SetScript(R"({"paths":{"/por/conf.csp":{"body":)" +
                           ostreltest::JsonString(ostreltest::Marked(1, kConf)) +
                           R"(},"/por/rclist.csp":{"body":)" + ostreltest::JsonString(rcList) +
                           R"(},"/por/client_update_msg.csp":{"body":"{\"result\":\")" +
                           updateAllowed + R"(\"}"}}})");
    }

    // The hastor the agent starts: the scripted stand-in with this configuration.
    void InstallHastorPeer(const std::string& config) {
        std::string record = "{\"record\":" + ostreltest::JsonString(hastorRecord_);
        std::string body =
            config.find(':') == std::string::npos ? record + "}" : record + "," + config.substr(1);
        std::string configPath = root_.WriteFile("/hastor-peer.json", body);
        root_.WriteFile("/usr/local/morvane/hastor/bin/hastor",
                        "#!/bin/sh\nexec python3 '" + std::string(MORVANE_PEERS_DIR) +
                            "/hastor_peer.py' --config '" + configPath + "' \"$@\"\n",
                        0755);
    }

    // Makes the agents started from now on run as user uid (the test being
    // root), as the user of a desktop session runs one: in a home of the
    // user's own that holds the endpoint's key, with the shared folders as
    // installed, and the stand-ins' records the user's to write; false when
    // these could not be made.
    bool RunAgentAs(uid_t uid) {
        const std::string inRoot = "/home/u" + std::to_string(uid);
        const std::string home = root_.Full(inRoot);
        const std::string key =
            root_.WriteFile(inRoot + "/.config/morvane/hastor/cert.crt", EndpointPem(), 0600);
        bool made = chmod(root_.path().c_str(), 0755) == 0 && chown(key.c_str(), uid, uid) == 0;
        for (std::string folder = key.substr(0, key.rfind('/'));
             made && folder.size() >= home.size(); folder = folder.substr(0, folder.rfind('/'))) {
            made = chown(folder.c_str(), uid, uid) == 0 && chmod(folder.c_str(), 0700) == 0;
        }
        for (const char* shared : {"/run/morvane/hastor", "/var/log/morvane/hastor"}) {
            made = made && chmod(root_.MakeDir(shared).c_str(), 01777) == 0;
        }
        for (const std::string& record : {hastorRecord_, pelgrimRecord_, langRecord_}) {
            testsupport::Fd file(
                open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
            made = made && file.fd >= 0 && fchown(file.fd, uid, uid) == 0;
        }
        agentUser_ = uid;
        agentHome_ = home;
        return made;
    }

    // Starts wardeck's stand-in and the agent; false when either failed.
    bool StartAgent() {
        wardeck_.reset(new ostreltest::WardeckPeer(root_, kWardeck));
        if (!wardeck_->ok()) {
            return false;
        }
        if (agentUser_ == geteuid()) {
            agent_.Start({OSTREL_BINARY});
        } else if (chmod((root_.path() + "/run/morvane/hastor/wardeck.sock").c_str(), 0666) != 0 ||
                   !agent_.StartAsUser(agentUser_, {OSTREL_BINARY}, {{"HOME", agentHome_}})) {
            return false;
        }
        bool up = WaitUntil(
            [&] {
                std::string log = Log();
                size_t at = log.find("[WebServer] listen port:");
                if (at == std::string::npos ||
                    log.find("SocketServerThread start") == std::string::npos) {
                    return false;
                }
                port_ = static_cast<uint16_t>(atoi(log.c_str() + at + 24));
                return true;
            },
            30000);
        if (!up) {
            return false;
        }
        token_ = ostreltest::TokenOf(Op("op=GET_TOKEN"));
        return !token_.empty();
    }

    // One operation with the token; the reply body.
    std::string Op(const std::string& query) {
        std::string url = ostreltest::AgentUrl(port_, query, token_);
        return Curl(url, {"--max-time", "30"}).body;
    }

    // SET_SERVER, SET_TWFID and START_SERVICE; the START_SERVICE reply.
    std::string StartSession() {
        EXPECT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(portal_->port())),
                  Record("SET_SERVER", true, 0));
        EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0001"), Record("SET_TWFID", true, 0));
        return Op("op=START_SERVICE");
    }

    std::string Log() { return ReadFile(torvin::paths::UserLogDir(agentUser_) + "/ostrel.log"); }

    std::vector<HastorEvent> HastorEvents() {
        std::vector<HastorEvent> events;
        for (const rapidjson::Document& d : testsupport::EventFile(hastorRecord_).Events()) {
            HastorEvent e;
            e.event = d["event"].GetString();
            e.pid = d.HasMember("pid") ? d["pid"].GetInt() : 0;
            if (d.HasMember("type")) {
                e.type = d["type"].GetInt();
            }
            if (d.HasMember("payload_hex")) {
                e.payload = FromHex(d["payload_hex"].GetString());
            }
            if (d.HasMember("argv")) {
                for (const auto& a : d["argv"].GetArray()) {
                    e.argv.push_back(a.GetString());
                }
            }
            if (d.HasMember("session_id") && d["session_id"].IsString()) {
                e.sessionId = d["session_id"].GetString();
            }
            if (d.HasMember("rc_id")) {
                e.rcId = d["rc_id"].GetInt();
                e.eventId = d["event_id"].GetUint();
            }
            events.push_back(e);
        }
        return events;
    }
    std::vector<HastorEvent> HastorEventsOf(const std::string& event, int type = -1) {
        std::vector<HastorEvent> out;
        for (const HastorEvent& e : HastorEvents()) {
            if (e.event == event && (type == -1 || e.type == type)) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<std::string> Lines(const std::string& path) {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(path));
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // Returns once the agent's socket thread has handled what reached it
    // before: it answers this request only after the closes it saw earlier.
    void SettleLinks() {
        AgtClient probe(root_.path() + "/run/morvane/hastor/ostrel.sock");
        ASSERT_TRUE(probe.Send(AgtClient::Frame(11, "get_conf_xml")));
        ostreltest::AgtFrame frame;
        ASSERT_TRUE(probe.Read(frame, 20000));
    }

    // Waits until at least ms have passed since the last resource start.
    void KeepRateLimit(int ms = 1100) {
        auto until = lastStart_ + std::chrono::milliseconds(ms);
        std::this_thread::sleep_until(until);
    }
    // The agent takes its rate-limit time while it handles the request, so the
    // time of the reply is a safe point to count the next interval from.
    std::string RemoteStart(const std::string& rcId) {
        std::string reply = Op("op=START_REMOTE_SESSION&arg1=" + rcId);
        lastStart_ = Clock::now();
        return reply;
    }

    testsupport::TempRoot root_;
    std::string hastorRecord_, pelgrimRecord_, langRecord_;
    std::unique_ptr<ostreltest::PortalPeer> portal_;
    std::unique_ptr<ostreltest::WardeckPeer> wardeck_;
    ChildProcess agent_;
    // The agent's user (RunAgentAs), and its home when it is not the test's.
    uid_t agentUser_ = geteuid();
    std::string agentHome_;
    uint16_t port_ = 0;
    std::string token_;
    Clock::time_point lastStart_;
};

}  // namespace ostreltest
