// The lock of a lock file, on flock(2): the one lock every program of the
// suite takes on a file, so that all of them exclude each other.
//
// flock locks belong to the open file description, not to the process: a
// second FileLock of the same process on the same file is refused like any
// other process's, and closing another descriptor of the file does not drop
// the lock (an fcntl record lock would vanish there). A forked child shares
// the description until it execs; descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>

#include "Torvin/LocalSocket.h"

namespace torvin {

class FileLock {
public:
    FileLock();
    // One instance of a program: opens path (created mode 0600 when missing)
    // and tries the exclusive lock at once, as TryLock does; IsLocked tells
    // whether it is held. The folder of path is one of the user's own
    // (OpenOwnFolder: made 0700 when missing), so that a lock file nobody
    // holds any more keeps nobody out and no other user can plant one; a
    // file or folder another user holds there is refused, as failure() tells.
    FileLock(const std::string& path, bool wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the lock file read-only, creating it (mode 0666) when missing,
    // without following a link: lock files live in folders that several
    // users' programs share.
    bool Open(const char* path);
    // Opens, creating it mode 0600 when missing, a lock file that only this
    // process's user may open, in a folder only that user may write: a lock
    // that no other user can take, so that holding it cannot be forged.
    // Refuses (false, logged) a link, or a file or folder of anyone else.
    bool OpenPrivate(const char* path);
    // Closes the lock file, which also drops a lock held through it.
    bool Close();

    // Exclusive lock, blocking until it is granted.
    bool Lock();
    // flock with the given operation (LOCK_EX or LOCK_SH, optionally | LOCK_NB),
    // tried up to max(timeout, 1) times one second apart while the lock is held
    // elsewhere.
    bool Lock(int operation, int timeout);
    // Exclusive lock, tried until it is granted or ms have passed; false
    // (not logged) when the time ran out.
    bool LockWithin(int ms);
    // The single-instance try: the exclusive lock without blocking, once, or
    // with wait up to ten times; each refused try pauses 100 ms.
    bool TryLock(bool wait);
    bool Unlock();
    bool IsLocked() const { return locked_; }
    // Why the single-instance lock file could not be opened ("" when it was:
    // then a lock not taken is another instance's).
    const std::string& failure() const { return failure_; }
    // The user whose folder or file stands in the lock's place, when that is
    // the failure: its path (the folder's or the lock file's), uid and name,
    // for a program that tells the person in its own words. Empty otherwise.
    const HeldName& holder() const { return holder_; }

private:
    bool OpenFile(const char* path, mode_t mode);

    int fd_ = -1;
    bool locked_ = false;
    std::string failure_;
    HeldName holder_;
};

// flock with the given operation on a descriptor the caller holds (a file it
// writes through it), repeated while a signal interrupts it: 0, or -1 with
// errno. Lock files themselves are taken through a FileLock.
int LockDescriptor(int fd, int operation);

}  // namespace torvin
