#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ForeignServer.h"
#include "Plant.h"
#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"

namespace {

using morvane::shared::Folder;
using testsupport::Plant;
using testsupport::PlantForm;

constexpr uid_t kVictim = testsupport::kOtherUser - 1;

// The shared run folder of a private root, as installed (sticky, every user
// may write), with the planters' own files elsewhere in the root.
class HostileSharedName : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to plant as another user";
        }
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        ASSERT_TRUE(torvin::EnsureRunDir());
        run_ = torvin::paths::SharedDir(Folder::kRun);
        folder_ = open(run_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_, 0);
        target_ = root_.WriteFile("/elsewhere/target", "root's own", 0600);
    }
    void TearDown() override {
        if (folder_ >= 0) {
            close(folder_);
        }
    }

    // An entry of uid's own of type (S_IFSOCK, S_IFDIR or S_IFREG) under a
    // random name in the run folder, made as that user; its name.
    std::string Entry(uid_t uid, mode_t type) {
        const std::string name = torvin::AsideName("entry");
        const std::string path = run_ + "/" + name;
        const char* at = path.c_str();
        const int made = testsupport::RunAsUser(uid, [at, type] {
            if (type == S_IFDIR) {
                return mkdir(at, 0700) == 0 ? 0 : 1;
            }
            if (type == S_IFREG) {
                int fd = open(at, O_WRONLY | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && close(fd) == 0 ? 0 : 1;
            }
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strncpy(address.sun_path, at, sizeof(address.sun_path) - 1);
            return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                       ? 0
                       : 1;
        });
        EXPECT_EQ(made, 0) << path;
        return name;
    }

    struct stat Stat(const std::string& name) {
        struct stat st = {};
        st.st_uid = static_cast<uid_t>(-1);
        lstat((run_ + "/" + name).c_str(), &st);
        return st;
    }
    bool Exists(const std::string& name) {
        struct stat st;
        return lstat((run_ + "/" + name).c_str(), &st) == 0;
    }
    // The names in the run folder but the planters' link target's.
    size_t EntriesInRun() {
        size_t count = 0;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(run_.c_str()), closedir);
        while (dir && readdir(dir.get()) != nullptr) {
            ++count;
        }
        return count - 2;
    }

    testsupport::TempRoot root_;
    std::string run_;
    std::string target_;
    int folder_ = -1;
};

// Whatever another user left at a name of the list, in each form, is put
// aside and removed for the user whose name it is, and the user's own entry
// stands there; a link is never followed, so what it points at is untouched.
TEST_F(HostileSharedName, RootPutsAsideEveryLeftoverOfAnotherUserAtTheName) {
    struct Name {
        std::string name;
        mode_t type;
    };
    const Name names[] = {
        {"hastor.sock", S_IFSOCK},
        {std::to_string(kVictim), S_IFDIR},
        {"tupal-bar-usblist.txt", S_IFREG},
    };
    for (const Name& name : names) {
        for (PlantForm form : testsupport::kLeftoverForms) {
            SCOPED_TRACE(name.name + " as " + testsupport::PlantFormName(form));
            Plant plant(testsupport::kOtherUser, run_ + "/" + name.name, form, target_);
            ASSERT_TRUE(plant.ok());
            const std::string from = Entry(kVictim, name.type);
            const ino_t inode = Stat(from).st_ino;
            std::string displaced, why;
            ASSERT_TRUE(torvin::PlaceEntry(Folder::kRun, folder_, from, name.name, kVictim,
                                           &displaced, &why))
                << why;
            const struct stat placed = Stat(name.name);
            EXPECT_EQ(placed.st_ino, inode);
            EXPECT_EQ(placed.st_uid, kVictim);
            EXPECT_EQ(placed.st_mode & S_IFMT, name.type);
            EXPECT_NE(displaced.find("of uid 65534"), std::string::npos) << displaced;
            // Nothing of the planter's is left, and nothing beside.
            EXPECT_FALSE(Exists(from));
            EXPECT_EQ(EntriesInRun(), 1u);
            EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
            ASSERT_EQ(unlinkat(folder_, name.name.c_str(), name.type == S_IFDIR ? AT_REMOVEDIR : 0),
                      0);
        }
    }
}

