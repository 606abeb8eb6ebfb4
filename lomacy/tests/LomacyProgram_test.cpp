// The lomacy program end to end: it fetches its configuration from a hastor
// stand-in, connects to the RDP test server on a private X display, answers
// the shell handshake, starts the first application and tells hastor of its
// result; the exit codes of a session that cannot start; the server's
// certificate kept in FreeRDP's own store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"
#include "xf_requests.h"

namespace {

using lomacytest::RdpPeerProcess;

const std::string kSslctx(128, 'a');

std::string ConfDocument() {
    return "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"0\" "
           "account_policy=\"0\" session_keeptime=\"30\"/>"
           "<Other login_name=\"tester\" sslctx=\"" +
           kSslctx +
           "\"/><TcConf vdc_lan_ip=\"10.0.0.1\" vdc_lan_port=\"443\" vdc_force_link=\"0\"/></conf>";
}

std::string ResourceData(int port) {
    return "{\"SvpnId\":1,\"Twfid\":\"0123456789abcdef\",\"ServerIp\":\"127.0.0.1\","
           "\"User\":\"tester\",\"Pwd\":\"secret\",\"Port\":" +
           std::to_string(port) +
           ",\"Ngs2port\":0,\"ResId\":5,\"AppPath\":\"C:\\\\Windows\\\\notepad.exe\","
           "\"AppParam\":\"\",\"AppDirectory\":\"\",\"ResName\":\"Notepad\"}";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LomacyProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.Start(testsupport::XSession::Bare(640, 480)));
        root_.MakeDir("/run/morvane/hastor");
        root_.MakeDir("/home/user");
        root_.MakeDir("/var/log/morvane/hastor");
        hastor_ = std::make_unique<testsupport::RecordingListener>(xf_hastor_socket_path());
        ASSERT_TRUE(hastor_->ok());
        hastor_->SetResponder([this](const std::string& message) -> std::string {
            if (Has(message, "\"method\":\"lomacy_get_conf\"")) {
                return conf_;
            }
            if (Has(message, "\"method\":\"lomacy_get_vdcinfo\"")) {
                return "{\"vdc_ip\":\"10.1.2.3\",\"vdc_port\":\"443\"}";
            }
            if (Has(message, "\"method\":\"lomacy_get_rcinfo\"")) {
                return ResourceData(peer_.port());
            }
            return "";
        });
    }

    bool StartLomacy(const std::vector<std::string>& arguments) {
        // fennig's log-off ends every process named lomacy of its user: the
        // tray tests running beside these would end this one too.
        const std::string program = root_.path() + "/lomacy-under-test";
        if (access(program.c_str(), X_OK) != 0) {
            std::ifstream in(LOMACY_PROGRAM, std::ios::binary);
            std::ofstream out(program, std::ios::binary);
            out << in.rdbuf();
            out.close();
            if (!out || chmod(program.c_str(), 0755) != 0) {
                return false;
            }
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = x_.Environment();
        environment.emplace_back("XDG_CONFIG_HOME", root_.path() + "/home/user/.config");
        return lomacy_.Start(argv, environment);
    }

    std::vector<std::string> HastorMethods() const {
        std::vector<std::string> methods;
        for (const std::string& m : hastor_->Messages()) {
            size_t at = m.find("\"method\":\"");
            if (at != std::string::npos) {
                at += 10;
                methods.push_back(m.substr(at, m.find('"', at) - at));
            }
        }
        return methods;
    }

    bool HastorGot(const std::string& method) const {
        for (const std::string& m : HastorMethods()) {
            if (m == method) {
                return true;
            }
        }
        return false;
    }

    std::string KnownHosts() const {
        return testsupport::ReadFile(root_.path() + "/home/user/.config/freerdp/known_hosts2");
    }

    testsupport::TempRoot root_;
    testsupport::XSession x_;
    std::unique_ptr<testsupport::RecordingListener> hastor_;
    RdpPeerProcess peer_;
    testsupport::ChildProcess lomacy_;
    std::string conf_ = ConfDocument();
};

