/*
 * Tests FileLock against real files and a second process. Open creates the lock file and
 * OpenPrivate makes a 0600 one. Lock with LOCK_NB and a count tries again about a second apart.
 * Calls before Open fail with an "un init" log. Unlock, Close and destruction each release the
 * lock. LockHolder forks a child that takes an flock, reports the result over one pipe, and keeps
 * the lock until the parent closes a second pipe. FreeForOthers probes through a separate open of
 * the file, which flock treats as another holder even in the same process. Descriptors counts this
 * process's descriptors of the file through /proc/self/fd.
 */
#include "Torvin/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock, so wall-clock changes cannot skew elapsed times.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The descriptors of this process that have path open.
std::vector<int> Descriptors(const std::string& path) {
    // Scans descriptors 0 to 1023. readlink adds no terminator, so the buffer is zeroed and at
    // most size-1 bytes are read. The link text must equal path exactly.
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[PATH_MAX] = {0};
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
        if (n > 0 && path == link) {
            found.push_back(fd);
        }
    }
    return found;
}

// Another process that holds an flock on a file until Release().
class LockHolder {
public:
    // ready carries one byte from child to parent: 1 if the lock was taken, 0 if not. release is
    // closed by the parent to let the child go. If a pipe fails, pid_ stays -1 and locked_ false.
    LockHolder(const std::string& path, int operation) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        // Taken before fork; the child reads its own copy of the parent's memory.
        const char* file = path.c_str();
        pid_ = fork();
        if (pid_ == 0) {
            // The child is killed if the parent dies, so a crashed test cannot leave the lock
            // held.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            close(release[1]);
            int fd = open(file, O_RDONLY | O_CREAT, 0666);
            char ok = (fd >= 0 && flock(fd, operation) == 0) ? 1 : 0;
            // If the report cannot be sent, the child exits and the lock goes with it.
            if (write(ready[1], &ok, 1) != 1) {
                _exit(1);
            }
            char byte;
            // Holds the lock until the parent closes its end.
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char ok = 0;
        // Blocks until the child reports; a failed fork (-1) skips the read and gives false.
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        releaseFd_ = release[1];
    }
    ~LockHolder() { Release(); }

    bool locked() const { return locked_; }

    // Closing the release end first lets the child's read return, so waitpid does not hang. A
    // second call does nothing.
    void Release() {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

// Members initialise in declaration order: root, then the folder under it, then the path inside
// that folder.
class FileLockTest : public ::testing::Test {
protected:
    testsupport::TempRoot root;
    std::string dir = root.MakeDir("/run/lock");
    std::string path = dir + "/update.lock";
    testsupport::LogCapture logs;

    // Whether another open of the file could take an exclusive lock right now.
    bool FreeForOthers() {
        // One try with no wait. The probe is closed on return, so any lock it took is released
        // again.
        torvin::FileLock probe;
        return probe.Open(path.c_str()) && probe.Lock(LOCK_EX | LOCK_NB, 0);
    }
};

TEST_F(FileLockTest, InitCreatesTheFileAndLockingWorks) {
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    EXPECT_EQ(0, access(path.c_str(), F_OK));
    EXPECT_TRUE(lock.Lock());
    EXPECT_FALSE(FreeForOthers());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(FreeForOthers());
    // After Unlock, one non-blocking try succeeds at once.
    EXPECT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 0));
    EXPECT_FALSE(FreeForOthers());
    EXPECT_TRUE(lock.Close());
}

TEST_F(FileLockTest, InitOpensAnExistingFileThatIsNotWritable) {
    // flock needs no write access, so a 0444 file can still be opened and locked.
    root.WriteFile("/run/lock/update.lock", "", 0444);
    torvin::FileLock lock;
    EXPECT_TRUE(lock.Open(path.c_str()));
    EXPECT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 1));
}

TEST_F(FileLockTest, InitRefusesANullPath) {
    torvin::FileLock lock;
    EXPECT_FALSE(lock.Open(nullptr));
    // The capture's line for this failure must carry the level 3 and the message.
    EXPECT_TRUE(logs.Contains("3:")) << logs.All();
    EXPECT_TRUE(logs.Contains("path is null")) << logs.All();
    EXPECT_FALSE(lock.Lock());
}

TEST_F(FileLockTest, InitLogsAnOpenFailure) {
    std::string missing = dir + "/no/such/folder.lock";
    torvin::FileLock lock;
    EXPECT_FALSE(lock.Open(missing.c_str()));
    EXPECT_TRUE(logs.Contains("3:")) << logs.All();
    // The errno number is expected before "[" and the action with the path after "]".
    EXPECT_TRUE(logs.Contains("err:" + std::to_string(ENOENT) + "[")) << logs.All();
    EXPECT_TRUE(logs.Contains("]open " + missing)) << logs.All();
}

