// wardeck's place_name, asked by users' programs through the suite's own
// code (the folder of a user's locks, a listener's fixed name) and by hand
// for what a user must not get: the real daemon as root under a private
// root, the users 65533 (whose names they are) and 65534 (who took them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "ForeignServer.h"
#include "Plant.h"
#include "TestSupport.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "WardeckDaemon.h"

namespace {

using morvane::shared::Holder;
using testsupport::Plant;
using testsupport::PlantForm;

constexpr uid_t kVictim = testsupport::kOtherUser - 1;

class HostileNamePlacer : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run wardeck for two other users";
        }
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        daemon_ = std::make_unique<testsupport::WardeckDaemon>(root_);
        ASSERT_TRUE(daemon_->ok());
        run_ = torvin::paths::RunDir();
        target_ = root_.WriteFile("/elsewhere/target", "root's own", 0600);
    }

    bool Logged(const std::string& text) {
        return testsupport::WaitUntil(
            [&] { return daemon_->Log().find(text) != std::string::npos; }, 20000);
    }
    struct stat Stat(const std::string& path) {
        struct stat st = {};
        st.st_uid = static_cast<uid_t>(-1);
        lstat(path.c_str(), &st);
        return st;
    }

    testsupport::TempRoot root_;
    std::unique_ptr<testsupport::WardeckDaemon> daemon_;
    std::string run_;
    std::string target_;
};

// Whatever 65534 left at 65533's lock folder and at a session's socket name,
// in each form, keeps nothing from 65533: the lock is taken in a folder of
// 65533's own, the server listens at its name, and wardeck says who asked
// and what it put aside. What a link pointed at is untouched.
TEST_F(HostileNamePlacer, AUsersLeftoverGivesWayToTheUserWhoseNameItIs) {
    const std::string folder = torvin::paths::UserRunDir(kVictim);
    const std::string socket = torvin::paths::Run("hastor.sock");
    auto kind = [](PlantForm form) -> std::string {
        switch (form) {
            case PlantForm::kFolder:
                return "a folder";
            case PlantForm::kFile:
                return "a file";
            case PlantForm::kLink:
                return "a link";
            case PlantForm::kFifo:
                return "a pipe";
            default:
                return "a socket";
        }
    };
    for (PlantForm form : testsupport::kLeftoverForms) {
        SCOPED_TRACE(testsupport::PlantFormName(form));
        Plant atFolder(testsupport::kOtherUser, folder, form, target_);
        Plant atSocket(testsupport::kOtherUser, socket, form, target_);
        ASSERT_TRUE(atFolder.ok() && atSocket.ok());
        const std::string lock = folder + "/quorin_running.lock";
        const char* lockPath = lock.c_str();
        const char* socketPath = socket.c_str();
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [lockPath, socketPath] {
                          torvin::FileLock instance(lockPath, false);
                          torvin::LocalListener listener;
                          return instance.IsLocked() && listener.Listen(socketPath) ? 0 : 1;
                      }),
                  0);
        EXPECT_EQ(Stat(folder).st_uid, kVictim);
        EXPECT_EQ(Stat(folder).st_mode & 07777, 0700u);
        EXPECT_EQ(Stat(lock).st_uid, kVictim);
        EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
        const std::string aside = ": placed, put aside " + kind(form) + " of uid 65534 (nobody)";
        EXPECT_TRUE(Logged("place_name: uid 65533 (pid "));
        EXPECT_TRUE(Logged("asked for " + folder + aside)) << daemon_->Log();
        EXPECT_TRUE(Logged("asked for " + socket + aside)) << daemon_->Log();
        // The listener took its name with it; the folder stays the user's.
        struct stat st;
        EXPECT_NE(lstat(socket.c_str(), &st), 0);
        ASSERT_EQ(unlink(lock.c_str()), 0);
        ASSERT_EQ(rmdir(folder.c_str()), 0);
    }
}

// While a server of 65534's listens at a session's name, 65533's listener is
// refused at once, naming 65534, and the server keeps its name.
TEST_F(HostileNamePlacer, AServerThatListensKeepsItsName) {
    const std::string socket = torvin::paths::Run("fennig.sock");
    Plant live(testsupport::kOtherUser, socket, PlantForm::kLiveSocket);
    ASSERT_TRUE(live.ok());
    const std::string expected = socket + " is held by uid 65534 (nobody)";
    const char* at = socket.c_str();
    const char* want = expected.c_str();
    EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                     [at, want] {
                                         torvin::LocalListener listener;
                                         return !listener.Listen(at) && listener.failure() == want
                                                    ? 0
                                                    : 1;
                                     }),
              0);
    EXPECT_EQ(Stat(socket).st_uid, testsupport::kOtherUser);
    const int folder = open(run_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(torvin::SocketListens(folder, "fennig.sock"));
    close(folder);
}

