/*
 * Decides whether an installation is running by looking for a mark file, and lets the installer
 * make and remove that mark. MarkFolder opens the mark's folder once as an O_PATH descriptor and
 * checks it with fstat. The lookups, creation and removals in UpdateMarkStands, Set and
 * RemoveUpdateMarkOf then go through fstatat, openat and unlinkat on that descriptor, so they act
 * in the folder that was checked. UpdateMark::Remove differs and unlinks by full path. The mark
 * holds its creator's pid and a line feed, which RemoveUpdateMarkOf reads back.
 */
#include "Torvin/UpdateMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"

namespace torvin {
namespace {

// The mark's folder, opened without following a link, and the mark's name
// in it.
struct MarkFolder {
    MarkFolder() {
        const std::string path = paths::UpdateMarkFile();
        // With no slash, rfind gives npos and npos + 1 wraps to 0, so folder and name both hold
        // the whole path.
        const size_t slash = path.rfind('/');
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
        // A link at the folder's own name is not followed, so it never stands in for the folder:
        // either this open fails or OwnedBy's S_ISDIR test does. errno is taken on the next line
        // before anything else can change it.
        fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
    }
    ~MarkFolder() {
        if (fd >= 0) {
            close(fd);
        }
    }
    MarkFolder(const MarkFolder&) = delete;
    MarkFolder& operator=(const MarkFolder&) = delete;

    // A folder of owner that nobody else may write into; st is filled.
    bool OwnedBy(uid_t owner, struct stat& st) const {
        // fstat on the held descriptor checks the very folder that the later *at calls use; st
        // stays unfilled when fd is negative.
        return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    std::string folder;
    std::string name;
    int fd = -1;
    int error = 0;  // of the folder's opening
};

}  // namespace

bool UpdateMarkStands(uid_t owner) {
    MarkFolder mark;
    struct stat st = {};
    if (mark.fd < 0) {
        if (mark.error == ENOENT) {
            return false;  // the updater never ran since the machine started
        }
        MV_LOGE("update mark folder %s cannot be looked into (%d, %s): taken as an update running",
                mark.folder.c_str(), mark.error, strerror(mark.error));
        return true;
    }
    if (!mark.OwnedBy(owner, st)) {
        MV_LOGE(
            "%s is not a folder of uid %u that only it writes (uid %u, mode %o): taken as an "
            "update running",
            mark.folder.c_str(), static_cast<unsigned>(owner), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777));
        return true;
    }
    // AT_SYMLINK_NOFOLLOW stats a link at the mark's name itself, so it fails S_ISREG below and
    // counts as an installation.
    if (fstatat(mark.fd, mark.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        MV_LOGE("update mark %s/%s cannot be looked up (%d, %s): taken as an update running",
                mark.folder.c_str(), mark.name.c_str(), errno, strerror(errno));
        return true;
    }
    // A wrong kind or owner is only logged; like a regular file of owner's, it falls through to
    // true.
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
        MV_LOGE("%s/%s is not a file of uid %u (uid %u, mode %o): taken as an update running",
                mark.folder.c_str(), mark.name.c_str(), static_cast<unsigned>(owner),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
    }
    return true;
}

UpdateMark::~UpdateMark() {
    Remove();
}

bool UpdateMark::Set() {
    MarkFolder mark;
    struct stat st;
    if (!mark.OwnedBy(geteuid(), st)) {
        MV_LOGE("%s is not a folder of uid %u that only it writes: no update mark",
                mark.folder.c_str(), geteuid());
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL with O_NOFOLLOW creates a new file and opens neither an existing file nor a link;
        // the second attempt runs only after a left mark was unlinked.
        int fd = openat(mark.fd, mark.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // set_ is raised before writing so that Remove below deletes a partly written mark;
            // Remove lowers it again, which makes the result false.
            set_ = true;
            bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            close(fd);
            if (!written) {
                MV_LOGE("write update mark %s/%s failed: %d, %s", mark.folder.c_str(),
                        mark.name.c_str(), errno, strerror(errno));
                Remove();
            }
            return set_;
        }
        if (errno != EEXIST) {
            break;
        }
        MV_LOGW("an update mark was left in %s: replaced", mark.folder.c_str());
        // ENOENT means the left mark is already gone, so the loop still retries; a second EEXIST
        // ends the loop and reports failure.
        if (unlinkat(mark.fd, mark.name.c_str(), 0) != 0 && errno != ENOENT) {
            break;
        }
    }
    MV_LOGE("make update mark %s/%s failed: %d, %s", mark.folder.c_str(), mark.name.c_str(), errno,
            strerror(errno));
    return false;
}

void UpdateMark::Remove() {
    if (!set_) {
        return;
    }
    // set_ drops before the unlink, so a second call or the destructor does nothing even when this
    // unlink failed.
    set_ = false;
    const std::string path = paths::UpdateMarkFile();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        MV_LOGE("remove update mark %s failed: %d, %s", path.c_str(), errno, strerror(errno));
    }
}

bool RemoveUpdateMarkOf(pid_t pid) {
    MarkFolder mark;
    struct stat st;
    if (!mark.OwnedBy(geteuid(), st)) {
        return false;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO at the mark's name; O_NOFOLLOW refuses a
    // link.
    int fd = openat(mark.fd, mark.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[32];
    // One read of at most 32 bytes; a failed read gives an empty text.
    ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    long long holder = -1;
    // With pid -1 the content is not checked; otherwise the text, for example "1234" from
    // "1234\n", must parse within 1..INT_MAX and equal pid.
    if (pid != -1 && (!ParseWholeDecimal(text, 1, INT_MAX, holder) || holder != pid)) {
        return false;
    }
    if (unlinkat(mark.fd, mark.name.c_str(), 0) != 0) {
        return false;
    }
    MV_LOGW("the update mark of process [%s], which has ended, removed", text.c_str());
    return true;
}

}  // namespace torvin