// A name one session holds at a time stays with another user's server while
// it listens there: the request is refused naming that user, and both
// entries stay as they were. A name of root's own, or a user's own folder,
// is taken whoever listens.
TEST_F(HostileSharedName, AServerOfAnotherUserKeepsOnlyASessionName) {
    {
        Plant live(testsupport::kOtherUser, run_ + "/hastor.sock", PlantForm::kLiveSocket);
        ASSERT_TRUE(live.ok());
        const std::string from = Entry(kVictim, S_IFSOCK);
        std::string why;
        EXPECT_FALSE(
            torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim, nullptr, &why));
        EXPECT_EQ(why, run_ + "/hastor.sock is held by uid 65534 (nobody)");
        EXPECT_EQ(Stat("hastor.sock").st_uid, testsupport::kOtherUser);
        EXPECT_TRUE(torvin::SocketListens(folder_, "hastor.sock"));
        EXPECT_EQ(Stat(from).st_uid, kVictim);
        unlinkat(folder_, from.c_str(), 0);
    }
    unlinkat(folder_, "hastor.sock", 0);

    struct Case {
        std::string name;
        uid_t uid;
        mode_t type;
    };
    const Case owned[] = {
        {"wardeck.sock", 0, S_IFSOCK},
        {std::to_string(kVictim), kVictim, S_IFDIR},
    };
    for (const Case& c : owned) {
        SCOPED_TRACE(c.name);
        Plant live(testsupport::kOtherUser, run_ + "/" + c.name, PlantForm::kLiveSocket);
        ASSERT_TRUE(live.ok());
        const std::string from = Entry(c.uid, c.type);
        std::string displaced, why;
        EXPECT_TRUE(
            torvin::PlaceEntry(Folder::kRun, folder_, from, c.name, c.uid, &displaced, &why))
            << why;
        EXPECT_EQ(Stat(c.name).st_uid, c.uid);
        EXPECT_EQ(displaced, "a socket of uid 65534 (nobody) that a server listens on");
        EXPECT_FALSE(Exists(from));
    }
}

// What another user's link leads to is never what is looked at: a link to a
// listening socket is a link, put aside as one, and the socket it names
// still listens afterwards.
TEST_F(HostileSharedName, ALinkToAServerIsALinkNotTheServer) {
    const std::string elsewhere = root_.MakeDir("/sockets");
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    Plant server(testsupport::kOtherUser, elsewhere + "/real", PlantForm::kLiveSocket);
    ASSERT_TRUE(server.ok());
    Plant link(testsupport::kOtherUser, run_ + "/hastor.sock", PlantForm::kLink,
               elsewhere + "/real");
    ASSERT_TRUE(link.ok());

    const torvin::NameHolder holder = torvin::LookAt(folder_, "hastor.sock");
    EXPECT_TRUE(holder.present);
    EXPECT_EQ(holder.type, static_cast<mode_t>(S_IFLNK));
    EXPECT_FALSE(holder.listening);
    EXPECT_EQ(torvin::NameHeldByAnother(run_ + "/hastor.sock"), "");

    const std::string from = Entry(kVictim, S_IFSOCK);
    std::string why;
    ASSERT_TRUE(
        torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim, nullptr, &why))
        << why;
    int real = open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(torvin::SocketListens(real, "real"));
    close(real);
}

// A folder put aside is removed by descriptor within its bound: a link in it
// is removed, never followed, and what lies deeper than the bound stays,
// the planter's own, inside a folder of root's that its owner cannot reach.
TEST_F(HostileSharedName, AFolderPutAsideIsRemovedWithinItsBoundNeverThroughALink) {
    const std::string keep = root_.MakeDir("/keep");
    root_.WriteFile("/keep/file", "kept", 0600);
    const std::string plant = run_ + "/hastor.sock";
    const char* at = plant.c_str();
    const char* into = keep.c_str();
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [at, into] {
                                         std::string path = at;
                                         if (mkdir(at, 0700) != 0 ||
                                             symlink(into, (path + "/link").c_str()) != 0) {
                                             return 1;
                                         }
                                         for (int level = 0; level < 40; ++level) {
                                             path += "/d";
                                             if (mkdir(path.c_str(), 0700) != 0) {
                                                 return 1;
                                             }
                                         }
                                         return 0;
                                     }),
              0);
    const std::string from = Entry(kVictim, S_IFSOCK);
    std::string why;
    ASSERT_TRUE(
        torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim, nullptr, &why))
        << why;
    EXPECT_EQ(testsupport::ReadFile(keep + "/file"), "kept");
    EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
    EXPECT_FALSE(Exists(from));
    // Too deep to take whole: the rest is the planter's, in root's folder.
    std::string cell;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(run_.c_str()), closedir);
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "hastor.sock") {
            EXPECT_TRUE(cell.empty()) << "more than one entry left: " << name;
            cell = name;
        }
    }
    ASSERT_FALSE(cell.empty());
    EXPECT_EQ(Stat(cell).st_uid, 0u);
    EXPECT_EQ(Stat(cell).st_mode & 07777, 0700u);
    EXPECT_EQ(Stat(cell + "/held").st_uid, testsupport::kOtherUser);
    struct stat st;
    EXPECT_NE(lstat((run_ + "/" + cell + "/held/link").c_str(), &st), 0);
}

