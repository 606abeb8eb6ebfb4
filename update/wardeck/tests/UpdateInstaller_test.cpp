// do_update against the loopback VDC test server, with packages built here by
// dpkg-deb and signed by the openssl program, the suite's package installed in
// the private root's package database, a stub package script and pelgrim.sock
// recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortalPeer.h"
#include "SuperSocket.h"
#include "HardwareIdentity.h"
#include "TestSupport.h"
#include "WardeckDaemon.h"
#include "Torvin/Paths.h"
#include "Torvin/TlsTrust.h"
#include "WardeckTestUtil.h"
#include "Torvin/FileLock.h"
#include "Torvin/UpdateMark.h"

using testsupport::LogCapture;
using testsupport::ReadFile;

namespace {

const std::string kPackage = "vdi-linux-client-x86_64-ubuntu.deb";
const std::string kQuery = "/por/down_tcrom.csp?file=" + kPackage;

std::string Notice(const std::string& step, int status) {
    return R"({"jsonrpc":"2.0","method":")" + step + R"(","params":{"status":)" +
           std::to_string(status) + "}}";
}

using wardecktest::Shell;

// The version the private root's package database has installed.
const char* const kInstalled = "5.6.2.0";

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
        root_.WriteFile("/var/lib/dpkg/status", wardecktest::DpkgStatus(kInstalled));
        portal_ = root_.MakeDir("/portal");
        ASSERT_TRUE(portaltest::MakeCert(portal_ + "/cert.pem", portal_ + "/key.pem"));
        peer_ = std::make_unique<portaltest::PortalPeer>(portal_, portal_ + "/cert.pem",
                                                         portal_ + "/key.pem");
        ASSERT_TRUE(peer_->Start());
        // The administrator made the VDC's certificate trusted beforehand.
        ASSERT_TRUE(torvin::TlsTrust::StorePin(
            torvin::TlsTrust::MakeKey("127.0.0.1", peer_->port()),
            torvin::TlsTrust::FingerprintOfPemFile(portal_ + "/cert.pem")));
        package_ = Deb(wardeck::kSuitePackage, "5.6.3.0", wardecktest::NativeArch());
        ASSERT_FALSE(package_.empty());
        Serve(package_, Sign(package_));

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

    std::string Deb(const std::string& name, const std::string& version, const std::string& arch) {
        return wardecktest::MakeDeb(keys_, name, version, arch, "payload of " + version);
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

    std::string Update(const std::string& vdc, const std::string& port,
                       const torvin::PeerCredentials& caller = torvin::PeerCredentials()) {
        std::string reply;
        EXPECT_EQ(
            server_.ProcessMsg(R"({"jsonrpc":"2.0","id":3,"method":"do_update","params":{"vdc":)" +
                                   wardecktest::JsonQuote(vdc) +
                                   ",\"port\":" + wardecktest::JsonQuote(port) + "}}",
                               caller, reply),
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
        return Shell("test -z \"$(ls " + torvin::paths::RootWorkDir() +
                     " 2>/dev/null | grep download)\"");
    }

    bool Installed() { return access((root_.path() + "/installed").c_str(), F_OK) == 0; }
    // The lock of one uid's update requests.
    static std::string RequestLock(uid_t uid) {
        return torvin::paths::RootWorkDir() + "/update_request." + std::to_string(uid) + ".lock";
    }

    testsupport::TempRoot root_;
    std::string keys_;
    std::string portal_;
    std::string package_;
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
    EXPECT_NE(installed.find("/" + kPackage + " 120 2\n" + package_), std::string::npos);
    EXPECT_TRUE(log.Contains("auto update success")) << log.All();
    struct stat st;
    EXPECT_EQ(lstat(torvin::paths::Tmp("new_version_vdc_updte").c_str(), &st), 0);
    EXPECT_TRUE(NoDownloadFolderLeft());
    // The script's busy status is passed on as 2.
    root_.WriteFile("/install-exit", "2\n");
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(8)[7], Notice("install_status", 2));
}

TEST_F(UpdateTest, NothingIsInstalledWithoutAGoodSignature) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> notices;
        const char* logged;
    } cases[] = {
        {"a signature of other bytes",
         [&] { Serve(package_, Sign("other bytes")); },
         {Notice("client_inuse", 1), Notice("check_space", 1), Notice("wget_status", 1),
          Notice("install_status", 0)},
         "signature does not verify"},
        {"no signature beside the package",
         [&] { Serve(package_, ""); },
         {Notice("client_inuse", 1), Notice("check_space", 1), Notice("wget_status", 0)},
         "download client package failed"},
        {"no key configured",
         [&] {
             Serve(package_, Sign(package_));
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
        // Another update request of the same uid holds its request lock.
        root_.MakeDir("/var/lib/morvane/wardeck");
        ASSERT_EQ(chmod(torvin::paths::RootWorkDir().c_str(), 0700), 0);
        torvin::FileLock other;
        ASSERT_TRUE(other.OpenPrivate(RequestLock(torvin::PeerCredentials().uid).c_str()));
        ASSERT_TRUE(other.Lock(LOCK_EX | LOCK_NB, 1));
        Update("127.0.0.1", Port());
        EXPECT_EQ(Notices(1), std::vector<std::string>{Notice("client_inuse", 0)});
    }
    freeKiB_ = wardeck::kUpdateMinFreeKiB;
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(3)[2], Notice("check_space", 0));
    freeKiB_ = wardeck::kUpdateMinFreeKiB + 1;
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(7)[6], Notice("install_status", 1));
    EXPECT_TRUE(peer_->Requests().size() == 2u);
}

