// Root's turn at the names of the shared folders (Morvane/SharedNamePlace.h).
// wardeck serves each request in a child of its own, and two of root's acts
// must not meet at one name: the accept loop keeps the turn and gives it to
// one child at a time, in the order the children asked for it. Each child
// has a channel of its own to the loop (a socket pair): it asks on it, is
// given the turn on it, and gives the turn up by closing it, which its end
// does too, however the child ends. A child that stops waiting closes its
// channel as well, so the turn never waits on a child that is gone.
#pragma once

#include <poll.h>
#include <stddef.h>

#include <deque>
#include <vector>

namespace wardeck {

// The loop's side.
class NameTurnKeeper {
public:
    NameTurnKeeper() = default;
    ~NameTurnKeeper();
    NameTurnKeeper(const NameTurnKeeper&) = delete;
    NameTurnKeeper& operator=(const NameTurnKeeper&) = delete;

    // A channel for a child about to be forked: its end for the child, or
    // -1 when none could be made (that child cannot have the turn). The
    // loop keeps the other end.
    int Open();
    // After the fork, in the loop: the child's end is the child's alone.
    void Forked(int childEnd);
    // In a forked child: the loop's ends are not the child's (closed).
    void Leave();

    // The loop's ends, to be polled: appended to fds.
    void Watch(std::vector<pollfd>* fds) const;
    // Takes what arrived on the ends polled in fds[0, count) (asks, and
    // channels that closed) and gives the turn on when it is free.
    void Serve(const pollfd* fds, size_t count);

    // Whether a child holds the turn, and how many wait for it.
    bool held() const { return holder_ >= 0; }
    size_t waiting() const { return waiting_.size(); }

private:
    void Drop(int fd);
    void GiveOn();

    std::vector<int> ends_;    // the loop's end of each channel
    std::deque<int> waiting_;  // in the order they asked
    int holder_ = -1;
};

// A request child's side: its channel to the loop, closed with the object.
class NameTurn {
public:
    explicit NameTurn(int channel) : fd_(channel) {}
    ~NameTurn() { Release(); }
    NameTurn(const NameTurn&) = delete;
    NameTurn& operator=(const NameTurn&) = delete;

    // Asks for the turn and waits for it at most ms. False when it was not
    // had: the channel is closed then, so that the loop never gives the
    // turn to a child that stopped waiting.
    bool Take(int ms);
    // Gives the turn up (or the place in the queue): the channel is closed.
    void Release();

private:
    int fd_;
};

}  // namespace wardeck
