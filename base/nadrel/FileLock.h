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
    // Opens, creating it mode 0600 when missing, a lock file that only this
    // process's user may open, in a folder only that user may write: a lock
    // that no other user can take, so that holding it cannot be forged.
    // Refuses (false, logged) a link, or a file or folder of anyone else.
    bool initPrivate(const char* path);
    // Closes the lock file, which also drops a lock held through it.
    bool deinit();
    // Exclusive lock, blocking until it is granted.
    bool lock();
    // flock with the given operation (LOCK_EX or LOCK_SH, optionally | LOCK_NB),
    // tried up to max(timeout, 1) times one second apart while the lock is held
    // elsewhere.
    bool lock(int operation, int timeout);
    bool unlock();

    // Whether a process holds a lock on the file at path, learned without
    // opening it (from the kernel's table of locks, by device and inode), for
    // a user who may not open it. Only a file that initPrivate of owner could
    // have made counts: a regular file of owner that nobody else may open, in
    // a folder of owner that nobody else may write; anything else at path,
    // or nothing, is "not held". 1 held, 0 not held, -1 (logged) when the
    // table cannot be read.
    static int heldPrivately(const char* path, uid_t owner);

private:
    int fd_ = -1;
};

}  // namespace nadrel
