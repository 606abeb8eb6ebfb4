// Advisory whole-file lock on flock(2). A lock file is always taken through
// this class; fcntl record locks on the same file do not exclude it.
#pragma once

#include <sys/types.h>

namespace nadrel {

class FileLock {
public:
    FileLock();
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the lock file read-only, creating it (mode 0666) when missing.
    bool init(const char* path);
    // Opens an existing lock file read-only, and only when it is a regular
    // file of the given owner; nothing is created. false with errno ENOENT
    // when there is no such file, EPERM when another user owns it.
    bool initOwnedBy(const char* path, uid_t owner);
    // Closes the lock file, which also drops a lock held through it.
    bool deinit();
    // Exclusive lock, blocking until it is granted.
    bool lock();
    // flock with the given operation (LOCK_EX or LOCK_SH, optionally | LOCK_NB),
    // tried up to max(timeout, 1) times one second apart while the lock is held
    // elsewhere.
    bool lock(int operation, int timeout);
    bool unlock();

private:
    int fd_ = -1;
};

}  // namespace nadrel
