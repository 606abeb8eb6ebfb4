#include "Morvane/FolderEntry.h"

#include <unistd.h>

namespace morvane {
namespace shared {

bool EntryAt(int folderFd, const char* name, struct stat* st) {
    struct stat seen;
    return fstatat(folderFd, name, st != nullptr ? st : &seen, AT_SYMLINK_NOFOLLOW) == 0;
}

bool NameIs(int folderFd, const char* name, dev_t dev, ino_t ino) {
    struct stat st;
    return EntryAt(folderFd, name, &st) && st.st_dev == dev && st.st_ino == ino;
}

bool TakeFolder(int fd) {
    // Root's cell as a user in tests: the owner is that user already.
    return fchown(fd, geteuid(), getegid()) == 0 && fchmod(fd, 0700) == 0;
}

}  // namespace shared
}  // namespace morvane
