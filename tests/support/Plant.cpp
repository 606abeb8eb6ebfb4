/*
 * Creates one filesystem entry of a chosen form as another user, for tests of how the owner's
 * programs meet leftovers. Each form but the live socket is made in one run as that user, and
 * success is an exit status of 0. The live socket goes to a HoldingUser whose child keeps the
 * listener open, and ok_ then takes that child's report.
 */
#include "Plant.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
const char* PlantFormName(PlantForm form) {
    switch (form) {
        case PlantForm::kFolder:
            return "folder";
        case PlantForm::kFile:
            return "file";
        case PlantForm::kLink:
            return "link";
        case PlantForm::kFifo:
            return "fifo";
        case PlantForm::kDeadSocket:
            return "dead socket";
        case PlantForm::kLiveSocket:
            return "live socket";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

Plant::Plant(uid_t uid, const std::string& path, PlantForm form, const std::string& target) {
    const char* name = path.c_str();
    if (form == PlantForm::kLiveSocket) {
        holder_ = std::make_unique<HoldingUser>(uid, [name] {
            // Kept open by the holding child until the Plant goes.
            return BindUnixSocket(name, true, 1) >= 0 ? 0 : 1;
        });
        ok_ = holder_->Report() == 0;
        return;
    }
    const char* to = target.c_str();
    ok_ = RunAsUser(uid, [form, name, to] {
              switch (form) {
                  case PlantForm::kFolder: {
                      if (mkdir(name, 0700) != 0) {
                          return 1;
                      }
                      // A file inside keeps the folder non-empty, so a plain rmdir of the name
                      // fails.
                      std::string inside = std::string(name) + "/kept";
                      int fd = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                      return fd >= 0 && close(fd) == 0 ? 0 : 1;
                  }
                  case PlantForm::kFile: {
                      // O_EXCL fails on any existing entry, so a plant never reuses what is
                      // already there; fchmod then sets 0644 exactly, since the mode given to open
                      // is reduced by the umask.
                      int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
                      return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0 ? 0 : 1;
                  }
                  case PlantForm::kLink:
                      return symlink(to, name) == 0 ? 0 : 1;
                  case PlantForm::kFifo:
                      return mkfifo(name, 0666) == 0 ? 0 : 1;
                  case PlantForm::kDeadSocket: {
                      int fd = BindUnixSocket(name, false);
                      // Closing a bound Unix socket leaves its file behind, with nobody on it.
                      return fd >= 0 && close(fd) == 0 ? 0 : 1;
                  }
                  case PlantForm::kLiveSocket:
                      // Handled before the switch, so this case only falls through to the failing
                      // return.
                      break;
              }
              return 1;
          }) == 0;
}

Plant::~Plant() = default;

}  // namespace testsupport
