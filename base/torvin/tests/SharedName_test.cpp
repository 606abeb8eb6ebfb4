#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ForeignServer.h"
#include "NameRace.h"
#include "Plant.h"
#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Morvane/CellSweep.h"
#include "Morvane/SocketTable.h"
#include "Torvin/SharedName.h"

namespace {

using morvane::shared::Folder;
using testsupport::Plant;
using testsupport::PlantForm;

constexpr uid_t kVictim = testsupport::kOtherUser - 1;

// A step of another user's: opens the folder at path once, then makes a new
// file through that descriptor at every step, wherever the folder has gone.
std::function<void()> WriteThroughAKeptDescriptor(const std::string& path) {
    return [path, kept = -1, made = 0ul]() mutable {
        if (kept < 0) {
            kept = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        }
        const std::string name = "w" + std::to_string(made++);
        const int fd = openat(kept, name.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) {
            close(fd);
        }
    };
}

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
    // The names in the folder relative of the run folder ("": the run
    // folder itself).
    size_t EntriesIn(const std::string& relative) {
        size_t count = 0;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((run_ + "/" + relative).c_str()), closedir);
        while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
            count += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 ? 1 : 0;
        }
        return count;
    }
    size_t EntriesInRun() { return EntriesIn(""); }

    // Places a new socket of 65533's at hastor.sock over whatever stands
    // there: root's cell, which holds what came off.
    std::unique_ptr<morvane::shared::AsideCell> PlaceVictimsSocket() {
        const std::string from = Entry(kVictim, S_IFSOCK);
        std::string why;
        std::unique_ptr<morvane::shared::AsideCell> aside;
        EXPECT_TRUE(torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim, nullptr,
                                       &why, &aside))
            << why;
        return aside;
    }
    // Whether the folder relative of the run folder takes no new entry while
    // writer makes fifty steps more.
    bool NothingMoreComesInto(const std::string& relative, const testsupport::RacingUser& writer) {
        const size_t before = EntriesIn(relative);
        const long steps = writer.Steps();
        return testsupport::WaitUntil([&] { return writer.Steps() > steps + 50; }, 30000) &&
               EntriesIn(relative) == before;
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

// A folder put aside is removed by descriptor, at any depth: a link in it is
// removed, never followed, and nothing is left beside the name.
TEST_F(HostileSharedName, AFolderPutAsideIsRemovedAtAnyDepthNeverThroughALink) {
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
                                             if (mkdir(path.c_str(), 0700) != 0 ||
                                                 symlink(into, (path + "/link").c_str()) != 0) {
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
    EXPECT_EQ(EntriesInRun(), 1u);
}

// What lies beyond the bound of one removal waits in a cell of root's: the
// cell and what it holds are root's at once, so that the planter, who kept a
// descriptor into its folder and writes through it without pause, adds
// nothing there any more; and the sweep removes the rest, naming the cell.
TEST_F(HostileSharedName, WhatIsBeyondTheBoundWaitsInACellItsOwnerCannotWriteIn) {
    const std::string plant = run_ + "/hastor.sock";
    const char* at = plant.c_str();
    ASSERT_EQ(testsupport::RunAsUser(
                  testsupport::kOtherUser,
                  [at] {
                      if (mkdir(at, 0700) != 0) {
                          return 1;
                      }
                      const int dir = open(at, O_RDONLY | O_DIRECTORY);
                      for (size_t i = 0; i < morvane::shared::kDropEntries + 100; ++i) {
                          const std::string name = "f" + std::to_string(i);
                          const int fd = openat(dir, name.c_str(), O_CREAT | O_WRONLY, 0600);
                          if (fd < 0) {
                              return 1;
                          }
                          close(fd);
                      }
                      return 0;
                  }),
              0);
    // The planter's folder, open before root acts, written through at every step.
    testsupport::RacingUser writer(testsupport::kOtherUser, WriteThroughAKeptDescriptor(at));
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return writer.Steps() > 10; }, 30000));

    std::unique_ptr<morvane::shared::AsideCell> aside = PlaceVictimsSocket();
    ASSERT_TRUE(aside);
    const std::string cell = aside->name();
    EXPECT_FALSE(aside->Clear(morvane::shared::kDropEntries));
    aside.reset();
    EXPECT_EQ(Stat(cell).st_uid, 0u);
    EXPECT_EQ(Stat(cell).st_mode & 07777, 0700u);
    const std::string held = cell + "/" + morvane::shared::AsideCell::kHeld;
    EXPECT_EQ(Stat(held).st_uid, 0u);
    EXPECT_TRUE(NothingMoreComesInto(held, writer));
    EXPECT_GT(writer.Stop(), 0);

    std::vector<std::pair<std::string, bool>> told;
    size_t budget = morvane::shared::kSweepEntries;
    morvane::shared::SweepCells(folder_, &budget, [&](const std::string& name, bool gone) {
        told.emplace_back(name, gone);
    });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, cell);
    EXPECT_TRUE(told[0].second);
    EXPECT_EQ(EntriesInRun(), 1u);
    EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
}

