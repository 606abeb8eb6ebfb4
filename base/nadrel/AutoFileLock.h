// Scope guard over a nadrel::FileLock it does not own: takes the lock
// (blocking) on construction and releases it on destruction.
#pragma once

#include "nadrel/FileLock.h"

namespace nadrel {

class AutoFileLock {
public:
    explicit AutoFileLock(FileLock* lock);
    ~AutoFileLock();
    AutoFileLock(const AutoFileLock&) = delete;
    AutoFileLock& operator=(const AutoFileLock&) = delete;

    bool lock();
    bool unlock();

private:
    FileLock* mLock;
};

}  // namespace nadrel
