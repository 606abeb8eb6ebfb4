// do_update against the loopback VDC test server, with a package signed here
// by the openssl program, a stub package script and pelgrim.sock recorded.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PortalPeer.h"
#include "SuperSocket.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"
#include "WardeckTestUtil.h"

using testsupport::LogCapture;
using testsupport::ReadFile;

namespace {

const std::string kPackage = "vdi-linux-client-x86_64-ubuntu.deb";
const std::string kQuery = "/por/down_tcrom.csp?file=" + kPackage;

std::string Notice(const std::string& step, int status) {
    return R"({"jsonrpc":"2.0","method":")" + step + R"(","params":{"status":)" +
           std::to_string(status) + "}}";
}

bool Shell(const std::string& command) {
    return system(command.c_str()) == 0;
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = root_.MakeDir("/keys");
        ASSERT_TRUE(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                          keys_ + "/key.pem 2>/dev/null && openssl pkey -in " + keys_ +
                          "/key.pem -pubout -out " + keys_ + "/pub.pem 2>/dev/null"));
        root_.MakeDir("/etc/morvane/hastor");
        root_.MakeDir("/tmp");
        root_.MakeDir("/run/morvane/hastor");
        root_.WriteFile("/etc/morvane/hastor/update_signing_key.pem", ReadFile(keys_ + "/pub.pem"));
        // The package script records what it installed and ends as told.
        root_.WriteFile("/usr/local/morvane/hastor/bin/deb_install.sh",
                        "#!/bin/sh\necho \"$1 $2 $#\" > \"$MORVANE_ROOT/installed\"\n"
                        "cat \"$1\" >> \"$MORVANE_ROOT/installed\"\n"
                        "exit \"$(cat \"$MORVANE_ROOT/install-exit\" 2>/dev/null || echo 0)\"\n",
                        0755);
        std::string portal = root_.MakeDir("/portal");
        ASSERT_TRUE(portaltest::MakeCert(portal + "/cert.pem", portal + "/key.pem"));
        peer_ = std::make_unique<portaltest::PortalPeer>(portal, portal + "/cert.pem",
                                                         portal + "/key.pem");
        ASSERT_TRUE(peer_->Start());
        Serve("package bytes 1.2.3", Sign("package bytes 1.2.3"));

        pelgrim_ =
            std::make_unique<testsupport::RecordingListener>(torvin::paths::Run("pelgrim.sock"));
        ASSERT_TRUE(pelgrim_->ok());
        source_ = std::make_shared<wardecktest::FakeSource>();
        server_.SetHardwareSource(source_);
        server_.InitHandlerMap();
        ASSERT_TRUE(server_.LoadHardwareInfo());
        wardeck::UpdateSettings settings;
        settings.freeSpace = [this](uint64_t& kib) {
            kib = freeKiB_;
            return true;
        };
        settings.lockTries = 1;
        server_.SetUpdateSettings(settings);
    }

    std::string Sign(const std::string& content) {
        root_.WriteFile("/keys/content", content);
        EXPECT_TRUE(Shell("openssl dgst -sha256 -sign " + keys_ + "/key.pem -out " + keys_ +
                          "/content.sig " + keys_ + "/content"));
        return ReadFile(keys_ + "/content.sig");
    }
    // The package and (unless empty) its signature on the test server.
    void Serve(const std::string& package, const std::string& signature) {
        std::string paths =
            "\"" + kQuery + "\":{\"body_base64\":\"" + wardecktest::Base64(package) + "\"}";
        if (!signature.empty()) {
            paths += ",\"" + kQuery + ".sig\":{\"body_base64\":\"" +
                     wardecktest::Base64(signature) + "\"}";
        }
        peer_->SetScript("{\"paths\":{" + paths + "}}");
    }

    std::string Update(const std::string& vdc, const std::string& port) {
        std::string reply;
        EXPECT_EQ(
            server_.ProcessMsg(R"({"jsonrpc":"2.0","id":3,"method":"do_update","params":{"vdc":)" +
                                   wardecktest::JsonQuote(vdc) +
                                   ",\"port\":" + wardecktest::JsonQuote(port) + "}}",
                               torvin::PeerCredentials(), reply),
            0);
        EXPECT_EQ(reply, "");
        return reply;
    }
    std::string Port() { return std::to_string(peer_->port()); }
    // The notices pelgrim got, once count of them arrived.
    std::vector<std::string> Notices(size_t count) {
        EXPECT_TRUE(pelgrim_->WaitFor(count));
        return pelgrim_->Messages();
    }
    bool NoDownloadFolderLeft() {
        return Shell("test -z \"$(ls " + root_.path() + "/tmp | grep morvane-update)\"");
    }

    testsupport::TempRoot root_;
    std::string keys_;
    std::unique_ptr<portaltest::PortalPeer> peer_;
    std::unique_ptr<testsupport::RecordingListener> pelgrim_;
    std::shared_ptr<wardecktest::FakeSource> source_;
    wardeck::SuperSocket server_;
    uint64_t freeKiB_ = 10 * 1024 * 1024;
};

