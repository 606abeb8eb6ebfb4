#include "IdleConnections.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "Torvin/LogFile.h"

namespace {

// How far a connection's client got, in the order in which they give way.
enum class Progress {
    kNothing,     // the client has sent nothing
    kUnanswered,  // bytes that made no first flight the endpoint answered
    kAnswered,    // the endpoint has answered (a handshake under way)
};

// Why a connection of that progress gave way to the cap.
const char* WhyShut(Progress progress) {
    switch (progress) {
        case Progress::kNothing:
            return "too many connections without a request; it had sent nothing";
        case Progress::kUnanswered:
            return "too many connections without a request; it had sent no handshake to answer";
        case Progress::kAnswered:
            return "too many connections without a request; the earliest under way";
    }
    return "too many connections without a request";
}

// What the kernel counted on the connection, read since or not: bytes
// received from the client and sent to it. Where the socket keeps no such
// counts, bytes still waiting to be read tell that the client has sent.
Progress ProgressOf(int fd) {
    struct tcp_info info = {};
    socklen_t length = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >=
            offsetof(struct tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        if (info.tcpi_bytes_received == 0) {
            return Progress::kNothing;
        }
        // Bytes sent, acknowledged or not; older kernels count the
        // acknowledged ones only (on loopback at once).
        uint64_t sent = info.tcpi_bytes_acked;
        if (length >= offsetof(struct tcp_info, tcpi_bytes_sent) + sizeof(info.tcpi_bytes_sent)) {
            sent = info.tcpi_bytes_sent;
        }
        return sent > 0 ? Progress::kAnswered : Progress::kUnanswered;
    }
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? Progress::kUnanswered
                                                           : Progress::kNothing;
}

}  // namespace

void IdleConnections::Opened(const void* key, int fd, int64_t nowMs) {
    // Not judged here: its client has had no time to speak yet.
    idle_[key] = Entry{fd, nowMs, ++arrivals_, false};
}

void IdleConnections::RequestSeen(const void* key) {
    idle_.erase(key);
}

void IdleConnections::Closed(const void* key) {
    idle_.erase(key);
}

int64_t IdleConnections::Sweep(int64_t nowMs) {
    for (auto& item : idle_) {
        Entry& entry = item.second;
        if (!entry.shut && entry.openedMs + deadlineMs_ <= nowMs) {
            Shut(entry, item.first, nowMs, "no request in time");
        }
    }
    KeepCap(nowMs);
    int64_t next = -1;
    auto due = [&](int64_t at) {
        if (next < 0 || at - nowMs < next) {
            next = at - nowMs;
        }
    };
    size_t open = 0;
    for (const auto& item : idle_) {
        if (!item.second.shut) {
            ++open;
            due(item.second.openedMs + deadlineMs_);
        }
    }
    // Above the cap, the end of a newcomer's grace may make one give way.
    if (open > cap_) {
        for (const auto& item : idle_) {
            const Entry& entry = item.second;
            if (!entry.shut && entry.openedMs + graceMs_ > nowMs) {
                due(entry.openedMs + graceMs_);
            }
        }
    }
    return next;
}

void IdleConnections::KeepCap(int64_t nowMs) {
    struct Judged {
        const void* key;
        Entry* entry;
        Progress progress;
    };
    auto isJudged = [&](const Entry& entry) {
        return !entry.shut && entry.openedMs + graceMs_ <= nowMs;
    };
    size_t count = 0;
    for (const auto& item : idle_) {
        count += isJudged(item.second) ? 1 : 0;
    }
    if (count <= cap_) {
        return;
    }
    // Asked only when some must give way (a system call each).
    std::vector<Judged> judged;
    for (auto& item : idle_) {
        if (isJudged(item.second)) {
            judged.push_back(Judged{item.first, &item.second, ProgressOf(item.second.fd)});
        }
    }
    std::sort(judged.begin(), judged.end(), [](const Judged& a, const Judged& b) {
        if (a.progress != b.progress) {
            return a.progress < b.progress;
        }
        return a.entry->arrival < b.entry->arrival;
    });
    for (size_t i = 0; i + cap_ < judged.size(); ++i) {
        Shut(*judged[i].entry, judged[i].key, nowMs, WhyShut(judged[i].progress));
    }
}

void IdleConnections::Shut(Entry& entry, const void* key, int64_t nowMs, const char* why) {
    MV_LOGW("[WebServer] connection fd:%d closed after %lld ms: %s", entry.fd,
            static_cast<long long>(nowMs - entry.openedMs), why);
    if (onShut_) {
        onShut_(key);
    }
    shutdown(entry.fd, SHUT_RDWR);
    entry.shut = true;
}
