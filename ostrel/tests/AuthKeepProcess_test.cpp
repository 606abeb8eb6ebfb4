// The authentication keep and the UDM and pendra scenes on the real ostrel
// process: the key fetched after SET_TWFID and kept encrypted, a key sign-in
// asked by a launcher stand-in over ostrel.sock with pelgrim's stand-in
// recording its window's messages, and the scenes' operations over HTTPS
// against the VDC portal stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EventFile.h"
#include "OstrelOperationsFixture.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/Paths.h"
#include "rapidjson/document.h"

namespace {

using namespace ostreltest;

// The comma in the hard id is kept verbatim in the kept file and in the auth_key line. kPlainKey
// is the key before encryption.
const char kHardId[] = "HID-OPS,HID-2";
const char kPlainKey[] = "PLAIN-KEY-42";

// Pads the same way the agent pads each line: zeros up to the next multiple of 16 bytes.
std::string Padded(const std::string& text) {
    std::string out = text;
    out.resize((text.size() + 15) / 16 * 16, '\0');
    return out;
}

// Decodes a form-encoded value: %XX becomes one byte and '+' becomes a space. A '%' without two
// following characters is copied literally. stoi throws on non-hex digits, which ends the test
// with an error.
std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// One request the portal recorded.
struct PortalRequest {
    // Holds the request method as recorded, checked as "POST" for the key request.
    std::string method;
    std::string path;
    // Holds the request's Cookie header, or "" when the portal recorded none.
    std::string cookie;
    // Holds the form fields keyed by decoded name; a repeated name keeps its last value.
    std::map<std::string, std::string> form;
};

// Builds the JSON reply the agent gives for these operations. msg is inserted without escaping, so
// it must not contain quotes or backslashes. For example, Pendra("X", true, 1, 0) gives
// {"type":"X","success":true,"msg":"","result":1,"errCode":0}.
std::string Pendra(const std::string& op, bool success, int result, int code,
                   const std::string& msg = "") {
    return R"({"type":")" + op + R"(","success":)" + (success ? "true" : "false") + R"(,"msg":")" +
           msg + R"(","result":)" + std::to_string(result) + R"(,"errCode":)" +
           std::to_string(code) + "}";
}

class AuthKeepProcess : public OstrelOperations {
protected:
    void SetUp() override {
        OstrelOperations::SetUp();
        workKey_ = InstallAgentKeys(root_);
        pelgrimMessages_ = root_.path() + "/pelgrim-peer.jsonl";
        root_.WriteFile("/usr/local/morvane/hastor/bin/pelgrim",
                        "#!/bin/sh\nexec python3 '" + std::string(MORVANE_PEERS_DIR) +
                            "/pelgrim_peer.py' --record '" + pelgrimMessages_ + "' \"$@\"\n",
                        0755);
        // The launcher stand-in runs on a copy of the interpreter installed
        // as the launcher: the agent takes a key sign-in from that program only.
        char real[PATH_MAX] = {};
        // realpath resolves symbolic links, so the link or copy below is the interpreter binary
        // itself.
        ASSERT_NE(realpath("/usr/bin/python3", real), nullptr);
        dunmoor_ = root_.path() + "/usr/local/morvane/hastor/bin/dunmoor";
        // A hard link fails across filesystems, for example. The copy is then made byte for byte
        // through the streams.
        if (link(real, dunmoor_.c_str()) != 0) {
            std::ifstream in(real, std::ios::binary);
            std::ofstream out(dunmoor_, std::ios::binary);
            out << in.rdbuf();
        }
        // The copy made by ofstream has no execute bit, so the mode is set in both cases.
        ASSERT_EQ(chmod(dunmoor_.c_str(), 0755), 0);
        InstallHastorPeer(R"({"tray_started":true})");
        // This is the hex ciphertext of the padded plain key, as the portal's AuthKeyData returns
        // it. The agent stores it unchanged in the auth_key line.
        keyData_ = HexOf(AgentCbc(workKey_, Padded(kPlainKey), true));
    }

