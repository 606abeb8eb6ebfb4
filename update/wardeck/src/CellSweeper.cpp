#include "CellSweeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

#include "Morvane/CellSweep.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"

namespace wardeck {
namespace {

constexpr int kBusyPauseMs = 1000;

}  // namespace

bool SweepCellsOnce(std::set<std::string>* told) {
    using morvane::shared::Folder;
    size_t budget = morvane::shared::kSweepEntries;
    for (Folder folder : {Folder::kRun, Folder::kTmp, Folder::kLog}) {
        std::string why;
        const int folderFd = torvin::OpenSharedFolder(folder, &why);
        if (folderFd < 0) {
            continue;  // not made yet: nothing of root's in it
        }
        const std::string dir = torvin::paths::SharedDir(folder);
        morvane::shared::SweepCells(folderFd, &budget, [&](const std::string& name, bool gone) {
            const std::string path = dir + "/" + name;
            if (!gone && told->insert(path).second) {
                MV_LOGW(
                    "%s: root's cell still holds what was put aside there; its removal goes on "
                    "at the next sweeps",
                    path.c_str());
            } else if (gone && told->erase(path) != 0) {
                MV_LOGI("%s: root's cell is removed", path.c_str());
            }
        });
        close(folderFd);
    }
    return budget > 0;
}

void RunCellSweeper(int intervalMs) {
    // Ends with its parent: a sweep of a wardeck that is gone would run on
    // beside the next one.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(0);
    }
    std::set<std::string> told;
    for (;;) {
        // A pass that used its whole budget left work: the next one comes
        // after a short pause, so that many cells go within a minute or two
        // while no pass takes the disk for long.
        poll(nullptr, 0, SweepCellsOnce(&told) ? intervalMs : std::min(intervalMs, kBusyPauseMs));
    }
}

}  // namespace wardeck
