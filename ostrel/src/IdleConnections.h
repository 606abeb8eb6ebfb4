// The endpoint's watch over accepted connections that have not yet sent a
// whole request. Such a connection holds a place of the listener's
// connection limit without giving work; one that has not delivered its
// request within the deadline is shut, and while more than the cap of them
// stand (counted as below) the surplus is shut, so that a wave of idle
// connections never fills the limit and leaves no room for the user's own
// request.
//
// A connection is judged only once it has had its grace: the kit takes a
// connection up as soon as it is accepted, most often before its client's
// first flight has arrived, and one judged then would be taken for silent
// before it could have said anything. The cap therefore counts those past
// their grace; newcomers stand beside them until theirs ends, and count
// from then on. Those that stand are thus the cap at most, and beside them
// the ones that came within the last grace.
//
// Of those past their grace, the ones that give way are first those whose
// client has sent nothing at all; then those whose bytes never made a first
// flight the endpoint could answer (a stray byte, part of a handshake); only
// then those it has answered (a handshake under way). Within each, the
// earliest gives way first. A page's request under way thus outlives any
// number of connections that never got as far, and a new one is never taken
// for older than those before it: arrivals are told apart by their order,
// not by a clock that gives a whole burst of them the same time.
//
// Used from the endpoint's loop thread only. A shut connection is only shut
// down (SHUT_RDWR): the HTTP kit that owns its descriptor sees the end and
// closes it, and reports that with Closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class IdleConnections {
public:
    // Told of each connection just before it is shut (key: the kit's
    // connection).
    using ShutHook = std::function<void(const void* key)>;

    IdleConnections(int64_t deadlineMs, size_t cap, int64_t graceMs, ShutHook onShut = nullptr)
        : deadlineMs_(deadlineMs), cap_(cap), graceMs_(graceMs), onShut_(std::move(onShut)) {}

    // A new connection (key: the kit's connection).
    void Opened(const void* key, int fd, int64_t nowMs);
    // The connection's request has arrived: it is no longer watched.
    void RequestSeen(const void* key);
    void Closed(const void* key);
    // Shuts the connections idle past the deadline, and those that give way
    // while more than the cap of them are past their grace; the ms until the
    // next of these is due, or -1 when none is watched.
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
    // Shuts those that give way while more than the cap are past their grace.
    void KeepCap(int64_t nowMs);
    void Shut(Entry& entry, const void* key, int64_t nowMs, const char* why);

    const int64_t deadlineMs_;
    const size_t cap_;
    const int64_t graceMs_;
    const ShutHook onShut_;
    uint64_t arrivals_ = 0;
    std::map<const void*, Entry> idle_;
};
