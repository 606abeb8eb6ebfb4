// Root's turns at the names of the shared folders (Morvane/SharedNamePlace.h).
// wardeck serves each request in a child of its own, and two of root's acts
// must not meet at one name: the accept loop keeps a turn for each name and
// gives it to one child at a time, in the order the children asked for it.
// Acts at different names go on side by side. A child that needs two names
// takes them one after the other, in the one order every act takes its
// names (TurnNames), and holds the first while it waits for the second, so
// that no two children ever wait on each other.
//
// Each child has a channel of its own to the loop (a socket pair): it asks
// on it, is told on it once it holds all its names, and gives them up by
// closing it, which its end does too, however the child ends. A child that
// stops waiting closes its channel as well, so that no turn ever waits on a
// child that is gone.
#pragma once

#include <poll.h>
#include <stddef.h>

#include <deque>
#include <map>
#include <string>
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
    // -1 when none could be made (that child cannot have a turn). The loop
    // keeps the other end.
    int Open();
    // After the fork, in the loop: closes the child's end, which is the
    // child's alone.
    void CloseChildEnd(int childEnd);
    // In a forked child: closes the loop's ends, which are not the child's.
    void CloseLoopEnds();

    // The loop's ends, to be polled: appended to fds.
    void Watch(std::vector<pollfd>* fds) const;
    // Takes what arrived on the ends polled in fds[0, count) (asks, and
    // channels that closed) and gives each name freed to the next child
    // that waits for it.
    void Serve(const pollfd* fds, size_t count);

    // Whether a child holds the turn of name, and how many wait for it.
    bool Held(const std::string& name) const;
    size_t Waiting(const std::string& name) const;

private:
    // A child's ask: its names in order, the first had of them held.
    struct Ask {
        std::vector<std::string> names;
        size_t had = 0;
    };
    // One name's turn: the child that holds it and the ones that wait.
    struct Turn {
        int holder = -1;
        std::deque<int> waiting;  // in the order they came to this name
    };

    void Drop(int fd);
    void GoOn(int fd);
    void Free(const std::string& name);

    std::vector<int> ends_;  // the loop's end of each channel
    std::map<int, Ask> asks_;
    std::map<std::string, Turn> turns_;  // only names held
};

// A request child's side: its channel to the loop, closed with the object.
class NameTurn {
public:
    explicit NameTurn(int channel) : fd_(channel) {}
    ~NameTurn() { Release(); }
    NameTurn(const NameTurn&) = delete;
    NameTurn& operator=(const NameTurn&) = delete;

    // Asks for the turns of names (in the order TurnNames gives them) and
    // waits at most ms until all are had. False when they were not: the
    // channel is closed then, so that the loop never gives a turn to a
    // child that stopped waiting.
    bool Take(const std::vector<std::string>& names, int ms);
    // Gives the turns up (or the places in their queues): the channel is
    // closed.
    void Release();

private:
    int fd_;
};

}  // namespace wardeck
