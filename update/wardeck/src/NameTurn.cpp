#include "NameTurn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Torvin/Deadline.h"

namespace wardeck {
namespace {

// What a child says, and what it is told: a packet each. The ask is kAsk
// followed by the names, each ended by a zero byte.
constexpr char kAsk = 'A';
constexpr char kGiven = 'G';
constexpr size_t kAskMax = 1024;
constexpr size_t kNamesMax = 4;

// The names of an ask, in its order: false when it is none.
bool ReadAsk(const char* packet, size_t size, std::vector<std::string>* names) {
    if (size < 2 || packet[0] != kAsk || packet[size - 1] != '\0') {
        return false;
    }
    for (const char* at = packet + 1; at < packet + size;) {
        const std::string name(at);
        if (name.empty() || names->size() == kNamesMax ||
            std::find(names->begin(), names->end(), name) != names->end()) {
            return false;
        }
        names->push_back(name);
        at += name.size() + 1;
    }
    return true;
}

}  // namespace

NameTurnKeeper::~NameTurnKeeper() {
    for (int fd : ends_) {
        close(fd);
    }
}

int NameTurnKeeper::Open() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    ends_.push_back(pair[0]);
    return pair[1];
}

void NameTurnKeeper::CloseChildEnd(int childEnd) {
    if (childEnd >= 0) {
        close(childEnd);
    }
}

void NameTurnKeeper::CloseLoopEnds() {
    for (int fd : ends_) {
        close(fd);
    }
    ends_.clear();
    asks_.clear();
    turns_.clear();
}

void NameTurnKeeper::Watch(std::vector<pollfd>* fds) const {
    for (int fd : ends_) {
        fds->push_back({fd, POLLIN, 0});
    }
}

void NameTurnKeeper::Serve(const pollfd* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        const int fd = fds[i].fd;
        char packet[kAskMax];
        ssize_t got;
        do {
            got = recv(fd, packet, sizeof(packet), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // Asked once, and only by a child that has not asked already;
        // anything else ends the channel, as its close does.
        std::vector<std::string> names;
        if (got > 0 && static_cast<size_t>(got) < sizeof(packet) && asks_.count(fd) == 0 &&
            ReadAsk(packet, static_cast<size_t>(got), &names)) {
            asks_[fd].names = std::move(names);
            GoOn(fd);
        } else {
            Drop(fd);
        }
    }
}

bool NameTurnKeeper::Held(const std::string& name) const {
    return turns_.count(name) != 0;
}

size_t NameTurnKeeper::Waiting(const std::string& name) const {
    const auto turn = turns_.find(name);
    return turn == turns_.end() ? 0 : turn->second.waiting.size();
}

// The child fd takes the names it asked for, from the first it does not
// hold yet, as long as each is free; it waits in the first one's queue that
// another holds, or is told that it has them all.
void NameTurnKeeper::GoOn(int fd) {
    Ask& ask = asks_.at(fd);
    for (; ask.had < ask.names.size(); ++ask.had) {
        Turn& turn = turns_[ask.names[ask.had]];
        if (turn.holder >= 0) {
            turn.waiting.push_back(fd);
            return;
        }
        turn.holder = fd;
    }
    if (send(fd, &kGiven, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
        Drop(fd);  // gone meanwhile: its names go on
    }
}

// The name's turn goes to the child that waited longest for it, which then
// goes on to its next name.
void NameTurnKeeper::Free(const std::string& name) {
    auto turn = turns_.find(name);
    if (turn == turns_.end()) {
        return;
    }
    if (turn->second.waiting.empty()) {
        turns_.erase(turn);
        return;
    }
    const int next = turn->second.waiting.front();
    turn->second.waiting.pop_front();
    turn->second.holder = next;
    ++asks_.at(next).had;
    GoOn(next);
}

void NameTurnKeeper::Drop(int fd) {
    const auto end = std::find(ends_.begin(), ends_.end(), fd);
    if (end == ends_.end()) {
        return;
    }
    ends_.erase(end);
    close(fd);
    const auto found = asks_.find(fd);
    if (found == asks_.end()) {
        return;
    }
    const Ask ask = std::move(found->second);
    asks_.erase(found);
    if (ask.had < ask.names.size()) {
        auto waited = turns_.find(ask.names[ask.had]);
        if (waited != turns_.end()) {
            std::deque<int>& waiting = waited->second.waiting;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), fd), waiting.end());
        }
    }
    for (size_t i = 0; i < ask.had; ++i) {
        Free(ask.names[i]);
    }
}

bool NameTurn::Take(const std::vector<std::string>& names, int ms) {
    if (fd_ < 0) {
        return false;
    }
    std::string packet(1, kAsk);
    for (const std::string& name : names) {
        packet += name;
        packet += '\0';
    }
    const torvin::Deadline deadline(std::max(0, ms));
    if (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(packet.size())) {
        pollfd wait{fd_, POLLIN, 0};
        int ready;
        do {
            ready = poll(&wait, 1, deadline.Remaining());
        } while (ready < 0 && errno == EINTR);
        char said = 0;
        if (ready == 1 && recv(fd_, &said, 1, MSG_DONTWAIT) == 1 && said == kGiven) {
            return true;
        }
    }
    Release();
    return false;
}

void NameTurn::Release() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace wardeck
