#include "Morvane/CellSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Morvane/AsideCell.h"
#include "Morvane/AsideNames.h"
#include "Morvane/FolderEntry.h"
#include "Morvane/FolderWalk.h"

namespace morvane {
namespace shared {
namespace {

// Whether a folder is one root may take for a cell: root's own, and nobody
// else's to write in.
bool RootsOwnFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// The name a cell named as an earlier wardeck named it (an aside name) takes
// when it is swept first.
std::string RenamedCell(const std::string& earlier) {
    const size_t tail = 1 + 16 + strlen(kAsideEnd);
    return CellName(earlier.substr(1, earlier.size() - 1 - tail));
}

}  // namespace

void SweepCells(int folderFd, size_t* budget,
                const std::function<void(const std::string& name, bool gone)>& told) {
    // Only root makes folders of its own here, so that few names pass; the
    // names of others cost a look each and nothing of the budget.
    std::vector<std::string> cells;
    EachName(folderFd, [&](const char* name, unsigned char type) {
        struct stat st;
        if ((type == DT_DIR || type == DT_UNKNOWN) && IsCellName(name) &&
            EntryAt(folderFd, name, &st) && RootsOwnFolder(st)) {
            cells.emplace_back(name);
        }
        return true;
    });
    for (const std::string& name : cells) {
        if (*budget == 0) {
            return;
        }
        const int fd = openat(folderFd, name.c_str(), kOpenFolder);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        bool earlier = false;
        IsCellName(name.c_str(), &earlier);
        // Of an earlier wardeck's aside names only its cells, which held
        // what they put aside at "held": a user's entry made aside is the
        // user's, never root's.
        const bool cell = fstat(fd, &st) == 0 && RootsOwnFolder(st) &&
                          !EntryAt(fd, AsideCell::kKept) &&
                          (!earlier || EntryAt(fd, AsideCell::kHeld));
        if (!cell || !LockCell(fd)) {
            close(fd);
            continue;
        }
        // An earlier cell is known by its "held" only until that is gone:
        // it takes a cell's name first, under which a later pass finds it.
        std::string now = name;
        if (earlier) {
            const std::string renamed = RenamedCell(name);
            if (!renamed.empty() && renameat2(folderFd, name.c_str(), folderFd, renamed.c_str(),
                                              RENAME_NOREPLACE) == 0) {
                now = renamed;
            }
        }
        const bool gone =
            ClearFolder(fd, budget) && unlinkat(folderFd, now.c_str(), AT_REMOVEDIR) == 0;
        close(fd);
        told(now, gone);
    }
}

}  // namespace shared
}  // namespace morvane