// The sweep takes root's cells that nobody uses, an earlier wardeck's among
// them (named as an aside entry, holding what it put aside), whatever their
// depth, within its budget; never a cell in use, a user's entry made aside,
// root's own folder made aside, or another user's folder dressed as a cell.
TEST_F(HostileSharedName, TheSweepTakesOnlyRootsCellsThatNobodyUses) {
    auto makeCell = [&](const std::string& name, uid_t uid, bool withHeld) {
        const std::string path = run_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        std::string deep = path + "/held";
        for (int level = 0; withHeld && level < 20; ++level) {
            EXPECT_EQ(mkdir(deep.c_str(), 0700), 0);
            root_.WriteFile(deep.substr(root_.path().size()) + "/f", "x");
            deep += "/d";
        }
        EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
        return name;
    };
    const std::string left = makeCell(morvane::shared::CellName("hastor.sock"), 0, true);
    const std::string earlier = makeCell(morvane::shared::AsideName("65533"), 0, true);
    const std::string rootsOwn = makeCell(morvane::shared::AsideName("0"), 0, false);
    const std::string users = makeCell(morvane::shared::AsideName("hastor.sock"), kVictim, true);
    const std::string dressed =
        makeCell(morvane::shared::CellName("hastor.sock"), testsupport::kOtherUser, true);
    morvane::shared::AsideCell inUse(folder_, "fennig.sock");
    ASSERT_EQ(inUse.error(), 0);
    ASSERT_TRUE(inUse.MakePlaceholder(true));

    // A budget too small for both cells: one pass takes what it can, the
    // next one the rest, and each cell is told when taken.
    std::vector<std::pair<std::string, bool>> told;
    auto tell = [&](const std::string& name, bool gone) { told.emplace_back(name, gone); };
    size_t budget = 50;
    morvane::shared::SweepCells(folder_, &budget, tell);
    EXPECT_EQ(budget, 0u);
    for (int pass = 0; pass < 10 && EntriesInRun() > 4; ++pass) {
        budget = 50;
        morvane::shared::SweepCells(folder_, &budget, tell);
    }
    EXPECT_FALSE(Exists(left));
    EXPECT_FALSE(Exists(earlier));
    for (const std::string& name : {rootsOwn, users, dressed, inUse.name()}) {
        EXPECT_TRUE(Exists(name)) << name;
    }
    // The earlier cell is told under the cell's name it took when first swept.
    bool leftGone = false, earlierGone = false;
    for (const auto& entry : told) {
        const bool wasEarlier = entry.first.compare(0, 7, ".65533.") == 0 &&
                                morvane::shared::IsCellName(entry.first.c_str());
        EXPECT_TRUE(entry.first == left || wasEarlier) << entry.first;
        leftGone = leftGone || (entry.first == left && entry.second);
        earlierGone = earlierGone || (wasEarlier && entry.second);
    }
    EXPECT_TRUE(leftGone && earlierGone);
    EXPECT_EQ(EntriesInRun(), 4u);
    for (const std::string& name : {rootsOwn, users, dressed}) {
        testsupport::RemoveTree(run_ + "/" + name);
    }
}

// Another user fills the run folder with folders named as root's cells are,
// more than a pass of the sweep used to read, made after root's own cells
// (a folder lists the newest names first on some file systems). Every cell
// of root's is gone within two passes all the same, and the others' folders
// stay theirs: a pass reads past them, and only root's cells cost its bound.
// A cell that keeps what could not go back is never taken.
TEST_F(HostileSharedName, TheSweepReachesRootsCellsPastAnyNumberOfNamesLikeThem) {
    std::vector<std::string> cells;
    for (int i = 0; i < 10; ++i) {
        cells.push_back(morvane::shared::CellName("hastor.sock"));
        const std::string held = run_ + "/" + cells.back() + "/held";
        ASSERT_EQ(mkdir((run_ + "/" + cells.back()).c_str(), 0700), 0);
        ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
        for (int file = 0; file < 20; ++file) {
            root_.WriteFile(held.substr(root_.path().size()) + "/f" + std::to_string(file), "x");
        }
    }
    const std::string keeps = morvane::shared::CellName("fennig.sock");
    ASSERT_EQ(mkdir((run_ + "/" + keeps).c_str(), 0700), 0);
    root_.WriteFile(run_.substr(root_.path().size()) + "/" + keeps + "/kept", "");
    constexpr int kLikeCells = 2000;
    const std::string run = run_;
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [run] {
                                         for (int i = 0; i < kLikeCells; ++i) {
                                             const std::string name =
                                                 run + "/" +
                                                 morvane::shared::CellName("hastor.sock");
                                             if (mkdir(name.c_str(), 0700) != 0) {
                                                 return 1;
                                             }
                                         }
                                         return 0;
                                     }),
              0);
    std::vector<std::string> told;
    for (int pass = 0; pass < 2; ++pass) {
        size_t budget = morvane::shared::kSweepEntries;
        morvane::shared::SweepCells(folder_, &budget, [&](const std::string& name, bool gone) {
            if (gone) {
                told.push_back(name);
            }
        });
    }
    for (const std::string& cell : cells) {
        EXPECT_FALSE(Exists(cell)) << cell;
    }
    EXPECT_EQ(told.size(), cells.size());
    EXPECT_TRUE(Exists(keeps + "/kept"));
    EXPECT_EQ(EntriesInRun(), kLikeCells + 1u);
}

// A folder that comes off a name, and every folder in it that the removal
// moves up into root's cell, is root's alone as it moves: the other user,
// who kept a descriptor into a folder deep inside and writes through it
// without pause, makes nothing more there from then on.
TEST_F(HostileSharedName, AFolderThatComesIntoRootsCellIsRootsAsItComes) {
    const std::string plant = run_ + "/hastor.sock";
    const std::string inner = plant + "/inner";
    const char* at = inner.c_str();
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [&] {
                                         return mkdir(plant.c_str(), 0700) == 0 &&
                                                        mkdir(at, 0700) == 0 &&
                                                        close(open((inner + "/f").c_str(),
                                                                   O_CREAT | O_WRONLY, 0600)) == 0
                                                    ? 0
                                                    : 1;
                                     }),
              0);
    testsupport::RacingUser writer(testsupport::kOtherUser, WriteThroughAKeptDescriptor(at));
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return writer.Steps() > 10; }, 30000));

    std::unique_ptr<morvane::shared::AsideCell> aside = PlaceVictimsSocket();
    ASSERT_TRUE(aside);
    const std::string cell = aside->name();
    const std::string held = cell + "/" + morvane::shared::AsideCell::kHeld;
    EXPECT_EQ(Stat(held).st_uid, 0u);
    EXPECT_EQ(Stat(held).st_mode & 07777, 0700u);
    // A bound that reaches the held folder and moves the inner one up: the
    // cell holds it and root's placeholder, in whichever order a folder
    // lists them.
    EXPECT_FALSE(aside->Clear(3));
    std::string moved;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((run_ + "/" + cell).c_str()), closedir);
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
        if (entry->d_name[0] == 'd') {
            moved = cell + "/" + entry->d_name;
        }
    }
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(Stat(moved).st_uid, 0u);
    EXPECT_EQ(Stat(moved).st_mode & 07777, 0700u);
    EXPECT_TRUE(NothingMoreComesInto(moved, writer));
    EXPECT_GT(writer.Stop(), 0);
    // However many files the writer made before: a bound beyond them.
    EXPECT_TRUE(aside->Clear(1u << 30));
    EXPECT_EQ(EntriesInRun(), 1u);
}

