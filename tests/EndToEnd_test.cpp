// A desktop opens end to end with the real programs: the real ostrel serves
// its HTTPS endpoint and starts the real hastor, which opens the desktop
// against the loopback VDC test server (the binary link and the portal on one
// port), which starts the real tray agent fennig, with the real supervisor
// wardeck under the test's root and the stand-in of the desktop program
// corvel. The test speaks only to the endpoint, as a web page does, and looks
// at what the stand-ins recorded and the programs logged.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DesktopTestSupport.h"
#include "ForeignServer.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WardeckDaemon.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/SharedName.h"
#include "VdcPeer.h"
#include "Torvin/ProcessSignal.h"

using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

// Long enough for a slow machine; a passing run never waits them out.
constexpr int kWaitMs = 30000;
const char* const kWaitEnv[] = {"MORVANE_OSTREL_SERVICE_WAIT_MS", "MORVANE_OSTREL_REMOTE_WAIT_MS"};
const char* const kBasePortEnv = "MORVANE_OSTREL_BASE_PORT";

const char* const kTwfid = "5eed0e2e5eed0e2e";
const char* const kPassword = "Pw-of-the-vm-4711";
const char* const kSafePassword = "Safe-4711-e2e";
const std::string kSslCtx = std::string(96, 'x') + "00112233445566778899AABBCCDDEEFF";

std::string Record(const std::string& type, bool success, int code) {
    return R"({"type":")" + type + R"(","success":)" + (success ? "true" : "false") +
           R"(,"msg":"","errCode":)" + std::to_string(code) + "}";
}

// The desktop the VDC hands out: ready at once (state 3), on 127.0.0.1:5900.
std::string ResourceInfoXml() {
    return std::string(
               "<ResourceInfo State=\"{state}\" ErrorCode=\"0\" ExCode=\"0\" VmId=\"4242\" "
               "vm_tag=\"7\" SafePwd=\"") +
           kSafePassword +
           "\" SpiceIp=\"127.0.0.1\" SpicePort=\"5900\" Graphic=\"1\" OS=\"1\" LoginMode=\"0\" "
           "rc_mode=\"0\"><User>alice</User><Domain>WORKGROUP</Domain><Pwd>" +
           kPassword +
           "</Pwd><DomainUserAuth IsAddToUserGroup=\"0\"><AuthDomain>corp.test</AuthDomain>"
           "</DomainUserAuth><BindDomainUser is_bind_vm_user=\"0\"><username>binder</username>"
           "<bind_domain>corp.test</bind_domain></BindDomainUser>"
           "<optErrorMessage></optErrorMessage></ResourceInfo>";
}

const char* const kRcList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Resource><Rcs>"
    "<Rc id=\"11\" name=\"Desk A\" rc_logo=\"a.png\" rapps_path=\"\" attr=\"0\" "
    "svc=\"VIRTUALDESK\"/></Rcs><Other defaultRcId=\"11\"/></Resource>";

std::string ConfXml() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Conf><Other sslctx=\"" + kSslCtx +
           "\" login_name=\"alice.login\"/><SpiceConf NoInputTimeout=\"0\"/></Conf>";
}

// The password as corvel is to get it: RC4 keyed with the VM id's eight
// bytes (least significant first), in hexadecimal. Written here on its own.
std::string MaskedPassword(const std::string& password, uint64_t vmid) {
    unsigned char key[8];
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(vmid >> (8 * i));
    }
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % 8]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    std::string hex;
    int i = 0, j = 0;
    for (char c : password) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        unsigned char byte = static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF];
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The number after the last occurrence of label in text (0 when absent).
long NumberAfter(const std::string& text, const std::string& label) {
    size_t at = text.rfind(label);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + label.size());
}

bool Running(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) {
        return false;
    }
    // A child that ended but was not reaped yet has ended too.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The parent of a process, 0 when it has gone.
pid_t ParentOf(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return 0;
    }
    return static_cast<pid_t>(atoi(stat.c_str() + close + 4));  // after ") S "
}

// The processes this test started, directly or through the programs it runs.
std::vector<pid_t> OurDescendants() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 1) {
            continue;
        }
        for (pid_t up = ParentOf(static_cast<pid_t>(pid)); up > 1; up = ParentOf(up)) {
            if (up == getpid()) {
                pids.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    closedir(proc);
    return pids;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ostreltest::InstallAgentFiles(root_, "5.6.0.1");
        std::string run = root_.MakeDir("/run/morvane/hastor");
        chmod(run.c_str(), 01777);
        std::string bin = root_.MakeDir("/usr/local/morvane/hastor/bin");
        for (const auto& [name, target] :
             {std::pair<std::string, std::string>{"hastor", HASTOR_BINARY},
              {"fennig", FENNIG_BINARY},
              {"corvel", std::string(MORVANE_PEERS_DIR) + "/corvel_stub.py"}}) {
            ASSERT_EQ(symlink(target.c_str(), (bin + "/" + name).c_str()), 0) << name;
        }
        // The tray agent draws its windows off screen.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv(kBasePortEnv, std::to_string(ostreltest::PickBasePort()).c_str(), 1);
        for (const char* name : kWaitEnv) {
            setenv(name, std::to_string(kWaitMs).c_str(), 1);
        }

        // The loopback VDC: the desktop link and the portal on one port.
        std::string portal = root_.MakeDir("/portal");
        ASSERT_TRUE(testsupport::RunCachedMaker(
            {"python3", std::string(MORVANE_PEERS_DIR) + "/vdc_portal.py", "make-cert", "--cert",
             portal + "/cert.pem", "--key", portal + "/key.pem"},
            {portal + "/cert.pem", portal + "/key.pem"}));
        portalLog_ = portal + "/requests.jsonl";
        root_.WriteFile("/portal/script.json",
                        R"({"paths":{"/por/conf.csp":{"body":)" +
                            ostreltest::JsonString(ostreltest::Marked(1, ConfXml())) +
                            R"(},"/por/rclist.csp":{"body":)" +
                            ostreltest::JsonString(ostreltest::Marked(0, kRcList)) + "}}}");
        vdc_ = StartVdc("script.json", portalLog_);
        ASSERT_TRUE(vdc_->Started());
        wardeck_.reset(new testsupport::WardeckDaemon(root_));
        ASSERT_TRUE(wardeck_->ok());
    }

    void TearDown() override {
        // hastor is ostrel's child; it is ended by its pid when the test
        // stopped half-way (its tray stand-in ends with it), before ostrel:
        // once ostrel has gone, hastor no longer descends from us.
        pid_t hastor = HastorPid();
        if (Running(hastor)) {
            torvin::SignalDescendant(hastor, SIGKILL);
            WaitUntil([&] { return !Running(hastor); }, 5000);
        }
        agent_.Kill();
        desktoptest::EndCorvels(root_.path());
        unsetenv(kBasePortEnv);
        for (const char* name : kWaitEnv) {
            unsetenv(name);
        }
    }

    // A VDC test server that hands out the ready desktop, with its portal's
    // script and log in the portal folder.
    std::unique_ptr<vdcpeer::VdcPeer> StartVdc(const std::string& script, const std::string& log) {
        std::string portal = root_.path() + "/portal";
        return std::make_unique<vdcpeer::VdcPeer>(
            MORVANE_PEERS_DIR,
            "{\"sslctx\":\"" + kSslCtx +
                "\",\"states\":[3],\"xml\":" + ostreltest::JsonString(ResourceInfoXml()) + "}",
            "127.0.0.1",
            vdcpeer::PortalOptions{portal + "/cert.pem", portal + "/key.pem", portal + "/" + script,
                                   log});
    }

    bool StartAgent() {
        agent_.Start({OSTREL_BINARY});
        bool up = WaitUntil(
            [&] {
                std::string log = OstrelLog();
                port_ = static_cast<uint16_t>(NumberAfter(log, "[WebServer] listen port:"));
                return port_ != 0 && log.find("SocketServerThread start") != std::string::npos;
            },
            30000);
        if (!up) {
            return false;
        }
        token_ = ostreltest::TokenOf(Op("op=GET_TOKEN"));
        return !token_.empty();
    }

    std::string Op(const std::string& query) {
        std::string url = ostreltest::AgentUrl(port_, query, token_);
        return ostreltest::Curl(url, {"--max-time", "60"}).body;
    }

    std::string OstrelLog() {
        return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/ostrel.log");
    }
    std::string HastorLog() {
        return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/hastor.log");
    }
    pid_t HastorPid() {
        return static_cast<pid_t>(NumberAfter(OstrelLog(), "hastor started, pid:"));
    }

    std::string FennigLog() {
        return ReadFile(torvin::paths::UserLogDir(geteuid()) + "/fennig.log");
    }
    bool FennigLogged(const std::string& text) {
        return FennigLog().find(text) != std::string::npos;
    }

    testsupport::TempRoot root_;
    std::string portalLog_;
    std::unique_ptr<vdcpeer::VdcPeer> vdc_;
    std::unique_ptr<testsupport::WardeckDaemon> wardeck_;
    ostreltest::ChildProcess agent_;
    uint16_t port_ = 0;
    std::string token_;
};

