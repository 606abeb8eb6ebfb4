/*
 * Tests the update mark, a file in the root run folder that an installer sets while it installs
 * and that UpdateMarkStands checks for. Each test builds its folders under a temporary root, and
 * the mark and folder paths come from torvin::paths. The tests cover four behaviours: the mark's
 * life from Set through Remove or the end of its scope, RemoveUpdateMarkOf matching the process id
 * written in the mark, the check failing closed on anything the updater could not have made, and
 * another user's locks and files having no effect. A log capture confirms that each fail-closed
 * case is reported.
 */
#include "Torvin/UpdateMark.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace {

class UpdateMarkTest : public ::testing::Test {
protected:
    std::string Folder() const { return torvin::paths::RootRunDir(); }
    std::string Mark() const { return torvin::paths::UpdateMarkFile(); }
    // The folder is made inside the temporary root and then chmodded through Folder(), so this
    // relies on RootRunDir naming that same folder; the default 0755 leaves it writable only by
    // its owner.
    void MakeFolder(mode_t mode = 0755) const {
        root_.MakeDir("/run/morvane/wardeck");
        ASSERT_EQ(chmod(Folder().c_str(), mode), 0);
    }
    // The check is made for the test's own effective uid, which is the owner the tests expect the
    // folder and mark to have.
    bool Stands() const { return torvin::UpdateMarkStands(geteuid()); }

    testsupport::TempRoot root_;
};