// The place_name request for name, from an entry of the caller's.
std::string PlaceRequest(const std::string& from, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":1,"method":"place_name","params":{"folder":"run","from":")" +
           from + R"(","name":")" + name + R"("}})";
}

// While 65533's server listens at a session's name, 65534 asks root again and
// again to place a listening socket of its own there, and moves that socket on
// and off the name as fast as it can (a user may move its own entries in the
// sticky folder), to catch the name in any moment root leaves it. The
// server's socket never leaves its name, and every connection reaches 65533.
// (Root's step alone, without wardeck, takes many more rounds of the same in
// HostileSharedName.ALiveServerNeverLeavesItsNameWhateverTheAskerDoes.)
TEST_F(HostileNamePlacer, ALiveServerNeverLeavesItsName) {
    // An exchange that carried the server off its name was caught within two
    // requests; each request here is a child of wardeck's.
    constexpr long kRequests = 12;
    for (const morvane::shared::Name* entry : morvane::shared::kAll) {
        if (entry->holder != Holder::kSessionSocket) {
            continue;
        }
        const std::string name = entry->With(1);
        SCOPED_TRACE(name);
        const std::string path = run_ + "/" + name;
        testsupport::ForeignServer server(path, kVictim);
        ASSERT_TRUE(server.ok());
        const ino_t inode = Stat(path).st_ino;
        // 65534's listening socket, and the names it moves it between.
        const std::string own = torvin::AsideName("own");
        const std::string away = run_ + "/" + torvin::AsideName("away");
        const std::string ownPath = run_ + "/" + own;
        Plant listening(testsupport::kOtherUser, ownPath, PlantForm::kLiveSocket);
        ASSERT_TRUE(listening.ok());
        const std::string wardeck = daemon_->SocketPath();
        const std::string request = PlaceRequest(own, name);
        testsupport::RacingUser asker(testsupport::kOtherUser,
                                      [&] { testsupport::AskUnixSocket(wardeck, request); });
        testsupport::RacingUser mover(testsupport::kOtherUser, [&] {
            // Off the name when it is ours, onto it when free, and back.
            renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, away.c_str(), RENAME_NOREPLACE);
            renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
            renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, ownPath.c_str(), RENAME_NOREPLACE);
        });
        ASSERT_TRUE(asker.ok() && mover.ok());
        int connects = 0;
        const bool asked = testsupport::WaitUntil(
            [&] {
                EXPECT_EQ(Stat(path).st_ino, inode);
                EXPECT_EQ(testsupport::UnixServerAt(path).uid, static_cast<long>(kVictim));
                ++connects;
                return asker.Steps() >= kRequests || ::testing::Test::HasFailure();
            },
            120000);
        EXPECT_GE(asker.Stop(), kRequests);
        EXPECT_GT(mover.Stop(), 0);
        ASSERT_TRUE(asked);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "after " << connects << " connections";
        EXPECT_EQ(Stat(path).st_ino, inode);
        EXPECT_EQ(testsupport::UnixServerAt(path).uid, static_cast<long>(kVictim));
        unlink(path.c_str());
        unlink(ownPath.c_str());
        unlink(away.c_str());
    }
}

// Another user makes and removes a pipe, a file or a link at a session's name
// without pause: 65533's listener takes its name each time all the same,
// root's one rename winning over whatever stands there at that moment.
TEST_F(HostileNamePlacer, ANameMadeAndRemovedWithoutPauseNeverFailsAStart) {
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        const std::string path = run_ + "/" + name;
        struct Toggle {
            const char* form;
            std::function<void()> step;
        };
        const Toggle toggles[] = {
            {"pipe", [&] { mkfifo(path.c_str(), 0666), unlink(path.c_str()); }},
            {"file",
             [&] {
                 const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                 if (fd >= 0) {
                     close(fd);
                 }
                 unlink(path.c_str());
             }},
            {"link", [&] { symlink(target_.c_str(), path.c_str()), unlink(path.c_str()); }},
        };
        for (const Toggle& toggle : toggles) {
            SCOPED_TRACE(std::string(name) + ", " + toggle.form);
            testsupport::RacingUser toggler(testsupport::kOtherUser, toggle.step);
            ASSERT_TRUE(toggler.ok());
            const char* at = path.c_str();
            for (int start = 0; start < 5; ++start) {
                EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                                 [at] {
                                                     torvin::LocalListener listener;
                                                     return listener.Listen(at) ? 0 : 1;
                                                 }),
                          0)
                    << "start " << start << "\n"
                    << daemon_->Log();
            }
            EXPECT_GT(toggler.Stop(), 0);
            EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
            unlink(path.c_str());
        }
    }
}