    std::string KeepPath() { return torvin::paths::AuthKeepFile(); }

    // The portal's answers: conf, resource list, update setting, and the
    // keep's paths as given (JSON members, "" for the defaults).
    void ServeKeep(const std::string& extra) {
        // Each member of "paths" maps a portal path to its reply. extra is appended as further
        // members, so a test can add or replace paths. ServeKeep can be called again mid-test to
        // change replies.
        portal_->SetScript(R"({"paths":{"/por/conf.csp":{"body":)" + JsonString(Marked(1, kConf)) +
                           R"(},"/por/rclist.csp":{"body":)" + JsonString(Marked(0, kRcList)) +
                           R"(},"/por/client_update_msg.csp":{"body":"{\"result\":\"1\"}"})" +
                           (extra.empty() ? "" : "," + extra) + "}}");
    }

    // The launcher stand-in's answer ("1", "0", "timeout", "closed").
    std::string AskKeySignIn(const std::string& address) {
        // Runs the client script under the launcher copy, passing the address and "60", so the
        // agent sees the request come from the launcher program.
        torvin::CommandResult result = torvin::SystemCommandRunner().Run(
            {dunmoor_, std::string(MORVANE_PEERS_DIR) + "/dunmoor_client.py", address, "60"}, true);
        std::string out = result.output;
        // Trailing newlines are dropped so the answer compares directly with "1" or "0".
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // Each recorded line is a JSON object. Lines that are not objects, or that are for another
    // path, are skipped, and the body is split as a form-encoded string.
    std::vector<PortalRequest> PortalRequests(const std::string& path) {
        std::vector<PortalRequest> out;
        for (const std::string& line : portal_->Requests()) {
            rapidjson::Document d;
            d.Parse(line.c_str());
            if (!d.IsObject() || d["path"].GetString() != path) {
                continue;
            }
            PortalRequest r;
            r.method = d["method"].GetString();
            r.path = path;
            r.cookie = d["cookie"].IsString() ? d["cookie"].GetString() : "";
            std::string body = d["body"].GetString();
            size_t start = 0;
            // A pair is taken up to the next '&'. When none is left, substr takes the rest and
            // start moves to the end. For example, "a=1&b" gives a = "1" and b = "".
            while (start < body.size()) {
                size_t amp = body.find('&', start);
                std::string pair = body.substr(start, amp - start);
                size_t eq = pair.find('=');
                r.form[PercentDecode(pair.substr(0, eq))] =
                    eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
                start = amp == std::string::npos ? body.size() : amp + 1;
            }
            out.push_back(r);
        }
        return out;
    }

    // Returns the text of each recorded "message" event, in recorded order.
    std::vector<std::string> PelgrimMessages() {
        std::vector<std::string> out;
        for (const rapidjson::Document& d :
             testsupport::EventFile(pelgrimMessages_).Events("message")) {
            out.push_back(d["text"].GetString());
        }
        return out;
    }

    // Ends the agent and starts a fresh one, which loads the kept file.
    bool RestartAgent() {
        // The log is removed before the restart, so Log(), and thus KeepLoaded, sees only the new
        // agent's lines, not an old "load config success!".
        agent_.Kill();
        wardeck_.reset();
        unlink((torvin::paths::UserLogDir(geteuid()) + "/ostrel.log").c_str());
        bool started = StartAgent();
        EXPECT_TRUE(started) << Log();
        return started;
    }
    bool KeepLoaded() {
        // The kept file is loaded at start-up, so a key sign-in asked before this line appears
        // could find no key.
        bool loaded = WaitUntil(
            [&] { return Log().find("load config success!") != std::string::npos; }, 30000);
        EXPECT_TRUE(loaded) << Log();
        return loaded;
    }

    // The kept file, made here with the test's own cipher.
    void WriteKeep(const std::string& port) {
        // Writes the same five lines the agent saves, with no language line, encrypted line by
        // line under the work key.
        std::string file;
        for (const std::string& line :
             {std::string("[cf]\n"), std::string("hard_id=") + kHardId + "\n",
              std::string("vdc_ip=127.0.0.1\n"), "vdc_port=" + port + "\n",
              std::string("auth_key=") + kHardId + "+" + keyData_ + "\n"}) {
            file += HexOf(AgentCbc(workKey_, Padded(line), true)) + "\n";
        }
        const std::string path = KeepPath();
        // MakeDir and WriteFile take paths relative to the root, so the root prefix is removed.
        // This relies on the keep path lying under root_.path().
        root_.MakeDir(path.substr(root_.path().size(), path.rfind('/') - root_.path().size()));
        root_.WriteFile(path.substr(root_.path().size()), file, 0600);
    }

    std::string workKey_;
    std::string keyData_;
    std::string pelgrimMessages_;
    std::string dunmoor_;
};