// A cell is told gone only when it is: one that was moved from its name
// behind the cell's back stays told as standing.
TEST(AsideCell, IsToldGoneOnlyWhenItsNameIsRemoved) {
    testsupport::TempRoot root;
    const std::string dir = root.MakeDir("/shared");
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        morvane::shared::AsideCell cell(folder, "hastor.sock");
        ASSERT_EQ(cell.error(), 0);
        ASSERT_EQ(rename((dir + "/" + cell.name()).c_str(), (dir + "/elsewhere").c_str()), 0);
        EXPECT_FALSE(cell.Clear(morvane::shared::kDropEntries));
    }
    struct stat st;
    EXPECT_EQ(lstat((dir + "/elsewhere").c_str(), &st), 0);
    {
        morvane::shared::AsideCell cell(folder, "hastor.sock");
        ASSERT_EQ(cell.error(), 0);
        const std::string name = cell.name();
        EXPECT_TRUE(cell.Clear(morvane::shared::kDropEntries));
        EXPECT_NE(lstat((dir + "/" + name).c_str(), &st), 0);
    }
    close(folder);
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
    for (testsupport::RaceRounds race({&swapper}, 400, 400); race.Next();) {
        const long round = race.round();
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

// Whether a connection waits in the queue of the listening socket fd.
bool Connected(int fd) {
    const int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
        close(accepted);
        return true;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    return false;
}

// The kernel's table of unix sockets made unanswerable for the calling
// (forked) process, as a confined daemon might find it: every netlink socket
// is refused, and so is every unix datagram socket, with which the table is
// asked by a socket file.
bool LoseTheSocketTable() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4),
        // The datagram socket that asks the table by a socket file.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_DGRAM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Root judges a server at a name from the kernel's table of sockets, never
// by connecting to it: another user asks again and again for 65533's live
// session socket, each time refused naming 65533, and not one connection
// reaches 65533's server (whose log would take a line for each). Where the
// table can be asked neither by the file nor whole, another user's socket
// keeps its name untouched, as one that cannot be judged; only a socket of
// root's own is connected to.
TEST_F(HostileSharedName, RootJudgesAServerWithoutConnectingToIt) {
    const std::string path = run_ + "/hastor.sock";
    const int server = testsupport::ListenAs(path, kVictim);
    for (int request = 0; request < 20; ++request) {
        const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
        std::string why;
        EXPECT_FALSE(torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock",
                                        testsupport::kOtherUser, nullptr, &why));
        EXPECT_EQ(why, path + " is held by uid 65533");
        unlinkat(folder_, from.c_str(), 0);
    }
    EXPECT_FALSE(Connected(server));
    const torvin::NameHolder seen = torvin::LookAt(folder_, "hastor.sock");
    EXPECT_TRUE(seen.listening);
    EXPECT_FALSE(seen.unprobed);

    const std::string rootsPath = run_ + "/wardeck.sock";
    const int roots = testsupport::ListenAs(rootsPath, 0);
    const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
    const int folder = folder_;
    const char* asked = from.c_str();
    EXPECT_EQ(testsupport::RunAsUser(
                  0,
                  [folder, asked] {
                      if (!LoseTheSocketTable()) {
                          return 1;
                      }
                      const morvane::shared::Standing theirs =
                          morvane::shared::LookAt(folder, "hastor.sock");
                      const morvane::shared::Standing own =
                          morvane::shared::LookAt(folder, "wardeck.sock");
                      const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
                          Folder::kRun, folder, asked, "hastor.sock", testsupport::kOtherUser);
                      return theirs.unprobed && !theirs.listening && own.listening &&
                                     !own.unprobed &&
                                     placement.result == morvane::shared::Placed::kKept &&
                                     placement.holder.uid == kVictim
                                 ? 0
                                 : 2;
                  }),
              0);
    EXPECT_FALSE(Connected(server));
    EXPECT_TRUE(Connected(roots));
    EXPECT_EQ(Stat(from).st_uid, testsupport::kOtherUser);
    close(server);
    close(roots);
    unlink(path.c_str());
    unlink(rootsPath.c_str());
    unlinkat(folder_, from.c_str(), 0);
}

// The moment between root's look at a name and its act is root's alone.
// 65534 asks root again and again to place a socket of its own at a
// session's name, while it moves a socket of its own on and off that name,
// at once whenever a connection reaches it (as root's look at it would),
// and 65533 binds a fresh server at the name whenever it is free. A fresh
// server of 65533's is never carried off its name: at most root's
// placeholder stands there for a moment while root judges what came off.
TEST_F(HostileSharedName, NoFreshServerIsReplacedWhileTheAskerMovesItsOwnOnAndOff) {
    const std::string lost = root_.MakeDir("/lost");
    ASSERT_EQ(chmod(lost.c_str(), 0777), 0);
    const std::string marks = lost + "/replaced";
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        SCOPED_TRACE(name);
        const std::string path = run_ + "/" + name;
        const std::string asked = torvin::AsideName("asked");
        const std::string askedPath = run_ + "/" + asked;
        const std::string own = run_ + "/" + torvin::AsideName("own");
        testsupport::RacingUser victim(kVictim, testsupport::FreshServerStep(path, marks));
        testsupport::RacingUser asker(testsupport::kOtherUser,
                                      testsupport::OnAndOffStep(path, own, askedPath));
        ASSERT_TRUE(victim.ok() && asker.ok());
        int placed = 0;
        for (testsupport::RaceRounds race({&victim, &asker}, 1500, 300); race.Next();) {
            std::string why;
            placed += torvin::PlaceEntry(Folder::kRun, folder_, asked, name,
                                         testsupport::kOtherUser, nullptr, &why)
                          ? 1
                          : 0;
        }
        EXPECT_GT(asker.Stop(), 0);
        EXPECT_GT(victim.Stop(), 0);
        EXPECT_NE(access(marks.c_str(), F_OK), 0) << "a fresh server of 65533's lost its name";
        RecordProperty(std::string("placed ") + name, placed);
        unlink(path.c_str());
        unlink(own.c_str());
        unlink(askedPath.c_str());
    }
}

// What the kernel's table is made to give, for the tests of a table that
// misses a socket or tells another device: every record of the inode
// g_tableMisses is dropped, and every device is moved when g_tableMovesDevice.
std::atomic<uint32_t> g_tableMisses{0};
std::atomic<bool> g_tableMovesDevice{false};
bool SkewedRecord(uint32_t* device, uint32_t* inode) {
    if (g_tableMovesDevice) {
        *device += 1;
    }
    return *inode != g_tableMisses;
}

// The table's records as they are, again at the end of the scope.
struct SkewedTable {
    SkewedTable(ino_t misses, bool movesDevice) {
        g_tableMisses = static_cast<uint32_t>(misses);
        g_tableMovesDevice = movesDevice;
        morvane::shared::SetTableRecordHook(SkewedRecord);
    }
    ~SkewedTable() {
        morvane::shared::SetTableRecordHook(nullptr);
        g_tableMisses = 0;
        g_tableMovesDevice = false;
    }
};

