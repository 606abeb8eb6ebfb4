// Run by the service manager after pellowd ended abnormally: leaves the abort
// marker that makes the next pellowd hold map orders back while redirection
// clients come back. The run folder is shared, so the marker is created only
// as a new file, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "PellowLog.h"
#include "PellowProtocol.h"

namespace {

int Create(const std::string& marker) {
    return open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

int main() {
    std::string marker = pellow::run_path(pellow::kAbortMarkerName);
    int fd = Create(marker);
    struct stat st {};
    // Something another user left at the name would be ignored by the daemon:
    // it gives way to the real marker.
    if (fd < 0 && errno == EEXIST && lstat(marker.c_str(), &st) == 0 &&
        !(S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid())) &&
        unlink(marker.c_str()) == 0) {
        fd = Create(marker);
    }
    if (fd < 0 && errno != EEXIST) {
        fprintf(stderr, "pellowd abort marker not written: %s\n", marker.c_str());
        return 1;
    }
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}