TEST_F(AuthKeepProcess, TheKeyIsKeptAfterSignInAndSignsTheLauncherInAgain) {
    ServeKeep(
        R"("/por/client_auth_retain_msg.csp":{"body":"<Auth><Status>0</Status><AuthKeyData>)" +
        keyData_ + R"(</AuthKeyData></Auth>"})");
    ASSERT_TRUE(StartAgent());
    const std::string port = std::to_string(portal_->port());
    EXPECT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + port), Record("SET_SERVER", true, 0));
    EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0001"), Record("SET_TWFID", true, 0));
    // The key is fetched after SET_TWFID has already answered, so the file can appear only later,
    // and the test waits for it.
    ASSERT_TRUE(WaitUntil([&] { return access(KeepPath().c_str(), F_OK) == 0; }, 30000)) << Log();

    // The key request carried the session cookie, as a POST.
    std::vector<PortalRequest> keyRequests = PortalRequests("/por/client_auth_retain_msg.csp");
    ASSERT_EQ(keyRequests.size(), 1u);
    EXPECT_EQ(keyRequests[0].method, "POST");
    EXPECT_NE(keyRequests[0].cookie.find("TWFID=TWFID-0001"), std::string::npos);
    // Every line of the file decrypts on its own under the work key.
    std::string plain;
    // Each line decrypts alone. Cutting at the first zero byte drops that line's padding.
    for (const std::string& line : Lines(KeepPath())) {
        std::string text = AgentCbc(workKey_, testsupport::BytesOfHex(line), false);
        plain += text.substr(0, text.find('\0'));
    }
    // The agent's file has five lines, and the auth_key value is the portal's hex key unchanged.
    EXPECT_EQ(plain, std::string("[cf]\nhard_id=") + kHardId + "\nvdc_ip=127.0.0.1\nvdc_port=" +
                         port + "\nauth_key=" + kHardId + "+" + keyData_ + "\n");
    // Neither the key nor the session id reached the log.
    EXPECT_EQ(Log().find(keyData_), std::string::npos);
    EXPECT_EQ(Log().find("TWFID-0001"), std::string::npos);

    // The folder removed while the agent runs: the next key makes it again.
    const std::string folder = KeepPath().substr(0, KeepPath().rfind('/'));
    // Renaming the folder stands in for removing it, and leaves the old file out of the path.
    ASSERT_EQ(rename(folder.c_str(), (folder + ".gone").c_str()), 0);
    EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0002"), Record("SET_TWFID", true, 0));
    ASSERT_TRUE(WaitUntil([&] { return access(KeepPath().c_str(), F_OK) == 0; }, 30000)) << Log();
    // The second SET_TWFID fetched the key again. The count of key requests is now two.
    EXPECT_EQ(PortalRequests("/por/client_auth_retain_msg.csp").size(), 2u);

    // A fresh agent holds no session: the launcher's request signs in with the key.
    ASSERT_TRUE(RestartAgent());
    ASSERT_TRUE(KeepLoaded());
    // The fresh agent has only the kept file, so this sign-in uses the decrypted key.
    EXPECT_EQ(AskKeySignIn("127.0.0.1"), "1");
    std::vector<PortalRequest> signIns = PortalRequests("/por/login_client.csp");
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_EQ(signIns[0].form["sn_num"], "SN-OPS");
    EXPECT_EQ(signIns[0].form["dev"], "linux-pc");
    EXPECT_EQ(signIns[0].form["client_version"], kVersion);
    // The auth_key field is hex ciphertext under the work key. Its plaintext is the key decrypted
    // from the file, then '+' and the serial number, zero-padded.
    std::string sent =
        AgentCbc(workKey_, testsupport::BytesOfHex(signIns[0].form["auth_key"]), false);
    EXPECT_EQ(sent, Padded(std::string(kPlainKey) + "+SN-OPS"));
    // hastor was started for the session the key gave, and pelgrim showed the
    // key sign-in window and heard the outcome.
    std::vector<HastorEvent> starts = HastorEventsOf("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].sessionId, "portal-key-session");
    ASSERT_TRUE(WaitUntil([&] { return !PelgrimMessages().empty(); }, 20000));
    EXPECT_EQ(PelgrimMessages(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"auth_finish","params":{"status":1}})"});
    std::vector<std::string> pelgrimStarts = testsupport::EventFile(pelgrimMessages_).RecordLines();
    ASSERT_FALSE(pelgrimStarts.empty());
    // pelgrim is started with the VDC address and the kept port, and these arguments appear in its
    // first recorded line.
    EXPECT_NE(pelgrimStarts[0].find(R"(["-h", "127.0.0.1", "-p", ")" + port + R"(", "-i", "3"])"),
              std::string::npos);
    // The session id the portal gave must not be logged.
    EXPECT_EQ(Log().find("portal-key-session"), std::string::npos);
    // Signed in already: "1" at once, no second sign-in.
    EXPECT_EQ(AskKeySignIn("127.0.0.1"), "1");
    EXPECT_EQ(PortalRequests("/por/login_client.csp").size(), 1u);
}

