/*
 * Keeps a map from descriptor to socket, three master descriptor sets and the highest descriptor,
 * all guarded by mutex_. Register, ChangeEvent and RemoveNow keep the sets in step with each
 * socket's mask through SetEventsLocked. Process copies the sets under the lock and calls select
 * without it. It then walks the map in ascending order and runs the handlers. A handler result of
 * -1 leads to Unregister, which only queues the socket while processing_ is set; RemoveQueued
 * deletes the queued sockets after the walk. Process does nothing until Init has set running_.
 */
#include "Torvin/Selector.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "Torvin/LogFile.h"

// A broken promise of the caller: the loop cannot go on consistently.
#define SELECTOR_FATAL(msg) \
    do {                    \
        MV_LOGE(msg);       \
        abort();            \
    } while (0)

// The timeout is split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
Selector::Selector(int maxSockets, long timeoutMs) : maxSockets_(maxSockets) {
    timeout_.tv_sec = timeoutMs / 1000;
    timeout_.tv_usec = (timeoutMs % 1000) * 1000;
    FD_ZERO(&readSet_);
    FD_ZERO(&writeSet_);
    FD_ZERO(&errorSet_);
}

Selector::~Selector() {
    processing_ = false;
    Clear();
}

bool Selector::Init() {
    std::lock_guard<std::mutex> lock(mutex_);
    FD_ZERO(&readSet_);
    FD_ZERO(&writeSet_);
    FD_ZERO(&errorSet_);
    running_ = true;
    return true;
}

// running_ is cleared before the lock is taken, so a Process walk in progress stops at its next
// check. The closed sockets keep their map keys, which FindEntryLocked's scan still finds.
void Selector::Uninit() {
    running_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    FD_ZERO(&readSet_);
    FD_ZERO(&writeSet_);
    FD_ZERO(&errorSet_);
    for (auto& entry : sockets_) {
        entry.second->Close();
    }
}

bool Selector::Register(SocketBase* sock) {
    if (sock == nullptr) {
        return false;
    }
    const int fd = sock->GetHandle();
    if (fd == -1) {
        SELECTOR_FATAL("[cms] register a socket without descriptor");
    }
    // FD_SET on a descriptor at or above FD_SETSIZE would write past the end of an fd_set.
    if (fd < 0 || fd >= FD_SETSIZE) {
        MV_LOGE("[cms] register fd:%d out of the select range", fd);
        return false;
    }
    SocketBase* displaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end()) {
            // Registering the same object again only reapplies its mask.
            if (it->second == sock) {
                SetEventsLocked(fd, sock->GetEvents());
                return true;
            }
            // The old object is replaced here, under the lock. It is removed after the lock is
            // released because Unregister takes mutex_ itself.
            displaced = it->second;
            it->second = sock;
        } else {
            sockets_.emplace(fd, sock);
        }
        // maxFd_ only grows here; it shrinks in RemoveNow.
        if (fd > maxFd_) {
            maxFd_ = fd;
        }
        SetEventsLocked(fd, sock->GetEvents());
    }
    if (displaced != nullptr) {
        // The descriptor now belongs to the new socket: the old object must
        // not close it when it goes.
        if (displaced->fd == fd) {
            displaced->fd = -1;
        }
        // The map now points at the new socket, so RemoveNow's lookup misses the displaced one and
        // only deletes it. During Process it is queued instead.
        Unregister(displaced);
    }
    return true;
}

void Selector::Unregister(SocketBase* sock) {
    if (sock == nullptr) {
        MV_LOGD("[cms] Unregister sock is null");
        return;
    }
    // Deleting now would leave the Process walk holding a pointer to a freed object, so the
    // removal waits in the queue.
    if (processing_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removeQueue_.push_back(sock);
        }
        MV_LOGD("[cms] delay Unregister fd:%d", sock->GetHandle());
        return;
    }
    RemoveNow(sock);
}

void Selector::ChangeEvent(SocketBase* sock) {
    if (sock == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = sock->GetHandle();
    if (fd == -1) {
        SELECTOR_FATAL("[cms] change events of a socket without descriptor");
    }
    auto it = sockets_.find(fd);
    // Another object registered under the same descriptor counts as unregistered too.
    if (it == sockets_.end() || it->second != sock) {
        SELECTOR_FATAL("[cms] change events of an unregistered socket");
    }
    SetEventsLocked(fd, sock->GetEvents());
}

bool Selector::Process() {
    if (!running_) {
        return false;
    }
    fd_set readyRead;
    fd_set readyWrite;
    fd_set readyError;
    int maxFd;
    struct timeval timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // select overwrites the sets and, on Linux, the timeout it is given, so it works on
        // copies. The lock is not held during the wait, so other threads can call ChangeEvent
        // meanwhile.
        readyRead = readSet_;
        readyWrite = writeSet_;
        readyError = errorSet_;
        maxFd = maxFd_;
        timeout = timeout_;
    }
    // With nothing registered, maxFd is -1, nfds is 0 and select just waits for the timeout.
    int ready = select(maxFd + 1, &readyRead, &readyWrite, &readyError, &timeout);
    // A failure after Uninit is not logged. A running loop looks for descriptors the system no
    // longer knows.
    if (ready < 0) {
        if (running_) {
            MV_LOGE("[cms] selector select failed, errno:%d.", errno);
            ClearInvalidSocket();
        }
        return true;
    }
    if (ready == 0) {
        return true;
    }

    processing_ = true;
    // Walk in ascending descriptor order. Handlers may register sockets and
    // change masks; removals wait in the queue, so an entry stays valid.
    int last = -1;
    // ready counts set bits across all three sets, so a descriptor ready to read and write counts
    // twice. The walk ends once every bit is consumed.
    while (ready > 0 && running_) {
        int fd;
        SocketBase* sock;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The next entry is looked up afresh under the lock after each socket, so no iterator
            // is held across handler calls. For example, with last 5 and keys 3, 7 and 9, the next
            // entry is 7.
            auto it = sockets_.upper_bound(last);
            if (it == sockets_.end()) {
                break;
            }
            fd = it->first;
            sock = it->second;
        }
        last = fd;
        // A socket whose OnRead returns -1 still gets OnWrite and OnError in this pass, because
        // its deletion is only queued.
        if (FD_ISSET(fd, &readyRead)) {
            --ready;
            if (sock->OnRead() == -1) {
                Unregister(sock);
            }
        }
        if (FD_ISSET(fd, &readyWrite)) {
            --ready;
            if (sock->OnWrite() == -1) {
                Unregister(sock);
            }
        }
        if (FD_ISSET(fd, &readyError)) {
            --ready;
            if (sock->OnError() == -1) {
                Unregister(sock);
            }
        }
    }
    processing_ = false;
    RemoveQueued();
    return true;
}