// The kernel's table can miss a live socket (a dump steps over sockets
// closed ahead of it in its bucket), or give another device than stat does
// (a btrfs subvolume, an overlay's layer). Another user asks for 65533's
// live session socket all the same: the name stays 65533's, refused naming
// 65533, since "nobody" needs a refused connection besides an empty table.
// A connection reaches the server only where the table missed it; a full
// queue counts as served. 65533's own look at its socket sees it served too.
TEST_F(HostileSharedName, ALiveServerTheTableMissesOrMisplacesKeepsItsName) {
    const std::string path = run_ + "/hastor.sock";
    struct Case {
        const char* table;
        bool misses;
        bool movesDevice;
        bool queueFull;
    };
    const Case cases[] = {
        {"misses it", true, false, false},
        {"misses it, its queue full", true, false, true},
        {"gives another device", false, true, false},
        {"misses it and gives another device", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const int server = testsupport::BindUnixSocket(path, true, 0);
        ASSERT_GE(server, 0);
        ASSERT_EQ(lchown(path.c_str(), kVictim, kVictim), 0);
        int waiting = -1;
        if (c.queueFull) {
            waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        }
        const ino_t inode = Stat("hastor.sock").st_ino;
        SkewedTable skewed(c.misses ? inode : 0, c.movesDevice);
        for (int request = 0; request < 5; ++request) {
            const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
            std::string why;
            EXPECT_FALSE(torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock",
                                            testsupport::kOtherUser, nullptr, &why));
            EXPECT_EQ(why, path + " is held by uid 65533");
            unlinkat(folder_, from.c_str(), 0);
        }
        EXPECT_EQ(Stat("hastor.sock").st_ino, inode);
        const int folder = folder_;
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [folder] { return torvin::LookAt(folder, "hastor.sock").listening ? 0 : 1; }),
                  0);
        if (c.queueFull) {
            close(waiting);
        }
        // Where the table found it, nobody connected.
        const bool reached = Connected(server);
        if (!c.misses) {
            EXPECT_FALSE(reached);
        }
        close(server);
        unlink(path.c_str());
    }
}

// A server whose socket was bound in another network namespace is not in
// root's table of sockets, which is of the machine's namespace; the
// connection root makes where the table shows none still reaches it, so the
// name stays its user's.
TEST_F(HostileSharedName, AServerOfAnotherNetworkNamespaceKeepsItsName) {
    const std::string path = run_ + "/hastor.sock";
    const char* at = path.c_str();
    testsupport::HoldingUser server(0, [at] {
        if (unshare(CLONE_NEWNET) != 0) {
            return 9;
        }
        const int fd = testsupport::BindUnixSocket(at, true);
        return fd >= 0 && lchown(at, kVictim, kVictim) == 0 ? 0 : 1;
    });
    if (server.Report() == 9) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    ASSERT_EQ(server.Report(), 0);
    EXPECT_EQ(morvane::shared::SocketBehind(Stat("hastor.sock").st_ino), 0);
    const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
    std::string why;
    EXPECT_FALSE(torvin::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock",
                                    testsupport::kOtherUser, nullptr, &why));
    EXPECT_EQ(why, path + " is held by uid 65533");
    EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
    EXPECT_EQ(server.Release(), 0);
    unlink(path.c_str());
    unlinkat(folder_, from.c_str(), 0);
}

// What root's act asks of the kernel's table: the sockets it judges, in
// root's turn (a turn that sets inTurn) and in all, and the whole reads of
// the table, counted by a socket of the test's own that is always in it (a
// read for a socket nobody serves goes through the whole table). One at a
// time.
class CountedTableAsks {
public:
    explicit CountedTableAsks(const std::string& path) {
        fd_ = testsupport::BindUnixSocket(path, true);
        struct stat st;
        EXPECT_TRUE(fd_ >= 0 && lstat(path.c_str(), &st) == 0) << path;
        counted_ = static_cast<uint32_t>(fd_ >= 0 ? st.st_ino : 0);
        Reset();
        morvane::shared::SetSocketJudgeHook([](ino_t) {
            ++judged_;
            inTurnJudged_ += inTurn_ ? 1 : 0;
        });
        morvane::shared::SetTableRecordHook([](uint32_t*, uint32_t* inode) {
            reads_ += *inode == counted_ ? 1 : 0;
            return true;
        });
    }
    ~CountedTableAsks() {
        morvane::shared::SetSocketJudgeHook(nullptr);
        morvane::shared::SetTableRecordHook(nullptr);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Counts again from nothing, out of the turn.
    void Reset() {
        inTurn_ = false;
        inTurnJudged_ = 0;
        judged_ = 0;
        reads_ = 0;
    }
    // A turn for PlaceEntry that counts what follows as asked in it.
    static bool Turn(const std::vector<std::string>&) {
        inTurn_ = true;
        return true;
    }
    int judgedInTurn() const { return inTurnJudged_; }
    int judged() const { return judged_; }
    int reads() const { return reads_; }

private:
    int fd_ = -1;
    static std::atomic<uint32_t> counted_;
    static std::atomic<bool> inTurn_;
    static std::atomic<int> inTurnJudged_;
    static std::atomic<int> judged_;
    static std::atomic<int> reads_;
};
std::atomic<uint32_t> CountedTableAsks::counted_{0};
std::atomic<bool> CountedTableAsks::inTurn_{false};
std::atomic<int> CountedTableAsks::inTurnJudged_{0};
std::atomic<int> CountedTableAsks::judged_{0};
std::atomic<int> CountedTableAsks::reads_{0};

// 65534 swaps dead sockets of its own onto 65533's session name without
// pause while 65533 asks root for the name. What came off is judged once,
// where it lies in root's cell, by its file: each request is placed, root's
// turn asks the kernel's table once at most, and the table is never read
// whole, however many sockets the machine holds.
TEST_F(HostileSharedName, WhatCameOffIsJudgedOnceByItsFileInTheTurn) {
    CountedTableAsks asks(root_.Full("/counted.sock"));
    const std::string path = run_ + "/hastor.sock";
    const std::string dead = run_ + "/" + torvin::AsideName("dead");
    testsupport::RacingUser swapper(testsupport::kOtherUser, [path, dead] {
        const int fd = testsupport::BindUnixSocket(dead, false);
        if (fd >= 0) {
            close(fd);
        }
        rename(dead.c_str(), path.c_str());
    });
    ASSERT_TRUE(swapper.ok());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Stat("hastor.sock").st_uid == 65534; }, 30000));
    int requests = 0, placed = 0, most = 0, total = 0, reads = 0;
    for (testsupport::RaceRounds race({&swapper}, 100, 100); race.Next(); ++requests) {
        const std::string from = Entry(kVictim, S_IFSOCK);
        asks.Reset();
        const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
            Folder::kRun, folder_, from, "hastor.sock", kVictim, -1, CountedTableAsks::Turn);
        most = std::max(most, asks.judgedInTurn());
        total += asks.judgedInTurn();
        reads += asks.reads();
        EXPECT_EQ(placement.trouble, "");
        if (placement.result == morvane::shared::Placed::kPlaced) {
            ++placed;
            EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
            ASSERT_EQ(unlinkat(folder_, "hastor.sock", 0), 0);
        }
        unlinkat(folder_, from.c_str(), 0);
    }
    EXPECT_GT(swapper.Stop(), 0);
    EXPECT_EQ(placed, requests);
    EXPECT_LE(most, 1);
    EXPECT_GT(total, 0) << "no socket that came off was judged in the turn";
    EXPECT_EQ(reads, 0) << "root read the whole table";
    unlink(dead.c_str());
    unlink(path.c_str());
}

