/*
 * Owns one close-on-exec pipe pair. init makes it, send writes every byte through Torvin's
 * WriteAll, and recv does one read. Both descriptors are -1 whenever no pair is open, and send and
 * recv check this first. destory, called from init and from the destructor, closes whatever is
 * open.
 */
#include "nadrel/PipeCommunication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Torvin/AtomicFile.h"
#include "Torvin/LogFile.h"

namespace nadrel {

PipeCommunication::PipeCommunication() = default;

PipeCommunication::~PipeCommunication() {
    destory();
}

bool PipeCommunication::init() {
    // A second init replaces the pair; never leak the first one.
    destory();
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of programs started with exec, while a forked child still
    // inherits them.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        MV_LOGE("open pipe failed");
        return false;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    return true;
}

bool PipeCommunication::send(const void* data, size_t length) {
    if (writeFd_ < 0) {
        MV_LOGE("write pipeFd is invalid");
        return false;
    }
    if (!torvin::WriteAll(writeFd_, data, length)) {
        MV_LOGE("write pipe failed, errno:%d", errno);
        return false;
    }
    return true;
}

ssize_t PipeCommunication::recv(void* buffer, ssize_t size) {
    if (readFd_ < 0) {
        MV_LOGE("read pipeFd is invalid");
        return -1;
    }
    if (size < 1) {
        return 0;
    }
    ssize_t count;
    do {
        count = read(readFd_, buffer, static_cast<size_t>(size));
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        MV_LOGE("reading from pipe failed, errno:%d", errno);
        return -1;
    }
    if (count == 0) {
        MV_LOGE("pipe close at opposite end");
    }
    return count;
}

void PipeCommunication::destory() {
    if (readFd_ >= 0) {
        close(readFd_);
        readFd_ = -1;
    }
    if (writeFd_ >= 0) {
        close(writeFd_);
        writeFd_ = -1;
    }
}

}  // namespace nadrel
