// The endpoint's long operations: those that wait on hastor, the VDC or a
// program run here, one at a time and in the order they came, on a thread of
// their own, so that the short ones the endpoint's loop answers at once are
// never held up behind them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class LongOperations {
public:
    // run is true when the job is to do its work, false when the queue stops
    // before its turn came; either way it finishes its request.
    typedef std::function<void(bool run)> Job;

    // At most maxQueued jobs wait behind the one in hand.
    explicit LongOperations(size_t maxQueued) : maxQueued_(maxQueued) {}
    ~LongOperations() { Stop(); }
    LongOperations(const LongOperations&) = delete;
    LongOperations& operator=(const LongOperations&) = delete;

    bool Start();
    // Queues a job; false, without calling it, when the queue is not running
    // or already full.
    bool Post(Job job);
    // Whether a job is in hand or queued.
    bool Busy();
    // Lets the job in hand end, calls every queued job with false and joins
    // the thread.
    void Stop();

private:
    void Loop();

    const size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool inHand_ = false;
    std::thread thread_;
};
