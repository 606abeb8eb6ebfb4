// The one wake-up between threads (and from a signal handler) that a poll()
// loop can wait on beside its sockets: an eventfd counter. Signal may be
// called any number of times before the waiter looks; the waiter sees one
// wake-up and clears it.
#pragma once

namespace torvin {

class WakeEvent {
public:
    WakeEvent();  // a failure is logged and leaves IsValid() false
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    // Readable (POLLIN) while signalled; never blocks on read.
    int fd() const { return fd_; }
    // Async-signal-safe: one write on the eventfd.
    void Signal();
    // Takes back every wake-up signalled so far.
    void Clear();
    // Waits up to timeoutMs (negative: without limit) for a wake-up and
    // leaves it set; true when signalled.
    bool Wait(int timeoutMs) const;

private:
    int fd_ = -1;
};

}  // namespace torvin
