/*
 * Runs a thread that polls the input descriptor together with the read end of a self-pipe, cuts
 * what arrives into lines and hands each to the line callback. Start creates the pipe and then the
 * thread. Stop writes one byte into the pipe, joins the thread and closes both pipe ends.
 */
#include "StdinReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kimbal {

StdinReader::StdinReader(int fd, LineCallback onLine, std::function<void()> onEnd)
    : fd_(fd), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {}

StdinReader::~StdinReader() {
    Stop();
}

bool StdinReader::Start() {
    // A second Start while the thread runs is refused. The pipe must exist before the thread polls
    // it.
    if (thread_.joinable() || pipe2(wake_, O_CLOEXEC) != 0) {
        return false;
    }
    thread_ = std::thread(&StdinReader::Run, this);
    return true;
}

void StdinReader::Stop() {
    if (thread_.joinable()) {
        char byte = 1;
        ssize_t written;
        // The write is retried on EINTR, because the thread leaves poll only on this byte or on
        // the end of input.
        do {
            written = write(wake_[1], &byte, 1);
        } while (written < 0 && errno == EINTR);
        thread_.join();
    }
    // Each end is closed after the join, so the thread never polls a closed descriptor. Setting it
    // to -1 makes a second Stop, such as the destructor's, close nothing.
    for (int& fd : wake_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void StdinReader::Run() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The wake pipe is checked first, so when both are ready the stop wins and no line is
        // delivered.
        if (fds[0].revents != 0) {
            return;  // stopped: no callback after Stop()
        }
        if (fds[1].revents == 0) {
            continue;
        }
        ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        // Example: pending "ab\r\ncd" delivers "ab" and leaves "cd" for the next read.
        size_t start = 0;
        for (;;) {
            size_t end = pending.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            size_t length = end - start;
            if (length > 0 && pending[end - 1] == '\r') {
                --length;
            }
            onLine_(pending.substr(start, length));
            start = end + 1;
        }
        pending.erase(0, start);
        // With no line feed, 70000 pending bytes give one piece of 65536 and keep 4464.
        while (pending.size() >= kMaxLine) {
            onLine_(pending.substr(0, kMaxLine));
            pending.erase(0, kMaxLine);
        }
    }
    // A last line without its line feed still counts.
    if (!pending.empty()) {
        onLine_(pending);
    }
    if (onEnd_) {
        onEnd_();
    }
}

}  // namespace kimbal
