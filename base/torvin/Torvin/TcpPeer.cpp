#include "Torvin/TcpPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace torvin {
namespace {

// One end of a connection as the kernel's tables hold it: the address in
// network order (4 or 16 bytes) and the port in network order.
struct Endpoint {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    size_t addressSize = 0;
    uint16_t port = 0;
};

bool ToEndpoint(const struct sockaddr* address, Endpoint& out) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
        out.family = AF_INET;
        memcpy(out.address, &in->sin_addr, 4);
        out.addressSize = 4;
        out.port = in->sin_port;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
        out.family = AF_INET6;
        memcpy(out.address, &in6->sin6_addr, 16);
        out.addressSize = 16;
        out.port = in6->sin6_port;
        return true;
    }
    return false;
}

bool SameEndpoint(const Endpoint& e, const uint32_t* address, uint16_t port) {
    return e.port == port && memcmp(e.address, address, e.addressSize) == 0;
}

// A socket that no process holds any more (closed, orphaned or in time-wait)
// is shown with inode 0 and as root's: it tells nothing of its owner, and a
// peer that has closed its end cannot be served anyway.

// An exact lookup: the kernel finds the socket as it would for a packet from
// `local` to `peer`, that is the socket bound to `peer` and connected to `local`.
bool UidByNetlink(const Endpoint& peer, const Endpoint& local, uid_t* uid) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } message;
    memset(&message, 0, sizeof(message));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = peer.port;
    message.request.id.idiag_dport = local.port;
    memcpy(message.request.id.idiag_src, peer.address, peer.addressSize);
    memcpy(message.request.id.idiag_dst, local.address, local.addressSize);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(message))) {
        alignas(struct nlmsghdr) char buffer[8192];
        ssize_t received;
        do {
            received = recv(fd, buffer, sizeof(buffer), 0);
        } while (received < 0 && errno == EINTR);
        size_t left = received > 0 ? static_cast<size_t>(received) : 0;
        // NLMSG_OK and NLMSG_NEXT, written out for an unsigned length that
        // never wraps.
        auto whole = [&left](const struct nlmsghdr* header) {
            return left >= sizeof(struct nlmsghdr) &&
                   header->nlmsg_len >= sizeof(struct nlmsghdr) && header->nlmsg_len <= left;
        };
        auto next = [&left](struct nlmsghdr* header) {
            size_t step = std::min<size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
            left -= step;
            return reinterpret_cast<struct nlmsghdr*>(reinterpret_cast<char*>(header) + step);
        };
        for (auto* header = reinterpret_cast<struct nlmsghdr*>(buffer); whole(header);
             header = next(header)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
                break;  // an error (no such socket) or the end
            }
            const auto* record = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header));
            // The kernel may fall back to a listener: only the very socket
            // counts, and only while a process holds it (inode not 0).
            if (record->idiag_family == peer.family && record->idiag_inode != 0 &&
                SameEndpoint(peer, record->id.idiag_src, record->id.idiag_sport) &&
                SameEndpoint(local, record->id.idiag_dst, record->id.idiag_dport)) {
                *uid = record->idiag_uid;
                found = true;
                break;
            }
        }
    }
    close(fd);
    return found;
}

// An address and port as /proc/net/tcp{,6} print them: the address as 32-bit
// words in host order, the port in host order, upper-case hex.
std::string ProcText(const Endpoint& e) {
    std::string text;
    char word[9];
    for (size_t i = 0; i < e.addressSize; i += 4) {
        uint32_t value;
        memcpy(&value, e.address + i, 4);
        snprintf(word, sizeof(word), "%08X", value);
        text += word;
    }
    char port[6];
    snprintf(port, sizeof(port), "%04X", ntohs(e.port));
    return text + ":" + port;
}

bool UidByProcFile(const Endpoint& peer, const Endpoint& local, uid_t* uid) {
    std::ifstream table(peer.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) {
        return false;
    }
    const std::string peerText = ProcText(peer);
    const std::string localText = ProcText(local);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st queues timer retransmits uid ...
        std::istringstream fields(line);
        std::string slot, own, remote, state, queues, timer, retransmits;
        unsigned long owner = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> owner >>
              timeout >> inode)) {
            continue;
        }
        if (inode != 0 && strcasecmp(own.c_str(), peerText.c_str()) == 0 &&
            strcasecmp(remote.c_str(), localText.c_str()) == 0) {
            *uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

}  // namespace

bool TcpPeerUid(const struct sockaddr* peer, const struct sockaddr* local, uid_t* uid,
                TcpTable table) {
    Endpoint peerEnd, localEnd;
    if (uid == nullptr || !ToEndpoint(peer, peerEnd) || !ToEndpoint(local, localEnd) ||
        peerEnd.family != localEnd.family) {
        return false;
    }
    if (table != TcpTable::kProcFile && UidByNetlink(peerEnd, localEnd, uid)) {
        return true;
    }
    if (table != TcpTable::kNetlink && UidByProcFile(peerEnd, localEnd, uid)) {
        return true;
    }
    return false;
}

bool TcpPeerUidOfSocket(int fd, uid_t* uid, TcpTable table) {
    struct sockaddr_storage peer, local;
    socklen_t peerLength = sizeof(peer);
    socklen_t localLength = sizeof(local);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0) {
        return false;
    }
    return TcpPeerUid(reinterpret_cast<struct sockaddr*>(&peer),
                      reinterpret_cast<struct sockaddr*>(&local), uid, table);
}

bool IsSessionPeerUid(uid_t uid) {
    return uid == geteuid() || uid == 0;
}

}  // namespace torvin
