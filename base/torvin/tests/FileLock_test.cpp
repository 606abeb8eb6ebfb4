#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Another process that tries to take the exclusive lock on a file,
// reports whether it got it and keeps what it got until Release.
class OtherProcess {
public:
    // As another user when asUser is given.
    explicit OtherProcess(const std::string& path, uid_t asUser = static_cast<uid_t>(-1)) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        const char* file = path.c_str();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and _exit.
            close(ready[0]);
            close(release[1]);
            char got = '0';
            if (asUser != static_cast<uid_t>(-1) && !testsupport::BecomeUser(asUser)) {
                _exit(3);
            }
            int fd = open(file, O_RDONLY | O_CREAT, 0600);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                got = '1';
            }
            if (write(ready[1], &got, 1) != 1) {
                _exit(2);
            }
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char got = 0;
        if (pid_ > 0 && read(ready[0], &got, 1) == 1) {
            reported_ = true;
            locked_ = got == '1';
        }
        close(ready[0]);
    }
    ~OtherProcess() { Release(); }

    bool Reported() const { return reported_; }
    bool Locked() const { return locked_; }
    void Release() {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool reported_ = false;
    bool locked_ = false;
};

}  // namespace

TEST(FileLock, TakesAndReleasesTheLock) {
    testsupport::TempRoot root;
    const std::string path = root.MakeDir("/run") + "/quorin_running.lock";
    {
        torvin::FileLock lock(path, false);
        EXPECT_TRUE(lock.IsLocked());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        OtherProcess other(path);
        ASSERT_TRUE(other.Reported());
        EXPECT_FALSE(other.Locked());
    }
    // The destructor released it.
    OtherProcess after(path);
    ASSERT_TRUE(after.Reported());
    EXPECT_TRUE(after.Locked());
}

TEST(FileLock, UnlockReleasesAndLockTakesAgain) {
    testsupport::TempRoot root;
    const std::string path = root.path() + "/fennig_running.lock";
    torvin::FileLock lock(path, false);
    ASSERT_TRUE(lock.IsLocked());
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
    {
        OtherProcess other(path);
        EXPECT_TRUE(other.Locked());
    }
    EXPECT_TRUE(lock.TryLock(false));
    EXPECT_TRUE(lock.IsLocked());
    // Locking again keeps holding it.
    EXPECT_TRUE(lock.TryLock(false));
    OtherProcess other(path);
    EXPECT_FALSE(other.Locked());
}

// A file held by another process: once without wait (~100 ms), ten tries with
// wait (~1 s); either way not locked.
TEST(FileLock, HeldByAnotherProcess) {
    struct Case {
        bool wait;
        double minElapsed;
        double maxElapsed;
    };
    const Case cases[] = {
        {false, 0.09, 0.9},
        {true, 0.95, 5.0},
    };
    testsupport::TempRoot root;
    const std::string path = root.path() + "/pelgrim_running.lock";
    OtherProcess holder(path);
    ASSERT_TRUE(holder.Locked());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        auto start = Clock::now();
        torvin::FileLock lock(path, c.wait);
        double elapsed = SecondsSince(start);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_GE(elapsed, c.minElapsed);
        EXPECT_LT(elapsed, c.maxElapsed);
    }
    // Once the holder is gone the lock is free.
    holder.Release();
    torvin::FileLock lock(path, false);
    EXPECT_TRUE(lock.IsLocked());
}

