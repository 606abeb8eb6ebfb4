/*
 * Closes a socket's descriptor and switches its blocking mode. Close leaves a socket without a
 * descriptor (-1) alone, while SetSocketBlock on such a socket aborts the process.
 */
#include "Torvin/SelectSocket.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdlib>

#include "Torvin/LogFile.h"

void SocketBase::Close() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

bool SocketBase::SetSocketBlock(bool blocking) {
    if (fd == -1) {
        MV_LOGE("set block mode of a closed socket");
        abort();
    }
    // FIONBIO turns non-blocking mode on for a nonzero int and off for zero.
    int nonBlocking = blocking ? 0 : 1;
    ioctl(fd, FIONBIO, &nonBlocking);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        MV_LOGE("scok:%d get fcntl failed.", fd);
        return false;
    }
    // Only O_NONBLOCK changes; every other status flag read above is written back as it was.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) {
        MV_LOGE("sock: %d set fcntl block failed.", fd);
    }
    return true;
}