// ELOOP is expected: open refuses the link itself, and the dangling target must not be created.
TEST_F(FileLockTest, InitDoesNotFollowASymlinkInTheSharedFolder) {
    std::string target = dir + "/elsewhere";
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    torvin::FileLock lock;
    EXPECT_FALSE(lock.Open(path.c_str()));
    EXPECT_NE(0, access(target.c_str(), F_OK)) << "the link target was created";
    EXPECT_TRUE(logs.Contains("err:" + std::to_string(ELOOP) + "[")) << logs.All();
}

// Exactly one descriptor of the file, with FD_CLOEXEC set, so an exec'd child does not inherit the
// lock.
TEST_F(FileLockTest, DescriptorIsCloseOnExec) {
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    auto fds = Descriptors(path);
    ASSERT_EQ(1u, fds.size());
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
}

// Each call must fail within half a second (even the variant with three tries) and log exactly one
// line. That line must start with "3:" (rfind at 0 tests the prefix) and contain "un init".
TEST_F(FileLockTest, CallsOnAnUninitialisedLockFail) {
    const std::pair<const char*, std::function<bool(torvin::FileLock&)>> calls[] = {
        {"lock()", [](torvin::FileLock& l) { return l.Lock(); }},
        {"lock(op, timeout)", [](torvin::FileLock& l) { return l.Lock(LOCK_EX | LOCK_NB, 3); }},
        {"unlock()", [](torvin::FileLock& l) { return l.Unlock(); }},
        {"deinit()", [](torvin::FileLock& l) { return l.Close(); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        testsupport::LogCapture capture;
        torvin::FileLock lock;
        auto start = Clock::now();
        EXPECT_FALSE(call.second(lock));
        EXPECT_LT(SecondsSince(start), 0.5);
        ASSERT_EQ(1u, capture.Lines().size()) << capture.All();
        EXPECT_EQ(0u, capture.Lines()[0].rfind("3:", 0));
        EXPECT_TRUE(capture.Contains("un init"));
    }
}

// The pipe probably reuses the number Close freed. If the second Close closed the stored number
// anyway, fcntl on that end would return -1.
TEST_F(FileLockTest, SecondDeinitFailsAndClosesNothingElse) {
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    ASSERT_TRUE(lock.Close());
    // Most likely reuses the number the lock file had.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_FALSE(lock.Close());
    EXPECT_TRUE(logs.Contains("un init"));
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD));
    EXPECT_NE(-1, fcntl(fds[1], F_GETFD));
    close(fds[0]);
    close(fds[1]);
}

// Opening again must close the first descriptor, leaving one, and the lock must still work.
TEST_F(FileLockTest, SecondInitDoesNotLeakTheFirstDescriptor) {
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    ASSERT_TRUE(lock.Open(path.c_str()));
    EXPECT_EQ(1u, Descriptors(path).size());
    EXPECT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 0));
}

// operation 6 is LOCK_EX|LOCK_NB (2|4). A count of 0 means one try with no wait, and the log shows
// retry_count 0.
TEST_F(FileLockTest, NonBlockingTryFailsAtOnceWhileAnotherProcessHolds) {
    LockHolder holder(path, LOCK_EX);
    ASSERT_TRUE(holder.locked());
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    auto start = Clock::now();
    EXPECT_FALSE(lock.Lock(LOCK_EX | LOCK_NB, 0));
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_TRUE(logs.Contains("flock failed, operation:6, timeout:0, retry_count:0")) << logs.All();
    holder.Release();
    EXPECT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 0));
}

// Three tries about a second apart take more than 1.8 s. The last failure logs retry_count 0.
TEST_F(FileLockTest, NonBlockingTriesThreeTimesOverAboutTwoSeconds) {
    LockHolder holder(path, LOCK_EX);
    ASSERT_TRUE(holder.locked());
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    auto start = Clock::now();
    EXPECT_FALSE(lock.Lock(LOCK_EX | LOCK_NB, 3));
    double elapsed = SecondsSince(start);
    EXPECT_GT(elapsed, 1.8);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_TRUE(logs.Contains("flock failed, operation:6, timeout:3, retry_count:0")) << logs.All();
}

// The holder lets go at 300 ms, so the try at about one second succeeds (elapsed 0.8 to 1.9 s).
// Failed tries before a success are not logged.
TEST_F(FileLockTest, LockIsGrantedOnALaterTry) {
    LockHolder holder(path, LOCK_EX);
    ASSERT_TRUE(holder.locked());
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Release();
    });
    auto start = Clock::now();
    EXPECT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 3));
    double elapsed = SecondsSince(start);
    releaser.join();
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 1.9);
    EXPECT_FALSE(logs.Contains("flock failed")) << logs.All();
}