SocketBase* Selector::FindSocketServer(int fd) {
    MV_LOGI("find fd:%d", fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end()) {
            return it->second;
        }
    }
    MV_LOGI("no such fd:%d", fd);
    return nullptr;
}

SocketBase* Selector::GetSocketByName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : sockets_) {
        // At most 16 characters are compared, the length the name field holds.
        if (strncasecmp(entry.second->GetName(), name, 16) == 0) {
            return entry.second;
        }
    }
    return nullptr;
}

bool Selector::CheckCmsExist(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : sockets_) {
        // Unlike GetSocketByName, the whole name is compared, still ignoring case.
        if (strcasecmp(entry.second->GetName(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

void Selector::Clear() {
    // Pointers are gathered under the lock but closed and deleted after it. A set drops a socket
    // that is both registered and queued, so nothing is deleted twice.
    std::vector<SocketBase*> doomed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<SocketBase*> seen;
        for (auto& entry : sockets_) {
            if (seen.insert(entry.second).second) {
                doomed.push_back(entry.second);
            }
        }
        // Sockets waiting for removal go now as well, each once.
        for (SocketBase* sock : removeQueue_) {
            if (seen.insert(sock).second) {
                doomed.push_back(sock);
            }
        }
        removeQueue_.clear();
        sockets_.clear();
        FD_ZERO(&readSet_);
        FD_ZERO(&writeSet_);
        FD_ZERO(&errorSet_);
        maxFd_ = -1;
    }
    for (SocketBase* sock : doomed) {
        sock->Close();
        delete sock;
    }
}

void Selector::ClearInvalidSocket() {
    std::vector<std::pair<int, SocketBase*>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries are copied because Unregister takes the lock for each socket.
        entries.assign(sockets_.begin(), sockets_.end());
    }
    for (auto& entry : entries) {
        int type = 0;
        socklen_t len = sizeof(type);
        // The SO_TYPE query only probes the descriptor. Only EBADF counts as gone; any other error
        // keeps the socket.
        if (getsockopt(entry.first, SOL_SOCKET, SO_TYPE, &type, &len) == 0 || errno != EBADF) {
            continue;
        }
        SocketBase* sock = entry.second;
        // The descriptor is gone: the object must not close a number that
        // may already belong to someone else.
        if (sock->fd == entry.first) {
            sock->fd = -1;
        }
        Unregister(sock);
    }
}

int Selector::GetMaxFd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxFd_;
}

// The fast path is the socket's current descriptor, and it matches only when the map holds this
// very object.
std::map<int, SocketBase*>::iterator Selector::FindEntryLocked(SocketBase* sock) {
    auto it = sockets_.find(sock->GetHandle());
    if (it != sockets_.end() && it->second == sock) {
        return it;
    }
    // A socket that closed its descriptor is still registered under the old one.
    for (it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->second == sock) {
            return it;
        }
    }
    return sockets_.end();
}

void Selector::RecomputeMaxFdLocked() {
    // The map is ordered, so the last key is the highest: keys {3, 8} give 8.
    maxFd_ = sockets_.empty() ? -1 : sockets_.rbegin()->first;
}

void Selector::SetEventsLocked(int fd, int events) {
    // All three bits are cleared first so that a narrower mask drops old events. A mask of 0 takes
    // the descriptor out of every set.
    FD_CLR(fd, &readSet_);
    FD_CLR(fd, &writeSet_);
    FD_CLR(fd, &errorSet_);
    if (events & SOCK_EVENT_READ) {
        FD_SET(fd, &readSet_);
    }
    if (events & SOCK_EVENT_WRITE) {
        FD_SET(fd, &writeSet_);
    }
    if (events & SOCK_EVENT_ERROR) {
        FD_SET(fd, &errorSet_);
    }
}

void Selector::RemoveNow(SocketBase* sock) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = FindEntryLocked(sock);
        if (it != sockets_.end()) {
            const int fd = it->first;
            SetEventsLocked(fd, 0);
            sockets_.erase(it);
            // maxFd_ is recomputed only when the highest descriptor went.
            if (fd == maxFd_) {
                RecomputeMaxFdLocked();
            }
        }
    }
    // The socket is deleted even when no entry was found, so an unregistered object passed here is
    // freed as well.
    delete sock;
}

void Selector::RemoveQueued() {
    std::list<SocketBase*> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue is swapped out under the lock, so RemoveNow can take the lock for each socket.
        // A socket whose OnRead and OnWrite both returned -1 is queued twice, and the set removes
        // it once.
        queue.swap(removeQueue_);
    }
    std::set<SocketBase*> seen;
    for (SocketBase* sock : queue) {
        if (seen.insert(sock).second) {
            RemoveNow(sock);
        }
    }
}