TEST_F(AuthKeepProcess, RefusedKeySignInsAnswerZero) {
    // The three-second delay keeps the first sign-in running while the second request arrives.
    ServeKeep(
        R"("/por/login_client.csp":{"delay":3,"body":"<Auth><Result>0</Result><Note>key revoked</Note></Auth>"})");
    WriteKeep(std::to_string(portal_->port()));
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(KeepLoaded());
    // Another VDC, also one whose address only begins with the kept one: no request.
    for (const char* address : {"127.0.0.10", "127.0.0.1:1", "10.0.0.1"}) {
        EXPECT_EQ(AskKeySignIn(address), "0") << address;
    }
    EXPECT_TRUE(PortalRequests("/por/login_client.csp").empty());

    // A second request while one runs is refused at once.
    std::string first;
    std::thread running([&] { first = AskKeySignIn("127.0.0.1"); });
    // "begin login" shows the first request is under way before the second is sent.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("begin login") != std::string::npos; }, 30000));
    EXPECT_EQ(AskKeySignIn("127.0.0.1"), "0");
    running.join();
    // The VDC refused the key: "0", pelgrim told 0, no hastor, no session.
    EXPECT_EQ(first, "0");
    EXPECT_EQ(PortalRequests("/por/login_client.csp").size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return !PelgrimMessages().empty(); }, 20000));
    EXPECT_EQ(PelgrimMessages(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"auth_finish","params":{"status":0}})"});
    EXPECT_TRUE(HastorEventsOf("start").empty());
    // The refused key leaves the agent with no session, and CHECK_LOGOUT reports it.
    EXPECT_EQ(Op("op=CHECK_LOGOUT"), Record("CHECK_LOGOUT", true, 0));
}