TEST_F(UpdateTest, ALockFileOrLinkInTheSharedFoldersDoesNotBlockTheUpdate) {
    // The shared run folder's old lock name means nothing any more, held or not.
    const std::string stale = torvin::paths::Run("hastor_update_running.lock");
    int fd = open(stale.c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // A link at the installation flag's name in /tmp is replaced, not followed.
    const std::string flag = torvin::paths::Tmp("new_version_vdc_updte");
    ASSERT_EQ(symlink((root_.path() + "/elsewhere").c_str(), flag.c_str()), 0);
    Update("127.0.0.1", Port());
    EXPECT_EQ(Notices(4)[3], Notice("install_status", 1));
    close(fd);
    EXPECT_NE(access((root_.path() + "/elsewhere").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(lstat(flag.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The request's and the installation's locks are private files in a work
    // folder only the updater enters; the mark's folder is the updater's own,
    // and the mark is gone.
    for (const std::string& lock : {RequestLock(torvin::PeerCredentials().uid),
                                    torvin::paths::RootWorkDir() + "/update_install.lock"}) {
        SCOPED_TRACE(lock);
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(lstat(torvin::paths::RootWorkDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(torvin::paths::RootRunDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(lstat(torvin::paths::UpdateMarkFile().c_str(), &st), 0);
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

// The attacks of another local user on do_update, made through the handler
// with that user's credentials (and, below, through the running daemon).
class HostileUpdate : public UpdateTest {
protected:
    static torvin::PeerCredentials Caller(uid_t uid) {
        torvin::PeerCredentials caller;
        caller.uid = uid;
        caller.gid = uid;
        return caller;
    }
    static torvin::PeerCredentials Nobody() { return Caller(wardecktest::kNobody); }
    // The user whose genuine update the other one tries to keep out.
    static torvin::PeerCredentials Victim() { return Caller(65533); }
    // The update's notices from the seen-th on, once count of them arrived.
    std::vector<std::string> NextNotices(size_t count) {
        std::vector<std::string> all = Notices(seen_ + count);
        std::vector<std::string> next(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return next;
    }
    // Settings with room for any package, each lock tried once.
    static wardeck::UpdateSettings Roomy() {
        wardeck::UpdateSettings settings;
        settings.freeSpace = [](uint64_t& kib) {
            kib = 10 * 1024 * 1024;
            return true;
        };
        settings.lockTries = 1;
        return settings;
    }
    // The user's update fails at the download, logging why, and leaves
    // nothing; the next one, from a server that sends the package at once,
    // installs with the same settings.
    void ExpectDownloadRefusedThenTheNextInstalled(const std::string& logged) {
        LogCapture log;
        Update("127.0.0.1", Port(), Nobody());
        EXPECT_EQ(NextNotices(3),
                  (std::vector<std::string>{Notice("client_inuse", 1), Notice("check_space", 1),
                                            Notice("wget_status", 0)}));
        EXPECT_TRUE(log.Contains(logged)) << log.All();
        EXPECT_FALSE(Installed());
        EXPECT_TRUE(NoDownloadFolderLeft());
        Serve(package_, Sign(package_));
        Update("127.0.0.1", Port(), Nobody());
        EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
        unlink((root_.path() + "/installed").c_str());
    }
    size_t seen_ = 0;
};

TEST_F(HostileUpdate, OnlyASignedNewerPackageOfThisSuiteForThisMachineIsInstalled) {
    const std::string arch = wardecktest::NativeArch();
    const std::string foreign = arch == "s390x" ? "ppc64el" : "s390x";
    struct Case {
        const char* name;
        std::string package;
        std::string version;
        std::string arch;
        std::string installed;  // in the package database
        bool installs;
        const char* logged;
    } cases[] = {
        {"an older version", wardeck::kSuitePackage, "5.0.0.1", arch, kInstalled, false,
         "is not newer than the installed 5.6.2.0"},
        {"the installed version again", wardeck::kSuitePackage, kInstalled, arch, kInstalled, false,
         "is not newer than the installed 5.6.2.0"},
        {"an older version in a newer-looking form", wardeck::kSuitePackage, "5.6.2.0~rc9", arch,
         kInstalled, false, "is not newer"},
        {"another package", "vdi-linux-helper", "9.9.9", arch, kInstalled, false,
         "the package is [vdi-linux-helper], not vdi-linux-client"},
        {"another machine's build", wardeck::kSuitePackage, "5.6.3.0", foreign, kInstalled, false,
         "which this machine does not run"},
        {"nothing installed to compare with", wardeck::kSuitePackage, "5.6.3.0", arch, "", false,
         "the installed version of vdi-linux-client cannot be read"},
        {"a newer version", wardeck::kSuitePackage, "5.6.2.1", arch, kInstalled, true,
         "auto update success"},
        {"a newer version for every architecture", wardeck::kSuitePackage, "1:1.0", "all",
         kInstalled, true, "auto update success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root_.path() + "/installed").c_str());
        root_.WriteFile("/var/lib/dpkg/status", wardecktest::DpkgStatus(c.installed));
        std::string package = Deb(c.package, c.version, c.arch);
        ASSERT_FALSE(package.empty());
        Serve(package, Sign(package));
        LogCapture log;
        Update("127.0.0.1", Port(), Nobody());
        EXPECT_EQ(NextNotices(4),
                  (std::vector<std::string>{Notice("client_inuse", 1), Notice("check_space", 1),
                                            Notice("wget_status", 1),
                                            Notice("install_status", c.installs ? 1 : 0)}));
        EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        EXPECT_EQ(Installed(), c.installs);
        EXPECT_TRUE(NoDownloadFolderLeft());
    }
}

// What root installed for a user is written each time, however often the
// user asks: each installation's status and result. A request refused before
// anything was installed, which the user can repeat at will, stays bounded.
TEST_F(HostileUpdate, EveryInstallationsStatusAndResultAreLoggedHoweverOftenAUserAsks) {
    const std::string uid = " for uid " + std::to_string(Nobody().uid);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int installStatus;  // the notice
        bool installs;      // the package script runs
        std::vector<std::string> eachTime;
        std::vector<std::string> bounded;  // written once a minute at most
    } cases[] = {
        {"installed",
         [&] { root_.WriteFile("/install-exit", "0\n"); },
         1,
         true,
         {"install status is : [ 0 ]" + uid, "auto update success" + uid},
         {}},
        {"the package script failed",
         [&] { root_.WriteFile("/install-exit", "1\n"); },
         0,
         true,
         {"install status is : [ 1 ]" + uid, "install client package failed" + uid},
         {}},
        {"the package script was busy",
         [&] { root_.WriteFile("/install-exit", "2\n"); },
         2,
         true,
         {"install status is : [ 2 ]" + uid, "install client package failed" + uid},
         {}},
        {"the signature does not verify",
         [&] { Serve(package_, Sign("other bytes")); },
         0,
         false,
         {},
         {"install client package failed: nothing installed"}},
    };
    constexpr int kRequests = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        LogCapture log;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            unlink((root_.path() + "/installed").c_str());
            Update("127.0.0.1", Port(), Nobody());
            EXPECT_EQ(NextNotices(4)[3], Notice("install_status", c.installStatus)) << i;
            EXPECT_EQ(Installed(), c.installs) << i;
        }
        const long minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                 std::chrono::steady_clock::now() - began)
                                 .count();
        const std::vector<std::string> lines = log.Lines();
        auto linesWith = [&](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        };
        for (const std::string& text : c.eachTime) {
            EXPECT_EQ(linesWith(text), kRequests) << text << "\n" << log.All();
        }
        for (const std::string& text : c.bounded) {
            EXPECT_GE(linesWith(text), 1) << text << "\n" << log.All();
            EXPECT_LE(linesWith(text), minutes + 1) << text << "\n" << log.All();
        }
    }
}

TEST_F(HostileUpdate, APackageBeyondItsCapIsRefusedAndNothingOfItKept) {
    wardeck::UpdateSettings settings = Roomy();
    settings.maxPackageBytes = 64 * 1024;
    server_.SetUpdateSettings(settings);
    std::string big(1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) >> 3);
    }
    Serve(big, Sign(big));
    // Within the cap the same settings install.
    ExpectDownloadRefusedThenTheNextInstalled("larger than 65536 bytes");
}

TEST_F(HostileUpdate, AUsersServerIsNeverPinnedInRootsTrust) {
    // A server nobody made trusted: the user's request is refused at the
    // handshake and root's pins stay as they were.
    ASSERT_EQ(unlink(torvin::TlsTrust::PinFile().c_str()), 0);
    LogCapture log;
    Update("127.0.0.1", Port(), Nobody());
    EXPECT_EQ(NextNotices(3)[2], Notice("wget_status", 0));
    EXPECT_TRUE(log.Contains("this request may not add a pin")) << log.All();
    std::string pinned;
    EXPECT_FALSE(
        torvin::TlsTrust::LookupPin(torvin::TlsTrust::MakeKey("127.0.0.1", peer_->port()), pinned));
    EXPECT_TRUE(peer_->Requests().empty());
    EXPECT_FALSE(Installed());
    // root's own request may still trust it on first use.
    torvin::PeerCredentials root;
    root.uid = 0;
    root.gid = 0;
    Update("127.0.0.1", Port(), root);
    EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
    EXPECT_TRUE(
        torvin::TlsTrust::LookupPin(torvin::TlsTrust::MakeKey("127.0.0.1", peer_->port()), pinned));
}

// A request holds nobody's session back while it downloads (from a server
// that may stall it for as long as it likes); only the installation of a
// package that passed every check does.
TEST_F(HostileUpdate, OnlyTheInstallationHoldsSessionsBack) {
    auto held = [&] { return torvin::UpdateMarkStands(geteuid()); };
    // The user's "VDC" accepts the connection and then says nothing.
    uint16_t port = 0;
    int listener = testsupport::ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    const std::string stalling = std::to_string(port);
    std::thread request([&] { Update("127.0.0.1", stalling, Nobody()); });
    struct pollfd wait = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 30000), 1);
    int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    EXPECT_FALSE(held()) << "a stalled download holds the sessions back";
    close(connection);
    request.join();
    close(listener);
    EXPECT_EQ(NextNotices(3)[2], Notice("wget_status", 0));

    // The installation: the package script waits until it is told to end.
    root_.WriteFile("/usr/local/morvane/hastor/bin/deb_install.sh",
                    "#!/bin/sh\ntouch \"$MORVANE_ROOT/installing\"\n"
                    "i=0\nwhile [ ! -e \"$MORVANE_ROOT/go\" ] && [ $i -lt 1200 ]; do\n"
                    "  sleep 0.1; i=$((i+1))\ndone\n",
                    0755);
    std::thread install([&] { Update("127.0.0.1", Port(), Nobody()); });
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return access((root_.path() + "/installing").c_str(), F_OK) == 0; }, 60000));
    EXPECT_TRUE(held());
    root_.WriteFile("/go", "");
    install.join();
    EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
    EXPECT_FALSE(held());
}

// Whatever another user plants at the installation flag's name in /tmp is
// replaced unopened by the flag: a FIFO there neither holds the installer
// (and with it every session start) nor makes the install fail, a link is not
// followed, another user's file is not written, and a folder is removed
// whole, however deep.
TEST_F(HostileUpdate, APlantAtTheFlagsNameNeitherHoldsTheInstallerNorIsFollowed) {
    const bool root = geteuid() == 0;
    const std::string tmp = torvin::paths::Resolve("/tmp");
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    const std::string flag = torvin::paths::Tmp("new_version_vdc_updte");
    const std::string elsewhere = root_.path() + "/elsewhere";
    auto ownedByOther = [&](const std::string& path) {
        return !root || chown(path.c_str(), wardecktest::kNobody, wardecktest::kNobody) == 0;
    };
    struct Case {
        const char* name;
        std::function<bool()> plant;
    } cases[] = {
        {"a FIFO nobody reads",
         [&] { return mkfifo(flag.c_str(), 0666) == 0 && ownedByOther(flag); }},
        {"a link to a file elsewhere",
         [&] { return symlink(elsewhere.c_str(), flag.c_str()) == 0; }},
        {"a link to a FIFO elsewhere",
         [&] {
             return mkfifo(elsewhere.c_str(), 0666) == 0 &&
                    symlink(elsewhere.c_str(), flag.c_str()) == 0;
         }},
        {"another user's file",
         [&] {
             return !root_.WriteFile("/tmp/new_version_vdc_updte", "theirs", 0666).empty() &&
                    ownedByOther(flag);
         }},
        {"another user's folder with a file in it",
         [&] {
             return !root_.WriteFile("/tmp/new_version_vdc_updte/inside", "theirs").empty() &&
                    ownedByOther(flag);
         }},
        {"another user's folder twenty levels deep",
         [&] {
             std::string nested = "/tmp/new_version_vdc_updte";
             for (int level = 0; level < 20; ++level) {
                 nested += "/d";
             }
             return !root_.WriteFile(nested + "/inside", "theirs").empty() &&
                    (!root || Shell("chown -R 65534:65534 '" + flag + "'"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(elsewhere.c_str());
        ASSERT_TRUE(Shell("rm -rf '" + flag + "'"));
        ASSERT_TRUE(c.plant());
        // Held, so that no new file can be given the plant's inode.
        int plant = open(flag.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(plant, 0);
        struct stat planted;
        ASSERT_EQ(fstat(plant, &planted), 0);
        std::thread install([&] { Update("127.0.0.1", Port(), Nobody()); });
        if (!pelgrim_->WaitFor(seen_ + 4, 60000)) {
            // The installer hangs at the plant: sessions must not wait for it.
            EXPECT_FALSE(torvin::UpdateMarkStands(geteuid()))
                << "every session start is refused while the installer hangs";
            int reader = open(flag.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ADD_FAILURE() << "the installer hangs at the flag's name";
            install.join();
            close(reader);
        } else {
            install.join();
        }
        EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
        struct stat st;
        ASSERT_EQ(lstat(flag.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_size, 0);
        EXPECT_NE(st.st_ino, planted.st_ino);
        close(plant);
        ASSERT_EQ(lstat(elsewhere.c_str(), &st) == 0 && S_ISREG(st.st_mode), false)
            << "a file was made through the link";
        EXPECT_FALSE(torvin::UpdateMarkStands(geteuid()));
        // Nothing else is left beside the flag.
        const std::string beside =
            "find '" + tmp + "' -mindepth 1 -maxdepth 1 -name '.new_version_vdc_updte.*'";
        EXPECT_FALSE(Shell("test -n \"$(" + beside + ")\""));
        ASSERT_TRUE(Shell(beside + " -exec rm -rf {} +"));
    }
}

// A server that passed the certificate check but trickles the package holds
// the request lock, and with it every other user's update, only until the
// download falls below its least rate or reaches its deadline.
TEST_F(HostileUpdate, ATricklingServerIsLeftAtTheLeastRateOrTheDeadline) {
    // Each case leaves the other limit wide: the trickle, which would end
    // well within it, is cut by the one the case sets.
    struct Case {
        const char* name;
        int windowS;
        long leastRate;
        int deadlineS;
    } cases[] = {
        {"below the least rate", 2, 256, 600},
        {"past the whole download's deadline", 30, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wardeck::UpdateSettings settings = Roomy();
        settings.downloadTimeoutS = c.windowS;
        settings.leastRateBytes = c.leastRate;
        settings.downloadDeadlineS = c.deadlineS;
        server_.SetUpdateSettings(settings);
        // A few bytes a second: the whole package would take 40 s.
        peer_->SetScript("{\"paths\":{\"" + kQuery + "\":{\"body_base64\":\"" +
                         wardecktest::Base64(package_) + "\",\"pace\":[200,0.2]},\"" + kQuery +
                         ".sig\":{\"body_base64\":\"" + wardecktest::Base64(Sign(package_)) +
                         "\"}}}");
        ExpectDownloadRefusedThenTheNextInstalled("the download failed after");
    }
}

// What another user's loop makes again and again at the installation flag's
// name.
enum class Plant { kLink, kFifo, kFile, kFolder, kDeadSocket };

class HostilePlantLoop : public HostileUpdate, public ::testing::WithParamInterface<Plant> {};

// The loop makes its plant again as soon as the name is free, while genuine
// installations run (four at least, and as many as the loop needs for its
// steps): each installs, and root's flag is what stands.
TEST_P(HostilePlantLoop, AtTheFlagsNameMakesNoInstallationFail) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string tmp = torvin::paths::Resolve("/tmp");
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    // Everything the loop uses is prepared before it forks.
    const std::string flag = torvin::paths::Tmp("new_version_vdc_updte");
    const std::string inside = flag + "/inside";
    const std::string elsewhere = tmp + "/elsewhere";
    const char* name = flag.c_str();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(flag.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, flag.c_str(), flag.size());
    auto makeFile = [](const char* path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
        }
    };
    const std::map<Plant, std::function<void()>> plants = {
        {Plant::kLink, [&] { unlink(name), symlink(elsewhere.c_str(), name); }},
        {Plant::kFifo, [&] { unlink(name), mkfifo(name, 0666); }},
        {Plant::kFile, [&] { unlink(name), makeFile(name); }},
        {Plant::kFolder,
         [&] {
             unlink(inside.c_str());
             rmdir(name);
             if (mkdir(name, 0777) == 0) {
                 makeFile(inside.c_str());
             }
         }},
        {Plant::kDeadSocket,
         [&] {
             unlink(name);
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
             close(fd);
         }},
    };
    auto planted = [&] {
        struct stat st;
        return lstat(name, &st) == 0 && st.st_uid == wardecktest::kNobody;
    };
    testsupport::RacingUser loop(wardecktest::kNobody, plants.at(GetParam()));
    ASSERT_TRUE(loop.ok());
    testsupport::LogCapture log;
    int installs = 0, installed = 0;
    for (testsupport::RaceRounds race({&loop}, 4, 100); race.Next(); ++installs) {
        // root's flag of the installation before goes, as the package's
        // scripts may take it, and the loop's plant stands at once.
        struct stat st;
        if (lstat(name, &st) == 0 && st.st_uid == geteuid()) {
            ASSERT_EQ(unlink(name), 0);
        }
        ASSERT_TRUE(testsupport::WaitUntil(planted, 20000));
        unlink((root_.path() + "/installed").c_str());
        Update("127.0.0.1", Port(), Victim());
        const bool reported = NextNotices(4)[3] == Notice("install_status", 1);
        installed += reported && Installed() ? 1 : 0;
        EXPECT_TRUE(lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
            << "root's flag does not stand at the name\n"
            << log.All();
    }
    EXPECT_EQ(installed, installs);
    struct stat st;
    EXPECT_NE(lstat(elsewhere.c_str(), &st), 0) << "a file was made through the link";
    EXPECT_FALSE(torvin::UpdateMarkStands(geteuid()));
}

std::string PlantName(const ::testing::TestParamInfo<Plant>& info) {
    static const char* const kNames[] = {"Link", "Fifo", "File", "Folder", "DeadSocket"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EachKind, HostilePlantLoop,
                         ::testing::Values(Plant::kLink, Plant::kFifo, Plant::kFile, Plant::kFolder,
                                           Plant::kDeadSocket),
                         PlantName);

// A loopback "VDC" that takes each connection and trickles bytes of a TLS
// record at it, never a whole one: no certificate ever arrives.
class TricklingServer {
public:
    TricklingServer() {
        uint16_t port = 0;
        fd_ = testsupport::ListenOnLoopback(port);
        if (fd_ < 0 || listen(fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = port;
        thread_ = std::thread([this] { Loop(); });
    }
    ~TricklingServer() {
        if (thread_.joinable()) {
            close(wake_[1]);
            thread_.join();
            close(wake_[0]);
        }
        for (int fd : connections_) {
            close(fd);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void Loop() {
        // A handshake record of 16 KiB announced, then one byte of it at a time.
        static const char kHead[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        for (;;) {
            struct pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            if (poll(fds, 2, 200) > 0 && fds[0].revents != 0) {
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && send(fd, kHead, sizeof(kHead), MSG_NOSIGNAL) > 0) {
                    connections_.push_back(fd);
                    accepted_.fetch_add(1);
                } else if (fd >= 0) {
                    close(fd);
                }
            }
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (send(*it, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                    close(*it);
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::vector<int> connections_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// One user who repeats requests that take long, to servers that trickle the
// handshake or the package, holds only that user's own turn: another user's
// genuine update installs meanwhile.
TEST_F(HostileUpdate, SlowRequestsOfOneUserLeaveAnothersUpdateToInstall) {
    auto handshake = std::make_unique<TricklingServer>();
    ASSERT_GT(handshake->port(), 0);
    // A server root trusts, whose package comes a few bytes a second.
    auto slow = std::make_unique<portaltest::PortalPeer>(
        root_.MakeDir("/slow"), portal_ + "/cert.pem", portal_ + "/key.pem");
    ASSERT_TRUE(slow->Start());
    ASSERT_TRUE(
        torvin::TlsTrust::StorePin(torvin::TlsTrust::MakeKey("127.0.0.1", slow->port()),
                                   torvin::TlsTrust::FingerprintOfPemFile(portal_ + "/cert.pem")));
    slow->SetScript("{\"paths\":{\"" + kQuery + "\":{\"body_base64\":\"" +
                    wardecktest::Base64(package_) + "\",\"pace\":[1000,0.5]}}}");
    // Each slow request would last as long as production lets it (here ten
    // minutes); the test ends them itself once the other user's update is done.
    wardeck::UpdateSettings settings = Roomy();
    settings.downloadTimeoutS = 600;
    server_.SetUpdateSettings(settings);
    struct Case {
        const char* name;
        int port;
        std::function<bool()> underWay;  // the attacker's download connection is open
        std::function<void()> end;       // ends the attacker's request at once
    } cases[] = {
        {"a server that trickles its handshake", handshake->port(),
         [&] { return handshake->accepted() > 0; }, [&] { handshake.reset(); }},
        {"a trusted server that trickles the package", slow->port(),
         [&] { return !slow->Requests().empty(); }, [&] { slow.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::atomic<int> attempts{0};
        std::thread attacker([&] {
            while (!stop) {
                Update("127.0.0.1", std::to_string(c.port), Nobody());
                attempts.fetch_add(1);
            }
        });
        EXPECT_TRUE(testsupport::WaitUntil(c.underWay, 60000));
        const int before = attempts.load();
        unlink((root_.path() + "/installed").c_str());
        LogCapture log;
        Update("127.0.0.1", Port(), Victim());
        EXPECT_TRUE(Installed()) << log.All();
        EXPECT_TRUE(log.Contains("auto update success")) << log.All();
        // The attacker's request was under way all along.
        EXPECT_EQ(attempts.load(), before);
        stop = true;
        c.end();
        attacker.join();
    }
}

// A package that arrives while another user's installation runs waits for it
// (bounded) rather than being refused; past the bound its user is told that
// the system is busy, and the installation that ran is untouched.
TEST_F(HostileUpdate, APackageThatArrivesDuringAnotherInstallationWaitsItsTurn) {
    // Each installation is counted; the first waits until it is told to end.
    root_.WriteFile("/usr/local/morvane/hastor/bin/deb_install.sh",
                    "#!/bin/sh\necho \"$1\" >> \"$MORVANE_ROOT/installs\"\n"
                    "touch \"$MORVANE_ROOT/installing\"\n"
                    "i=0\nwhile [ ! -e \"$MORVANE_ROOT/go\" ] && [ $i -lt 1200 ]; do\n"
                    "  sleep 0.1; i=$((i+1))\ndone\n",
                    0755);
    struct Case {
        const char* name;
        int waitS;
        int secondStatus;
    } cases[] = {
        {"the first installation ends within the wait", 600, 1},
        {"the first installation runs past the wait", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"/go", "/installing", "/installs"}) {
            unlink((root_.path() + file).c_str());
        }
        wardeck::UpdateSettings settings = Roomy();
        settings.installWaitS = c.waitS;
        server_.SetUpdateSettings(settings);
        std::thread first([&] { Update("127.0.0.1", Port(), Nobody()); });
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return access((root_.path() + "/installing").c_str(), F_OK) == 0; }, 60000));
        std::thread second([&] { Update("127.0.0.1", Port(), Victim()); });
        // Both downloads arrived: three notices each.
        std::vector<std::string> steps = NextNotices(6);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), Notice("wget_status", 1)), 2);
        if (c.secondStatus == 2) {
            // Given up while the first still installs.
            EXPECT_EQ(NextNotices(1), std::vector<std::string>{Notice("install_status", 2)});
        }
        root_.WriteFile("/go", "");
        first.join();
        second.join();
        steps = NextNotices(c.secondStatus == 2 ? 1 : 2);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), Notice("install_status", 1)),
                  c.secondStatus == 2 ? 1 : 2);
        EXPECT_EQ(testsupport::ReadLines(root_.path() + "/installs").size(),
                  c.secondStatus == 2 ? 1u : 2u);
        EXPECT_FALSE(torvin::UpdateMarkStands(geteuid()));
        EXPECT_TRUE(NoDownloadFolderLeft());
    }
}

// The progress notices go only to an updater of the requesting user's or
// root's, never wait on a socket another user holds, and come after the
// installation mark was lifted.
TEST_F(HostileUpdate, NoticesNeverWaitOnAnotherUsersSocket) {
    // root's own updater hears each step, the last once sessions may start.
    std::atomic<bool> markAtReport{true};
    pelgrim_->SetResponder([&](const std::string& message) {
        if (message.find("install_status") != std::string::npos) {
            markAtReport = torvin::UpdateMarkStands(geteuid());
        }
        return std::string();
    });
    Update("127.0.0.1", Port(), Victim());
    EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
    EXPECT_FALSE(markAtReport.load()) << "sessions were still held back when the end was reported";
    if (geteuid() != 0) {
        return;
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(torvin::paths::RunDir().c_str(), 01777), 0);
    const std::string path = torvin::paths::Run("pelgrim.sock");
    pelgrim_.reset();
    // A socket of root's that the other user's link leads to: it hears nothing.
    testsupport::RecordingListener roots(torvin::paths::Run("roots.sock"));
    ASSERT_TRUE(roots.ok());
    const std::string target = torvin::paths::Run("roots.sock");
    // A listener that never accepts, its one place in the queue taken.
    auto fullQueue = [&] {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 0) != 0) {
            return 0;
        }
        int queued = 0;
        for (int i = 0; i < 8; ++i) {
            int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                return errno == EAGAIN && queued > 0 ? 1 : 0;
            }
            ++queued;
        }
        return 0;
    };
    struct Case {
        const char* name;
        torvin::PeerCredentials requester;
        std::function<int()> plant;  // as the other user; 1 when done
        const char* logged;
    } cases[] = {
        {"another user's listener with a full queue", Victim(), fullQueue, "is held by uid 65534"},
        {"another user's link to a socket of root's", Victim(),
         [&] { return symlink(target.c_str(), path.c_str()) == 0 ? 1 : 0; }, "is not a socket"},
        {"the requester's own listener with a full queue", Nobody(), fullQueue, "does not take it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root_.path() + "/installed").c_str());
        testsupport::HoldingUser other(wardecktest::kNobody, c.plant);
        ASSERT_EQ(other.Report(), 1);
        LogCapture log;
        Update("127.0.0.1", Port(), c.requester);
        EXPECT_TRUE(Installed()) << log.All();
        size_t unsent = 0;
        for (const std::string& line : log.Lines()) {
            unsent += line.find("not sent") != std::string::npos &&
                      line.find(c.logged) != std::string::npos;
        }
        EXPECT_EQ(unsent, 4u) << log.All();
        EXPECT_FALSE(torvin::UpdateMarkStands(geteuid()));
        EXPECT_EQ(other.Release(), 0);
        unlink(path.c_str());
    }
    EXPECT_TRUE(roots.Messages().empty());
}

// Whether a file of uid is anywhere under folder.
bool HasFileOf(const std::string& folder, uid_t uid) {
    return !Shell("test -z \"$(find '" + folder + "' -uid " + std::to_string(uid) + ")\"");
}

TEST_F(HostileUpdate, NothingTheRequestMakesStaysTheCallersInSharedFolders) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can hand a file to another user";
    }
    freeKiB_ = 0;  // the update stops after the lock, at the space check
    Update("127.0.0.1", Port(), Nobody());
    EXPECT_EQ(NextNotices(2)[1], Notice("check_space", 0));
    freeKiB_ = 10 * 1024 * 1024;
    Update("127.0.0.1", Port(), Nobody());
    EXPECT_EQ(NextNotices(4)[3], Notice("install_status", 1));
    EXPECT_FALSE(HasFileOf(torvin::paths::RunDir(), wardecktest::kNobody));
    EXPECT_FALSE(HasFileOf(root_.path() + "/tmp", wardecktest::kNobody));
    EXPECT_FALSE(HasFileOf(torvin::paths::RootRunDir(), wardecktest::kNobody));
    EXPECT_FALSE(HasFileOf(torvin::paths::RootWorkDir(), wardecktest::kNobody));
    // And nothing in the shared run folder stands for the update.
    struct stat st;
    EXPECT_NE(lstat(torvin::paths::Run("is_updating").c_str(), &st), 0);
}

// The same attack through the running daemon, from a process of the other
// user: a do_update naming the user's own server, first one nobody trusted,
// then one the administrator did, offering an older package signed with the
// administrator's key.
class HostileUser : public HostileUpdate {};

TEST_F(HostileUser, OlderSignedPackageIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The package this terminal asks for, named as the daemon names it.
    wardeck::HardwareIdentity machine;
    std::shared_ptr<wardeck::HardwareSource> source = wardeck::MachineHardwareSource();
    root_.WriteFile("/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\n");
    ASSERT_TRUE(machine.GetSysArch(*source) && machine.GetSysName(*source));
    const std::string name = wardeck::UpdateInstaller(machine, {}).PackageName();
    auto serve = [&](const std::string& package) {
        const std::string query = "/por/down_tcrom.csp?file=" + name;
        peer_->SetScript("{\"paths\":{\"" + query + "\":{\"body_base64\":\"" +
                         wardecktest::Base64(package) + "\"},\"" + query +
                         ".sig\":{\"body_base64\":\"" + wardecktest::Base64(Sign(package)) +
                         "\"}}}");
    };
    const std::string older = Deb(wardeck::kSuitePackage, "5.0.0.1", wardecktest::NativeArch());
    ASSERT_FALSE(older.empty());
    serve(older);
    ASSERT_EQ(unlink(torvin::TlsTrust::PinFile().c_str()), 0);

    chmod(root_.path().c_str(), 0755);  // the socket's path must be reachable
    testsupport::WardeckDaemon daemon(root_);
    ASSERT_TRUE(daemon.ok());
    const std::string request = R"({"jsonrpc":"2.0","id":3,"method":"do_update","params":{"vdc":)"
                                R"("127.0.0.1","port":)" +
                                wardecktest::JsonQuote(Port()) + "}}";
    auto attack = [&] {
        EXPECT_EQ(testsupport::RunAsOtherUser([&] {
                      return testsupport::AskUnixSocket(daemon.SocketPath(), request) == "<closed>"
                                 ? 0
                                 : 1;
                  }),
                  0);
    };
    // A server nobody trusted: refused, and root learns no pin from it.
    attack();
    EXPECT_EQ(NextNotices(3)[2], Notice("wget_status", 0));
    std::string pinned;
    EXPECT_FALSE(
        torvin::TlsTrust::LookupPin(torvin::TlsTrust::MakeKey("127.0.0.1", peer_->port()), pinned));
    EXPECT_TRUE(peer_->Requests().empty());
    // A server the administrator trusts, offering the older signed package.
    ASSERT_TRUE(
        torvin::TlsTrust::StorePin(torvin::TlsTrust::MakeKey("127.0.0.1", peer_->port()),
                                   torvin::TlsTrust::FingerprintOfPemFile(portal_ + "/cert.pem")));
    attack();
    EXPECT_EQ(NextNotices(4),
              (std::vector<std::string>{Notice("client_inuse", 1), Notice("check_space", 1),
                                        Notice("wget_status", 1), Notice("install_status", 0)}));
    EXPECT_NE(daemon.Log().find("is not newer than the installed 5.6.2.0"), std::string::npos)
        << daemon.Log();
    EXPECT_FALSE(Installed());
    EXPECT_TRUE(NoDownloadFolderLeft());
    EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
