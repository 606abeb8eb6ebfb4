// The lock and wait-object wrappers of the clipboard library's objects.
#pragma once

#include <pthread.h>

#include <cstdint>

// A mutex its holder may lock again.
class CRecursiveMutex {
public:
    CRecursiveMutex() { Init(); }
    ~CRecursiveMutex() { Destroy(); }
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

    void Init();
    void Destroy();
    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
    bool m_bInit = false;
};

// A wait object whose timed waits run on the monotonic clock. It keeps no
// state: a wake-up while nobody waits is lost, so every user keeps its own
// state and looks at it, under the object's mutex, before and after a wait.
class CWaitCondition {
public:
    CWaitCondition();
    ~CWaitCondition();
    CWaitCondition(const CWaitCondition&) = delete;
    CWaitCondition& operator=(const CWaitCondition&) = delete;

    // Locks, waits for one wake-up, unlocks.
    void Wait();
    // Locks, waits until woken or until the nanoseconds have passed, unlocks;
    // 1 when woken, 0 when the time ran out or the wait failed.
    int timeWait(uint64_t nanoseconds);
    void WakeAll();

    // For a waiter that checks its state under the object's mutex: Lock,
    // check, WaitLocked (as often as needed), Unlock.
    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }
    void WaitLocked() { pthread_cond_wait(&m_cond, &m_mutex); }
    // As timeWait, for a caller that holds the object's mutex.
    int timeWaitLocked(uint64_t nanoseconds);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
};
