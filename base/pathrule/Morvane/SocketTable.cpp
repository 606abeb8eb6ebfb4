#include "Morvane/SocketTable.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace morvane {
namespace shared {
namespace {

std::atomic<TableRecordHook> g_hook{nullptr};

// The request for every unix socket that listens or is bound, with the
// device and inode of its file.
bool AskForTheTable(int fd) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = (1u << TCP_LISTEN) | (1u << TCP_CLOSE);
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(sizeof(ask));
}

// The file's device and inode in one record of the table, when it has them.
bool FileOfRecord(const nlmsghdr* header, unix_diag_vfs* vfs) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)))) {
        return false;
    }
    const char* at =
        reinterpret_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(unix_diag_msg));
    size_t rest = header->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)));
    while (rest >= NLA_HDRLEN) {
        nlattr attribute;
        memcpy(&attribute, at, sizeof(attribute));
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > rest) {
            return false;
        }
        if ((attribute.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_VFS &&
            attribute.nla_len >= NLA_HDRLEN + sizeof(unix_diag_vfs)) {
            memcpy(vfs, at + NLA_HDRLEN, sizeof(*vfs));
            return true;
        }
        const size_t step = NLA_ALIGN(attribute.nla_len);
        if (step >= rest) {
            return false;
        }
        at += step;
        rest -= step;
    }
    return false;
}

}  // namespace

int SocketBehind(ino_t ino) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    // The kernel answers at once; the limit only guards against a table that
    // never ends.
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (!AskForTheTable(fd)) {
        close(fd);
        return -1;
    }
    const TableRecordHook hook = g_hook.load();
    const uint32_t wanted = static_cast<uint32_t>(ino);
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got;
        do {
            got = recv(fd, buffer, sizeof(buffer), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            close(fd);
            return -1;
        }
        size_t left = static_cast<size_t>(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer);
             NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return header->nlmsg_type == NLMSG_DONE ? 0 : -1;
            }
            unix_diag_vfs vfs;
            if (FileOfRecord(header, &vfs) &&
                (hook == nullptr || hook(&vfs.udiag_vfs_dev, &vfs.udiag_vfs_ino)) &&
                vfs.udiag_vfs_ino == wanted) {
                // The rest of the dump costs as much again as what came
                // before: the kernel drops it with the socket.
                close(fd);
                return 1;
            }
        }
    }
}

void SetTableRecordHook(TableRecordHook hook) {
    g_hook.store(hook);
}

}  // namespace shared
}  // namespace morvane
