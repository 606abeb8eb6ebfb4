/*
 * A bounded producer–consumer queue guarded by one mutex. send_msg waits on notFull_ for room and
 * signals notEmpty_, get_msg_wait does the reverse, and stop wakes both. After stop, messages
 * still queued stay there until take_left drains them.
 */
#include "xf_transport_queue.h"

#include <chrono>

bool TransportQueue::send_msg(const std::shared_ptr<TransportMsg>& msg, unsigned long seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
        return false;
    }
    while (messages_.size() >= capacity_) {
        // A steady clock: a change of the wall clock neither ends nor stretches the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (notFull_.wait_until(lock, until) == std::cv_status::timeout &&
            messages_.size() >= capacity_) {
            return false;
        }
        if (!running_) {
            return false;
        }
    }
    messages_.push_back(msg);
    notEmpty_.notify_one();
    return true;
}

bool TransportQueue::get_msg_wait(std::shared_ptr<TransportMsg>& msg) {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [this] { return !running_ || !messages_.empty(); });
    // After a stop this fails even with messages queued; take_left returns those.
    if (!running_) {
        return false;
    }
    msg = messages_.front();
    messages_.pop_front();
    notFull_.notify_one();
    return true;
}

void TransportQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        running_ = false;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
}

size_t TransportQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

bool TransportQueue::take_left(std::shared_ptr<TransportMsg>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refuses while running, so it cannot compete with the consumer for messages.
    if (running_ || messages_.empty()) {
        return false;
    }
    msg = messages_.front();
    messages_.pop_front();
    return true;
}
