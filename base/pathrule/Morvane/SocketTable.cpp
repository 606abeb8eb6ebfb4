#include "Morvane/SocketTable.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace morvane {
namespace shared {
namespace {

std::atomic<TableRecordHook> g_hook{nullptr};

// One inode a caller asked for, and where its answer goes.
struct Asked {
    uint32_t inode;
    bool listeningOnly;
    int* result;
};

// The callers one read of the table serves: those that asked before it
// began.
struct Batch {
    std::vector<Asked> asked;
    bool done = false;
};

// The process's one read at a time, and the batch that waits for the next.
std::mutex g_tableMutex;
std::condition_variable g_readEnded;
bool g_reading = false;
std::shared_ptr<Batch> g_next;

// The request for the rows of the states, with the device and inode of each
// socket's file.
bool AskForTheTable(int fd, uint32_t states) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = states;
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(sizeof(ask));
}

// The socket's state and its file's device and inode in one record of the
// table, when it has them.
bool FileOfRecord(const nlmsghdr* header, uint8_t* state, unix_diag_vfs* vfs) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)))) {
        return false;
    }
    unix_diag_msg message;
    memcpy(&message, NLMSG_DATA(header), sizeof(message));
    *state = message.udiag_state;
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

// Marks every asked inode of batch that the record answers; false when
// every one is answered, so that the read can end.
bool Match(Batch& batch, uint8_t state, uint32_t inode, size_t* unanswered) {
    for (Asked& asked : batch.asked) {
        if (asked.inode == inode && *asked.result != 1 &&
            (!asked.listeningOnly || state == TCP_LISTEN)) {
            *asked.result = 1;
            --*unanswered;
        }
    }
    return *unanswered > 0;
}

// One read of the table for every inode of batch: each answer 1 where a
// socket of its rows was found, else 0, or -1 where the read failed.
void ReadTable(Batch& batch) {
    bool listeningOnly = true;
    for (Asked& asked : batch.asked) {
        *asked.result = 0;
        listeningOnly = listeningOnly && asked.listeningOnly;
    }
    size_t unanswered = batch.asked.size();
    auto fail = [&batch] {
        for (Asked& asked : batch.asked) {
            if (*asked.result != 1) {
                *asked.result = -1;
            }
        }
    };
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        fail();
        return;
    }
    // The kernel answers at once; the limit only guards against a table that
    // never ends.
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Sockets that only wait in their state, bound or not, are the many a
    // user can make: where only listening ones count, the kernel skips them.
    const uint32_t states =
        listeningOnly ? (1u << TCP_LISTEN) : (1u << TCP_LISTEN) | (1u << TCP_CLOSE);
    if (!AskForTheTable(fd, states)) {
        close(fd);
        fail();
        return;
    }
    const TableRecordHook hook = g_hook.load();
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t got;
        do {
            got = recv(fd, buffer, sizeof(buffer), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            close(fd);
            fail();
            return;
        }
        size_t left = static_cast<size_t>(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer);
             NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                if (header->nlmsg_type == NLMSG_ERROR) {
                    fail();
                }
                return;
            }
            uint8_t state = 0;
            unix_diag_vfs vfs;
            if (FileOfRecord(header, &state, &vfs) &&
                (hook == nullptr || hook(&vfs.udiag_vfs_dev, &vfs.udiag_vfs_ino)) &&
                !Match(batch, state, vfs.udiag_vfs_ino, &unanswered)) {
                // The rest of the dump costs as much again as what came
                // before: the kernel drops it with the socket.
                close(fd);
                return;
            }
        }
    }
}

}  // namespace

bool ConnectThroughDescriptor(int file, int type, int* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d", file);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    *error = rc == 0 ? 0 : errno;
    close(fd);
    return true;
}

int SocketBoundTo(int file) {
    int error = 0;
    if (!ConnectThroughDescriptor(file, SOCK_DGRAM, &error)) {
        return -1;
    }
    switch (error) {
        case 0:           // a datagram socket is bound there
        case EPROTOTYPE:  // a stream (or seqpacket) socket is
        case EPERM:       // a datagram socket connected to another is (or the file is
                          // immutable, and whatever stands there is kept)
            return 1;
        case ECONNREFUSED:  // none is
            return 0;
        default:
            return -1;
    }
}

int SocketBehind(ino_t ino, TableRows rows) {
    TableAsk ask;
    ask.inode = ino;
    ask.rows = rows;
    SocketsBehind(&ask, 1);
    return ask.result;
}

void SocketsBehind(TableAsk* asks, size_t count) {
    if (count == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(g_tableMutex);
    if (!g_next) {
        g_next = std::make_shared<Batch>();
    }
    const std::shared_ptr<Batch> mine = g_next;
    for (size_t i = 0; i < count; ++i) {
        asks[i].result = -1;
        mine->asked.push_back(Asked{static_cast<uint32_t>(asks[i].inode),
                                    asks[i].rows == TableRows::kListening, &asks[i].result});
    }
    while (!mine->done) {
        if (g_reading || g_next != mine) {
            g_readEnded.wait(lock);
            continue;
        }
        // This caller reads for every one of its batch; whoever asks from
        // now on waits for the next read.
        g_reading = true;
        g_next.reset();
        lock.unlock();
        ReadTable(*mine);
        lock.lock();
        mine->done = true;
        g_reading = false;
        g_readEnded.notify_all();
    }
}

void SetTableRecordHook(TableRecordHook hook) {
    g_hook.store(hook);
}

size_t TableJudgesWaiting() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    return g_next ? g_next->asked.size() : 0;
}

}  // namespace shared
}  // namespace morvane