TEST_F(EndToEnd, ADesktopOpensThroughTheEndpointAndLogoutEndsHastor) {
    ASSERT_TRUE(StartAgent()) << OstrelLog();

    // The VDC and the session id: ostrel fetches the configuration and the
    // resource list from the portal side of the test server.
    EXPECT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(vdc_->Port())),
              Record("SET_SERVER", true, 0));
    ASSERT_EQ(Op(std::string("op=SET_TWFID&arg1=") + kTwfid), Record("SET_TWFID", true, 0))
        << OstrelLog();
    std::string portalRequests = ReadFile(portalLog_);
    EXPECT_NE(portalRequests.find("\"path\": \"/por/conf.csp\""), std::string::npos);
    EXPECT_NE(portalRequests.find("\"path\": \"/por/rclist.csp\""), std::string::npos);

    // The service: ostrel starts hastor, hastor greets it and starts the tray
    // agent, whose report ends the wait.
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0)) << OstrelLog();
    pid_t hastor = HastorPid();
    ASSERT_GT(hastor, 0) << OstrelLog();
    EXPECT_TRUE(Running(hastor));
    std::string log = OstrelLog();
    EXPECT_NE(log.find("recv hastor hello msg"), std::string::npos);
    EXPECT_NE(log.find("recv client ack msg"), std::string::npos);
    EXPECT_NE(log.find("receive fennig start event"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return FennigLogged("send has_started_tray"); }, kWaitMs))
        << FennigLog();

    // The desktop: hastor queries the VDC, the machine is ready, corvel
    // starts and fetches its parameters from hastor.sock.
    EXPECT_EQ(Op("op=START_REMOTE_SESSION&arg1=11"), Record("START_REMOTE_SESSION", true, 0))
        << HastorLog();
    auto requests = vdc_->Events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 11);
    EXPECT_STREQ(requests[0]["twfid"].GetString(), kTwfid);
    EXPECT_TRUE(FennigLogged(R"("method":"update_vm_state")")) << FennigLog();
    EXPECT_TRUE(FennigLogged(R"("result":{"update_progress_state":"success"})")) << FennigLog();
    ASSERT_TRUE(WaitUntil(
        [&] { return !desktoptest::CorvelEvents(root_.path(), "params").empty(); }, kWaitMs))
        << HastorLog();
    auto params = desktoptest::CorvelEvents(root_.path(), "params");
    ASSERT_EQ(params.size(), 1u);
    ASSERT_TRUE(params[0]["ok"].GetBool());
    ASSERT_TRUE(params[0]["reply"].HasMember("result"));
    const rapidjson::Value& result = params[0]["reply"]["result"];
    EXPECT_STREQ(result["host"].GetString(), "127.0.0.1");
    EXPECT_STREQ(result["port"].GetString(), "5900");
    EXPECT_STREQ(result["vmid"].GetString(), "4242");
    EXPECT_STREQ(result["resid"].GetString(), "11");
    EXPECT_STREQ(result["title"].GetString(), "Desk A");
    EXPECT_STREQ(result["user"].GetString(), "alice");
    EXPECT_EQ(Lower(result["password"].GetString()), MaskedPassword(kPassword, 4242));
    EXPECT_STREQ(result["safepwd"].GetString(), kSafePassword);
    int corvel = params[0]["pid"].GetInt();

    // The desktop is up: the tray, told so by the desktop program, ends its
    // progress window (answered "success": the user did not cancel it).
    ASSERT_TRUE(WaitUntil(
        [&] { return !desktoptest::CorvelEvents(root_.path(), "end_progress").empty(); }, kWaitMs))
        << FennigLog();
    auto ended = desktoptest::CorvelEvents(root_.path(), "end_progress");
    ASSERT_TRUE(ended[0]["ok"].GetBool()) << ended[0]["error"].GetString();
    EXPECT_NE(std::string(ended[0]["reply"].GetString()).find(R"("end_progress":"success")"),
              std::string::npos)
        << ended[0]["reply"].GetString();

    // The session id reached the programs that need it, and none of their
    // command lines, which every user of the machine can read.
    EXPECT_TRUE(FennigLogged("session id " + torvin::MaskSecret(kTwfid))) << FennigLog();
    std::vector<pid_t> children = OurDescendants();
    EXPECT_GE(children.size(), 4u);  // ostrel, hastor, fennig, corvel and the peers
    for (pid_t pid : children) {
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(cmdline.find(kTwfid), std::string::npos) << pid << ": " << cmdline;
    }

    // LOGOUT: hastor ends its session and itself, corvel with it; ostrel
    // sees the link end and holds no session any more.
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_TRUE(WaitUntil([&] { return !Running(hastor); }, kWaitMs)) << HastorLog();
    EXPECT_TRUE(WaitUntil([&] { return !Running(corvel); }, kWaitMs));
    EXPECT_FALSE(desktoptest::CorvelEvents(root_.path(), "exit").empty());
    EXPECT_TRUE(WaitUntil([&] { return OstrelLog().find("CheckLogout m_fd") != std::string::npos; },
                          kWaitMs));
    EXPECT_EQ(Op("op=CHECK_LOGOUT"), Record("CHECK_LOGOUT", true, 0));
    EXPECT_EQ(Op("op=GET_SESSIONID"), Record("GET_SESSIONID", false, 0));

    // No secret reached either log.
    for (const std::string& text : {OstrelLog(), HastorLog(), FennigLog()}) {
        for (const std::string& secret :
             {std::string(kTwfid), std::string(kPassword), std::string(kSafePassword),
              MaskedPassword(kPassword, 4242), token_}) {
            EXPECT_EQ(Lower(text).find(Lower(secret)), std::string::npos) << secret;
        }
    }
}

