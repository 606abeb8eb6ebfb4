#include "NameTurn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Torvin/Deadline.h"

namespace wardeck {
namespace {

// What a child says, and what it is told: one byte each, a packet of its own.
constexpr char kAsk = 'A';
constexpr char kGiven = 'G';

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

void NameTurnKeeper::Forked(int childEnd) {
    if (childEnd >= 0) {
        close(childEnd);
    }
}

void NameTurnKeeper::Leave() {
    for (int fd : ends_) {
        close(fd);
    }
    ends_.clear();
    waiting_.clear();
    holder_ = -1;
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
        char said = 0;
        ssize_t got;
        do {
            got = recv(fds[i].fd, &said, 1, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // Asked once, and only by a child that neither waits nor holds it
        // already; anything else ends the channel, as its close does.
        const bool known = fds[i].fd == holder_ ||
                           std::find(waiting_.begin(), waiting_.end(), fds[i].fd) != waiting_.end();
        if (got == 1 && said == kAsk && !known) {
            waiting_.push_back(fds[i].fd);
        } else {
            Drop(fds[i].fd);
        }
    }
    GiveOn();
}

void NameTurnKeeper::Drop(int fd) {
    const auto end = std::find(ends_.begin(), ends_.end(), fd);
    if (end == ends_.end()) {
        return;
    }
    ends_.erase(end);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), fd), waiting_.end());
    if (holder_ == fd) {
        holder_ = -1;
    }
    close(fd);
}

void NameTurnKeeper::GiveOn() {
    while (holder_ < 0 && !waiting_.empty()) {
        const int fd = waiting_.front();
        waiting_.pop_front();
        if (send(fd, &kGiven, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
            holder_ = fd;
        } else {
            Drop(fd);  // gone meanwhile: the next one
        }
    }
}

bool NameTurn::Take(int ms) {
    if (fd_ < 0) {
        return false;
    }
    const torvin::Deadline deadline(std::max(0, ms));
    if (send(fd_, &kAsk, 1, MSG_NOSIGNAL) == 1) {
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
