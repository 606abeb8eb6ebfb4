/*
 * Wraps an eventfd counter opened non-blocking and close-on-exec. Signal adds one to the counter,
 * Clear reads it back to zero, and Wait polls the descriptor for readability without consuming
 * anything. The destructor closes the descriptor only when the constructor managed to open it.
 */
#include "Torvin/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "Torvin/LogFile.h"

namespace torvin {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        MV_LOGE("eventfd failed: %s", strerror(errno));
    }
}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void WakeEvent::Signal() {
    uint64_t one = 1;
    // EAGAIN only when the counter is full, which is still a wake-up.
    ssize_t ignored = write(fd_, &one, sizeof(one));
    (void)ignored;
}

// One eventfd read returns the whole count and resets it to zero. With nothing signalled, the
// non-blocking read fails with EAGAIN, which is ignored.
void WakeEvent::Clear() {
    uint64_t count = 0;
    ssize_t ignored = read(fd_, &count, sizeof(count));
    (void)ignored;
}

bool WakeEvent::Wait(int timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    struct pollfd pfd = {fd_, POLLIN, 0};
    int wait = timeoutMs;
    for (;;) {
        int ready = poll(&pfd, 1, wait);
        if (ready >= 0 || errno != EINTR) {
            return ready > 0 && (pfd.revents & POLLIN) != 0;
        }
        // After an interrupted poll, a finite timeout is recomputed from the fixed deadline, so
        // repeated interruptions cannot stretch the wait. A negative timeout keeps waiting without
        // limit.
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

}  // namespace torvin
