/*
 * One-shot timer. start runs run on a std::async thread, which waits up to the given seconds on a
 * condition variable. It then calls the stored callback once, unless stop set cancelled_ first.
 * stop wakes and joins that thread; start and the destructor call it, so each timer has at most
 * one pending run.
 */
#include "nadrel/SimpleTimer.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "Torvin/LogFile.h"

namespace nadrel {
namespace {

// Longest thread name the kernel takes (16 bytes with the terminating zero).
constexpr size_t kMaxThreadName = 15;

}  // namespace

SimpleTimer::SimpleTimer(const std::string& name) : name_(name) {}

SimpleTimer::~SimpleTimer() {
    if (task_.valid()) {
        stop();
    }
}

bool SimpleTimer::start(void (*callback)(void*), void* argument, int seconds) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = callback;
        argument_ = argument;
        cancelled_ = false;
    }
    try {
        task_ = std::async(std::launch::async, [this, seconds] { run(seconds); });
    } catch (const std::exception&) {
        MV_LOGE("SimpleTimer start failed!");
        return false;
    }
    return true;
}

void SimpleTimer::stop() {
    if (!task_.valid()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    cond_.notify_all();
    task_.wait();
    task_ = std::future<void>();
}

void SimpleTimer::run(int seconds) {
    // Longer names are skipped, since pthread_setname_np rejects them with ERANGE.
    if (!name_.empty() && name_.size() <= kMaxThreadName) {
        pthread_setname_np(pthread_self(), name_.c_str());
    }
    void (*callback)(void*) = nullptr;
    void* argument = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return cancelled_; })) {
            return;
        }
        // The callback is copied under the lock and called outside it, so it runs without holding
        // mutex_.
        callback = callback_;
        argument = argument_;
    }
    if (callback != nullptr) {
        callback(argument);
    }
}

}  // namespace nadrel