// The real pelgrim shows the key sign-in window (offscreen) and ends with
// the outcome the agent reports.
TEST_F(AuthKeepProcess, TheRealKeySignInWindowEndsWithTheOutcome) {
    // QT_QPA_PLATFORM=offscreen lets the Qt window run with no display.
    root_.WriteFile(
        "/usr/local/morvane/hastor/bin/pelgrim",
        "#!/bin/sh\nQT_QPA_PLATFORM=offscreen exec '" + std::string(PELGRIM_BINARY) + "' \"$@\"\n",
        0755);
    const std::string pelgrimLog = torvin::paths::UserLogDir(geteuid()) + "/pelgrim.log";
    struct Case {
        bool accepted;
        const char* answer;
        const char* logged;  // by the window as it ends
    } cases[] = {
        {false, "0", "FinishKeyAuthSlot login failed!"},
        {true, "1", "update step[3]: end key auth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case removes the old log, so the wait below sees this case's exit line, not the
        // previous one.
        unlink(pelgrimLog.c_str());
        // An empty extra leaves the portal's default sign-in reply, which the accepted case relies
        // on.
        ServeKeep(c.accepted ? std::string()
                             : std::string(R"("/por/login_client.csp":{"body":)"
                                           R"("<Auth><Result>0</Result><Note>no</Note></Auth>"})"));
        WriteKeep(std::to_string(portal_->port()));
        ASSERT_TRUE(RestartAgent());
        ASSERT_TRUE(KeepLoaded());
        EXPECT_EQ(AskKeySignIn("127.0.0.1"), c.answer);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ReadFile(pelgrimLog).find("pelgrim exit, status 0") != std::string::npos;
            },
            60000))
            << ReadFile(pelgrimLog);
        const std::string log = ReadFile(pelgrimLog);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("[auth_finish] status " + std::string(c.answer)), std::string::npos)
            << log;
    }
}

TEST_F(AuthKeepProcess, KeyRepliesWithoutAKeySaveNothing) {
    const char* replies[] = {
        "<Auth><Status>0</Status><AuthKeyData></AuthKeyData></Auth>",
        "<Auth><Status>0</Status></Auth>",
        "<Auth><Status>2</Status><AuthKeyData>00ff</AuthKeyData></Auth>",
        "<Auth><Status>0</Status><AuthKeyData>not-a-key</AuthKeyData></Auth>",
    };
    ASSERT_TRUE(StartAgent());
    EXPECT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(portal_->port())),
              Record("SET_SERVER", true, 0));
    // The log is not cleared between replies, so the count of failure lines grows by one per
    // reply. The wait checks for the running total.
    size_t refused = 0;
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        ServeKeep(R"("/por/client_auth_retain_msg.csp":{"body":)" + JsonString(reply) + "}");
        // The sign-in itself stands.
        EXPECT_EQ(Op("op=SET_TWFID&arg1=TWFID-0003"), Record("SET_TWFID", true, 0));
        ++refused;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::string log = Log();
                size_t count = 0;
                // Each search starts one character after the last match, so every occurrence is
                // counted once.
                for (size_t at = log.find("ParseAuthKeyResponse is failed");
                     at != std::string::npos;
                     at = log.find("ParseAuthKeyResponse is failed", at + 1)) {
                    ++count;
                }
                return count == refused;
            },
            30000));
        // No reply in the list carries a usable key, so the file must still be absent after each
        // one.
        EXPECT_NE(access(KeepPath().c_str(), F_OK), 0);
    }
}