// A file of another user's session stays while that user's session is live
// (its hastor.sock served): a request for its name is refused naming that
// user, and the file is the same file afterwards. Once the session is over,
// the file gives way as any leftover does.
TEST_F(HostileSharedName, AFileOfAnotherUsersLiveSessionStays) {
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "session live" : "no session");
        std::unique_ptr<testsupport::ForeignServer> session;
        if (live) {
            session = std::make_unique<testsupport::ForeignServer>(run_ + "/hastor.sock",
                                                                   testsupport::kOtherUser);
            ASSERT_TRUE(session->ok());
        }
        const std::string theirs = Entry(testsupport::kOtherUser, S_IFREG);
        ASSERT_EQ(renameat(folder_, theirs.c_str(), folder_, "tupal-bar-usblist.txt"), 0);
        const ino_t inode = Stat("tupal-bar-usblist.txt").st_ino;
        const std::string from = Entry(kVictim, S_IFREG);
        std::string why;
        EXPECT_EQ(torvin::PlaceEntry(Folder::kRun, folder_, from, "tupal-bar-usblist.txt", kVictim,
                                     nullptr, &why),
                  !live)
            << why;
        if (live) {
            EXPECT_EQ(why, run_ + "/tupal-bar-usblist.txt is held by uid 65534 (nobody)");
            EXPECT_EQ(Stat("tupal-bar-usblist.txt").st_ino, inode);
            EXPECT_EQ(Stat(from).st_uid, kVictim);
            unlinkat(folder_, from.c_str(), 0);
        } else {
            EXPECT_EQ(Stat("tupal-bar-usblist.txt").st_uid, kVictim);
        }
        session.reset();
        unlinkat(folder_, "hastor.sock", 0);
        unlinkat(folder_, "tupal-bar-usblist.txt", 0);
    }
}

// The asker's entry is judged once, on a descriptor, and the name must hold
// that very entry afterwards: an asker who swaps what stands at its "from"
// between a file and a link (to root's file), a folder, or a second name of
// the file, at every moment, never gets anything but its one file at the
// name, and what the link led to is untouched.
TEST_F(HostileSharedName, AnEntrySwappedAfterItWasJudgedIsNeverPlaced) {
    const std::string from = torvin::AsideName("swapped");
    const std::string fromPath = run_ + "/" + from;
    const std::string linkPath = run_ + "/" + torvin::AsideName("link");
    const std::string dir = run_ + "/" + torvin::AsideName("dir");
    const std::string file = run_ + "/" + torvin::AsideName("file");
    const std::string second = run_ + "/" + torvin::AsideName("second");
    // Each step makes a file at "from" and at once swaps one of the others
    // in and out, each made again when root took it.
    const std::string* others[] = {&linkPath, &dir, &second};
    unsigned turn = 0;
    testsupport::RacingUser swapper(testsupport::kOtherUser, [&] {
        symlink(target_.c_str(), linkPath.c_str());
        mkdir(dir.c_str(), 0700);
        const std::string& other = *others[turn++ % 3];
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            close(fd);
        }
        if (&other == &second) {
            link(file.c_str(), second.c_str());
        }
        renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fromPath.c_str(), RENAME_NOREPLACE);
        renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, fromPath.c_str(), RENAME_EXCHANGE);
        renameat2(AT_FDCWD, fromPath.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        unlink(second.c_str());
        unlink(fromPath.c_str());
    });
    ASSERT_TRUE(swapper.ok());
    int placed = 0;
    for (int round = 0; round < 400; ++round) {
        std::string why;
        if (torvin::PlaceEntry(Folder::kRun, folder_, from, "tupal-bar-usblist.txt",
                               testsupport::kOtherUser, nullptr, &why)) {
            ++placed;
        }
        const struct stat st = Stat("tupal-bar-usblist.txt");
        if (st.st_uid != static_cast<uid_t>(-1)) {
            ASSERT_TRUE(S_ISREG(st.st_mode))
                << "round " << round << ": mode " << std::oct << st.st_mode;
            ASSERT_EQ(st.st_nlink, 1u) << "round " << round;
            unlinkat(folder_, "tupal-bar-usblist.txt", 0);
        }
    }
    EXPECT_GT(swapper.Stop(), 0);
    EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
    RecordProperty("placed", placed);
}