// The icon of a remote application: hastor fetches it from the VDC once the
// tray has started, and the tray's USB device manager shows that very file
// when a session of the application is reported.
TEST_F(EndToEnd, TheTrayShowsTheApplicationIconHastorFetched) {
    const std::string icon = "WORD-ICON-bytes";
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Resource><Rcs>"
        "<Rc id=\"11\" name=\"Desk A\" rc_logo=\"a.png\" rapps_path=\"\" attr=\"0\" "
        "svc=\"VIRTUALDESK\"/>"
        "<Rc id=\"13\" name=\"Word\" rc_logo=\"word.png\" rapps_path=\"C:\\Office\\WINWORD.EXE\" "
        "attr=\"0\" svc=\"REMOTEAPP\" rapps_type=\"1\"/></Rcs>"
        "<Other defaultRcId=\"11\"/></Resource>";
    root_.WriteFile("/portal/script.json",
                    R"({"paths":{"/por/conf.csp":{"body":)" +
                        ostreltest::JsonString(ostreltest::Marked(1, ConfXml())) +
                        R"(},"/por/rclist.csp":{"body":)" +
                        ostreltest::JsonString(ostreltest::Marked(0, list)) +
                        R"(},"/por/svpnrcico/word.png":{"body":)" + ostreltest::JsonString(icon) +
                        "}}}");
    ASSERT_TRUE(StartAgent()) << OstrelLog();
    ASSERT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(vdc_->Port())),
              Record("SET_SERVER", true, 0));
    ASSERT_EQ(Op(std::string("op=SET_TWFID&arg1=") + kTwfid), Record("SET_TWFID", true, 0))
        << OstrelLog();
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0)) << OstrelLog();
    pid_t hastor = HastorPid();
    ASSERT_GT(hastor, 0) << OstrelLog();

    // The tray started: hastor fetches the application's icon into the
    // user's icon folder.
    const std::string file = torvin::paths::ResIconFile("word.png");
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == icon; }, kWaitMs)) << HastorLog();
    EXPECT_FALSE(desktoptest::PortalRequests(portalLog_, "/por/svpnrcico/word.png").empty());

    // A session of the application reports it, as lomacy does; hastor tells
    // the tray, whose device manager lists it with the fetched icon.
    testsupport::AskUnixSocket(
        root_.path() + "/run/morvane/hastor/hastor.sock",
        R"({"jsonrpc":"2.0","method":"vdi_ukey_app_add","params":{"res_id":"13","uks_id":"key-1"}})");
    const std::string shown = "appname:Word, appicon:";
    ASSERT_TRUE(WaitUntil([&] { return FennigLogged(shown); }, kWaitMs))
        << HastorLog() << FennigLog();
    std::string log = FennigLog();
    size_t at = log.find(shown) + shown.size();
    const std::string path = log.substr(at, log.find(',', at) - at);
    EXPECT_EQ(path, file);
    EXPECT_EQ(ReadFile(path), icon);

    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_TRUE(WaitUntil([&] { return !Running(hastor); }, kWaitMs)) << HastorLog();
}

// Another local user against a session: squatted names in the shared run
// folder, and the end of ostrel in the middle of a start.
class HostileEndToEnd : public EndToEnd {
protected:
    // A socket file of another user at a name of the run folder, as a
    // squatter leaves it there; the folder is sticky, so it stays.
    void Squat(const std::string& name) {
        std::string path = root_.path() + "/run/morvane/hastor/" + name;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
        ASSERT_EQ(lchown(path.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    }
    void SignIn() {
        ASSERT_TRUE(StartAgent()) << OstrelLog();
        ASSERT_EQ(Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(vdc_->Port())),
                  Record("SET_SERVER", true, 0));
        ASSERT_EQ(Op(std::string("op=SET_TWFID&arg1=") + kTwfid), Record("SET_TWFID", true, 0))
            << OstrelLog();
    }
    // The reply's success, message and code.
    static std::tuple<bool, std::string, int> Parsed(const std::string& reply) {
        rapidjson::Document document;
        document.Parse(reply.c_str());
        if (!document.IsObject() || !document.HasMember("msg") || !document.HasMember("errCode")) {
            return {true, "unreadable: " + reply, -1};
        }
        return {document["success"].GetBool(), document["msg"].GetString(),
                document["errCode"].GetInt()};
    }
    // The pids of our programs of that name among our descendants.
    std::vector<pid_t> Programs(const std::string& name) {
        std::vector<pid_t> found;
        for (pid_t pid : OurDescendants()) {
            std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
            if (comm == name + "\n") {
                found.push_back(pid);
            }
        }
        return found;
    }
};

// A socket another user left at the session's names, nobody serving it,
// gives way: root's programs put it aside themselves (a user's through
// wardeck, below), and the session starts.
TEST_F(HostileEndToEnd, ASocketAnotherUserLeftGivesWayAndTheSessionStarts) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a file of another user";
    }
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        Squat(name);
    }
    SignIn();
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0)) << OstrelLog();
    EXPECT_EQ(Programs("hastor").size(), 1u);
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        SCOPED_TRACE(name);
        const std::string path = root_.path() + "/run/morvane/hastor/" + name;
        EXPECT_TRUE(WaitUntil(
            [&] {
                struct stat st;
                return lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
            },
            kWaitMs))
            << HastorLog() << FennigLog();
    }
    EXPECT_NE(HastorLog().find("hastor.sock: root put aside what uid 65534 (nobody) left there"),
              std::string::npos)
        << HastorLog();
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_TRUE(WaitUntil([&] { return Programs("hastor").empty(); }, kWaitMs));
}

// Another user's live server at a name the session serves: START_SERVICE's
// reply, which the page shows, names the file and that user, and nothing
// of the session starts or speaks to that server.
TEST_F(HostileEndToEnd, AnotherUsersLiveServerAtASessionNameIsNamedInTheReply) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_.MakeDir("/run/morvane/hastor").c_str(), 01777), 0);
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        SCOPED_TRACE(name);
        const std::string path = root_.path() + "/run/morvane/hastor/" + name;
        auto other = std::make_unique<testsupport::ForeignServer>(path);
        ASSERT_TRUE(other->ok());
        SignIn();
        const std::string held =
            path + " is held by uid " + std::to_string(testsupport::kOtherUser) + " (nobody)";
        auto [started, why, code] = Parsed(Op("op=START_SERVICE"));
        EXPECT_FALSE(started);
        EXPECT_EQ(why.find(held), 0u) << why;
        EXPECT_EQ(code, 2);
        EXPECT_TRUE(Programs("hastor").empty());
        EXPECT_LE(other->Received(0), 0);
        agent_.Kill();
        other.reset();
        unlink(path.c_str());
        unlink((torvin::paths::UserLogDir(geteuid()) + "/ostrel.log").c_str());
    }
}

// Another user's live agent at ostrel.sock: this user's agent ends at once,
// naming that user, before it takes a port.
TEST_F(HostileEndToEnd, AnotherUsersLiveAgentEndsTheAgentAtOnceNamingThatUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_.MakeDir("/run/morvane/hastor").c_str(), 01777), 0);
    const std::string path = root_.path() + "/run/morvane/hastor/ostrel.sock";
    testsupport::ForeignServer other(path);
    ASSERT_TRUE(other.ok());
    agent_.Start({OSTREL_BINARY});
    EXPECT_EQ(agent_.WaitExit(kWaitMs), 1);
    EXPECT_NE(OstrelLog().find(path + " is held by uid " + std::to_string(testsupport::kOtherUser) +
                               " (nobody): ostrel cannot start"),
              std::string::npos)
        << OstrelLog();
    EXPECT_EQ(OstrelLog().find("[WebServer] listen port:"), std::string::npos);
    EXPECT_LE(other.Received(0), 0);
}

