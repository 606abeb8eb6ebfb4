#include "Morvane/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Morvane/AsideNames.h"
#include "Morvane/FolderEntry.h"

namespace morvane {
namespace shared {
namespace {

bool IsDots(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

}  // namespace

bool EachName(int folderFd, const std::function<bool(const char* name, unsigned char type)>& each) {
    const int fd = openat(folderFd, ".", kOpenFolder);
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

void EmptyFolder(int cellFd, const char* name, size_t* budget) {
    const int fd = openat(cellFd, name, kOpenFolder);
    if (fd < 0) {
        return;
    }
    // Root's already when it came in; a cell an earlier wardeck left may
    // hold one that is not. One that stays its owner's is left whole: what
    // it holds could change under root's hands.
    DIR* dir = TakeFolder(fd) ? fdopendir(fd) : nullptr;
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
        struct stat st;
        const bool folder =
            entry->d_type == DT_DIR ||
            (entry->d_type == DT_UNKNOWN && EntryAt(fd, entry->d_name, &st) && S_ISDIR(st.st_mode));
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
        const bool taken = TakeFolder(inner);
        close(inner);
        if (taken) {
            renameat2(fd, entry->d_name, cellFd, ("d" + RandomHex()).c_str(), RENAME_NOREPLACE);
        }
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
            // point, a folder that stays its owner's) ends the loop with the
            // budget.
            if (*budget == 0) {
                return false;
            }
            --*budget;
            struct stat st;
            if (!EntryAt(cellFd, name.c_str(), &st)) {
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
