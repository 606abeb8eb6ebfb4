/*
 * Wraps a pthread mutex and records the holding thread in an atomic owner id. If the mutex fails
 * to initialise, Lock and Unlock both do nothing.
 */
#include "Torvin/ECLock.h"

#include "Torvin/LogFile.h"

ECLock::ECLock() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) {
        MV_LOGE("[torvin]eclock mutext init failed.");
        return;
    }
    inited_ = true;
}

ECLock::~ECLock() {
    if (inited_) {
        pthread_mutex_destroy(&mutex_);
    }
}

void ECLock::Lock() {
    if (!inited_) {
        return;
    }
    pthread_t self = pthread_self();
    // This check comes before locking, so a nested Lock by the owner returns instead of
    // deadlocking on its own mutex.
    if (pthread_equal(owner_.load(), self)) {
        return;
    }
    pthread_mutex_lock(&mutex_);
    owner_ = self;
}

void ECLock::Unlock() {
    if (!inited_) {
        return;
    }
    if (!pthread_equal(owner_.load(), pthread_self())) {
        return;
    }
    owner_ = 0;
    pthread_mutex_unlock(&mutex_);
}