// What came off the name is the very entry root judged before its turn,
// which root held open meanwhile: it keeps its verdict, and the turn asks
// nothing of the kernel's table.
TEST_F(HostileSharedName, TheEntryJudgedBeforeTheTurnKeepsItsVerdictInIt) {
    CountedTableAsks asks(root_.Full("/counted.sock"));
    for (const bool sameOwner : {false, true}) {
        SCOPED_TRACE(sameOwner ? "the asker's own dead socket" : "a dead socket of 65534's");
        const std::string path = run_ + "/hastor.sock";
        testsupport::MakeStaleSocket(path);
        const uid_t owner = sameOwner ? kVictim : testsupport::kOtherUser;
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
        const std::string from = Entry(kVictim, S_IFSOCK);
        asks.Reset();
        const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
            Folder::kRun, folder_, from, "hastor.sock", kVictim, -1, CountedTableAsks::Turn);
        EXPECT_EQ(placement.result, morvane::shared::Placed::kPlaced) << placement.trouble;
        EXPECT_EQ(placement.displaced.uid, owner);
        EXPECT_EQ(asks.judged(), 1) << "the look before the turn judges the socket once";
        EXPECT_EQ(asks.judgedInTurn(), 0);
        EXPECT_EQ(asks.reads(), 0);
        EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
        ASSERT_EQ(unlinkat(folder_, "hastor.sock", 0), 0);
    }
}

// At a file of a user's session, another user's file stays while that
// user's session is live, which its hastor.sock tells. 65533 asks for the
// name over a file of 65534's, while hastor.sock is 65532's, or 65534's
// live or dead: hastor.sock is judged only where it is a socket of the
// file's owner, before the turn, and the turn judges nothing, though what
// came off is the file root saw.
TEST_F(HostileSharedName, ASessionsHastorSocketIsJudgedOnlyWhereItCanKeepTheFile) {
    CountedTableAsks asks(root_.Full("/counted.sock"));
    const std::string hastor = run_ + "/hastor.sock";
    const int run = folder_;
    struct Case {
        const char* hastor;
        uid_t owner;
        bool live;
        morvane::shared::Placed result;
        int judged;
    };
    const Case cases[] = {
        {"65532's live server", 65532, true, morvane::shared::Placed::kPlaced, 0},
        {"65532's dead socket", 65532, false, morvane::shared::Placed::kPlaced, 0},
        {"65534's live server", testsupport::kOtherUser, true, morvane::shared::Placed::kKept, 1},
        {"65534's dead socket", testsupport::kOtherUser, false, morvane::shared::Placed::kPlaced,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hastor);
        int server = -1;
        if (c.live) {
            server = testsupport::ListenAs(hastor, c.owner);
        } else {
            testsupport::MakeStaleSocket(hastor);
            ASSERT_EQ(lchown(hastor.c_str(), c.owner, c.owner), 0);
        }
        const std::string theirs = Entry(testsupport::kOtherUser, S_IFREG);
        ASSERT_EQ(renameat(folder_, theirs.c_str(), folder_, "tupal-bar-usblist.txt"), 0);
        const std::string from = Entry(kVictim, S_IFREG);
        asks.Reset();
        const morvane::shared::Placement placement =
            morvane::shared::PlaceEntry(Folder::kRun, folder_, from, "tupal-bar-usblist.txt",
                                        kVictim, run, CountedTableAsks::Turn);
        EXPECT_EQ(placement.result, c.result) << placement.trouble;
        EXPECT_EQ(asks.judged(), c.judged);
        EXPECT_EQ(asks.judgedInTurn(), 0);
        EXPECT_EQ(asks.reads(), 0);
        EXPECT_EQ(Stat("tupal-bar-usblist.txt").st_uid,
                  c.result == morvane::shared::Placed::kKept ? testsupport::kOtherUser : kVictim);
        if (placement.aside) {
            placement.aside->Clear(morvane::shared::kDropEntries);
        }
        unlinkat(folder_, "tupal-bar-usblist.txt", 0);
        unlinkat(folder_, from.c_str(), 0);
        unlink(hastor.c_str());
        if (server >= 0) {
            close(server);
        }
    }
    EXPECT_EQ(EntriesInRun(), 0u);
}

// Makes an entry at a new name in the folder dir with make until one has the
// inode number inode, as a file system that gives a freed inode number out
// again soon does (ext4 gives the lowest free one of the folder's group),
// and moves that one to path; failing that within a few thousand tries, the
// last one made. The others, which fill the lower free numbers meanwhile,
// are removed. What make returns (a descriptor to keep, or -1) is returned
// for the one moved.
int MakeWithInode(const std::string& dir, ino_t inode, const std::string& path,
                  int (*make)(const char* at)) {
    std::vector<std::string> made;
    int kept = -1;
    for (int attempt = 0; attempt < 4096; ++attempt) {
        if (kept >= 0) {
            close(kept);
        }
        const std::string at = dir + "/.inode-" + std::to_string(attempt);
        kept = make(at.c_str());
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            break;
        }
        made.push_back(at);
        if (st.st_ino == inode) {
            break;
        }
    }
    if (!made.empty() && rename(made.back().c_str(), path.c_str()) == 0) {
        made.pop_back();
    } else if (kept >= 0) {
        close(kept);
        kept = -1;
    }
    for (const std::string& other : made) {
        unlink(other.c_str());
    }
    return kept;
}

