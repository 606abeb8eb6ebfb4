// What lomacy takes from hastor before it connects: the configuration
// document, the VDC address and the resource data with the first
// application, each with its limits and its missing parts; the hot-plug
// mount points; the private channel table; the end of the client thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lomacy/ClientContext.h"
#include "xf_channels.h"
#include "xf_client.h"
#include "xf_controller.h"
#include "xf_requests.h"
#include "xf_startup.h"

namespace {

// 128 characters, well within the 256 that the limits test shows sslctx may hold.
const std::string kSslctx(128, 'b');

// Wraps the three parts in one <conf> element. Passing an empty part leaves that element out of
// the document.
std::string Conf(const std::string& remoteApp, const std::string& other,
                 const std::string& tcConf) {
    return "<conf>" + remoteApp + other + tcConf + "</conf>";
}

const std::string kRemoteApp =
    "<RemoteApp MapDisk=\"3\" ImeMode=\"1\" VirtualPrinter=\"1\" MapClipboard=\"5\" "
    "account_policy=\"2\" session_keeptime=\"30\"/>";
const std::string kOther = "<Other login_name=\"alice\" sslctx=\"" + kSslctx + "\"/>";
const std::string kTcConf =
    "<TcConf vdc_lan_ip=\"10.0.0.1\" vdc_lan_port=\"443\" vdc_force_link=\"2\"/>";

class StartupTest : public ::testing::Test {
protected:
    // hastor_ answers every request with whatever reply_ holds at that moment. reply_ is read
    // under mutex_ because Reply() changes it between calls.
    StartupTest() {
        root_.MakeDir("/run/morvane/hastor");
        hastor_ = std::make_unique<testsupport::RecordingListener>(xf_hastor_socket_path());
        hastor_->SetResponder([this](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            return reply_;
        });
    }
    // appPolcies holds the document that get_conf_from_client kept, and it is released here with
    // free().
    ~StartupTest() override { free(xfc_->appPolcies); }
    void Reply(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = text;
    }