// While 65533's server listens at a session's name, root is asked again and
// again for 65534 to place a listening socket of 65534's there, while 65534
// moves that socket on and off the name as fast as it can (a user may move
// its own entries in the sticky folder), to catch the name in any moment
// root leaves it. The server's socket never leaves its name, and every
// connection reaches 65533.
TEST_F(HostileSharedName, ALiveServerNeverLeavesItsNameWhateverTheAskerDoes) {
    for (const morvane::shared::Name* entry : morvane::shared::kAll) {
        if (entry->holder != morvane::shared::Holder::kSessionSocket) {
            continue;
        }
        const std::string name = entry->With(1);
        SCOPED_TRACE(name);
        const std::string path = run_ + "/" + name;
        testsupport::ForeignServer server(path, kVictim);
        ASSERT_TRUE(server.ok());
        const ino_t inode = Stat(name).st_ino;
        const std::string own = torvin::AsideName("own");
        const std::string ownPath = run_ + "/" + own;
        const std::string away = run_ + "/" + torvin::AsideName("away");
        Plant listening(testsupport::kOtherUser, ownPath, PlantForm::kLiveSocket);
        ASSERT_TRUE(listening.ok());
        testsupport::RacingUser mover(testsupport::kOtherUser, [&] {
            // Off the name when it is ours, onto it when free, and back.
            renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, away.c_str(), RENAME_NOREPLACE);
            renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
            renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, ownPath.c_str(), RENAME_NOREPLACE);
        });
        ASSERT_TRUE(mover.ok());
        for (int round = 0; round < 200; ++round) {
            std::string why;
            EXPECT_FALSE(torvin::PlaceEntry(morvane::shared::Folder::kRun, folder_, own, name,
                                            testsupport::kOtherUser, nullptr, &why));
            ASSERT_EQ(Stat(name).st_ino, inode) << "round " << round;
            ASSERT_EQ(testsupport::UnixServerAt(path).uid, static_cast<long>(kVictim))
                << "round " << round;
        }
        EXPECT_GT(mover.Stop(), 0);
        unlinkat(folder_, name.c_str(), 0);
        unlinkat(folder_, own.c_str(), 0);
        unlink(away.c_str());
    }
}

// The entry to place must be the asker's own.
TEST_F(HostileSharedName, OnlyTheAskersOwnEntryIsPlaced) {
    const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
    std::string why;
    EXPECT_FALSE(
        torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim, nullptr, &why));
    EXPECT_EQ(why, run_ + "/" + from + " is not an entry of uid 65533 that fits hastor.sock");
    EXPECT_FALSE(Exists("hastor.sock"));
}

}  // namespace

namespace {

// A file of a user's session in a shared folder is written in one step over
// whatever another user left at its name (root, as these tests run, puts it
// aside itself), and what the leftover's link named is untouched.
TEST_F(HostileSharedName, AUsersFileIsWrittenWholeOverAnotherUsersLeftover) {
    const std::string files[] = {torvin::paths::Shared(morvane::shared::kBarUsbList),
                                 torvin::paths::Shared(morvane::shared::kRecoverFlag, 42)};
    root_.MakeDir("/tmp");
    ASSERT_EQ(chmod(torvin::paths::SharedDir(Folder::kTmp).c_str(), 01777), 0);
    for (const std::string& path : files) {
        for (PlantForm form : testsupport::kLeftoverForms) {
            SCOPED_TRACE(path + " as " + testsupport::PlantFormName(form));
            Plant plant(testsupport::kOtherUser, path, form, target_);
            ASSERT_TRUE(plant.ok());
            ASSERT_TRUE(torvin::WriteFileAtomic(path, "ours\n", 0644));
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(testsupport::ReadFile(path), "ours\n");
            EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}

// A mark of the session is read only when it is a file of the reader's own
// or root's: another user's, in any form, is not read, and a pipe is never
// waited on, the reader's own included.
TEST_F(HostileSharedName, ASessionMarkIsTrustedOnlyFromTheUserOrRoot) {
    const std::string path = torvin::paths::Shared(morvane::shared::kScreenLocked);
    struct Case {
        const char* name;
        uid_t by;
        PlantForm form;
        bool trusted;
    };
    const Case cases[] = {
        {"the user's file", kVictim, PlantForm::kFile, true},
        {"root's file", 0, PlantForm::kFile, true},
        {"the user's pipe", kVictim, PlantForm::kFifo, false},
        {"the user's link to root's file", kVictim, PlantForm::kLink, false},
        {"another user's file", testsupport::kOtherUser, PlantForm::kFile, false},
        {"another user's pipe", testsupport::kOtherUser, PlantForm::kFifo, false},
        {"another user's link", testsupport::kOtherUser, PlantForm::kLink, false},
        {"another user's folder", testsupport::kOtherUser, PlantForm::kFolder, false},
        {"another user's socket", testsupport::kOtherUser, PlantForm::kDeadSocket, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant plant(c.by, path, c.form, target_);
        ASSERT_TRUE(plant.ok());
        const char* at = path.c_str();
        const bool trusted = c.trusted;
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [at, trusted] {
                          std::string content;
                          return torvin::ReadSessionMark(at, 4, &content) == trusted ? 0 : 1;
                      }),
                  0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            ASSERT_EQ(unlink((path + "/kept").c_str()), 0);
            ASSERT_EQ(rmdir(path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}

}  // namespace
