// A select loop over registered SocketBase objects. The selector owns the
// sockets from registration on and deletes them when they are unregistered;
// one thread calls Process in a loop and the handlers run in that thread.
// Other threads may change a socket's mask and call ChangeEvent.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "Torvin/SelectSocket.h"

class Selector {
public:
    // timeoutMs is the wait of one select cycle; the first argument plays no part.
    Selector(int maxSockets, long timeoutMs);
    ~Selector();
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    bool Init();
    // Stops the loop and closes every registered socket; they stay registered
    // until Clear or destruction.
    void Uninit();

    // Takes ownership of an open socket (descriptor below FD_SETSIZE) and
    // applies its mask; a different socket registered under the same
    // descriptor is unregistered first. False, leaving ownership with the
    // caller, for null or a descriptor out of range.
    bool Register(SocketBase* sock);
    // Removes and deletes the socket; during Process only after the walk.
    void Unregister(SocketBase* sock);
    // Brings the descriptor sets in step with the socket's mask.
    void ChangeEvent(SocketBase* sock);

    // One select cycle and the handlers of the ready sockets; false when the
    // selector is not running.
    bool Process();

    SocketBase* FindSocketServer(int fd);
    // The first socket in descriptor order whose name matches in its first 16
    // characters, ignoring case.
    SocketBase* GetSocketByName(const char* name);
    bool CheckCmsExist(const std::string& name);

    // Closes and deletes every registered socket.
    void Clear();
    // Unregisters the sockets whose descriptors the system no longer knows.
    void ClearInvalidSocket();

    // The highest registered descriptor, -1 when none.
    int GetMaxFd() const;

private:
    std::map<int, SocketBase*>::iterator FindEntryLocked(SocketBase* sock);
    void RecomputeMaxFdLocked();
    void SetEventsLocked(int fd, int events);
    // Drops the socket's entry (when registered) and deletes it.
    void RemoveNow(SocketBase* sock);
    void RemoveQueued();

    mutable std::mutex mutex_;
    std::list<SocketBase*> removeQueue_;
    std::map<int, SocketBase*> sockets_;
    struct timeval timeout_;
    std::atomic<bool> processing_{false};
    std::atomic<bool> running_{false};
    fd_set readSet_;
    fd_set writeSet_;
    fd_set errorSet_;
    int maxFd_ = -1;
    [[maybe_unused]] int maxSockets_;
};