    testsupport::TempRoot root_;
    std::unique_ptr<testsupport::RecordingListener> hastor_;
    std::mutex mutex_;
    std::string reply_;
    testsupport::LomacyClientContext client_;
    // Declared after client_, so client_ is constructed before get() is called on it.
    xf_context* xfc_ = client_.get();
};

TEST_F(StartupTest, TheConfigurationDocumentIsReadAndKeptWhole) {
    const std::string document = Conf(kRemoteApp, kOther, kTcConf);
    Reply(document);
    // The request goes out as one JSON-RPC line, which is matched whole below.
    ASSERT_TRUE(get_conf_from_client(xfc_));
    ASSERT_TRUE(hastor_->WaitFor(1));
    EXPECT_EQ(hastor_->Messages()[0],
              "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"lomacy_get_conf\","
              "\"params\":{\"lomacy_get_conf\":\"lomacy_get_conf\"}}");
    // The whole document is kept, not only the parts parsed from it.
    EXPECT_STREQ(xfc_->appPolcies, document.c_str());
    EXPECT_EQ(xfc_->MapDisk, 3u);
    EXPECT_EQ(xfc_->ImeMode, 1u);
    EXPECT_EQ(xfc_->VirtualPrinter, 1u);
    EXPECT_EQ(xfc_->MapClipboard, 5u);
    EXPECT_EQ(xfc_->account_policy, 2u);
    EXPECT_EQ(xfc_->session_keeptime, 30u);
    EXPECT_STREQ(xfc_->szVdiUser, "alice");
    EXPECT_EQ(std::string(xfc_->sslctx), kSslctx);
    EXPECT_STREQ(xfc_->szVdcHost, "10.0.0.1");
    EXPECT_EQ(xfc_->nVdcPort, 443u);
    EXPECT_EQ(xfc_->nLinkMode, 2u);
}

TEST_F(StartupTest, ConfigurationLimitsAndMissingParts) {
    // Each case gives the reply, the expected result, the user name (null meaning a 100-character
    // name), the sslctx length, the VDC host and the VirtualPrinter value.
    struct Case {
        const char* what;
        std::string document;
        bool ok;
        const char* user;
        size_t sslctx;
        const char* vdcHost;
        UINT32 printer;
    } const cases[] = {
        {"VirtualPrinter other than 1 is off",
         Conf("<RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"2\" MapClipboard=\"0\" "
              "account_policy=\"0\" session_keeptime=\"0\"/>",
              kOther, kTcConf),
         true, "alice", 128, "10.0.0.1", 0},
        {"over-long texts are not taken",
         Conf(kRemoteApp,
              "<Other login_name=\"" + std::string(101, 'u') + "\" sslctx=\"" +
                  std::string(300, 'c') + "\"/>",
              "<TcConf vdc_lan_ip=\"10.100.100.100.12\" vdc_lan_port=\"1\" vdc_force_link=\"0\"/>"),
         true, "", 0, "", 1},
        {"texts at their limits are taken",
         Conf(kRemoteApp,
              "<Other login_name=\"" + std::string(100, 'u') + "\" sslctx=\"" +
                  std::string(256, 'c') + "\"/>",
              "<TcConf vdc_lan_ip=\"10.100.100.100.1\" vdc_lan_port=\"1\" vdc_force_link=\"0\"/>"),
         true, nullptr, 256, "10.100.100.100.1", 1},
        {"no TcConf", Conf(kRemoteApp, kOther, ""), false, "alice", 128, "", 1},
        {"no Other", Conf(kRemoteApp, "", kTcConf), false, "", 0, "", 1},
        {"an attribute missing keeps the ones before it",
         Conf("<RemoteApp MapDisk=\"3\" ImeMode=\"1\" VirtualPrinter=\"1\" MapClipboard=\"5\"/>",
              kOther, kTcConf),
         false, "", 0, "", 1},
        {"no sslctx", Conf(kRemoteApp, "<Other login_name=\"alice\"/>", kTcConf), false, "alice", 0,
         "", 1},
        {"not XML", "<conf", false, "", 0, "", 0},
        {"no reply", "", false, "", 0, "", 0},
    };
    // The rows set the limits. A 100-character login name, a 256-character sslctx and a
    // 16-character vdc_lan_ip are taken, but one more character leaves that field empty. A missing
    // element or attribute fails the call but keeps whatever was read before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Freed before the context is zeroed, because zeroing first would lose the pointer.
        // Afterwards the destructor frees a null pointer.
        free(xfc_->appPolcies);
        memset(static_cast<void*>(xfc_), 0, sizeof(xf_context));
        Reply(c.document);
        EXPECT_EQ(get_conf_from_client(xfc_), c.ok);
        EXPECT_EQ(xfc_->VirtualPrinter, c.printer);
        if (c.user != nullptr) {
            EXPECT_STREQ(xfc_->szVdiUser, c.user);
        } else {
            // At the limit the name is 100 characters long, so it is checked by length.
            EXPECT_EQ(strlen(xfc_->szVdiUser), 100u);
        }
        EXPECT_EQ(strlen(xfc_->sslctx), c.sslctx);
        EXPECT_STREQ(xfc_->szVdcHost, c.vdcHost);
        // Every text field stays terminated.
        EXPECT_EQ(xfc_->szVdiUser[sizeof xfc_->szVdiUser - 1], '\0');
        EXPECT_EQ(xfc_->sslctx[sizeof xfc_->sslctx - 1], '\0');
        EXPECT_EQ(xfc_->szVdcHost[sizeof xfc_->szVdcHost - 1], '\0');
    }
}

