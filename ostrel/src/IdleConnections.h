// The endpoint's watch over accepted connections that have not yet sent a
// whole request. Such a connection holds a place of the listener's
// connection limit without giving work; one that has not delivered its
// request within the deadline is shut, and when more than the cap of them
// are open one of them is shut, so that a wave of idle connections never
// fills the limit and leaves no room for the user's own request.
//
// The one that gives way is the earliest of those whose client has sent
// nothing at all; only when every one has sent something (a handshake or a
// request under way) does the earliest of all give way. A page's request
// that is under way thus outlives any number of connections that never sent
// a byte, and a new one is never taken for older than those before it:
// arrivals are told apart by their order, not by a clock that gives a whole
// burst of them the same time.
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

    // A new connection (key: the kit's connection); may shut one of them.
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
        uint64_t arrival;  // the order in which the connections came
        bool shut;
    };
    // The connection that gives way when the cap is passed (null: none open).
    Entry* GivesWay();
    void Shut(Entry& entry, const char* why);

    const int64_t deadlineMs_;
    const size_t cap_;
    uint64_t arrivals_ = 0;
    std::map<const void*, Entry> idle_;
};
