// Run by the service manager after pellowd ended abnormally: leaves the abort
// marker that makes the next pellowd hold map orders back while redirection
// clients come back. The marker lies in root's own run folder (made 0755 when
// missing, its parent must exist), which no other user can write: nobody can
// plant a name there, and the folder is reached without following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "OwnFiles.h"
#include "PellowLog.h"
#include "PellowProtocol.h"

namespace {

bool leave_marker(int folder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(folder, pellow::kAbortMarkerName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        struct stat st {};
        if (errno != EEXIST ||
            fstatat(folder, pellow::kAbortMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            return true;  // an earlier end's marker the daemon has not taken yet
        }
        // Only this user writes the folder: what else stands there is its own
        // leftover, cleared for the marker.
        int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (unlinkat(folder, pellow::kAbortMarkerName, flags) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return false;
}

}  // namespace

int main() {
    const std::string path = pellow::root_run_dir();
    std::string why;
    int folder = pellow::open_own_folder(path, &why, 0755);
    if (folder < 0) {
        fprintf(stderr, "pellowd abort marker not written: %s\n", why.c_str());
        return 1;
    }
    bool left = leave_marker(folder);
    int error = errno;
    close(folder);
    if (!left) {
        fprintf(stderr, "pellowd abort marker not written in %s: %s\n", path.c_str(),
                strerror(error));
        return 1;
    }
    return 0;
}
