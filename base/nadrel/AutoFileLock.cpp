#include "nadrel/AutoFileLock.h"

#include "Torvin/LogFile.h"

namespace nadrel {

AutoFileLock::AutoFileLock(FileLock* lock) : mLock(lock) {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return;
    }
    mLock->lock();
}

AutoFileLock::~AutoFileLock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return;
    }
    mLock->unlock();
}

bool AutoFileLock::lock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return false;
    }
    return mLock->lock();
}

bool AutoFileLock::unlock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return false;
    }
    return mLock->unlock();
}

}  // namespace nadrel