TEST_F(StartupTest, TheVdcAddressReplacesTheDocumentsOne) {
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        const char* host;
        UINT32 port;
    } const cases[] = {
        {"both members", "{\"vdc_ip\":\"10.1.2.3\",\"vdc_port\":\"8443\"}", true, "10.1.2.3", 8443},
        {"a long address keeps 15 characters",
         "{\"vdc_ip\":\"abcdefghijklmnopqrst\",\"vdc_port\":\"1\"}", true, "abcdefghijklmno", 1},
        {"no port", "{\"vdc_ip\":\"10.1.2.3\"}", false, "old", 7},
        {"no address", "{\"vdc_port\":\"1\"}", false, "old", 7},
        {"no JSON", "vdc_ip=1", false, "old", 7},
        {"no reply", "", false, "old", 7},
    };
    // Nothing changes unless both members are present: every failing case leaves the host and port
    // as they were set before the call. A longer address keeps only its first 15 characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before each call so that a failure can be told apart from a write.
        strcpy(xfc_->szVdcHost, "old");
        xfc_->nVdcPort = 7;
        Reply(c.reply);
        EXPECT_EQ(get_vdcinfo_from_client(xfc_), c.ok);
        EXPECT_STREQ(xfc_->szVdcHost, c.host);
        EXPECT_EQ(xfc_->nVdcPort, c.port);
    }
}

// Runs a controller whose start hook records requests instead of sending them. isOpenResource
// always answers false.
class ResourceDataTest : public StartupTest {
protected:
    void SetUp() override {
        xf_controller_hooks hooks;
        hooks.isOpenResource = [] { return false; };
        hooks.startRemoteApplication = [this](const std::shared_ptr<rapp_start_req>& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            started_.push_back(r);
        };
        ASSERT_TRUE(xf_controller_mgr_start(xfc_, hooks));
    }
    void TearDown() override { EXPECT_TRUE(xf_controller_mgr_exit()); }
    std::vector<std::shared_ptr<rapp_start_req>> Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    std::vector<std::shared_ptr<rapp_start_req>> started_;
};

// The first application's JSON members. The doubled escapes become single backslashes, so AppPath
// reads C:\a.exe.
const char kApplication[] =
    "\"ResId\":9,\"AppPath\":\"C:\\\\a.exe\",\"AppParam\":\"-x\",\"AppDirectory\":\"C:\\\\\","
    "\"ResName\":\"A\"";

TEST_F(ResourceDataTest, TheServerAndTheFirstApplicationWhichWaitsForTheShell) {
    Reply(std::string("{\"SvpnId\":16,\"Twfid\":\"") + std::string(40, 't') +
          "\",\"ServerIp\":\"192.0.2.7\",\"User\":\"dom\\\\bob\",\"Pwd\":\"pw\",\"Port\":3389," +
          kApplication + ",\"Extra\":1}");
    ASSERT_TRUE(get_rapp_info(xfc_));
    EXPECT_EQ(xfc_->SvpnId, 16u);
    // A 40-character Twfid keeps 31 characters.
    EXPECT_EQ(std::string(xfc_->Twfid), std::string(31, 't'));
    EXPECT_STREQ(xfc_->ServerIp, "192.0.2.7");
    EXPECT_STREQ(xfc_->User, "dom\\bob");
    EXPECT_STREQ(xfc_->Pwd, "pw");
    EXPECT_EQ(xfc_->Port, 3389u);
    EXPECT_EQ(xfc_->Ngs2port, 9999u);  // absent
    // The application is held until the server has been initialised.
    EXPECT_TRUE(Started().empty());
    ASSERT_TRUE(xf_controller_mgr_on_serv_inited());
    // The start reaches the hook from the controller's thread, so the test waits for it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Started().empty(); }, 30000));
    const rapp_start_req& r = *Started()[0];
    EXPECT_EQ(r.ResId, 9);
    EXPECT_EQ(r.AppPath, "C:\\a.exe");
    EXPECT_EQ(r.AppParam, "-x");
    EXPECT_EQ(r.AppDirectory, "C:\\");
    EXPECT_EQ(r.ResName, "A");
}