// retry_count 2 shows the first error ended the tries, with two left unused and no wait.
TEST_F(FileLockTest, AnErrorOtherThanLockHeldEndsTheTriesAtOnce) {
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    auto start = Clock::now();
    // LOCK_NB alone is not a lock operation: EINVAL.
    EXPECT_FALSE(lock.Lock(LOCK_NB, 3));
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_TRUE(logs.Contains("flock failed, operation:4, timeout:3, retry_count:2")) << logs.All();
}

// Shared with shared is granted; any pair involving an exclusive lock is refused. Each case's
// holder releases in its destructor at the end of the iteration.
TEST_F(FileLockTest, SharedAndExclusiveLocksAgainstAnotherProcess) {
    const struct {
        int held;
        int asked;
        bool granted;
    } cases[] = {
        {LOCK_SH, LOCK_SH | LOCK_NB, true},
        {LOCK_SH, LOCK_EX | LOCK_NB, false},
        {LOCK_EX, LOCK_SH | LOCK_NB, false},
        {LOCK_EX, LOCK_EX | LOCK_NB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.held) + " asked " + std::to_string(c.asked));
        LockHolder holder(path, c.held);
        ASSERT_TRUE(holder.locked());
        torvin::FileLock lock;
        ASSERT_TRUE(lock.Open(path.c_str()));
        EXPECT_EQ(c.granted, lock.Lock(c.asked, 0));
    }
}

// Lock() with no arguments blocks; more than 0.25 s elapsed shows it waited for the release at 300
// ms.
TEST_F(FileLockTest, BlockingLockWaitsForTheOtherProcess) {
    LockHolder holder(path, LOCK_EX);
    ASSERT_TRUE(holder.locked());
    torvin::FileLock lock;
    ASSERT_TRUE(lock.Open(path.c_str()));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Release();
    });
    auto start = Clock::now();
    EXPECT_TRUE(lock.Lock());
    double elapsed = SecondsSince(start);
    releaser.join();
    EXPECT_GT(elapsed, 0.25);
}

// Every path must leave the file free for another open.
TEST_F(FileLockTest, UnlockDeinitAndDestructionReleaseTheLock) {
    const std::pair<const char*, std::function<void(std::unique_ptr<torvin::FileLock>&)>>
        releases[] = {
            {"unlock", [](std::unique_ptr<torvin::FileLock>& l) { EXPECT_TRUE(l->Unlock()); }},
            {"deinit", [](std::unique_ptr<torvin::FileLock>& l) { EXPECT_TRUE(l->Close()); }},
            {"destructor", [](std::unique_ptr<torvin::FileLock>& l) { l.reset(); }},
        };
    for (const auto& release : releases) {
        SCOPED_TRACE(release.first);
        auto lock = std::make_unique<torvin::FileLock>();
        ASSERT_TRUE(lock->Open(path.c_str()));
        ASSERT_TRUE(lock->Lock(LOCK_EX, 1));
        EXPECT_FALSE(FreeForOthers());
        release.second(lock);
        EXPECT_TRUE(FreeForOthers());
    }
}

// A private lock: made 0600 in a folder only its owner writes, held against
// a second opening of it; a link, or a folder others may write, is refused.
TEST(PrivateFileLock, MadePrivateAndRefusedThroughALinkOrAnOpenFolder) {
    testsupport::TempRoot root;
    const std::string folder = root.MakeDir("/private");
    // The folder is writable only by its owner, as OpenPrivate requires.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string path = folder + "/update.lock";

    torvin::FileLock lock;
    ASSERT_TRUE(lock.OpenPrivate(path.c_str()));
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(lock.Lock(LOCK_EX | LOCK_NB, 1));
    torvin::FileLock second;
    // A second open of the same private file is a separate holder, so it conflicts with the first
    // lock until Unlock.
    ASSERT_TRUE(second.OpenPrivate(path.c_str()));
    EXPECT_FALSE(second.Lock(LOCK_EX | LOCK_NB, 1));
    ASSERT_TRUE(lock.Unlock());
    EXPECT_TRUE(second.Lock(LOCK_EX | LOCK_NB, 1));

    // A link, or a folder others may write, is never taken for the lock.
    torvin::FileLock other;
    const std::string link = folder + "/link.lock";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // Refused although the link points at the valid lock file.
    EXPECT_FALSE(other.OpenPrivate(link.c_str()));
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    // The same file is refused once its folder is open to all.
    EXPECT_FALSE(other.OpenPrivate(path.c_str()));
}

}  // namespace
