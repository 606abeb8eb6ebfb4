#include "Torvin/OwnFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Torvin/LocalSocket.h"

namespace torvin {
namespace {

std::string SystemError(const std::string& what, int error) {
    return what + ": " + strerror(error);
}

}  // namespace

int OpenOwnFolder(const std::string& path, std::string* why, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *why = SystemError(path, errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        // A link or file in the folder's place: say whose.
        if ((error == ENOTDIR || error == ELOOP) && lstat(path.c_str(), &st) == 0) {
            *why = path + ", not a folder, is held by " + OwnerText(st.st_uid);
        } else {
            *why = SystemError(path, error);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = SystemError(path, errno);
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *why = path + " is held by " + OwnerText(st.st_uid);
        close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
        *why = SystemError(path, errno);
        close(fd);
        return -1;
    }
    return fd;
}

int OpenOwnFileIn(int folderFd, const std::string& name, int flags, std::string* why) {
    int fd =
        openat(folderFd, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        *why = SystemError(name, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = name + " is not a file of uid " + std::to_string(geteuid());
        close(fd);
        return -1;
    }
    // Blocking from here on, as every file of ours.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace torvin
