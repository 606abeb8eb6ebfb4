// Run by the service manager after pellowd ended abnormally: leaves the abort
// marker that makes the next pellowd hold map orders back while redirection
// clients come back. The run folder is shared, so the marker is created only
// as a new file, never through a link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "PellowLog.h"
#include "PellowProtocol.h"

int main() {
    std::string marker = pellow::run_path(pellow::kAbortMarkerName);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
        fprintf(stderr, "pellowd abort marker not written: %s\n", marker.c_str());
        return 1;
    }
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}
