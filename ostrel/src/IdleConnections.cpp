#include "IdleConnections.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "Torvin/LogFile.h"

namespace {

// Whether the client has sent anything on the connection, read since or
// not: the kernel's count of the bytes it received, or, where the socket
// keeps no such count, bytes still waiting to be read.
bool ClientHasSent(int fd) {
    struct tcp_info info = {};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >=
            offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return info.tcpi_bytes_received > 0;
    }
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void IdleConnections::Opened(const void* key, int fd, int64_t nowMs) {
    idle_[key] = Entry{fd, nowMs, ++arrivals_, false};
    size_t open = 0;
    for (const auto& item : idle_) {
        if (!item.second.shut) {
            ++open;
        }
    }
    if (open > cap_) {
        Entry* victim = GivesWay();
        if (victim != nullptr) {
            Shut(*victim, "too many connections without a request");
        }
    }
}

IdleConnections::Entry* IdleConnections::GivesWay() {
    Entry* earliest = nullptr;
    Entry* earliestSilent = nullptr;
    for (auto& item : idle_) {
        Entry& entry = item.second;
        if (entry.shut) {
            continue;
        }
        if (earliest == nullptr || entry.arrival < earliest->arrival) {
            earliest = &entry;
        }
        // Only a connection that would come before the one found so far is
        // asked (a system call each).
        if ((earliestSilent == nullptr || entry.arrival < earliestSilent->arrival) &&
            !ClientHasSent(entry.fd)) {
            earliestSilent = &entry;
        }
    }
    return earliestSilent != nullptr ? earliestSilent : earliest;
}

void IdleConnections::RequestSeen(const void* key) {
    idle_.erase(key);
}

void IdleConnections::Closed(const void* key) {
    idle_.erase(key);
}

int64_t IdleConnections::Sweep(int64_t nowMs) {
    int64_t next = -1;
    for (auto& item : idle_) {
        Entry& entry = item.second;
        if (entry.shut) {
            continue;
        }
        int64_t left = entry.openedMs + deadlineMs_ - nowMs;
        if (left <= 0) {
            Shut(entry, "no request in time");
            continue;
        }
        if (next < 0 || left < next) {
            next = left;
        }
    }
    return next;
}

void IdleConnections::Shut(Entry& entry, const char* why) {
    MV_LOGW("[WebServer] connection fd:%d closed: %s", entry.fd, why);
    shutdown(entry.fd, SHUT_RDWR);
    entry.shut = true;
}
