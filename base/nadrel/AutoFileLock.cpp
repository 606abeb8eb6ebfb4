/*
 * Each member forwards to the torvin::FileLock it was given; with a null pointer it only logs, and
 * Lock and Unlock then return false.
 */
#include "nadrel/AutoFileLock.h"

#include "Torvin/LogFile.h"

namespace nadrel {

AutoFileLock::AutoFileLock(torvin::FileLock* lock) : mLock(lock) {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return;
    }
    mLock->Lock();
}

AutoFileLock::~AutoFileLock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return;
    }
    // Unlocks on destruction even when Unlock was already called.
    mLock->Unlock();
}

bool AutoFileLock::Lock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return false;
    }
    return mLock->Lock();
}

bool AutoFileLock::Unlock() {
    if (mLock == nullptr) {
        MV_LOGE("mLock is null!");
        return false;
    }
    return mLock->Unlock();
}

}  // namespace nadrel