TEST_F(ResourceDataTest, MissingMembersFail) {
    // Every server member, Ngs2port included, for the cases that need them.
    const std::string server =
        "\"SvpnId\":1,\"Twfid\":\"t\",\"ServerIp\":\"s\",\"User\":\"u\",\"Pwd\":\"p\",\"Port\":1,"
        "\"Ngs2port\":0,";
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
    } const cases[] = {
        {"no Pwd",
         "{\"SvpnId\":1,\"Twfid\":\"t\",\"ServerIp\":\"s\",\"User\":\"u\",\"Port\":1," +
             std::string(kApplication) + "}",
         false},
        {"no ResName",
         "{" + server + "\"ResId\":9,\"AppPath\":\"a\",\"AppParam\":\"\",\"AppDirectory\":\"\"}",
         false},
        {"a text where a number belongs", "{" + server + "\"ResId\":\"9\"}", false},
        {"not an object", "[1]", false},
        {"complete", "{" + server + kApplication + "}", true},
    };
    // Each reply lacks a needed member, gives ResId as text or is not an object, except the last,
    // which succeeds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply(c.reply);
        EXPECT_EQ(get_rapp_info(xfc_), c.ok);
    }
    // The complete case sets Ngs2port to the 0 it gave, in place of the 9999 used when the member
    // is absent.
    EXPECT_EQ(xfc_->Ngs2port, 0u);
}

// Only rows whose HOTPLUG column is 1 and whose mount point is a path are kept; the header,
// unplugged rows, the empty mount point and [SWAP] are dropped. Each kept path ends with a newline
// and keeps its spaces.
TEST(HotplugMounts, OnlyMountedHotPlugDevices) {
    EXPECT_EQ(xf_hotplug_mount_paths("HOTPLUG MOUNTPOINT\n"
                                     "      0 /\n"
                                     "      1 /media/u/KEY\n"
                                     "      1 \n"
                                     "      1 [SWAP]\n"
                                     "      0 /boot\n"
                                     "      1 /media/u/my disk\n"),
              "/media/u/KEY\n/media/u/my disk\n");
    EXPECT_EQ(xf_hotplug_mount_paths(""), "");
}

TEST(PrivateChannels, TableInOrderWithShortNames) {
    const char* const names[] = {"MvS2Cvc", "MvC2Svc", "MvPrS2C", "MvDUSB"};
    size_t i = 0;
    // The table ends at the first row with a null name, and exactly four rows must come before it.
    for (const xf_private_channel* row = xf_private_channel_table; row->name != nullptr; row++) {
        ASSERT_LT(i, 4u);
        EXPECT_STREQ(row->name, names[i]);
        EXPECT_STREQ(row->entryName, "VirtualChannelEntryEx");
        // Every name is seven characters at most.
        EXPECT_LE(strlen(row->name), 7u);
        i++;
    }
    EXPECT_EQ(i, 4u);
    EXPECT_NE(xf_private_channel_table[0].entry, nullptr);
    EXPECT_NE(xf_private_channel_table[1].entry, nullptr);
    EXPECT_NE(xf_private_channel_table[2].entry, nullptr);
    EXPECT_NE(xf_private_channel_table[3].entry, nullptr);
}

TEST(ClientThread, ExitCodeAfterTheLoop) {
    EXPECT_EQ(xf_exit_code_after_loop(1, 3), 2);  // a user log-off after all
    // In these cases only the pair 1 and 3 becomes 2; every other pair keeps its first value.
    EXPECT_EQ(xf_exit_code_after_loop(1, 0), 1);
    EXPECT_EQ(xf_exit_code_after_loop(0, 3), 0);
    EXPECT_EQ(xf_exit_code_after_loop(12, 3), 12);
}

TEST(ServerCertificate, RememberedOnFirstUseAndRefusedWhenChanged) {
    // With no instance, a first certificate is accepted with 1 and a changed fingerprint is
    // refused with 0.
    EXPECT_EQ(xf_verify_certificate(nullptr, "h", 1, "cn", "s", "i", "ab:cd", 0), 1u);
    EXPECT_EQ(xf_verify_changed_certificate(nullptr, "h", 1, "cn", "s", "i", "ab:cd", "s", "i",
                                            "ef:01", 0),
              0u);
}

}  // namespace