TEST_F(HostileEndToEnd, ASocketAnotherUserLeftAtTheAgentsNameGivesWay) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave a file of another user";
    }
    Squat("ostrel.sock");
    SignIn();
    EXPECT_NE(OstrelLog().find(root_.path() +
                               "/run/morvane/hastor/ostrel.sock: root put aside what uid " +
                               std::to_string(testsupport::kOtherUser) + " (nobody) left there"),
              std::string::npos)
        << OstrelLog();
}

// A name the session cannot serve, though no other user holds it (a server
// of our own still answers there): the start ends at once with the reason as
// START_SERVICE's message, rather than after the wait with none, and neither
// hastor nor its tray agent is left running.
TEST_F(HostileEndToEnd, ANameTheSessionCannotServeEndsTheStartAtOnceWithItsReason) {
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        SCOPED_TRACE(name);
        const std::string path = root_.path() + "/run/morvane/hastor/" + name;
        testsupport::RecordingListener taken(path);
        ASSERT_TRUE(taken.ok());
        SignIn();
        auto [started, why, code] = Parsed(Op("op=START_SERVICE"));
        EXPECT_FALSE(started);
        EXPECT_EQ(why, "socket " + path + " is in use by a running server") << OstrelLog();
        EXPECT_EQ(code, 2);
        EXPECT_EQ(OstrelLog().find("wait service event timeout"), std::string::npos);
        EXPECT_TRUE(WaitUntil(
            [&] { return Programs("hastor").empty() && Programs("fennig").empty(); }, kWaitMs))
            << HastorLog();
        // hastor took its name with it.
        struct stat st;
        EXPECT_TRUE(std::string(name) == "hastor.sock" ||
                    lstat((root_.path() + "/run/morvane/hastor/hastor.sock").c_str(), &st) != 0);
        agent_.Kill();
        unlink((torvin::paths::UserLogDir(geteuid()) + "/ostrel.log").c_str());
    }
}

TEST_F(HostileEndToEnd, SigtermToOstrelDuringAStartLeavesNoProcessBehind) {
    // The machine stays "being powered on": hastor polls the VDC until its
    // start's limit, minutes away.
    vdc_.reset();
    std::string portal = root_.path() + "/portal";
    vdc_ = std::make_unique<vdcpeer::VdcPeer>(
        MORVANE_PEERS_DIR,
        "{\"sslctx\":\"" + kSslCtx +
            "\",\"states\":[1],\"xml\":" + ostreltest::JsonString(ResourceInfoXml()) + "}",
        "127.0.0.1",
        vdcpeer::PortalOptions{portal + "/cert.pem", portal + "/key.pem", portal + "/script.json",
                               portalLog_});
    ASSERT_TRUE(vdc_->Started());
    SignIn();
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0)) << OstrelLog();
    auto opening =
        std::async(std::launch::async, [this] { return Op("op=START_REMOTE_SESSION&arg1=11"); });
    ASSERT_TRUE(WaitUntil([&] { return vdc_->Events("request").size() >= 2; }, kWaitMs))
        << HastorLog();
    std::vector<pid_t> programs = Programs("hastor");
    std::vector<pid_t> trays = Programs("fennig");
    ASSERT_EQ(programs.size(), 1u);
    ASSERT_EQ(trays.size(), 1u);
    programs.push_back(trays[0]);

    ASSERT_EQ(kill(agent_.pid(), SIGTERM), 0);
    EXPECT_EQ(agent_.WaitExit(kWaitMs), 0);
    opening.wait();
    // hastor and its tray end with the agent, long before the start's limit.
    for (pid_t pid : programs) {
        EXPECT_TRUE(WaitUntil([&] { return !Running(pid); }, 20000)) << pid << "\n" << HastorLog();
    }
}

// ---- Two ordinary users of one machine -------------------------------------------

// The programs of two users other than root, run for real: each user in turn
// signs in (quorin), has a session (ostrel starts hastor, which starts the
// tray agent fennig) and ends it, and the second user's start while the
// first's session runs ends at once naming the first.
class HostileTwoUsersEndToEnd : public HostileEndToEnd {
protected:
    static constexpr uid_t kFirst = testsupport::kOtherUser - 1;
    static constexpr uid_t kSecond = testsupport::kOtherUser;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the programs as two other users";
        }
        HostileEndToEnd::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The folders every user's programs share, as installed.
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        for (const char* shared : {"/run/morvane/hastor", "/var/log/morvane/hastor"}) {
            ASSERT_EQ(chmod(root_.MakeDir(shared).c_str(), 01777), 0);
        }
        for (uid_t uid : {kFirst, kSecond}) {
            const std::string home = root_.MakeDir("/home/u" + std::to_string(uid));
            ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
            ASSERT_EQ(chmod(home.c_str(), 0700), 0);
        }
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            End(pid, SIGKILL);
        }
        if (geteuid() == 0) {
            HostileEndToEnd::TearDown();
        }
    }

    std::string Home(uid_t uid) { return root_.path() + "/home/u" + std::to_string(uid); }
    std::string UserLog(uid_t uid, const std::string& name) {
        return ReadFile(torvin::paths::UserLogDir(uid) + "/" + name);
    }

    // A program of ours run as uid, in that user's home, its environment
    // made before the fork; ended with the test.
    pid_t StartAs(uid_t uid, const std::string& program) {
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "XDG_", 4) != 0) {
                variables.push_back(*e);
            }
        }
        const std::string home = Home(uid);
        variables.push_back("HOME=" + home);
        variables.push_back("XDG_RUNTIME_DIR=" + home);
        std::vector<char*> envp;
        for (std::string& v : variables) {
            envp.push_back(&v[0]);
        }
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {&path[0], nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            if (!testsupport::BecomeUser(uid) || chdir(home.c_str()) != 0) {
                _exit(125);
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // the change of user cleared it
            execve(argv[0], argv, envp.data());
            _exit(126);
        }
        if (pid > 0) {
            started_.push_back(pid);
        }
        return pid;
    }

    // The exit status of a program StartAs started, -1 when it did not end.
    int WaitEnd(pid_t pid) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs)) {
            return -1;
        }
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int End(pid_t pid, int signal) {
        torvin::SignalChild(pid, signal);
        return WaitEnd(pid);
    }

    // The user's ostrel, signed in to the VDC: its pid (0 when it did not start).
    pid_t SignInAs(uid_t uid) {
        unlink((torvin::paths::UserLogDir(uid) + "/ostrel.log").c_str());  // an earlier run's
        pid_t agent = StartAs(uid, OSTREL_BINARY);
        bool up =
            agent > 0 &&
            WaitUntil(
                [&] {
                    std::string log = UserLog(uid, "ostrel.log");
                    port_ = static_cast<uint16_t>(NumberAfter(log, "[WebServer] listen port:"));
                    return port_ != 0 && log.find("SocketServerThread start") != std::string::npos;
                },
                kWaitMs);
        token_ = up ? ostreltest::TokenOf(Op("op=GET_TOKEN")) : "";
        if (token_.empty() ||
            Op("op=SET_SERVER&arg1=127.0.0.1&arg2=" + std::to_string(vdc_->Port())) !=
                Record("SET_SERVER", true, 0) ||
            Op(std::string("op=SET_TWFID&arg1=") + kTwfid) != Record("SET_TWFID", true, 0)) {
            return 0;
        }
        return agent;
    }

    // The user whose process pid is.
    static uid_t UserOf(pid_t pid) {
        std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("\nUid:");
        return at == std::string::npos ? static_cast<uid_t>(-1)
                                       : static_cast<uid_t>(atol(status.c_str() + at + 5));
    }

    // One user's turn: quorin, then a session with its tray, then the end of
    // both, which leaves the run folder's names free.
    void OneUsersTurn(uid_t uid) {
        SCOPED_TRACE(uid);
        const std::string run = root_.path() + "/run/morvane/hastor/";
        pid_t quorin = StartAs(uid, QUORIN_BINARY);
        ASSERT_TRUE(testsupport::WaitForUnixServer(run + "quorin.sock", kWaitMs))
            << UserLog(uid, "vdi_login_client.log");
        pid_t agent = SignInAs(uid);
        ASSERT_GT(agent, 0) << UserLog(uid, "ostrel.log");
        ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0))
            << UserLog(uid, "ostrel.log") << UserLog(uid, "hastor.log");
        std::vector<pid_t> hastor = Programs("hastor");
        std::vector<pid_t> tray = Programs("fennig");
        ASSERT_EQ(hastor.size(), 1u);
        ASSERT_EQ(tray.size(), 1u);
        EXPECT_EQ(UserOf(hastor[0]), uid);
        EXPECT_EQ(UserOf(tray[0]), uid);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return UserLog(uid, "fennig.log").find("send has_started_tray") !=
                       std::string::npos;
            },
            kWaitMs));
        // The single-instance locks lie in the user's own folder.
        for (const char* lock : {"quorin_running.lock", "fennig_running.lock"}) {
            struct stat st;
            ASSERT_EQ(lstat((torvin::paths::UserRunDir(uid) + "/" + lock).c_str(), &st), 0) << lock;
            EXPECT_EQ(st.st_uid, uid);
        }

        // quorin ends as a logout of the desktop ends it, the session by its
        // logout, then the agent.
        EXPECT_EQ(End(quorin, SIGTERM), 128 + SIGTERM);
        EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
        EXPECT_TRUE(WaitUntil([&] { return Programs("hastor").empty(); }, kWaitMs))
            << UserLog(uid, "hastor.log");
        EXPECT_TRUE(WaitUntil([&] { return Programs("fennig").empty(); }, kWaitMs));
        EXPECT_EQ(End(agent, SIGTERM), 0) << UserLog(uid, "ostrel.log");
        for (const char* name : {"quorin.sock", "ostrel.sock", "hastor.sock", "fennig.sock"}) {
            struct stat st;
            EXPECT_NE(lstat((run + name).c_str(), &st), 0) << name << " left behind";
        }
    }

    std::vector<pid_t> started_;
};

