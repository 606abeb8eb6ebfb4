// Scope guard over a torvin::FileLock it does not own: takes the lock
// (blocking) on construction and releases it on destruction.
#pragma once

#include "Torvin/FileLock.h"

namespace nadrel {

class AutoFileLock {
public:
    explicit AutoFileLock(torvin::FileLock* lock);
    ~AutoFileLock();
    AutoFileLock(const AutoFileLock&) = delete;
    AutoFileLock& operator=(const AutoFileLock&) = delete;

    bool Lock();
    bool Unlock();

private:
    torvin::FileLock* mLock;
};

}  // namespace nadrel