// A listening socket at at, whose descriptor is kept.
int ListeningSocketAt(const char* at) {
    return testsupport::BindUnixSocket(at, true);
}

// 65533's dead socket at its session's name is judged before root's turn,
// and 65533's fresh server comes onto the name before root acts, in the
// dead socket's inode number where the file system gives it and with its
// times (which its owner can set): root held what it judged open, so the
// fresh server is another entry, judged again, and keeps its name.
TEST_F(HostileSharedName, AFreshServerWithTheTimesOfTheDeadSocketItReplacedKeepsItsName) {
    const std::string path = run_ + "/hastor.sock";
    testsupport::MakeStaleSocket(path);
    ASSERT_EQ(lchown(path.c_str(), kVictim, kVictim), 0);
    const struct stat dead = Stat("hastor.sock");
    const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
    int server = -1;
    struct stat fresh {};
    const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
        Folder::kRun, folder_, from, "hastor.sock", testsupport::kOtherUser, -1,
        [&](const std::vector<std::string>&) {
            EXPECT_EQ(unlink(path.c_str()), 0);
            server = MakeWithInode(run_, dead.st_ino, path, ListeningSocketAt);
            const timespec times[2] = {dead.st_atim, dead.st_mtim};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
            EXPECT_EQ(lchown(path.c_str(), kVictim, kVictim), 0);
            fresh = Stat("hastor.sock");
            return true;
        });
    ASSERT_GE(server, 0);
    RecordProperty("the dead socket's inode number taken again",
                   fresh.st_ino == dead.st_ino ? "yes" : "no");
    EXPECT_EQ(fresh.st_mtim.tv_sec, dead.st_mtim.tv_sec);
    EXPECT_EQ(fresh.st_mtim.tv_nsec, dead.st_mtim.tv_nsec);
    EXPECT_EQ(placement.result, morvane::shared::Placed::kKept) << placement.trouble;
    EXPECT_EQ(placement.holder.uid, kVictim);
    EXPECT_EQ(Stat("hastor.sock").st_ino, fresh.st_ino) << "65533's fresh server lost its name";
    EXPECT_EQ(Stat(from).st_uid, testsupport::kOtherUser);
    if (placement.aside) {
        placement.aside->Clear(morvane::shared::kDropEntries);
    }
    close(server);
    unlink(path.c_str());
    unlinkat(folder_, from.c_str(), 0);
    EXPECT_EQ(EntriesInRun(), 0u);
}

// How another user's entry is made at a name, for the tests of a name that
// comes and goes.
struct EntryForm {
    const char* form;
    int (*make)(int folderFd, const char* name);
};
const EntryForm kEntryForms[] = {
    {"pipe", [](int folderFd, const char* name) { return mkfifoat(folderFd, name, 0666); }},
    {"link", [](int folderFd, const char* name) { return symlinkat("/etc", folderFd, name); }},
    {"file",
     [](int folderFd, const char* name) {
         const int fd = openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         return fd >= 0 ? close(fd) : -1;
     }},
};

// What the hook of root's attempts does to the name between them: the
// entry of the form made there after root found the name free, removed after
// root found it taken, for the next toggles attempts (-1: for ever).
std::atomic<const EntryForm*> g_toggledForm{nullptr};
std::atomic<int> g_toggles{0};
std::atomic<int> g_toggled{0};
void ToggleBetweenAttempts(int folderFd, const char* name, int found) {
    if (g_toggles == 0) {
        return;
    }
    if (g_toggles > 0) {
        --g_toggles;
    }
    ++g_toggled;
    if (found == EEXIST) {
        unlinkat(folderFd, name, 0);
    } else if (g_toggledForm.load()->make(folderFd, name) == 0) {
        fchownat(folderFd, name, testsupport::kOtherUser, testsupport::kOtherUser,
                 AT_SYMLINK_NOFOLLOW);
    }
}

// Another user makes and removes a pipe, a link or a file at 65533's name
// without pause, and each time between two of root's attempts to hold it,
// so that each rename finds it taken and each exchange finds it free. Root
// tries again, reading nothing between its attempts, and the entry is
// placed over the other user's once the name holds still for one attempt;
// the turn asks nothing of the kernel's table. Where the name never holds
// still, the request ends asking to be asked again, with the asker's entry
// back at its name and nothing of the other user's removed.
TEST_F(HostileSharedName, ANameMadeAndRemovedBetweenRootsAttemptsIsHeldAllTheSame) {
    CountedTableAsks asks(root_.Full("/counted.sock"));
    morvane::shared::SetHoldRetryHook(ToggleBetweenAttempts);
    for (const EntryForm& form : kEntryForms) {
        for (const int toggles : {60, -1}) {
            SCOPED_TRACE(std::string(form.form) +
                         (toggles < 0 ? ", for ever" : ", " + std::to_string(toggles) + " times"));
            ASSERT_EQ(form.make(folder_, "hastor.sock"), 0);
            ASSERT_EQ(fchownat(folder_, "hastor.sock", testsupport::kOtherUser,
                               testsupport::kOtherUser, AT_SYMLINK_NOFOLLOW),
                      0);
            g_toggledForm = &form;
            g_toggled = 0;
            g_toggles = toggles;
            const std::string from = Entry(kVictim, S_IFSOCK);
            asks.Reset();
            const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
                Folder::kRun, folder_, from, "hastor.sock", kVictim, -1, CountedTableAsks::Turn);
            g_toggles = 0;
            EXPECT_EQ(placement.trouble, "");
            EXPECT_EQ(asks.judgedInTurn(), 0);
            EXPECT_EQ(asks.reads(), 0);
            if (toggles > 0) {
                EXPECT_EQ(g_toggled, toggles);
                EXPECT_EQ(placement.result, morvane::shared::Placed::kPlaced);
                EXPECT_EQ(placement.displaced.uid, testsupport::kOtherUser);
                EXPECT_EQ(Stat("hastor.sock").st_uid, kVictim);
                EXPECT_FALSE(Exists(from));
            } else {
                EXPECT_GT(g_toggled, 2);
                EXPECT_EQ(placement.result, morvane::shared::Placed::kMadeAgain);
                EXPECT_EQ(Stat(from).st_uid, kVictim);
                unlinkat(folder_, from.c_str(), 0);
            }
            if (placement.aside) {
                EXPECT_TRUE(placement.aside->Clear(morvane::shared::kDropEntries));
            }
            unlinkat(folder_, "hastor.sock", 0);
            EXPECT_EQ(EntriesInRun(), 0u);
        }
    }
    morvane::shared::SetHoldRetryHook(nullptr);
}

