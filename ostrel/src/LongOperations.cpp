/*
 * Runs posted jobs one at a time, in the order they were posted, on one worker thread. Post
 * appends a job under the mutex and wakes Loop, which takes the front job and runs it outside the
 * lock. Stop lets the job in hand finish, joins the thread, then calls each job still queued with
 * false.
 */
#include "LongOperations.h"

#include <system_error>

#include "Torvin/LogFile.h"

bool LongOperations::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        return true;
    }
    try {
        // Start still holds the mutex while the thread is created, so Loop cannot test running_
        // until it has been set below.
        thread_ = std::thread(&LongOperations::Loop, this);
    } catch (const std::system_error& e) {
        MV_LOGE("[WebServer] long operation thread not started: %s", e.what());
        return false;
    }
    running_ = true;
    return true;
}

bool LongOperations::Post(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return false;
        }
        if (jobs_.size() >= maxQueued_) {
            MV_LOGW("[WebServer] %zu long operations wait already: refused", jobs_.size());
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    // The loop is woken only after the lock is released, so it does not block on the mutex
    // straight away.
    wake_.notify_one();
    return true;
}

bool LongOperations::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inHand_ || !jobs_.empty();
}

void LongOperations::Stop() {
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue is taken only after the join, and Post refuses once running_ is false, so no
        // job is both run and told false.
        left.swap(jobs_);
    }
    for (Job& job : left) {
        job(false);
    }
}

void LongOperations::Loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            inHand_ = false;
            // inHand_ is cleared before the wait, so Busy reports false once the last job has
            // returned.
            wake_.wait(lock, [&] { return !running_ || !jobs_.empty(); });
            if (!running_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            inHand_ = true;
        }
        // The job runs outside the lock, so Post and Busy are never held up behind it.
        job(true);
    }
}