TEST_F(AuthKeepProcess, UdmOperationsAsATable) {
    ServeKeep(
        R"("/por/udm_rclist.csp":{"body":"<Resource><Rc id=\"9\" name=\"udm\"/></Resource>"})");
    ASSERT_TRUE(StartAgent());
    // A URL-encoded space separates host and port in this argument.
    const std::string address = "127.0.0.1%20" + std::to_string(portal_->port());
    struct Step {
        std::string query;
        std::string reply;
    } before[] = {
        {"op=UDMCheckLogout", Pendra("UDMCheckLogout", true, 1, 0)},
        {"op=UDMCheckReLogin", Pendra("UDMCheckReLogin", true, 2, 0)},
        {"op=UDMGetServerVersion", Pendra("UDMGetServerVersion", true, 1, 0, "5.9.0.40")},
        {"op=UDMCheckUpdate", Pendra("UDMCheckUpdate", false, 0, 0)},
        {"op=UDMStartServiceClient", Pendra("UDMStartServiceClient", true, 1, 0)},
        {"op=UDMCheckVDCLogout", Pendra("UDMCheckVDCLogout", true, 1, 0)},
        {"op=UDMStartHastorAndAuth", Pendra("UDMStartHastorAndAuth", false, 0, 1)},
        {"op=UDMStartHastorAndAuth&arg1=SITE-KEY-1", Pendra("UDMStartHastorAndAuth", true, 1, 0)},
        {"op=UDMCheckVDCLogout", Pendra("UDMCheckVDCLogout", true, 0, 0)},
        {"op=SetUDMConfig&arg1=UDM-COOKIE", Record("SetUDMConfig", false, 1)},
        {"op=SetUDMConfig&arg1=UDM-COOKIE&arg2=" + address, Record("SetUDMConfig", true, 0)},
        {"op=UDMCheckLogout", Pendra("UDMCheckLogout", true, 0, 0)},
    };
    // The steps depend on their order. The same query answers differently before and after the
    // keyed start and SetUDMConfig, for example UDMCheckVDCLogout with result 1, then 0, and
    // UDMCheckLogout with 1, then 0.
    for (const Step& step : before) {
        EXPECT_EQ(Op(step.query), step.reply) << step.query;
    }
    // hastor runs in UDM mode with the site's session, and the UDM list was fetched.
    std::vector<HastorEvent> starts = HastorEventsOf("start");
    ASSERT_EQ(starts.size(), 1u);
    const std::vector<std::string>& argv = starts[0].argv;
    // The value after "-a" must be "1". Both checks come before dereferencing, so a missing or
    // final "-a" fails instead of reading past the end.
    auto a = std::find(argv.begin(), argv.end(), "-a");
    ASSERT_NE(a, argv.end());
    ASSERT_NE(a + 1, argv.end());
    EXPECT_EQ(*(a + 1), "1");
    EXPECT_EQ(starts[0].sessionId, "UDM-COOKIE");
    EXPECT_EQ(PortalRequests("/por/udm_rclist.csp").size(), 1u);
    // A resource start carries the site's access key.
    EXPECT_EQ(RemoteStart("9"), Record("START_REMOTE_SESSION", true, 0));
    std::vector<HastorEvent> orders = HastorEventsOf("order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_FALSE(
        testsupport::EventFile(hastorRecord_).LinesWith("\"access_key\": \"SITE-KEY-1\"").empty());

    // The count is taken first, so the refresh's one new 0xF008 frame can be told apart from
    // earlier ones.
    size_t rcListsBefore = HastorEventsOf("frame", 0xF008).size();
    struct Step after[] = {
        {"op=UDMRefreshRcList", Pendra("UDMRefreshRcList", true, 1, 0)},
        {"op=UDMVdcLogout", Pendra("UDMVdcLogout", true, 1, 0)},
        {"op=UDMCheckVDCLogout", Pendra("UDMCheckVDCLogout", true, 1, 0)},
        {"op=UDMLogout", Pendra("UDMLogout", true, 1, 0)},
    };
    for (const Step& step : after) {
        EXPECT_EQ(Op(step.query), step.reply) << step.query;
    }
    EXPECT_EQ(PortalRequests("/por/udm_rclist.csp").size(), 2u);
    EXPECT_TRUE(WaitUntil(
        [&] { return HastorEventsOf("frame", 0xF008).size() == rcListsBefore + 1; }, 20000));
    EXPECT_TRUE(WaitUntil([&] { return !HastorEventsOf("frame", 0xF00F).empty(); }, 20000));
    EXPECT_TRUE(WaitUntil([&] { return !HastorEventsOf("frame", 0xF005).empty(); }, 20000));
}