TEST_F(HostileTwoUsersEndToEnd, EachUserInTurnSignsInAndHasASession) {
    OneUsersTurn(kFirst);
    if (HasFatalFailure()) {
        return;
    }
    OneUsersTurn(kSecond);
}

TEST_F(HostileTwoUsersEndToEnd, TheSecondUsersStartWhileTheFirstsSessionRunsEndsNamingTheFirst) {
    pid_t quorin = StartAs(kFirst, QUORIN_BINARY);
    ASSERT_TRUE(
        testsupport::WaitForUnixServer(root_.path() + "/run/morvane/hastor/quorin.sock", kWaitMs));
    pid_t agent = SignInAs(kFirst);
    ASSERT_GT(agent, 0) << UserLog(kFirst, "ostrel.log");
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
    const std::string heldBy = " is held by uid " + std::to_string(kFirst);
    // The second user's quorin ends its start at once, in a box naming the
    // first user that stays until it is closed (here by SIGTERM).
    pid_t second = StartAs(kSecond, QUORIN_BINARY);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return UserLog(kSecond, "vdi_login_client.log")
                       .find(root_.path() + "/run/morvane/hastor/quorin.sock" + heldBy) !=
                   std::string::npos;
        },
        kWaitMs))
        << UserLog(kSecond, "vdi_login_client.log");
    EXPECT_EQ(End(second, SIGTERM), 128 + SIGTERM);
    second = StartAs(kSecond, OSTREL_BINARY);
    EXPECT_EQ(WaitEnd(second), 1);
    EXPECT_NE(UserLog(kSecond, "ostrel.log")
                  .find(root_.path() + "/run/morvane/hastor/ostrel.sock" + heldBy),
              std::string::npos)
        << UserLog(kSecond, "ostrel.log");
    // The first user's session went on.
    EXPECT_EQ(Programs("fennig").size(), 1u);
    EXPECT_EQ(Op("op=LOGOUT"), Record("LOGOUT", true, 0));
    EXPECT_TRUE(WaitUntil([&] { return Programs("hastor").empty(); }, kWaitMs));
    EXPECT_EQ(End(agent, SIGTERM), 0);
    EXPECT_NE(End(quorin, SIGTERM), -1);

    // Each user's logs are that user's own: neither can read the other's.
    for (uid_t uid : {kFirst, kSecond}) {
        const std::string other = torvin::paths::UserLogDir(uid == kFirst ? kSecond : kFirst);
        struct stat st;
        ASSERT_EQ(lstat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(testsupport::RunAsUser(uid,
                                         [&] {
                                             int fd =
                                                 open((other + "/ostrel.log").c_str(), O_RDONLY);
                                             return fd < 0 && errno == EACCES ? 0 : 1;
                                         }),
                  0)
            << uid;
    }
}

// The first user's programs killed, so that none ended in order and their
// sockets stay in the run folder; and the first user took the second user's
// folders in the run and log folders before the second's first start. None
// of it keeps the second user out: root's wardeck puts each aside on the
// second user's request, and says who asked and what went.
TEST_F(HostileTwoUsersEndToEnd, WhatAnotherUserLeftOrTookFirstKeepsNothingFromTheNext) {
    const std::string run = root_.path() + "/run/morvane/hastor/";
    pid_t quorin = StartAs(kFirst, QUORIN_BINARY);
    ASSERT_TRUE(testsupport::WaitForUnixServer(run + "quorin.sock", kWaitMs));
    pid_t agent = SignInAs(kFirst);
    ASSERT_GT(agent, 0) << UserLog(kFirst, "ostrel.log");
    ASSERT_EQ(Op("op=START_SERVICE"), Record("START_SERVICE", true, 0));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return UserLog(kFirst, "fennig.log").find("send has_started_tray") != std::string::npos;
        },
        kWaitMs));
    for (const char* program : {"fennig", "hastor"}) {
        for (pid_t pid : Programs(program)) {
            EXPECT_TRUE(torvin::SignalDescendant(pid, SIGKILL));
        }
    }
    EXPECT_EQ(End(agent, SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(End(quorin, SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return Programs("hastor").empty(); }, kWaitMs));
    for (const char* name : {"quorin.sock", "ostrel.sock", "hastor.sock", "fennig.sock"}) {
        struct stat st;
        ASSERT_EQ(lstat((run + name).c_str(), &st), 0) << name;
        ASSERT_EQ(st.st_uid, kFirst) << name;
    }
    for (const std::string& folder :
         {torvin::paths::UserRunDir(kSecond), torvin::paths::UserLogDir(kSecond)}) {
        const char* at = folder.c_str();
        ASSERT_EQ(testsupport::RunAsUser(kFirst, [at] { return mkdir(at, 0700) == 0 ? 0 : 1; }), 0)
            << folder;
    }

    OneUsersTurn(kSecond);
    const std::string log = wardeck_->Log();
    for (const std::string& name :
         {run + "quorin.sock", run + "ostrel.sock", run + "hastor.sock", run + "fennig.sock"}) {
        EXPECT_NE(log.find("asked for " + name + ": placed, put aside a socket of uid " +
                           std::to_string(kFirst)),
                  std::string::npos)
            << name << "\n"
            << log;
    }
    for (const std::string& folder :
         {torvin::paths::UserRunDir(kSecond), torvin::paths::UserLogDir(kSecond)}) {
        EXPECT_NE(log.find("uid 65534 (nobody) (pid "), std::string::npos) << log;
        EXPECT_NE(log.find("asked for " + folder + ": placed, put aside a folder of uid " +
                           std::to_string(kFirst)),
                  std::string::npos)
            << folder << "\n"
            << log;
    }
}

}  // namespace

