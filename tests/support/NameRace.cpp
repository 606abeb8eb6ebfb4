/*
 * Builds both sides of a two-user race at one socket name. ListenAs makes a listening socket whose
 * file belongs to a given user. The two step factories return closures that a racing user calls
 * over and over. FreshServerStep binds a server beside the name, renames it onto the name only
 * while the name is free, and then watches that the name still leads to its own socket.
 * OnAndOffStep moves another socket onto the name and back off again. Both pass RENAME_NOREPLACE,
 * so a move never replaces whatever already stands at the name.
 */
#include "NameRace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "TestSupport.h"

namespace testsupport {
int ListenAs(const std::string& path, uid_t uid) {
    // The socket is created by this process and then given to uid with lchown, so the file's owner
    // is uid whoever made it.
    const int fd = BindUnixSocket(path, true, 16);
    if (fd < 0 || lchown(path.c_str(), uid, uid) != 0) {
        ADD_FAILURE() << "listen at " << path << ": " << strerror(errno);
    }
    return fd;
}

std::function<void()> FreshServerStep(const std::string& path, const std::string& mark) {
    const std::string fresh = path + ".fresh";
    return [path, mark, fresh] {
        // As the suite's servers start: bound and listening under another
        // name, then moved onto the name when it is free. (A socket bound at
        // the name itself is a file for a moment before the kernel binds it,
        // which nothing can tell from one whose server has gone.)
        unlink(fresh.c_str());
        const int fd = BindUnixSocket(fresh, true);
        if (fd < 0) {
            return;
        }
        struct stat mine;
        // The inode and device are taken before the move. A rename keeps both, so they identify
        // this socket at path afterwards.
        if (lstat(fresh.c_str(), &mine) != 0 ||
            renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            unlink(fresh.c_str());
            close(fd);
            return;
        }
        auto ours = [&] {
            struct stat st;
            return lstat(path.c_str(), &st) == 0 && st.st_ino == mine.st_ino &&
                   st.st_dev == mine.st_dev;
        };
        // Checks up to 200 times. Each time the socket is missing, it waits up to ten seconds for
        // it to come back, and a single wait that times out marks the server as lost and ends the
        // watch.
        for (int look = 0; look < 200; ++look) {
            if (!ours() && !WaitUntil(ours, 10000)) {
                // The mark is created empty and closed at once; its existence alone is the signal.
                close(open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
                break;
            }
        }
        // Unlinks path only when it is still this socket, so a socket someone else put there is
        // left alone.
        if (ours()) {
            unlink(path.c_str());
        }
        close(fd);
    };
}

std::function<void()> OnAndOffStep(const std::string& path, const std::string& own,
                                   const std::string& entry) {
    // Because the lambda is mutable, mover lives in the closure across calls, and a socket made
    // once is reused for as long as its file at own remains.
    int mover = -1;
    return [path, own, entry, mover]() mutable {
        if (access(entry.c_str(), F_OK) != 0) {
            const int made = BindUnixSocket(entry, false);
            if (made >= 0) {
                close(made);
            }
        }
        if (mover < 0 || access(own.c_str(), F_OK) != 0) {
            if (mover >= 0) {
                close(mover);
            }
            unlink(own.c_str());
            mover = BindUnixSocket(own, true);
        }
        // When path is taken this move fails without notice, and the accept attempts below then
        // run on a socket that cannot be reached at path. There are at most 50 attempts, and the
        // first connection accepted is closed at once and ends the loop.
        renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        for (int wait = 0; wait < 50 && mover >= 0; ++wait) {
            const int looked = accept4(mover, nullptr, nullptr, SOCK_CLOEXEC);
            if (looked >= 0) {
                close(looked);
                break;
            }
        }
        // The unlink clears the name when the move back fails, for instance because own exists
        // again.
        renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, own.c_str(), RENAME_NOREPLACE);
        unlink(path.c_str());
    };
}

}  // namespace testsupport
