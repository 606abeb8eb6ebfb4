/*
 * Opens a folder, then files inside it through the folder's descriptor, so open_own_folder comes
 * first. Each is kept only when owned by the effective uid; the folder must also lack group and
 * other write bits, and the file must be a regular file. Each failure closes what was opened and
 * returns -1 with text in *why.
 */
#include "OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pellow {

namespace {

std::string system_error(const std::string& what, int error) {
    return what + ": " + strerror(error);
}

}  // namespace

int open_own_folder(const std::string& path, std::string* why, mode_t mode) {
    // EEXIST is accepted: an existing path goes on to the checks below.
    if (mode != 0 && mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *why = system_error(path, errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved because callers test it afterwards, and ENOENT means a missing folder.
        const int error = errno;
        *why = system_error(path, error);
        errno = error;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = system_error(path, errno);
        close(fd);
        return -1;
    }
    // For example, mode 0755 passes and 0775 fails on S_IWGRP.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode_text[16];
        snprintf(mode_text, sizeof(mode_text), "%o", static_cast<unsigned>(st.st_mode & 07777));
        *why = path + " is not a folder that only uid " + std::to_string(geteuid()) +
               " writes (uid " + std::to_string(st.st_uid) + ", mode " + mode_text + ")";
        close(fd);
        // EPERM keeps a refused folder apart from a missing one.
        errno = EPERM;
        return -1;
    }
    return fd;
}

int open_own_file_in(int folder, const std::string& name, int flags, mode_t mode,
                     std::string* why) {
    int fd =
        openat(folder, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        *why = system_error(name, errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = name + " is not a regular file of uid " + std::to_string(geteuid());
        close(fd);
        return -1;
    }
    // Blocking is restored for later writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace pellow
