// The endpoint's watch over accepted connections that have not yet sent a
// whole request. Such a connection holds a place of the listener's
// connection limit without giving work; one that has sent nothing within the
// deadline is shut, and when more than the cap of them are open the oldest
// is shut, so that a wave of idle connections never fills the limit and
// leaves no room for the user's own request.
//
// Used from the endpoint's loop thread only. A shut connection is only shut
// down (SHUT_RDWR): the HTTP kit that owns its descriptor sees the end and
// closes it, and reports that with Closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

class IdleConnections {
public:
    IdleConnections(int64_t deadlineMs, size_t cap) : deadlineMs_(deadlineMs), cap_(cap) {}

    // A new connection (key: the kit's connection); may shut the oldest idle one.
    void Opened(const void* key, int fd, int64_t nowMs);
    // The connection's request has arrived: it is no longer watched.
    void RequestSeen(const void* key);
    void Closed(const void* key);
    // Shuts the connections idle past the deadline; the ms until the next
    // deadline, or -1 when none is watched.
    int64_t Sweep(int64_t nowMs);

    // Whether test(key, fd) holds for every watched connection, shut or not
    // (true when none is watched).
    template <class Test>
    bool All(Test test) const {
        for (const auto& item : idle_) {
            if (!test(item.first, item.second.fd)) {
                return false;
            }
        }
        return true;
    }

    size_t Count() const { return idle_.size(); }
    int64_t deadlineMs() const { return deadlineMs_; }

private:
    struct Entry {
        int fd;
        int64_t openedMs;
        bool shut;
    };
    void Shut(Entry& entry, const char* why);

    const int64_t deadlineMs_;
    const size_t cap_;
    std::map<const void*, Entry> idle_;
};