// The clock root's attempts to hold a name are timed by, set by the test:
// it stands still but where the hook of the attempts moves it.
std::atomic<long> g_holdNow{0};
std::atomic<int> g_attempts{0};
long TestHoldClock() {
    return g_holdNow;
}

// How root's attempts at a name made and removed for ever end, with the
// clock moved on as the attempt at which it moves says: the attempts made.
// The asker's entry goes back, nothing of the other user's is removed.
class HostileHoldBounds : public HostileSharedName {
protected:
    int AttemptsUntilRootGivesUp(morvane::shared::HoldRetryHook hook) {
        const EntryForm& pipe = kEntryForms[0];
        EXPECT_EQ(pipe.make(folder_, "hastor.sock"), 0);
        EXPECT_EQ(fchownat(folder_, "hastor.sock", testsupport::kOtherUser, testsupport::kOtherUser,
                           AT_SYMLINK_NOFOLLOW),
                  0);
        g_toggledForm = &pipe;
        g_toggled = 0;
        g_toggles = -1;
        g_holdNow = 0;
        g_attempts = 0;
        morvane::shared::SetHoldClock(TestHoldClock);
        morvane::shared::SetHoldRetryHook(hook);
        const std::string from = Entry(kVictim, S_IFSOCK);
        const morvane::shared::Placement placement =
            morvane::shared::PlaceEntry(Folder::kRun, folder_, from, "hastor.sock", kVictim);
        morvane::shared::SetHoldRetryHook(nullptr);
        morvane::shared::SetHoldClock(nullptr);
        g_toggles = 0;
        EXPECT_EQ(placement.result, morvane::shared::Placed::kMadeAgain);
        EXPECT_EQ(placement.trouble, "");
        EXPECT_EQ(Stat(from).st_uid, kVictim);
        struct stat st;
        if (fstatat(folder_, "hastor.sock", &st, AT_SYMLINK_NOFOLLOW) == 0) {
            EXPECT_EQ(st.st_uid, testsupport::kOtherUser);
        }
        if (placement.aside) {
            EXPECT_TRUE(placement.aside->Clear(morvane::shared::kDropEntries));
        }
        unlinkat(folder_, from.c_str(), 0);
        unlinkat(folder_, "hastor.sock", 0);
        EXPECT_EQ(EntriesInRun(), 0u);
        return g_attempts;
    }
};

// However long each attempt takes (the clock is past root's few
// milliseconds after the first one), root makes its 64 attempts at a name
// that never holds still, and no more.
TEST_F(HostileHoldBounds, RootMakesItsAttemptsHoweverSlowTheMachine) {
    EXPECT_EQ(AttemptsUntilRootGivesUp([](int folderFd, const char* name, int found) {
                  if (found == EEXIST) {
                      ++g_attempts;
                      g_holdNow = morvane::shared::kHoldNs;
                  }
                  ToggleBetweenAttempts(folderFd, name, found);
              }),
              morvane::shared::kHoldAttempts);
}

// However fast the attempts are (the clock stands still until the 200th),
// root keeps trying for its few milliseconds, and gives up at the first
// attempt after they have passed.
TEST_F(HostileHoldBounds, RootKeepsTryingForItsTimeHoweverFastTheAttempts) {
    EXPECT_EQ(AttemptsUntilRootGivesUp([](int folderFd, const char* name, int found) {
                  if (found == EEXIST && ++g_attempts == 200) {
                      g_holdNow = morvane::shared::kHoldNs;
                  }
                  ToggleBetweenAttempts(folderFd, name, found);
              }),
              200);
}

// A file of 65534's at at; nothing to keep open.
int FileAt(const char* at) {
    const int fd = open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        EXPECT_EQ(fchown(fd, testsupport::kOtherUser, testsupport::kOtherUser), 0);
        close(fd);
    }
    return -1;
}

// A live server of 65533's comes onto the name between root's look and its
// act for 65534, and root's placeholder there is gone before root can
// exchange the server back (as nothing but root could do): what must stay
// is never removed, and neither is what stands at the name in the
// placeholder's stead, even in the placeholder's inode number where the file
// system would give that out again: root holds its placeholder open. The
// server goes back to the name; the stranger, when one came, beside it under
// a name of its own. The trouble is told.
TEST_F(HostileSharedName, WhatMustStayButCannotGoBackIsNeverRemoved) {
    static const std::string* atName = nullptr;
    static const std::string* inFolder = nullptr;
    static std::atomic<bool> inTurn{false};
    static std::atomic<bool> stranger{false};
    const std::string path = run_ + "/hastor.sock";
    atName = &path;
    inFolder = &run_;
    // While root judges what came off, its placeholder at the name goes, and
    // a file of 65534's takes the name when stranger says so.
    morvane::shared::SetSocketJudgeHook([](ino_t) {
        if (inTurn.exchange(false)) {
            struct stat placeholder;
            lstat(atName->c_str(), &placeholder);
            unlink(atName->c_str());
            if (stranger) {
                MakeWithInode(*inFolder, placeholder.st_ino, *atName, FileAt);
            }
        }
    });
    auto inodeIn = [&](ino_t inode) {
        std::string found;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(run_.c_str()), closedir);
        while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
            if (entry->d_ino == inode) {
                found = entry->d_name;
            }
        }
        return found;
    };
    for (const bool strangerCame : {false, true}) {
        SCOPED_TRACE(strangerCame ? "another entry at the name" : "the name free");
        stranger = strangerCame;
        testsupport::MakeStaleSocket(path);
        ASSERT_EQ(lchown(path.c_str(), kVictim, kVictim), 0);
        const std::string fresh = path + ".fresh";
        const int server = testsupport::BindUnixSocket(fresh, true);
        ASSERT_GE(server, 0);
        ASSERT_EQ(lchown(fresh.c_str(), kVictim, kVictim), 0);
        const ino_t inode = Stat("hastor.sock.fresh").st_ino;
        const std::string from = Entry(testsupport::kOtherUser, S_IFSOCK);
        const morvane::shared::Placement placement = morvane::shared::PlaceEntry(
            Folder::kRun, folder_, from, "hastor.sock", testsupport::kOtherUser, -1,
            [&](const std::vector<std::string>&) {
                // The server moves onto the name, over its dead socket.
                EXPECT_EQ(rename(fresh.c_str(), path.c_str()), 0);
                inTurn = true;
                return true;
            });
        EXPECT_EQ(placement.result, morvane::shared::Placed::kKept);
        EXPECT_EQ(placement.holder.uid, kVictim);
        EXPECT_NE(placement.trouble.find(strangerCame ? "was not root's placeholder"
                                                      : "could not go back"),
                  std::string::npos)
            << placement.trouble;
        if (placement.aside) {
            placement.aside->Clear(morvane::shared::kDropEntries);
        }
        EXPECT_EQ(inodeIn(inode), "hastor.sock") << "the live server lost its name";
        if (strangerCame) {
            const size_t went = placement.trouble.find("it went back as ");
            ASSERT_NE(went, std::string::npos) << placement.trouble;
            const std::string beside = placement.trouble.substr(went + 16);
            EXPECT_EQ(Stat(beside).st_uid, testsupport::kOtherUser) << beside;
            unlinkat(folder_, beside.c_str(), 0);
        }
        EXPECT_EQ(Stat(from).st_uid, testsupport::kOtherUser);
        unlinkat(folder_, from.c_str(), 0);
        unlink(path.c_str());
        close(server);
    }
    morvane::shared::SetSocketJudgeHook(nullptr);
    atName = nullptr;
    inFolder = nullptr;
    EXPECT_EQ(EntriesInRun(), 0u);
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

