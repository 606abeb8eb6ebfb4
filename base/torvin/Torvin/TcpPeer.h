// The local user behind a TCP connection on this machine: the TCP form of the
// SO_PEERCRED check that Torvin/LocalSocket.h makes on unix sockets. A server
// on the loopback address learns who connected from the kernel's record of
// the peer's socket, found by the connection's four addresses.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace torvin {

// Where a lookup reads the kernel's socket table.
enum class TcpTable {
    kAny,       // sock_diag over netlink, else /proc/net/tcp and tcp6
    kNetlink,   // sock_diag (INET_DIAG) over netlink only
    kProcFile,  // /proc/net/tcp and /proc/net/tcp6 only
};

// The uid owning the socket of this machine whose own address is `peer` and
// whose remote address is `local`: the other end of a connection that was
// accepted on `local`. Both addresses are IPv4 or both IPv6. False when no
// such socket is found (the peer closed, or it is not on this machine).
bool TcpPeerUid(const struct sockaddr* peer, const struct sockaddr* local, uid_t* uid,
                TcpTable table = TcpTable::kAny);

// The same for an accepted (connected) socket.
bool TcpPeerUidOfSocket(int fd, uid_t* uid, TcpTable table = TcpTable::kAny);

// Whether a peer may use a service of this user's session: our own uid or root.
bool IsSessionPeerUid(uid_t uid);

}  // namespace torvin