// What a user may not have placed: another user's folder name, root's names,
// a name off the list, an entry that is not the user's own or not of the
// name's kind, and a name that is no plain name. Each refusal is answered
// with its reason, and nothing changes.
TEST_F(HostileNamePlacer, OnlyTheCallersOwnNamesWithTheirOwnEntries) {
    // 65533's own entries beside the names: a folder, a socket, a file, and a
    // file with a second name.
    const std::string dir = torvin::AsideName("dir");
    const std::string sock = torvin::AsideName("sock");
    const std::string file = torvin::AsideName("file");
    const std::string linked = torvin::AsideName("linked");
    const std::string base = run_ + "/";
    const std::string d = base + dir, s = base + sock, f = base + file, l = base + linked;
    ASSERT_EQ(testsupport::RunAsUser(
                  kVictim,
                  [&] {
                      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      strncpy(address.sun_path, s.c_str(), sizeof(address.sun_path) - 1);
                      int made = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
                      return mkdir(d.c_str(), 0700) == 0 && fd >= 0 &&
                                     bind(fd, reinterpret_cast<sockaddr*>(&address),
                                          sizeof(address)) == 0 &&
                                     made >= 0 && link(f.c_str(), l.c_str()) == 0
                                 ? 0
                                 : 1;
                  }),
              0);
    const std::string others = root_.WriteFile("/run/morvane/hastor/others", "");
    ASSERT_EQ(chown(others.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    struct Case {
        std::string folder, from, name, refusal;
    };
    const Case cases[] = {
        {"run", dir, std::to_string(testsupport::kOtherUser), "is not a name a user may take"},
        {"run", sock, "wardeck.sock", "is not a name a user may take"},
        {"tmp", file, "new_version_vdc_updte", "is not a name a user may take"},
        {"run", sock, "spicec/socket.[3]", "is not a name a user may take"},
        {"run", sock, "mine.sock", "is no name of the shared folder"},
        {"run", "others", "hastor.sock", "is not an entry of uid 65533 that fits"},
        {"run", file, "hastor.sock", "is not an entry of uid 65533 that fits"},
        {"run", sock, std::to_string(kVictim), "is not an entry of uid 65533 that fits"},
        {"run", linked, "tupal-bar-usblist.txt", "is not an entry of uid 65533 that fits"},
        {"run", "../run/" + sock, "hastor.sock", "the entry to place is no plain name"},
        {"run", "fennig.sock", "hastor.sock", "the entry to place is no plain name"},
        {"etc", sock, "hastor.sock", "folder, from and name are wanted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.from + " -> " + c.name);
        const std::string request =
            R"({"jsonrpc":"2.0","id":3,"method":"place_name","params":{"folder":")" + c.folder +
            R"(","from":")" + c.from + R"(","name":")" + c.name + R"("}})";
        const std::string path = daemon_->SocketPath();
        const char* at = path.c_str();
        const std::string want = c.refusal;
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [&] {
                          std::string reply = testsupport::AskUnixSocket(at, request);
                          return reply.find(R"("error":{"code":)") != std::string::npos &&
                                         reply.find(want) != std::string::npos
                                     ? 0
                                     : 1;
                      }),
                  0);
    }
    // Root's log keeps the first refusal of the uid, not one line for each.
    const std::string log = daemon_->Log();
    EXPECT_NE(log.find("asked for " + run_ + "/" + cases[0].name + ": refused, "),
              std::string::npos)
        << log;
    size_t refusals = 0;
    for (size_t at = log.find(": refused, "); at != std::string::npos;
         at = log.find(": refused, ", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << log;
    for (const char* name : {"hastor.sock", "tupal-bar-usblist.txt", "65534", "65533"}) {
        EXPECT_NE(Stat(base + name).st_uid, kVictim) << name;
    }
    EXPECT_EQ(Stat(s).st_uid, kVictim);
}

}  // namespace