namespace {

// The reads of the kernel's table, counted by a socket of the test's own that
// is always in it; the first one held open at that socket until released.
std::atomic<uint32_t> g_heldAt{0};
std::atomic<int> g_readsSeen{0};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_released{false};
bool HoldTheFirstRead(uint32_t*, uint32_t* inode) {
    if (*inode == g_heldAt && g_readsSeen++ == 0) {
        g_holding = true;
        while (!g_released) {
            sched_yield();
        }
    }
    return true;
}

}  // namespace

// Judges that wait while a read of the table is under way are served
// together by the one read that follows, whatever their rows: eight of them,
// each for a socket of its own (served or dead), cost one read after the
// one they came too late for, and each is told what its own socket is.
TEST(SocketTable, OneReadServesEveryJudgeThatWaitsForIt) {
    testsupport::TempRoot root;
    const std::string held = root.Full("/held.sock");
    const int heldFd = testsupport::BindUnixSocket(held, true);
    ASSERT_GE(heldFd, 0);
    struct stat st;
    ASSERT_EQ(lstat(held.c_str(), &st), 0);
    g_heldAt = static_cast<uint32_t>(st.st_ino);
    g_readsSeen = 0;
    g_holding = false;
    g_released = false;
    morvane::shared::SetTableRecordHook(HoldTheFirstRead);

    const std::string early = root.Full("/early.sock");
    testsupport::MakeStaleSocket(early);
    ASSERT_EQ(lstat(early.c_str(), &st), 0);
    const ino_t earlyInode = st.st_ino;
    int earlyAnswer = -2;
    std::thread first([&] { earlyAnswer = morvane::shared::SocketBehind(earlyInode); });
    ASSERT_TRUE(testsupport::WaitUntil([] { return g_holding.load(); }, 60000));

    constexpr int kJudges = 8;
    std::vector<int> servers;
    std::vector<ino_t> inodes;
    for (int i = 0; i < kJudges; ++i) {
        const std::string path = root.Full("/judged" + std::to_string(i) + ".sock");
        if (i % 2 == 0) {
            servers.push_back(testsupport::BindUnixSocket(path, true));
            ASSERT_GE(servers.back(), 0);
        } else {
            testsupport::MakeStaleSocket(path);
        }
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        inodes.push_back(st.st_ino);
    }
    std::vector<int> answers(kJudges, -2);
    std::vector<std::thread> judges;
    for (int i = 0; i < kJudges; ++i) {
        judges.emplace_back([&, i] {
            answers[i] = morvane::shared::SocketBehind(
                inodes[i], i % 4 < 2 ? morvane::shared::TableRows::kBound
                                     : morvane::shared::TableRows::kListening);
        });
    }
    EXPECT_TRUE(testsupport::WaitUntil(
        [] { return morvane::shared::TableJudgesWaiting() == static_cast<size_t>(kJudges); },
        60000));
    g_released = true;
    first.join();
    for (std::thread& judge : judges) {
        judge.join();
    }
    morvane::shared::SetTableRecordHook(nullptr);
    EXPECT_EQ(earlyAnswer, 0);
    for (int i = 0; i < kJudges; ++i) {
        EXPECT_EQ(answers[i], i % 2 == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(g_readsSeen, 2) << "the judges that waited were not served by one read";
    for (const int server : servers) {
        close(server);
    }
    close(heldFd);
}

// The kernel's table asked by a socket file tells a bound socket from a dead
// one whatever the socket's kind and state, with no connection that a
// stream server would see; a file it may not write to goes unanswered.
TEST(SocketTable, AskedByTheFileItTellsEveryBoundSocketAndReachesNoServer) {
    testsupport::TempRoot root;
    struct Case {
        const char* what;
        int type;
        bool bound;
        bool listening;
        int answer;
    };
    const Case cases[] = {
        {"a stream server", SOCK_STREAM, true, true, 1},
        {"a stream socket bound, not yet listening", SOCK_STREAM, true, false, 1},
        {"a datagram socket", SOCK_DGRAM, true, false, 1},
        {"a seqpacket server", SOCK_SEQPACKET, true, true, 1},
        {"a dead socket", SOCK_STREAM, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root.Full("/asked.sock");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const int fd = socket(AF_UNIX, c.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        if (c.listening) {
            ASSERT_EQ(listen(fd, 4), 0);
        }
        if (!c.bound) {
            close(fd);
        }
        const int file = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(file, 0);
        EXPECT_EQ(morvane::shared::SocketBoundTo(file), c.answer);
        if (c.listening) {
            const int reached = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            EXPECT_LT(reached, 0) << "a connection reached the server";
            if (reached >= 0) {
                close(reached);
            }
        }
        if (getuid() == 0) {
            // Another user may not write to it.
            const int other = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            EXPECT_EQ(testsupport::RunAsUser(
                          testsupport::kOtherUser,
                          [other] { return morvane::shared::SocketBoundTo(other) == -1 ? 0 : 1; }),
                      0);
            close(other);
        }
        close(file);
        if (c.bound) {
            close(fd);
        }
        unlink(path.c_str());
    }
}
