/*
 * Makes, holds and removes one of root's cells in a shared folder. The constructor keeps its own
 * copy of the folder descriptor and tries up to four random names through Make. Make creates the
 * folder 0700, opens it, locks it, and checks that it is the euid's and still stands at its name.
 * Only then is fd_ set; otherwise error_ keeps the last errno. MakePlaceholder and Clear act
 * through fd_. The destructor removes the cell if it is empty and closes both descriptors.
 */
#include "Morvane/AsideCell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Morvane/AsideNames.h"
#include "Morvane/FolderEntry.h"
#include "Morvane/FolderWalk.h"

namespace morvane {
namespace shared {

AsideCell::AsideCell(int folderFd, const std::string& name) {
    folderFd_ = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    // EEXIST only seeds a nonzero error so that the loop makes a first attempt. If the dup failed,
    // its errno stands and no attempt is made.
    error_ = folderFd_ < 0 ? errno : EEXIST;
    for (int attempt = 0; attempt < 4 && error_ != 0 && folderFd_ >= 0; ++attempt) {
        error_ = Make(name);
    }
}

AsideCell::~AsideCell() {
    // fd_ is closed after the unlink, so the lock held until then keeps a sweep from taking the
    // cell in between.
    if (fd_ >= 0) {
        unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR);  // only when empty
        close(fd_);
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
    }
}

bool AsideCell::MakePlaceholder(bool folder) {
    // Anything already at kHeld, of whatever kind, counts as success.
    if (EntryAt(fd_, kHeld)) {
        return true;
    }
    if (folder) {
        return mkdirat(fd_, kHeld, 0700) == 0;
    }
    // O_EXCL with O_NOFOLLOW fails on anything placed there since the check, rather than opening
    // it.
    const int file = openat(fd_, kHeld, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file >= 0 && close(file) == 0;
}

bool AsideCell::Clear(size_t budget) {
    // ClearFolder lowers only this call's copy of budget. On any failure fd_ stays open and
    // locked, so the destructor can still try its empty-only removal.
    if (fd_ < 0 || EntryAt(fd_, kKept) || !ClearFolder(fd_, &budget) ||
        unlinkat(folderFd_, name_.c_str(), AT_REMOVEDIR) != 0) {
        return false;
    }
    close(fd_);
    // Reset, so the destructor does not try to remove the name a second time.
    fd_ = -1;
    return true;
}

int AsideCell::Make(const std::string& name) {
    name_ = CellName(name);
    if (name_.empty()) {
        // EAGAIN for no random bytes, so the constructor tries again with a fresh name.
        return EAGAIN;
    }
    if (mkdirat(folderFd_, name_.c_str(), 0700) != 0) {
        return errno;
    }
    const int fd = openat(folderFd_, name_.c_str(), kOpenFolder);
    struct stat st;
    // Locked before anyone could take it for a leftover, and still the
    // cell at its name: a sweep that came between removed an empty
    // folder, and another name is tried.
    if (fd < 0 || !LockCell(fd) || fstat(fd, &st) != 0 || st.st_uid != geteuid() ||
        !NameIs(folderFd_, name_.c_str(), st.st_dev, st.st_ino)) {
        // Failures after the open all report EEXIST, so the constructor tries another name.
        const int error = fd < 0 ? errno : EEXIST;
        if (fd >= 0) {
            close(fd);
        }
        return error;
    }
    fd_ = fd;
    return 0;
}

bool LockCell(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace shared
}  // namespace morvane