TEST_F(UpdateMarkTest, StandsFromSetUntilRemovedOrTheMarkEnds) {
    EXPECT_FALSE(Stands());  // no folder yet
    MakeFolder();
    EXPECT_FALSE(Stands());
    {
        torvin::UpdateMark mark;
        ASSERT_TRUE(mark.Set());
        EXPECT_TRUE(Stands());
        struct stat st;
        // lstat, not stat, so a link at the mark's name would be reported as a link rather than as
        // its target.
        ASSERT_EQ(lstat(Mark().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        mark.Remove();
        EXPECT_FALSE(Stands());
        // The mark is set again and left standing, so only the mark's end at the close of this
        // block can make the check below read false.
        ASSERT_TRUE(mark.Set());
    }
    EXPECT_FALSE(Stands());
    // A mark left by an installer that died is replaced by the next one.
    root_.WriteFile("/run/morvane/wardeck/update_installing", "1\n");
    {
        torvin::UpdateMark mark;
        EXPECT_TRUE(mark.Set());
        // The stale content is replaced by this process's id and a line feed, which is the form
        // RemoveUpdateMarkOf compares against.
        EXPECT_EQ(testsupport::ReadFile(Mark()), std::to_string(getpid()) + "\n");
    }
    EXPECT_FALSE(Stands());
}

TEST_F(UpdateMarkTest, NoMarkIsMadeInAFolderOthersMayWrite) {
    MakeFolder(0777);
    torvin::UpdateMark mark;
    // Set refuses a folder that any user may write, and the lstat below shows that no file was
    // left behind.
    EXPECT_FALSE(mark.Set());
    struct stat st;
    EXPECT_NE(lstat(Mark().c_str(), &st), 0);
}

TEST_F(UpdateMarkTest, OnlyTheMarkOfAnEndedProcessIsRemovedForIt) {
    MakeFolder();
    const pid_t self = getpid();
    struct Case {
        const char* name;
        std::string content;
        pid_t ended;
        bool removed;
    } cases[] = {
        {"the ended process's mark", std::to_string(self) + "\n", self, true},
        {"another process's mark", std::to_string(self) + "\n", self + 1, false},
        {"a mark that names no process", "x\n", self, false},
        {"any mark, at the updater's start", "x\n", -1, true},
    };
    // Every case writes a fresh mark first, so each result depends only on that case's content and
    // pid: a matching pid removes it, another pid or unreadable content keeps it, and -1 removes
    // whatever is there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_.WriteFile("/run/morvane/wardeck/update_installing", c.content);
        EXPECT_EQ(torvin::RemoveUpdateMarkOf(c.ended), c.removed);
        EXPECT_EQ(Stands(), !c.removed);
    }
    // The last case removed the mark, so even the remove-anything call finds nothing and returns
    // false.
    EXPECT_FALSE(torvin::RemoveUpdateMarkOf(-1));  // none left
}

// Whatever the mark's folder or name holds that the updater could not have
// made counts as an update: the test fails closed, and never waits on it.
TEST_F(UpdateMarkTest, AnythingButTheOwnersMarkInTheOwnersFolderFailsClosed) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> plant;
    } cases[] = {
        {"a folder others may write", false, [&] { MakeFolder(0775); }},
        {"a link in the folder's place", false,
         [&] {
             const std::string real = root_.MakeDir("/elsewhere");
             ASSERT_EQ(chmod(real.c_str(), 0755), 0);
             root_.MakeDir("/run/morvane");
             ASSERT_EQ(symlink(real.c_str(), Folder().c_str()), 0);
         }},
        {"a file in the folder's place", false,
         [&] { root_.WriteFile("/run/morvane/wardeck", ""); }},
        {"a FIFO at the mark's name", false,
         [&] {
             MakeFolder();
             ASSERT_EQ(mkfifo(Mark().c_str(), 0644), 0);
         }},
        {"a link at the mark's name", false,
         [&] {
             MakeFolder();
             ASSERT_EQ(symlink("/nonexistent", Mark().c_str()), 0);
         }},
        {"a folder at the mark's name", false,
         [&] {
             MakeFolder();
             root_.MakeDir("/run/morvane/wardeck/update_installing");
         }},
        {"another user's folder", true,
         [&] {
             MakeFolder();
             ASSERT_EQ(chown(Folder().c_str(), testsupport::kOtherUser, 0), 0);
         }},
        {"another user's file at the mark's name", true,
         [&] {
             MakeFolder();
             ASSERT_EQ(chown(root_.WriteFile("/run/morvane/wardeck/update_installing", "").c_str(),
                             testsupport::kOtherUser, 0),
                       0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that chown to another user need root; without it they are skipped rather than
        // failed.
        if (c.needsRoot && !root) {
            continue;
        }
        // The whole run tree under the temporary root is wiped between cases, so each plant starts
        // from nothing and no earlier case's folder hides the next one's state.
        ASSERT_EQ(system(("rm -rf '" + root_.path() + "/run'").c_str()), 0);
        c.plant();
        testsupport::LogCapture log;
        EXPECT_TRUE(Stands());
        EXPECT_TRUE(log.Contains("taken as an update running")) << log.All();
    }
}

// Another user floods the kernel's table of locks and plants what it can in
// the shared run folder while an installation runs: the test still sees the
// installation, and has nothing of theirs to read.
TEST(HostileUpdateMark, AnotherUsersLocksAndFilesChangeNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    testsupport::TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    const std::string folder = root.MakeDir("/run/morvane/wardeck");
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string shared = root.MakeDir("/run/morvane/hastor");
    // Sticky and writable by everyone, like a shared run folder, so the other user can create
    // files here but cannot remove ours.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string scratch = root.MakeDir("/scratch");
    // The scratch folder is given to the other user so its lock files can be made there without
    // root.
    ASSERT_EQ(chown(scratch.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    torvin::UpdateMark installing;
    ASSERT_TRUE(installing.Set());

    // The other user's locks: about 300 000 of them, more than 16 MiB of the
    // kernel's table, held on the lowest processor the test may use, which
    // the table lists first; and the files and locks of the old update
    // lock's place in the shared run folder.
    testsupport::HoldingUser other(testsupport::kOtherUser, [&] {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    sched_setaffinity(0, sizeof(one), &one);
                    break;
                }
            }
        }
        // Each lock covers one byte at an even offset (0, 2, ..., 598), so no two touch and the
        // kernel cannot merge them: 300 per file over 1000 files keeps 300 000 separate locks.
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 1;
        for (int file = 0; file < 1000; ++file) {
            const std::string name = scratch + "/" + std::to_string(file);
            int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            for (int i = 0; i < 300; ++i) {
                range.l_start = 2 * i;
                if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) {
                    return 1;
                }
            }
        }
        // A length of zero from offset 0 locks each file from its start to any end it may grow to.
        range.l_start = 0;
        range.l_len = 0;
        for (const char* name :
             {"hastor_update_running.lock", "is_updating", "update_installing"}) {
            int fd = open((shared + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) {
                return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(other.Report(), 0) << "the other user's locks (1) or files (2) could not be made";

    // The mark set before the flood must still be seen, and removing it must clear the check,
    // whatever the other user holds in the shared folder.
    EXPECT_TRUE(torvin::UpdateMarkStands());
    installing.Remove();
    EXPECT_FALSE(torvin::UpdateMarkStands());
    EXPECT_EQ(other.Release(), 0);
}

}  // namespace