TEST_F(AuthKeepProcess, PendraOperationsAsATable) {
    ServeKeep("");
    ASSERT_TRUE(StartAgent());
    const std::string port = std::to_string(portal_->port());
    // This is the full query with six arguments. The same query with only five is refused with
    // errCode 1.
    const std::string sign = "op=StartHastorAndAuth&arg1=127.0.0.1&arg2=" + port +
                             "&arg3=alice&arg4=CODE-1234&arg5=x&arg6=y";
    struct Step {
        std::string query;
        std::string reply;
    } steps[] = {
        {"op=CheckPendraIsLogout", Pendra("CheckPendraIsLogout", true, 1, 0)},
        {"op=PendraCheckReLogin&arg1=127.0.0.1&arg2=alice",
         Pendra("PendraCheckReLogin", true, 2, 0)},
        {"op=PendraCheckReLogin&arg1=127.0.0.1", Pendra("PendraCheckReLogin", false, 0, 1)},
        {"op=GetServerVersion", Record("GetServerVersion", false, 1)},
        {"op=GetServerVersion&arg1=%5B%3A%3A1", Pendra("GetServerVersion", true, 0, 1)},
        {"op=GetServerVersion&arg1=127.0.0.1:" + port,
         Pendra("GetServerVersion", true, 1, 0, "5.6.0.1")},
        {"op=StartHastorAndAuth&arg1=127.0.0.1&arg2=" + port + "&arg3=alice&arg4=C&arg5=x",
         Pendra("StartHastorAndAuth", false, 0, 1)},
        {sign, Pendra("StartHastorAndAuth", true, 1, 0)},
        {"op=CheckPendraIsLogout", Pendra("CheckPendraIsLogout", true, 0, 0)},
        {"op=PendraCheckReLogin&arg1=127.0.0.1&arg2=alice",
         Pendra("PendraCheckReLogin", true, 0, 0)},
        {"op=PendraCheckReLogin&arg1=127.0.0.1&arg2=bob", Pendra("PendraCheckReLogin", true, 1, 0)},
        {"op=PendraLogout", Pendra("PendraLogout", true, 1, 0)},
        {"op=PendraCheckReLogin&arg1=127.0.0.1&arg2=alice",
         Pendra("PendraCheckReLogin", true, 2, 0)},
    };
    // As in the UDM table, later steps depend on the sign-in made by earlier ones.
    for (const Step& step : steps) {
        EXPECT_EQ(Op(step.query), step.reply) << step.query;
    }
    // The code went to the VDC with the device's identity; the cookie it gave
    // became the session, and neither reached the log.
    std::vector<PortalRequest> pendra = PortalRequests("/por/pendra_sso_login.csp");
    ASSERT_EQ(pendra.size(), 1u);
    EXPECT_EQ(pendra[0].form["code"], "CODE-1234");
    EXPECT_EQ(pendra[0].form["dev_sn"], "SN-OPS");
    EXPECT_EQ(pendra[0].form["dev_mac"], "52:54:00:12:34:56");
    EXPECT_NE(pendra[0].cookie.find("devSN=SN-OPS"), std::string::npos);
    EXPECT_NE(pendra[0].cookie.find("real_ip=127.0.0.1"), std::string::npos);
    EXPECT_EQ(Log().find("CODE-1234"), std::string::npos);
    EXPECT_EQ(Log().find("portal-pendra-session"), std::string::npos);

    // A refused code: the VDC's note, no session; a code with hostile
    // characters: no request at all.
    ServeKeep(
        R"("/por/pendra_sso_login.csp":{"body":"<Auth><Result>0</Result><Note>code expired</Note></Auth>"})");
    // A refused code still answers success true, with result 0 and the VDC's note as msg.
    EXPECT_EQ(Op(sign), Pendra("StartHastorAndAuth", true, 0, 0, "code expired"));
    EXPECT_EQ(Op("op=CheckPendraIsLogout"), Pendra("CheckPendraIsLogout", true, 1, 0));
    // A code holding a space and a newline is refused without contacting the portal, so the count
    // stays at two: the first sign-in and the refused one.
    EXPECT_EQ(Op("op=StartHastorAndAuth&arg1=127.0.0.1&arg2=" + port +
                 "&arg3=alice&arg4=a%20b%0Ac&arg5=x&arg6=y"),
              Pendra("StartHastorAndAuth", true, 0, 0));
    EXPECT_EQ(PortalRequests("/por/pendra_sso_login.csp").size(), 2u);
}

}  // namespace