TEST_F(LomacyProgramTest, StartsTheFirstApplicationAndRemembersTheServer) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n"
                            "send MvS2Cvc 0x02 0\n"
                            "wait MvC2Svc 0xF000\n"
                            "send MvS2Cvc 0x40 0 u32:5 u32:1 u32:0\n"));
    ASSERT_TRUE(StartLomacy({"-s 3 "}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return HastorGot("vdi_ukey_app_add"); }, 60000));

    const std::vector<std::string> fetched = HastorMethods();
    ASSERT_GE(fetched.size(), 4u);
    EXPECT_EQ(fetched[0], "lomacy_get_conf");
    EXPECT_EQ(fetched[1], "lomacy_get_vdcinfo");
    EXPECT_EQ(fetched[2], "lomacy_get_rcinfo");
    bool named = false;
    for (const std::string& m : hastor_->Messages()) {
        named = named ||
                (Has(m, "vdi_ukey_app_add") && Has(m, "\"uks_id\":\"127.0.0.1-10.1.2.3-tester\"") &&
                 Has(m, "\"res_id\":\"5\""));
    }
    EXPECT_TRUE(named);
    auto received = peer_.Lines("\"event\":\"recv\"");
    const char* const types[] = {"\"type\":61443,", "\"type\":61441,", "\"type\":61505,",
                                 "\"type\":65535,", "\"type\":61519,", "\"type\":61440,"};
    ASSERT_EQ(received.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_TRUE(Has(received[i], types[i])) << received[i];
    }
    // The application's path went out in the start request.
    EXPECT_TRUE(Has(received[5], "\"length\":1252,"));

    // The certificate was taken without asking anybody and kept.
    EXPECT_TRUE(Has(KnownHosts(), "127.0.0.1 " + std::to_string(peer_.port()) + " "))
        << KnownHosts();

    // A terminate request ends the session; hastor hears that its windows
    // are gone.
    kill(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
}

TEST_F(LomacyProgramTest, AChangedServerCertificateIsRefused) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), ""));
    // What a first session remembered of this server, with another
    // certificate's fingerprint.
    const std::string fingerprint =
        "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:"
        "cc:dd:ee:ff";
    root_.WriteFile("/home/user/.config/freerdp/known_hosts2",
                    "127.0.0.1 " + std::to_string(peer_.port()) + " " + fingerprint +
                        " Q049MTI3LjAuMC4x Q049MTI3LjAuMC4x\n",
                    0600);
    ASSERT_TRUE(StartLomacy({"-s", "4"}));
    // The TLS connection failed (0x20008).
    EXPECT_EQ(lomacy_.WaitExit(60000), 143);
    const std::string log =
        testsupport::ReadFile(root_.path() + "/var/log/morvane/hastor/lomacy_4.log");
    EXPECT_TRUE(Has(log, "certificate of 127.0.0.1:" + std::to_string(peer_.port()) + " changed"))
        << log;
    EXPECT_TRUE(peer_.Lines("\"event\":\"connected\"").empty());
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
    // The remembered certificate stays as it was.
    EXPECT_TRUE(Has(KnownHosts(), fingerprint));
}

TEST_F(LomacyProgramTest, ASessionThatCannotStartEndsWithOne) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string conf;
        const char* lastFetch;  // nullptr: nothing was fetched
        int sequence;
    } const cases[] = {
        {"no session number", {}, ConfDocument(), nullptr, -1},
        {"a session number that is no number", {"-s", "x"}, ConfDocument(), nullptr, -1},
        {"no configuration document", {"-s", "5"}, "", "lomacy_get_conf", 5},
        {"a document without TcConf",
         {"--udsNum=6"},
         "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"0\" "
         "account_policy=\"0\" session_keeptime=\"0\"/><Other login_name=\"u\" sslctx=\"" +
             kSslctx + "\"/></conf>",
         "lomacy_get_conf",
         6},
        {"a tunnel key too short",
         {"-s", "7"},
         "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"0\" "
         "account_policy=\"0\" session_keeptime=\"0\"/><Other login_name=\"u\" sslctx=\"abc\"/>"
         "<TcConf vdc_lan_ip=\"10.0.0.1\" vdc_lan_port=\"443\" vdc_force_link=\"0\"/></conf>",
         "lomacy_get_rcinfo",
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conf_ = c.conf;
        const size_t before = hastor_->Messages().size();
        ASSERT_TRUE(StartLomacy(c.arguments));
        EXPECT_EQ(lomacy_.WaitExit(60000), 1);
        std::vector<std::string> methods = HastorMethods();
        methods.erase(methods.begin(), methods.begin() + static_cast<long>(before));
        ASSERT_FALSE(methods.empty());
        EXPECT_EQ(methods.back(), "vdi_close_all_rapps_window");
        EXPECT_TRUE(Has(hastor_->Messages().back(),
                        "\"vdi_msg_rapp_sequence\":" + std::to_string(c.sequence) + "}"))
            << hastor_->Messages().back();
        if (c.lastFetch == nullptr) {
            EXPECT_EQ(methods.size(), 1u);
        } else {
            ASSERT_GE(methods.size(), 2u);
            EXPECT_EQ(methods[methods.size() - 2], c.lastFetch);
        }
    }
}

}  // namespace