TEST_F(UpdateTest, ASignedPackageIsInstalledAndEachStepReported) {
    LogCapture log;
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(4),
              (std::vector<std::string>{Notice("client_inuse", 1), Notice("check_space", 1),
                                        Notice("wget_status", 1), Notice("install_status", 1)}));
    std::string installed = ReadFile(root_.path() + "/installed");
    EXPECT_NE(installed.find("/" + kPackage + " 120 2\npackage bytes 1.2.3"), std::string::npos)
        << installed;
    EXPECT_TRUE(log.Contains("auto update success")) << log.All();
    struct stat st;
    EXPECT_EQ(lstat(torvin::paths::Run("is_updating").c_str(), &st), 0);
    EXPECT_EQ(lstat(torvin::paths::Tmp("new_version_vdc_updte").c_str(), &st), 0);
    EXPECT_TRUE(NoDownloadFolderLeft());
    // The script's busy status is passed on as 2.
    root_.WriteFile("/install-exit", "2\n");
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(8)[7], Notice("install_status", 2));
}

// The caller's updater window removes the flag after the installation; in
// the sticky run folder only the file's owner may, so the flag is handed to
// the caller.
TEST_F(UpdateTest, TheUpdateFlagBelongsToTheCaller) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    torvin::PeerCredentials caller;
    caller.uid = 65534;
    caller.gid = 65534;
    freeKiB_ = 0;  // the update stops after the flag, at the space check
    std::string reply;
    EXPECT_EQ(server_.ProcessMsg(R"({"jsonrpc":"2.0","id":3,"method":"do_update","params":{"vdc":)"
                                 R"("127.0.0.1","port":)" +
                                     wardecktest::JsonQuote(Port()) + "}}",
                                 caller, reply),
              0);
    EXPECT_EQ(Notices(2)[1], Notice("check_space", 0));
    struct stat st;
    ASSERT_EQ(lstat(torvin::paths::Run("is_updating").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(UpdateTest, NothingIsInstalledWithoutAGoodSignature) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> notices;
        const char* logged;
    } cases[] = {
        {"a signature of other bytes",
         [&] { Serve("package bytes 1.2.3", Sign("other bytes")); },
         {Notice("client_inuse", 1), Notice("check_space", 1), Notice("wget_status", 1),
          Notice("install_status", 0)},
         "signature does not verify"},
        {"no signature beside the package",
         [&] { Serve("package bytes 1.2.3", ""); },
         {Notice("client_inuse", 1), Notice("check_space", 1), Notice("wget_status", 0)},
         "download client package failed"},
        {"no key configured",
         [&] {
             Serve("package bytes 1.2.3", Sign("package bytes 1.2.3"));
             unlink((root_.path() + "/etc/morvane/hastor/update_signing_key.pem").c_str());
         },
         {Notice("client_inuse", 1), Notice("check_space", 1), Notice("wget_status", 1),
          Notice("install_status", 0)},
         "no update signing key"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        LogCapture log;
        Update("127.0.0.1", Port());
        std::vector<std::string> all = Notices(seen + c.notices.size());
        EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.notices);
        seen = all.size();
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_NE(access((root_.path() + "/installed").c_str(), F_OK), 0);
        EXPECT_TRUE(NoDownloadFolderLeft());
    }
}

TEST_F(UpdateTest, TheLockHeldElsewhereAndTooLittleSpaceStopTheUpdate) {
    {
        int fd = open(torvin::paths::Run("hastor_update_running.lock").c_str(), O_RDONLY | O_CREAT,
                      0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        Update("127.0.0.1", Port());
        EXPECT_EQ(Notices(1), std::vector<std::string>{Notice("client_inuse", 0)});
        close(fd);
    }
    freeKiB_ = wardeck::kUpdateMinFreeKiB;
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(3)[2], Notice("check_space", 0));
    freeKiB_ = wardeck::kUpdateMinFreeKiB + 1;
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(7)[6], Notice("install_status", 1));
    EXPECT_TRUE(peer_->Requests().size() == 2u);
}

TEST_F(UpdateTest, AnotherUsersLockFileOrLinkDoesNotBlockTheUpdate) {
    const std::string lock = torvin::paths::Run("hastor_update_running.lock");
    const std::string flag = torvin::paths::Tmp("new_version_vdc_updte");
    ASSERT_EQ(symlink((root_.path() + "/elsewhere").c_str(), lock.c_str()), 0);
    ASSERT_EQ(symlink((root_.path() + "/elsewhere").c_str(), flag.c_str()), 0);
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(4)[3], Notice("install_status", 1));
    EXPECT_NE(access((root_.path() + "/elsewhere").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    if (geteuid() == 0) {
        // A file of another user in the sticky folder is replaced by ours.
        ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
        Update("127.0.0.1", Port());
        EXPECT_EQ(Notices(8)[7], Notice("install_status", 1));
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST_F(UpdateTest, HostileAddressesAreRefusedBeforeAnyRequest) {
    const std::string cases[][2] = {
        {"127.0.0.1; rm -rf /", Port()},
        {"127.0.0.1\n", Port()},
        {"$(id)", Port()},
        {std::string(10000, 'a'), Port()},
        {"127.0.0.1", "70000"},
        {"127.0.0.1", "443 -O /etc/passwd"},
        {"127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].substr(0, 40) + ":" + c[1]);
        LogCapture log;
        Update(c[0], c[1]);
        EXPECT_TRUE(log.Contains("refuse update from vdc")) << log.All();
    }
    // Wrong types are refused the same way.
    std::string reply;
    server_.ProcessMsg(
        R"({"jsonrpc":"2.0","method":"do_update","params":{"vdc":"127.0.0.1","port":443}})",
        torvin::PeerCredentials(), reply);
    EXPECT_FALSE(pelgrim_->WaitFor(1, 300));
    EXPECT_TRUE(peer_->Requests().empty());
}

}  // namespace
