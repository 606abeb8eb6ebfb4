/*
 * Wraps pthreads in two objects: a recursive mutex that is set up and torn down at most once per
 * object, and a wait object whose condition variable is bound to the monotonic clock. Timed waits
 * turn a relative span into an absolute deadline and return 1 only for a real wake-up.
 */
#include "ClipdrLocks.h"

#include <cstring>

#include "Platform.h"
#include "SorrelLog.h"

void CRecursiveMutex::Init() {
    // m_bInit makes a second Init a no-op, so a mutex that may be held is never initialized again.
    if (m_bInit) {
        return;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    m_bInit = true;
}

void CRecursiveMutex::Destroy() {
    if (m_bInit) {
        pthread_mutex_destroy(&m_mutex);
        m_bInit = false;
    }
}

CWaitCondition::CWaitCondition() {
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The clock must be set on the attributes before pthread_cond_init, so timed-wait deadlines
    // are read on the monotonic clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

CWaitCondition::~CWaitCondition() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void CWaitCondition::Wait() {
    pthread_mutex_lock(&m_mutex);
    pthread_cond_wait(&m_cond, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
}

int CWaitCondition::timeWait(uint64_t nanoseconds) {
    pthread_mutex_lock(&m_mutex);
    int woken = timeWaitLocked(nanoseconds);
    pthread_mutex_unlock(&m_mutex);
    return woken;
}

int CWaitCondition::timeWaitLocked(uint64_t nanoseconds) {
    timespec deadline = GetAbsDeadline(nanoseconds);
    int error = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    // A timeout (ETIMEDOUT) and any other error both give 0 to the caller.
    if (error != 0) {
        SORREL_LOG(SORREL_LOG_TRACE, "time wait return :%s", strerror(error));
        return 0;
    }
    return 1;
}

void CWaitCondition::WakeAll() {
    pthread_mutex_lock(&m_mutex);
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}