// ---- Figures: a start beside another user's sockets ------------------------------

// Not a test: the figures of a user's session start while other users load
// the machine, printed for a person to read (run it by name, with
// --gtest_also_run_disabled_tests, pinned as the figures are to be read).
// 65532 holds MORVANE_FIGURE_SOCKETS unbound unix sockets (950000 unless
// set), and before each start 65534 leaves a dead socket at hastor.sock and
// at fennig.sock. MORVANE_FIGURE_ATTACK adds other users' requests to root
// all along: "streams" (65534 and 65532 each place dead sockets of their own
// at a name of their own in 4 streams, a fresh dead socket swapped onto the
// name before each request), "session-files" (65534 places files of its own
// at the session's files in 4 streams, each holding hastor.sock's turn,
// while 65532 puts a file of its own at each name whenever it is free).
// Printed: each start's time and errCode, the victim's own placement at
// hastor.sock over 65534's dead socket, and its requests at a free name.
TEST_F(HostileTwoUsersEndToEnd, DISABLED_FiguresOfAStartBesideAnotherUsersSockets) {
    constexpr uid_t kHolder = 65532;
    constexpr int kStarts = 9;
    const char* wanted = getenv("MORVANE_FIGURE_SOCKETS");
    const long sockets = wanted != nullptr ? atol(wanted) : 950000;
    const std::string attack =
        getenv("MORVANE_FIGURE_ATTACK") ? getenv("MORVANE_FIGURE_ATTACK") : "";
    const std::string run = root_.path() + "/run/morvane/hastor";
    const std::string tmp = torvin::paths::SharedDir(morvane::shared::Folder::kTmp);

    // 65532's sockets, in processes of as many as a process may open.
    std::vector<std::unique_ptr<testsupport::HoldingUser>> holders;
    for (long left = sockets; left > 0;) {
        const long here = std::min(left, 19000L);
        holders.push_back(std::make_unique<testsupport::HoldingUser>(kHolder, [here] {
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            for (long i = 0; i < here; ++i) {
                if (socket(AF_UNIX, SOCK_STREAM, 0) < 0) {
                    return 1;
                }
            }
            return 0;
        }));
        ASSERT_EQ(holders.back()->Report(), 0) << "the holder could not open its sockets";
        left -= here;
    }

    // Root's other requests, as they come from other users all along.
    auto deadSocket = [](const std::string& at) {
        const int fd = testsupport::BindUnixSocket(at, false);
        if (fd >= 0) {
            close(fd);
        }
    };
    auto newFile = [](const std::string& at) {
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    };
    // The caller's entry from put at name of dir through root: 0 placed, 1
    // refused, 2 not answered. What is left at from is removed.
    auto place = [](morvane::shared::Folder folder, const std::string& dir, const std::string& from,
                    const std::string& name) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string why;
        bool answered = true;
        const bool placed = torvin::PlaceOurEntry(folder, fd, from, name, &why, 15000, &answered);
        close(fd);
        unlink((dir + "/" + from).c_str());
        return placed ? 0 : answered ? 1 : 2;
    };
    std::vector<std::unique_ptr<testsupport::RacingUser>> others;
    if (attack == "streams") {
        for (uid_t uid : {kSecond, kHolder}) {
            for (int stream = 0; stream < 4; ++stream) {
                const std::string name =
                    morvane::shared::kLomacySocket.With((uid == kSecond ? 100 : 200) + stream);
                others.push_back(std::make_unique<testsupport::RacingUser>(uid, [=] {
                    const std::string from = torvin::AsideName("from");
                    const std::string swapped = run + "/" + torvin::AsideName("swapped");
                    deadSocket(run + "/" + from);
                    deadSocket(swapped);
                    rename(swapped.c_str(), (run + "/" + name).c_str());
                    place(morvane::shared::Folder::kRun, run, from, name);
                }));
            }
        }
    } else if (attack == "session-files") {
        struct SessionFile {
            morvane::shared::Folder folder;
            std::string dir;
            std::string name;
        };
        const std::vector<SessionFile> files = {
            {morvane::shared::Folder::kRun, run, morvane::shared::kBarUsbList.name},
            {morvane::shared::Folder::kRun, run, morvane::shared::kBarNetworkStatus.name},
            {morvane::shared::Folder::kRun, run, morvane::shared::kBarSnapshotList.name},
            {morvane::shared::Folder::kTmp, tmp, morvane::shared::kRecoverFlag.With(1)}};
        for (const SessionFile& file : files) {
            others.push_back(std::make_unique<testsupport::RacingUser>(kSecond, [=] {
                const std::string from = torvin::AsideName("from");
                newFile(file.dir + "/" + from);
                place(file.folder, file.dir, from, file.name);
            }));
        }
        others.push_back(std::make_unique<testsupport::RacingUser>(kHolder, [=] {
            for (const SessionFile& file : files) {
                newFile(file.dir + "/" + file.name);
            }
        }));
    }
    for (const auto& other : others) {
        ASSERT_TRUE(other->ok());
    }

    auto leaveDeadSockets = [&] {
        for (const char* name : {"hastor.sock", "fennig.sock"}) {
            const std::string path = run + "/" + name;
            unlink(path.c_str());
            deadSocket(path);
            ASSERT_EQ(lchown(path.c_str(), kSecond, kSecond), 0);
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        }
    };
    auto ms = [](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    };
    printf("sockets of 65532: %ld, attack: %s\n", sockets,
           attack.empty() ? "none" : attack.c_str());

    // The victim's own placement at hastor.sock over 65534's dead socket,
    // and its requests at a free name, each timed in the victim's process.
    void* shared =
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    long* took = static_cast<long*>(shared);
    for (int round = 0; round < 3; ++round) {
        leaveDeadSockets();
        const std::string at = run + "/hastor.sock";
        const int placed = testsupport::RunAsUser(kFirst, [&] {
            const auto began = std::chrono::steady_clock::now();
            torvin::LocalListener listener;
            const bool listening = listener.Listen(at);
            *took = ms(began);
            return listening ? 0 : 1;
        });
        printf("victim's placement at hastor.sock over a dead socket: %s in %ld ms\n",
               placed == 0 ? "placed" : "FAILED", *took);
    }
    for (int round = 0; round < kStarts; ++round) {
        const int placed = testsupport::RunAsUser(kFirst, [&] {
            const std::string from = torvin::AsideName("from");
            const std::string name = morvane::shared::kLomacySocket.With(7);
            deadSocket(run + "/" + from);
            const auto began = std::chrono::steady_clock::now();
            const int done = place(morvane::shared::Folder::kRun, run, from, name);
            *took = ms(began);
            unlink((run + "/" + name).c_str());
            return done;
        });
        printf("victim's place_name at a free name: %s in %ld ms\n",
               placed == 0   ? "placed"
               : placed == 2 ? "BUSY"
                             : "FAILED",
               *took);
    }

    // The starts: ostrel starts hastor, which takes its names and starts
    // the tray agent, which takes its own.
    pid_t agent = SignInAs(kFirst);
    ASSERT_GT(agent, 0) << UserLog(kFirst, "ostrel.log");
    for (int round = 0; round < kStarts; ++round) {
        // A logout ends the sign-in with the session.
        if (round > 0) {
            ASSERT_EQ(Op(std::string("op=SET_TWFID&arg1=") + kTwfid), Record("SET_TWFID", true, 0));
        }
        leaveDeadSockets();
        const auto began = std::chrono::steady_clock::now();
        const std::string reply = Op("op=START_SERVICE");
        const long startMs = ms(began);
        printf("start %d: %ld ms, %s\n", round + 1, startMs, reply.c_str());
        Op("op=LOGOUT");
        EXPECT_TRUE(WaitUntil([&] { return Programs("hastor").empty(); }, kWaitMs));
        EXPECT_TRUE(WaitUntil([&] { return Programs("fennig").empty(); }, kWaitMs));
    }
    for (const auto& other : others) {
        printf("requests of another user's stream: %ld\n", other->Stop());
    }
    // wardeck tells each refusal, with who asked.
    int busy = 0;
    std::istringstream log(wardeck_->Log());
    for (std::string line; std::getline(log, line);) {
        busy += line.find("uid " + std::to_string(kFirst)) != std::string::npos &&
                        line.find("busy") != std::string::npos
                    ? 1
                    : 0;
    }
    printf("the victim's requests answered busy: %d\n", busy);
    munmap(shared, sizeof(long));
    End(agent, SIGTERM);
    for (const auto& holder : holders) {
        holder->Release();
    }
}

