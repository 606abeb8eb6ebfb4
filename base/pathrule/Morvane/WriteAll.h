// The one loop that writes a whole buffer to a descriptor, in libc alone, so
// that the plug-ins corvel loads (which may not link libtorvin) and
// libtorvin's torvin::WriteAll write through the same code.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace morvane {

namespace detail {

// put is write(2) or send(2) with its flags, called with the rest of the
// buffer each time.
template <typename Put>
bool PutAll(Put put, int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = put(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace detail

// Writes all size bytes to fd through short writes and interruptions by a
// signal; false with errno set when a write fails. A write that takes no
// byte at all counts as failed (EIO) rather than being tried for ever.
inline bool WriteAll(int fd, const void* data, size_t size) {
    return detail::PutAll([](int to, const char* at, size_t n) { return write(to, at, n); }, fd,
                          data, size);
}

// The same on a connected socket, whose peer going away is an error (EPIPE)
// and never a SIGPIPE: a library cannot know whether its host process
// ignores that signal.
inline bool SendAll(int fd, const void* data, size_t size) {
    return detail::PutAll(
        [](int to, const char* at, size_t n) { return send(to, at, n, MSG_NOSIGNAL); }, fd, data,
        size);
}

}  // namespace morvane
