// An anonymous pipe pair whose two ends may be used by different processes
// after a fork. Both ends are close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The exit wait travels with the pipe pair in the programs that start children.
#include "nadrel/ProcessExitMonitor.h"

namespace nadrel {

class PipeCommunication {
public:
    PipeCommunication();
    ~PipeCommunication();
    PipeCommunication(const PipeCommunication&) = delete;
    PipeCommunication& operator=(const PipeCommunication&) = delete;

    bool init();
    // Writes all bytes, continuing after short writes and interrupted calls.
    bool send(const void* data, size_t length);
    // One read of up to size bytes: the byte count, 0 when the writer has closed
    // (or size < 1), -1 on error.
    ssize_t recv(void* buffer, ssize_t size);
    // Closes both ends.
    void destory();

    int getReadFd() const { return readFd_; }
    int getWriteFd() const { return writeFd_; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace nadrel
