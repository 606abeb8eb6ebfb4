#include "IdleConnections.h"

#include <sys/socket.h>

#include "Torvin/LogFile.h"

void IdleConnections::Opened(const void* key, int fd, int64_t nowMs) {
    idle_[key] = Entry{fd, nowMs, false};
    size_t open = 0;
    Entry* oldest = nullptr;
    for (auto& item : idle_) {
        Entry& entry = item.second;
        if (entry.shut) {
            continue;
        }
        ++open;
        if (oldest == nullptr || entry.openedMs < oldest->openedMs) {
            oldest = &entry;
        }
    }
    if (open > cap_ && oldest != nullptr) {
        Shut(*oldest, "too many connections without a request");
    }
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
