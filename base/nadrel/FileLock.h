// Advisory whole-file lock on flock(2). A lock file is always taken through
// this class; fcntl record locks on the same file do not exclude it.
#pragma once

namespace nadrel {

class FileLock {
public:
    FileLock();
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the lock file read-only, creating it (mode 0666) when missing.
    bool init(const char* path);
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
