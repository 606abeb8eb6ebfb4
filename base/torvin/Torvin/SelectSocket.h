// One non-blocking socket of a select loop: a derived class handles read,
// write and error readiness; the owner sets the event mask and tells the
// Selector with Selector::ChangeEvent. The constructors, the destructor and
// the default handlers are inline, so every program that derives from this
// class compiles them itself.
#pragma once

#include <unistd.h>

class Selector;

// Event mask bits.
enum SocketEvent { SOCK_EVENT_READ = 1, SOCK_EVENT_WRITE = 2, SOCK_EVENT_ERROR = 4 };

class SocketBase {
public:
    explicit SocketBase(Selector* owner) : selector(owner), fd(-1) { name[0] = '\0'; }
    SocketBase(Selector* owner, int handle) : selector(owner), fd(handle) { name[0] = '\0'; }
    // A socket that still holds its descriptor closes it.
    virtual ~SocketBase() {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }
    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;

    virtual int Init() { return 1; }
    // Handlers: -1 asks the selector to unregister (and delete) the socket,
    // any other result keeps it.
    virtual int OnRead() { return -1; }
    virtual int OnWrite() { return -1; }
    virtual int OnError() { return -1; }

    const char* GetName() const { return name; }
    int GetHandle() const { return fd; }
    int GetEvents() const { return events; }

    // Closes the descriptor when there is one; it becomes -1.
    void Close();
    // Switches the open socket between blocking and non-blocking mode. False
    // only when its status flags cannot be read.
    bool SetSocketBlock(bool blocking);

    // A combination of SOCK_EVENT_READ, SOCK_EVENT_WRITE and SOCK_EVENT_ERROR,
    // written by the owner, who then calls Selector::ChangeEvent.
    int events = 0;
    Selector* selector;
    // Up to 16 characters and a terminating zero byte, written by the owner.
    char name[17] = {};
    int fd;
};
