// The controller's bounded message queue: producers on several threads wait
// a bounded time for room, the one consumer waits for messages until the
// queue is stopped.
#pragma once

#include <winpr/wtypes.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

struct TransportMsg {
    enum : UINT32 { kStartRapp = 0, kServInited = 1 };
    explicit TransportMsg(UINT32 t) : type(t) {}
    virtual ~TransportMsg() = default;
    UINT32 type;
};

class TransportQueue {
public:
    explicit TransportQueue(uint64_t capacity) : capacity_(capacity) {}

    // Appends msg; waits for room at most `seconds` (each wake-up without room
    // starts a fresh wait). False when the queue is stopped or stays full.
    bool send_msg(const std::shared_ptr<TransportMsg>& msg, unsigned long seconds);
    // Takes the first message, waiting as long as it takes; false once the
    // queue is stopped.
    bool get_msg_wait(std::shared_ptr<TransportMsg>& msg);
    // Ends every wait; later calls fail. Stopping twice is harmless.
    void stop();
    size_t size() const;
    // After a stop: takes one message still queued, so that its sender can
    // be answered; false when none is left.
    bool take_left(std::shared_ptr<TransportMsg>& msg);

private:
    const uint64_t capacity_;
    std::deque<std::shared_ptr<TransportMsg>> messages_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    bool running_ = true;
};
