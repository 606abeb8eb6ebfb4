// TCP helpers of the VDC links: name resolution into an address list, a
// connect with a time-out in two styles, and send and receive loops for each.
//
// Blocking style: the socket is blocking with kernel send and receive
// time-outs; it cannot be cancelled. Non-blocking style: every wait lasts at
// most 400 ms and is followed by a look at the caller's cancel flag (1 means
// cancel), so that another thread can end a request quickly.
//
// Results: a descriptor or byte count, or -1 failure, -2 time-out, -3 cancelled.
// Time-outs are whole seconds.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstdint>

// Resolves host and port (any family, TCP) into *out, which the caller frees
// with freeaddrinfo. False for a null argument, a port outside 0..65535 or a
// failed resolution.
bool make_addrinfo(const char* host, int port, struct addrinfo** out);

// A connected blocking socket whose kernel send and receive time-outs are the
// time-out; -1 failure, -2 not connected within the time-out.
int tcp_connect_to(const struct addrinfo* entry, int timeout);
// A connected non-blocking socket; -1 failure, -2 time-out, -3 cancelled.
int tcp_connect_to_nonblock(const struct addrinfo* entry, int timeout,
                            const std::atomic<int32_t>* cancel);

// The first socket that the single-address connect gives over the resolved
// list, else its last result; -1 for a null host or a failed resolution. The
// non-blocking form also stops at the first cancel.
int tcp_connect_host(const char* host, int port, int timeout);
int tcp_connect_host_nonblock(const char* host, int port, int timeout,
                              const std::atomic<int32_t>* cancel);

// length when everything was transferred; the count so far when a write
// returns 0 (a read finds the end of the stream); -1 error; -2 when the socket
// stayed not ready for the time-out (in 400 ms rounds); -3 cancelled.
int send_data_nonblock(int fd, const void* data, int length, int timeout,
                       const std::atomic<int32_t>* cancel);
int recv_data_nonblock(int fd, void* buffer, int length, int timeout,
                       const std::atomic<int32_t>* cancel);

// For sockets from tcp_connect_to: length, or the count so far when a write
// returns 0 (a read finds the end of the stream); -2 when the kernel's
// time-out expired; -1 on another error.
int send_data_block(int fd, const void* data, int length);
int recv_data_block(int fd, void* buffer, int length);