TEST(FileLock, MissingFolderLogsAndReportsNotLocked) {
    testsupport::TempRoot root;
    testsupport::LogCapture capture(0);
    const std::string path = root.path() + "/no/such/folder/x.lock";
    auto start = Clock::now();
    torvin::FileLock lock(path, true);
    EXPECT_FALSE(lock.IsLocked());
    // Nothing to retry when the file cannot be opened.
    EXPECT_LT(SecondsSince(start), 0.5);
    bool found = false;
    for (const std::string& line : capture.Lines()) {
        if (line.rfind("3:", 0) == 0 &&
            line.find("[FileLock] open file failed," + path + ",") != std::string::npos &&
            line.find("No such file or directory") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << capture.All();
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
}

// The lock stays with the open file: another descriptor of the same file
// opened and closed in this process leaves it held, and a second lock of this
// process on the file is refused like another process's.
TEST(FileLock, BelongsToItsOpenFileNotToTheProcess) {
    testsupport::TempRoot root;
    const std::string path = root.path() + "/fennig_running.lock";
    torvin::FileLock lock(path, false);
    ASSERT_TRUE(lock.IsLocked());
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    close(other);
    OtherProcess probe(path);
    ASSERT_TRUE(probe.Reported());
    EXPECT_FALSE(probe.Locked());
    torvin::FileLock second(path, false);
    EXPECT_FALSE(second.IsLocked());
}

// A user's single-instance lock lies in a folder of the user's own: a lock
// file another user made, or holds, in the shared run folder, and the file an
// ended program of the user left, keep nobody out; a running instance does.
TEST(FileLock, HostileLockFilesOfOthersOrOfEndedProgramsKeepNobodyOut) {
    testsupport::TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(torvin::EnsureRunDir());
    const std::string path = torvin::paths::UserRun("fennig_running.lock");
    {
        torvin::FileLock ended(path, false);
        ASSERT_TRUE(ended.IsLocked()) << ended.failure();
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(torvin::paths::UserRunDir(geteuid()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::unique_ptr<OtherProcess> squatter;
    if (geteuid() == 0) {
        // The name every user's lock had in the shared folder, made and held
        // by another user.
        squatter.reset(
            new OtherProcess(torvin::paths::Run("fennig_running.lock"), testsupport::kOtherUser));
        ASSERT_TRUE(squatter->Locked());
    }
    torvin::FileLock lock(path, false);
    EXPECT_TRUE(lock.IsLocked()) << lock.failure();
    EXPECT_EQ(lock.failure(), "");

    // A running instance of the user's own keeps the next one out, which can
    // tell it from a file it could not open.
    torvin::FileLock second(path, false);
    EXPECT_FALSE(second.IsLocked());
    EXPECT_EQ(second.failure(), "");
}

// The lock folder's name is the user's by its uid: whatever stands in its
// place is put aside by root (root's own programs themselves; a user's ask
// root's wardeck, which these tests do not run, so that a user's start is
// refused naming the holder and why). A link in the lock file's place inside
// the user's own folder is refused and never followed.
TEST(FileLock, HostileFolderOrLinkInTheLocksPlaceIsPutAsideOrRefusedAndNamed) {
    testsupport::TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(torvin::EnsureRunDir());
    const std::string folder = torvin::paths::UserRunDir(geteuid());
    const std::string path = folder + "/quorin_running.lock";
    const std::string elsewhere = root.MakeDir("/elsewhere");
    const std::string me = torvin::OwnerText(geteuid());
    const bool asRoot = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string failure;  // "" when the lock is taken
        bool rootOnly;
    };
    const Case cases[] = {
        {"a link in the folder's place",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0); },
         asRoot ? ""
                : folder + ", not a folder, is held by " + me + "; root's wardeck cannot be asked",
         false},
        {"another user's folder",
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
             ASSERT_EQ(chown(folder.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
         },
         "", true},
        {"a link in the file's place",
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(symlink((elsewhere + "/target").c_str(), path.c_str()), 0);
         },
         "quorin_running.lock: Too many levels of symbolic links", false},
        {"a folder of ours open to everybody",
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
         },
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && geteuid() != 0) {
            continue;
        }
        c.plant();
        torvin::FileLock lock(path, false);
        EXPECT_EQ(lock.IsLocked(), c.failure.empty());
        EXPECT_EQ(lock.failure(), c.failure);
        EXPECT_TRUE(testsupport::ReadFile(elsewhere + "/target").empty());
        struct stat st;
        EXPECT_NE(lstat((elsewhere + "/target").c_str(), &st), 0);
        if (c.failure.empty()) {
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        unlink(path.c_str());
        unlink(folder.c_str());
        rmdir(folder.c_str());
    }
}

// A user whose lock place another user's folder or file holds (and root's
// wardeck cannot be asked to put it aside) learns whose it is in parts, so
// that a window can say it in its own words; an entry of the user's own is
// no other user's and names nobody.
TEST(FileLock, TheHolderOfTheLocksPlaceIsNamedInParts) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant entries of another user";
    }
    testsupport::TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(torvin::EnsureRunDir());
    const uid_t user = testsupport::kOtherUser;
    const std::string folder = torvin::paths::UserRunDir(user);
    const std::string path = folder + "/quorin_running.lock";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string heldPath;  // "" when nobody else is named
    };
    const Case cases[] = {
        {"root's folder at the user's folder", [&] { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0); },
         folder},
        {"root's file at the lock's name",
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(chown(folder.c_str(), user, user), 0);
             const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
         },
         path},
        {"a link of the user's own at the folder",
         [&] {
             ASSERT_EQ(testsupport::RunAsUser(
                           user, [&] { return symlink("/", folder.c_str()) == 0 ? 0 : 1; }),
                       0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const int told = testsupport::RunAsUser(user, [&] {
            torvin::FileLock lock(path, false);
            const torvin::HeldName& held = lock.holder();
            if (lock.IsLocked() || lock.failure().empty()) {
                return 1;
            }
            if (c.heldPath.empty()) {
                return held.path.empty() && held.text.empty() ? 0 : 2;
            }
            return held.path == c.heldPath && held.uid == 0 && held.userName == "root" &&
                           held.text == lock.failure()
                       ? 0
                       : 3;
        });
        EXPECT_EQ(told, 0);
        unlink(path.c_str());
        unlink(folder.c_str());
        rmdir(folder.c_str());
    }
}
