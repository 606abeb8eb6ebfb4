// The mutex that the programs put around shared tables and send buffers. Not
// recursive: the owner's nested Lock is a no-op and its first Unlock releases
// the mutex; an Unlock by a thread that does not hold the lock is ignored.
#pragma once

#include <pthread.h>

#include <atomic>

class ECLock {
public:
    ECLock();
    virtual ~ECLock();
    ECLock(const ECLock&) = delete;
    ECLock& operator=(const ECLock&) = delete;

    void Lock();
    void Unlock();
    bool IsInited() const { return inited_; }

private:
    pthread_mutex_t mutex_;
    // The thread that holds the mutex, 0 when none. A thread can only find its
    // own id here while it holds the lock.
    std::atomic<pthread_t> owner_{0};
    bool inited_ = false;
};
