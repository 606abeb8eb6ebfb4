#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "TestSupport.h"
#include "Torvin/FileLock.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Another process that tries to take the exclusive lock on a file,
// reports whether it got it and keeps what it got until Release.
class OtherProcess {
public:
    explicit OtherProcess(const std::string& path) {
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
        EXPECT_EQ(st.st_mode & 0700, 0700u);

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
        if (line.rfind("0:", 0) == 0 &&
            line.find("[FileLock] open file failed," + path + ",No such file or directory") !=
                std::string::npos) {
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
