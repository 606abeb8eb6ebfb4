// Client end of a stream socket: a unix-domain socket given by its path, or a
// TCP connection given by host and port. Connects blocking, or non-blocking
// with a bounded wait for the connection; reports readiness; reads and writes
// with loops that stop at end-of-file or when a non-blocking socket has
// nothing more to give or take. Time-outs are in milliseconds.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ECSocketClient {
public:
    enum Kind { kUnix = 1, kTcp = 2 };
    // Readiness results of CheckRWable.
    enum { kNotReady = 0, kReadable = 1, kWritable = 2, kReadWritable = 3, kError = -1 };
    // Modes of CheckRWable.
    enum { kCheckRead = 1, kCheckWrite = 2, kCheckBoth = 3 };

    // A unix-domain client for path. Neither constructor connects.
    ECSocketClient(const std::string& path, bool blocking, long timeoutMs);
    // A TCP client for host (a name or an address text) and port.
    ECSocketClient(const std::string& host, uint16_t port, bool blocking, long timeoutMs);
    // Closes an open socket.
    virtual ~ECSocketClient();
    ECSocketClient(const ECSocketClient&) = delete;
    ECSocketClient& operator=(const ECSocketClient&) = delete;

    // Closes an open socket first. A non-blocking client waits up to the
    // time-out for the connection and returns true only once it is made.
    virtual bool Connect();

    // Reads until length bytes have arrived; returns length, or fewer when the
    // peer closed (the socket is then closed) or a non-blocking socket had no
    // more; -1 on an error or when no socket is open. The time-out is not used.
    ssize_t RecvData(unsigned char* buffer, size_t length, long timeout);
    // Writes until length bytes are sent; returns length, or fewer when a
    // non-blocking socket takes no more now; -1 on an error or when no socket
    // is open. The time-out is not used.
    ssize_t SendData(const unsigned char* data, size_t length, long timeout);

    // One wait of at most ms for the readiness of mode: 0, 1, 2, 3 or -1.
    int CheckRWable(int mode, long ms);
    // 1 ready, 0 not ready (also when interrupted), -1 error or no socket.
    int CheckReadable(long ms);
    int CheckWriteable(long ms);

    // Sets or clears O_NONBLOCK on the open socket.
    bool SetSocketBlock(bool blocking);
    // Closes the socket when open; the descriptor becomes -1.
    void Close();

    int GetSocket() const { return mFd; }
    bool IsOpen() const { return mFd >= 0; }

protected:
    std::string mAddress;  // unix path, or host for TCP
    uint16_t mPort = 0;
    int mKind;
    long mTimeout;  // connect time-out in ms, for a non-blocking connect
    int mFd = -1;
    bool mBlocking;

private:
    // Both return true on success, or on a non-blocking connect in progress.
    bool UnixConnect();
    bool TcpConnect();
    // connect() on the open socket: true when connected, or in progress on a
    // non-blocking socket.
    bool StartConnect(const struct sockaddr* address, socklen_t length);
};
