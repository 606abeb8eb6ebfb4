/*
 * Implements the wrappers of os_mutex.h as direct pthread calls; the return codes of init, lock,
 * unlock, signal and wait are dropped, so each call is assumed to succeed.
 */
#include "zentak/os_mutex.h"

namespace tos {

_base_mutex::_base_mutex() : _base_mutex(PTHREAD_MUTEX_RECURSIVE) {}

_base_mutex::_base_mutex(int type) {
    pthread_mutexattr_t attr;
    // The attribute object only carries the type into pthread_mutex_init and is destroyed right
    // after; an initialised mutex does not depend on it.
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    pthread_mutex_init(&_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

_base_mutex::~_base_mutex() {
    pthread_mutex_destroy(&_mutex);
}

void _base_mutex::lock() {
    pthread_mutex_lock(&_mutex);
}

void _base_mutex::unlock() {
    pthread_mutex_unlock(&_mutex);
}

pthread_mutex_t* _base_mutex::native_handle() {
    return &_mutex;
}

// PTHREAD_MUTEX_DEFAULT gives no recursion, so a second lock by the same thread is not counted the
// way _base_mutex's recursive type counts it.
mutex::mutex() : _base_mutex(PTHREAD_MUTEX_DEFAULT) {}

condition_variable::condition_variable() {
    pthread_cond_init(&_cond, nullptr);
}

condition_variable::~condition_variable() {
    pthread_cond_destroy(&_cond);
}

void condition_variable::notify_one() {
    pthread_cond_signal(&_cond);
}

// pthread_cond_wait releases the caller's mutex while asleep and holds it again on return; it can
// wake without a notify, so callers must retest their condition in a loop.
void condition_variable::wait(unique_lock<mutex>& lock) {
    pthread_cond_wait(&_cond, lock.mutex()->native_handle());
}

}  // namespace tos
