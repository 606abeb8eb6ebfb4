#include "Torvin/TcpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Lists every table choice so that each lookup runs once per source; a new enumerator belongs here
// and in TableName.
const torvin::TcpTable kTables[] = {torvin::TcpTable::kAny, torvin::TcpTable::kNetlink,
                                    torvin::TcpTable::kProcFile};

// Gives SCOPED_TRACE its label, so a failure shows which source failed; "?" is reached only for a
// value outside the three enumerators.
const char* TableName(torvin::TcpTable table) {
    switch (table) {
        case torvin::TcpTable::kAny:
            return "any";
        case torvin::TcpTable::kNetlink:
            return "netlink";
        case torvin::TcpTable::kProcFile:
            return "proc file";
    }
    return "?";
}

// A listener on 127.0.0.1 with a port the system picks.
class Loopback {
public:
    // Binding to port 0 lets the system pick the port, and getsockname then writes the chosen port
    // back into address_, which Connect and address() rely on. The chain stops at the first
    // failing call, so errno is that call's; the failure is non-fatal, and the test's later ASSERT
    // on Connect or Accept is what ends it.
    Loopback() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        memset(&address_, 0, sizeof(address_));
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address_);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0 ||
            listen(fd_, 4) != 0) {
            ADD_FAILURE() << "no loopback listener: " << strerror(errno);
        }
    }
    ~Loopback() { close(fd_); }
    const sockaddr_in& address() const { return address_; }
    // Blocks until a connection is queued, so it is called only after a Connect or the child's
    // connect.
    int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

    // Connects a new socket of this process; -1 on failure.
    int Connect() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

private:
    int fd_ = -1;
    sockaddr_in address_;
};

// The uid starts at (uid_t)-2, so a lookup that reports success without writing it fails the
// comparison.
void ExpectUidInEveryTable(int accepted, uid_t expected) {
    for (torvin::TcpTable table : kTables) {
        SCOPED_TRACE(TableName(table));
        uid_t uid = static_cast<uid_t>(-2);
        EXPECT_TRUE(torvin::TcpPeerUidOfSocket(accepted, &uid, table));
        EXPECT_EQ(uid, expected);
    }
}

}  // namespace

TEST(TcpPeer, OwnConnectionIsOurOwnUid) {
    Loopback server;
    int client = server.Connect();
    ASSERT_GE(client, 0);
    int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    ExpectUidInEveryTable(accepted, geteuid());
    // The client's own end is no accepted connection of anybody's.
    uid_t uid;
    for (torvin::TcpTable table : kTables) {
        SCOPED_TRACE(TableName(table));
        sockaddr_in local = server.address();
        sockaddr_in stranger = local;
        // Pairing port 1 as the far end with the listener's address names a connection that no
        // socket holds, so every source must report failure.
        stranger.sin_port = htons(1);
        EXPECT_FALSE(torvin::TcpPeerUid(reinterpret_cast<sockaddr*>(&stranger),
                                        reinterpret_cast<sockaddr*>(&local), &uid, table));
    }
    close(client);
    close(accepted);
}

TEST(TcpPeer, HostileConnectionOfAnotherUserIsThatUsersUid) {
    // Only root may switch the child to another uid and gid.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    const uid_t kNobody = 65534;
    Loopback server;
    sockaddr_in address = server.address();
    // The child blocks reading release[0] until the parent closes release[1]. This keeps the
    // child's end of the connection open while the parent looks up its owner.
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls between fork and exit.
        close(release[1]);
        // setgid comes first because once setuid drops root, the gid change would be refused. Exit
        // codes 2 and 3 tell the two failures apart in the status checked below.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(2);
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(3);
        }
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(release[0]);
    int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    ExpectUidInEveryTable(accepted, kNobody);
    // Closing the write end makes the child's read return 0, so it exits; waitpid reaps it, so its
    // socket is closed before the lookups that follow.
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Once the peer has gone, no process holds its end, and nobody answers
    // for the connection (a closed end would otherwise read as root's).
    for (torvin::TcpTable table : kTables) {
        SCOPED_TRACE(TableName(table));
        uid_t uid;
        EXPECT_FALSE(torvin::TcpPeerUidOfSocket(accepted, &uid, table)) << uid;
    }
    close(accepted);
}

// The third uid is 65534 unless that is our own uid, in which case it is 65533. It therefore never
// coincides with the first case and must be refused.
TEST(TcpPeer, SessionPeersAreOurOwnUserAndRoot) {
    struct Case {
        uid_t uid;
        bool allowed;
    } cases[] = {
        {geteuid(), true},
        {0, true},
        {geteuid() == 65534 ? 65533u : 65534u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torvin::IsSessionPeerUid(c.uid), c.allowed) << c.uid;
    }
}
