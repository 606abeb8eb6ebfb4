/*
 * Implements the worker-thread base with pthreads. Start runs Init, creates the thread on
 * ThreadFunc, and waits on startMutex_ and startCond_ for at most kStartWait until ThreadFunc sets
 * started_. ThreadFunc names the thread, runs Run, and sets exited_ when Run returns. Stopping
 * clears running_, wakes a waiter through Notify, calls Uninit and, for a joinable thread, joins
 * it. The pthread mutex and condition made in the constructor serve LockCondition, Wait and
 * Notify.
 */
#include "Torvin/ECThread.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <limits>

namespace {

// How long Start waits for the new thread to begin.
constexpr std::chrono::seconds kStartWait{3};

}  // namespace

ECThread::ECThread(const char* name) : name_(name != nullptr ? name : "") {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&cond_, nullptr);
}

ECThread::~ECThread() {
    pthread_mutex_destroy(&mutex_);
    pthread_cond_destroy(&cond_);
}

bool ECThread::Init() {
    return true;
}

void ECThread::Uninit() {}

bool ECThread::Start(int mode) {
    if (!Init()) {
        return false;
    }
    mode_ = mode;
    // running_ is set before the thread exists, so Run sees it set on its first check; it is
    // cleared again if creation fails.
    running_ = true;
    pthread_t thread = 0;
    if (pthread_create(&thread, nullptr, &ECThread::ThreadFunc, this) != 0) {
        running_ = false;
        return false;
    }
    threadId_ = thread;
    if (mode == 1) {
        pthread_detach(thread);
    }
    std::unique_lock<std::mutex> lock(startMutex_);
    // Returns false after 3 s without the thread beginning, although the thread exists and may
    // still begin later.
    return startCond_.wait_for(lock, kStartWait, [this] { return started_.load(); });
}

void ECThread::Stop() {
    if (mode_ == 1) {
        running_ = false;
        Uninit();
        return;
    }
    Join();
}

void ECThread::RequestStop() {
    running_ = false;
    Notify();
    Uninit();
}

void ECThread::Join() {
    running_ = false;
    Notify();
    Uninit();
    pthread_t thread = threadId_;
    if (thread != 0) {
        pthread_join(thread, nullptr);
        threadId_ = 0;
    }
}

bool ECThread::IsAlive() {
    if (exited_) {
        return false;
    }
    // A held mutex reads as not alive, for example while the thread sits between LockCondition and
    // Wait.
    if (pthread_mutex_trylock(&mutex_) != 0) {
        return false;
    }
    pthread_mutex_unlock(&mutex_);
    return true;
}

void ECThread::SetName(const char* name) {
    name_ = name != nullptr ? name : "";
}

void ECThread::LockCondition() {
    pthread_mutex_lock(&mutex_);
}

bool ECThread::Wait(long seconds) {
    int rc;
    // Only the exact maximum long waits without limit; every other non-negative value makes a
    // timed wait.
    if (seconds == std::numeric_limits<long>::max()) {
        rc = pthread_cond_wait(&cond_, &mutex_);
    } else if (seconds < 0) {
        // Nothing to wait for, but the mutex LockCondition took is still released.
        rc = -1;
    } else {
        // Zero is raised to one second, because a deadline of the current second would time out
        // almost at once.
        if (seconds == 0) {
            seconds = 1;
        }
        // The deadline counts whole seconds from time(), so a wait can be shorter than asked. For
        // example, at 100.9 s a one-second wait gets deadline 101 and lasts about 0.1 s.
        time_t now = time(nullptr);
        struct timespec deadline;
        // Saturate instead of overflowing for very long waits.
        if (seconds > std::numeric_limits<time_t>::max() - now) {
            deadline.tv_sec = std::numeric_limits<time_t>::max();
        } else {
            deadline.tv_sec = now + seconds;
        }
        deadline.tv_nsec = 0;
        rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    }
    pthread_mutex_unlock(&mutex_);
    // Only a wake-up with rc 0 gives true; a time-out, an error and the negative case give false.
    return rc == 0;
}

void ECThread::Notify() {
    pthread_mutex_lock(&mutex_);
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void* ECThread::ThreadFunc(void* arg) {
    if (arg == nullptr) {
        return nullptr;
    }
    ECThread* self = static_cast<ECThread*>(arg);
    // Named so that top, perf and /proc tell the workers apart; the kernel
    // keeps 15 characters.
    if (!self->name_.empty()) {
        pthread_setname_np(pthread_self(), self->name_.substr(0, 15).c_str());
    }
    // exited_ starts true while no thread runs, so it is cleared here once the thread is up.
    self->exited_ = false;
    {
        // started_ is set under startMutex_ so that Start cannot test the predicate and begin
        // waiting between the store and notify_all, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(self->startMutex_);
        self->started_ = true;
    }
    self->startCond_.notify_all();
    self->Run();
    self->exited_ = true;
    return nullptr;
}