// ---- UDM mode: a resource of another VDC of the site -------------------------------

namespace {

const char* const kTwfidA = "a1a1a1a1a1a1a1a1";  // the sign-on's session at A
const char* const kTwfidB = "b0b0b0b0b0b0b0b0";
const char* const kAuthCode = "portal-test-auth-code";  // the portal's default answer
const char* const kStartGapEnv = "MORVANE_OSTREL_START_GAP_MS";

std::string Pendra(const std::string& op, bool success, int result, int code) {
    return R"({"type":")" + op + R"(","success":)" + (success ? "true" : "false") +
           R"(,"msg":"","result":)" + std::to_string(result) + R"(,"errCode":)" +
           std::to_string(code) + "}";
}

using desktoptest::Param;
using desktoptest::PortalRequests;

// A VDC's portal paths of the sign-on: the session id it hands out, its
// configuration (with its integrity mark) and the client version it asks for.
std::string SignOnPaths(const std::string& twfid, const std::string& login) {
    const std::string conf = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Conf><Other sslctx=\"" +
                             kSslCtx + "\" login_name=\"" + login +
                             "\"/><SpiceConf NoInputTimeout=\"0\"/></Conf>";
    return R"("/por/udm_sso_auth.csp":{"cookies":{"TWFID":")" + twfid +
           R"("},"body":"<?xml version=\"1.0\"?><Auth><Result>1</Result><Note></Note></Auth>"},)"
           R"("/por/conf.csp":{"body":)" +
           ostreltest::JsonString(ostreltest::Marked(1, conf)) +
           R"(},"/por/login_auth.csp":{"body":"<Auth><VDI_LINUX_CLIENT_VERSION>5.6.0.1)"
           R"(</VDI_LINUX_CLIENT_VERSION></Auth>"})";
}

// Site A is the VDC ostrel is given; resource 12 belongs to VDC B, whose LAN
// address refuses connections and whose WAN address is a second test server.
class UdmEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        setenv(kStartGapEnv, "1", 1);  // two starts follow each other here
        portalLogB_ = root_.path() + "/portal/b.jsonl";
        root_.WriteFile("/portal/b.json",
                        "{\"paths\":{" + SignOnPaths(kTwfidB, "bob.login") + "}}");
        vdcB_ = StartVdc("b.json", portalLogB_);
        ASSERT_TRUE(vdcB_->Started());
        const std::string list =
            R"({"rc_list":[{"vdcid":1,"site_name":"A","access_key":"keyA","lan_addr":"127.0.0.1:)" +
            std::to_string(vdc_->Port()) +
            R"(","wan_addr":"","rc_info":[{"rcid":11,"name":"Desk A","rclogo":"a.png",)"
            R"("service":"VIRTUALDESK","apppath":""}]},)"
            R"({"vdcid":2,"site_name":"B","access_key":"keyB","lan_addr":"127.0.0.1:)" +
            std::to_string(refusing_.port()) + R"(","wan_addr":"127.0.0.1:)" +
            std::to_string(vdcB_->Port()) +
            R"(","rc_info":[{"rcid":12,"name":"Desk B","rclogo":"b.png",)"
            R"("service":"VIRTUALDESK","apppath":""}]}]})";
        root_.WriteFile("/portal/script.json", R"({"paths":{"/por/udm_rclist.csp":{"body":)" +
                                                   ostreltest::JsonString(list) + "}," +
                                                   SignOnPaths(kTwfidA, "alice.login") + "}}");
    }
    void TearDown() override {
        EndToEnd::TearDown();
        unsetenv(kStartGapEnv);
        vdcB_.reset();
    }

    // The site's session and address, as a UDM page gives them: ostrel
    // fetches the UDM list and starts hastor in UDM mode.
    bool StartSite() {
        return Op(std::string("op=SetUDMConfig&arg1=") + kTwfid + "&arg2=127.0.0.1%20" +
                  std::to_string(vdc_->Port())) == Record("SetUDMConfig", true, 0);
    }
    // The page names the access key of the resource's VDC and opens it;
    // ostrel's reply. hastor takes a start only a second after the one before.
    std::string Open(const std::string& accessKey, int rcId) {
        EXPECT_EQ(Op("op=UDMStartHastorAndAuth&arg1=" + accessKey),
                  Pendra("UDMStartHastorAndAuth", true, 1, 0));
        std::this_thread::sleep_until(nextStart_);
        std::string reply = Op("op=START_REMOTE_SESSION&arg1=" + std::to_string(rcId));
        nextStart_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
        return reply;
    }

    testsupport::RefusingPort refusing_;
    std::chrono::steady_clock::time_point nextStart_;
    std::unique_ptr<vdcpeer::VdcPeer> vdcB_;
    std::string portalLogB_;
};

}  // namespace

