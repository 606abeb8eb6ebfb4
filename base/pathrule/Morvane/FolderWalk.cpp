#include "Morvane/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace morvane {
namespace shared {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool IsDots(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

}  // namespace

std::string RandomHex() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

bool EachName(int folderFd, const std::function<bool(const char* name, unsigned char type)>& each) {
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        if (!IsDots(entry->d_name) && !each(entry->d_name, entry->d_type)) {
            break;
        }
    }
    closedir(dir);
    return true;
}

std::vector<std::string> NamesIn(int folderFd, size_t max) {
    std::vector<std::string> names;
    if (max > 0) {
        EachName(folderFd, [&](const char* name, unsigned char) {
            names.emplace_back(name);
            return names.size() < max;
        });
    }
    return names;
}

void TakeFolder(int fd) {
    if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0700) != 0) {
        // Root's own cell as a user in tests: the owner is already this user.
    }
}

void EmptyFolder(int cellFd, const char* name, size_t* budget) {
    const int fd = openat(cellFd, name, kOpenFolder);
    if (fd < 0) {
        return;
    }
    // Root's already when it came in; a cell an earlier wardeck left may
    // hold one that is not.
    TakeFolder(fd);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (*budget > 0) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (IsDots(entry->d_name)) {
            continue;
        }
        --*budget;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder =
                fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!folder) {
            unlinkat(fd, entry->d_name, 0);
            continue;
        }
        if (unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) {
            continue;
        }
        // Root's before it moves: nobody else can rename what this folder
        // holds any more, so the folder taken is the one moved.
        const int inner = openat(fd, entry->d_name, kOpenFolder);
        if (inner < 0) {
            continue;
        }
        TakeFolder(inner);
        close(inner);
        renameat2(fd, entry->d_name, cellFd, ("d" + RandomHex()).c_str(), RENAME_NOREPLACE);
    }
    closedir(dir);
}

bool ClearFolder(int cellFd, size_t* budget) {
    for (;;) {
        const std::vector<std::string> names = NamesIn(cellFd, 256);
        if (names.empty()) {
            return true;
        }
        for (const std::string& name : names) {
            // Each name costs one, so that one that cannot go (a mount
            // point) ends the loop with the budget.
            if (*budget == 0) {
                return false;
            }
            --*budget;
            struct stat st;
            if (fstatat(cellFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                unlinkat(cellFd, name.c_str(), 0);
            } else if (unlinkat(cellFd, name.c_str(), AT_REMOVEDIR) != 0) {
                EmptyFolder(cellFd, name.c_str(), budget);
                unlinkat(cellFd, name.c_str(), AT_REMOVEDIR);
            }
        }
    }
}

}  // namespace shared
}  // namespace morvane
