// One-shot timer counted in whole seconds, waiting on a thread of its own.
// The callback runs on that thread, unless the timer was stopped first.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace nadrel {

class SimpleTimer {
public:
    // name: the timer thread's name (applied when it fits the 15-character limit).
    explicit SimpleTimer(const std::string& name);
    ~SimpleTimer();
    SimpleTimer(const SimpleTimer&) = delete;
    SimpleTimer& operator=(const SimpleTimer&) = delete;

    // Stops a wait still running, then calls callback(argument) after seconds.
    bool start(void (*callback)(void*), void* argument, int seconds);
    // Cancels the wait and waits for the timer thread to end. The callback is not
    // called after stop() has returned.
    void stop();

private:
    void run(int seconds);

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::future<void> task_;
    void (*callback_)(void*) = nullptr;
    void* argument_ = nullptr;
    bool cancelled_ = false;
};

}  // namespace nadrel