TEST_F(UdmEndToEnd, AResourceOfVdcBSignsOnThereAndOpensWithItsSession) {
    ASSERT_TRUE(StartAgent()) << OstrelLog();
    // The site's session and address: ostrel fetches the UDM list and starts
    // hastor in UDM mode.
    ASSERT_TRUE(StartSite()) << OstrelLog();
    EXPECT_EQ(PortalRequests(portalLog_, "/por/udm_rclist.csp").size(), 1u);
    pid_t hastor = HastorPid();
    ASSERT_GT(hastor, 0) << OstrelLog();

    // A desktop of A first: hastor signs on at A with a code from the site.
    ASSERT_EQ(Open("keyA", 11), Record("START_REMOTE_SESSION", true, 0)) << HastorLog();
    EXPECT_EQ(PortalRequests(portalLog_, "/por/udm_sso_auth.csp").size(), 1u);
    ASSERT_EQ(vdc_->Events("request").size(), 1u);
    EXPECT_STREQ(vdc_->Events("request")[0]["twfid"].GetString(), kTwfidA);
    ASSERT_TRUE(WaitUntil(
        [&] { return !desktoptest::CorvelEvents(root_.path(), "params").empty(); }, kWaitMs))
        << HastorLog();
    // That desktop ends; hastor sees corvel go.
    desktoptest::EndCorvels(root_.path());
    ASSERT_TRUE(WaitUntil([&] { return HastorLog().find("Clear spicec pid") != std::string::npos; },
                          kWaitMs))
        << HastorLog();

    // Then a desktop of B while signed on at A.
    EXPECT_EQ(Open("keyB", 12), Record("START_REMOTE_SESSION", true, 0)) << HastorLog();
    // A's session was logged out at A, and the site handed out a second code.
    auto logoutA = PortalRequests(portalLog_, "/por/logout.csp");
    ASSERT_EQ(logoutA.size(), 1u) << HastorLog();
    EXPECT_EQ(Param(logoutA[0], "twfid"), kTwfidA);
    EXPECT_EQ(PortalRequests(portalLog_, "/por/get_auth_code.csp").size(), 2u);
    // B signed on over its WAN address with the code and its access key; its
    // configuration was fetched and the session updated with B's session id.
    auto signOn = PortalRequests(portalLogB_, "/por/udm_sso_auth.csp");
    ASSERT_EQ(signOn.size(), 1u) << HastorLog();
    EXPECT_EQ(Param(signOn[0], "auth_code"), kAuthCode);
    EXPECT_EQ(Param(signOn[0], "access_key"), "keyB");
    EXPECT_EQ(PortalRequests(portalLogB_, "/por/conf.csp").size(), 1u);
    auto update = PortalRequests(portalLogB_, "/por/update_session.csp");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(Param(update[0], "twfid"), kTwfidB);
    EXPECT_EQ(HastorLog().find("vdc conf integrity check failed"), std::string::npos);
    // The desktop query went to B with B's session id, no second one to A.
    auto requests = vdcB_->Events("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["resid"].GetInt(), 12);
    EXPECT_STREQ(requests[0]["twfid"].GetString(), kTwfidB);
    EXPECT_EQ(vdc_->Events("request").size(), 1u);
    ASSERT_TRUE(WaitUntil(
        [&] { return desktoptest::CorvelEvents(root_.path(), "params").size() == 2; }, kWaitMs))
        << HastorLog();
    auto params = desktoptest::CorvelEvents(root_.path(), "params");
    ASSERT_TRUE(params[1]["ok"].GetBool());
    const rapidjson::Value& result = params[1]["reply"]["result"];
    EXPECT_STREQ(result["resid"].GetString(), "12");
    EXPECT_STREQ(result["title"].GetString(), "Desk B");
    EXPECT_STREQ(result["vdiuser"].GetString(), "bob.login");  // B's configuration

    // The page logs the VDC out: hastor logs B's session out at B.
    EXPECT_EQ(Op("op=UDMVdcLogout"), Pendra("UDMVdcLogout", true, 1, 0));
    ASSERT_TRUE(
        WaitUntil([&] { return !PortalRequests(portalLogB_, "/por/logout.csp").empty(); }, kWaitMs))
        << HastorLog();
    EXPECT_EQ(Param(PortalRequests(portalLogB_, "/por/logout.csp")[0], "twfid"), kTwfidB);
    EXPECT_EQ(Op("op=UDMCheckVDCLogout"), Pendra("UDMCheckVDCLogout", true, 1, 0));

    EXPECT_EQ(Op("op=UDMLogout"), Pendra("UDMLogout", true, 1, 0));
    EXPECT_TRUE(WaitUntil([&] { return !Running(hastor); }, kWaitMs)) << HastorLog();

    for (const std::string& text : {OstrelLog(), HastorLog()}) {
        for (const std::string& secret :
             {std::string(kTwfid), std::string(kTwfidA), std::string(kTwfidB),
              std::string(kAuthCode), std::string(kPassword)}) {
            EXPECT_EQ(Lower(text).find(Lower(secret)), std::string::npos) << secret;
        }
    }
}

TEST_F(UdmEndToEnd, ARefusedSignOnAndAVdcThatAsksForANewerClient) {
    root_.WriteFile("/portal/b.json",
                    R"({"paths":{"/por/udm_sso_auth.csp":{"body":"<?xml version=\"1.0\"?>)"
                    R"(<Auth><Result>0</Result><Note>account locked</Note></Auth>"}}})");
    ASSERT_TRUE(StartAgent()) << OstrelLog();
    ASSERT_TRUE(StartSite()) << OstrelLog();

    // Refused: the tray shows B's note, ostrel gets the start's answer, and
    // nothing is asked of B's desktop side.
    EXPECT_EQ(Open("keyB", 12), Record("START_REMOTE_SESSION", true, 0)) << HastorLog();
    EXPECT_EQ(PortalRequests(portalLogB_, "/por/udm_sso_auth.csp").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return FennigLogged("account locked"); }, kWaitMs)) << FennigLog();
    EXPECT_TRUE(vdcB_->Events("request").empty());

    // Signed on, but B asks for a newer client: the tray is offered the
    // update with B's resource and key, and no desktop is queried.
    root_.WriteFile("/portal/b.json",
                    "{\"paths\":{" + SignOnPaths(kTwfidB, "bob.login") +
                        R"(,"GET /por/login_auth.csp":{"body":"<Auth><VDI_LINUX_CLIENT_VERSION>)"
                        R"(9.0.0.1</VDI_LINUX_CLIENT_VERSION></Auth>"}}})");
    std::future<std::string> start =
        std::async(std::launch::async, [&] { return Open("keyB", 12); });
    EXPECT_TRUE(WaitUntil([&] { return FennigLogged(R"("method":"vdi_need_update")"); }, kWaitMs))
        << FennigLog();
    EXPECT_EQ(PortalRequests(portalLogB_, "/por/udm_sso_auth.csp").size(), 2u);
    EXPECT_EQ(PortalRequests(portalLogB_, "/por/login_auth.csp").size(), 1u);
    std::string tray = FennigLog();
    EXPECT_NE(tray.find("\"rcid\":12"), std::string::npos) << tray;
    // The tray got B's access key; its log shows only that one came.
    EXPECT_NE(tray.find("\"vdi_access_key\":\"****\""), std::string::npos) << tray;
    EXPECT_TRUE(vdcB_->Events("request").empty());
    EXPECT_TRUE(desktoptest::CorvelEvents(root_.path(), "params").empty());
    // The offer carries the event id of that start: the user opens the
    // resource anyway, the tray answers hastor with that id, and ostrel's
    // request gets the outcome of the open instead of waiting out its time.
    const std::string label = "\"event_id\":";
    const size_t at = tray.find(label);
    ASSERT_NE(at, std::string::npos) << tray;
    const long eventId = atol(tray.c_str() + at + label.size());
    EXPECT_NE(eventId, 0) << tray;
    testsupport::AskUnixSocket(
        root_.path() + "/run/morvane/hastor/hastor.sock",
        R"({"jsonrpc":"2.0","method":"vdi_start_session","params":{"rcid":12,)"
        R"("vdi_access_key":"keyB","event_id":)" +
            std::to_string(eventId) + "}}");
    EXPECT_EQ(start.get(), Record("START_REMOTE_SESSION", true, 0)) << HastorLog() << OstrelLog();
    EXPECT_EQ(vdcB_->Events("request").size(), 1u);
}
