/*
 * Wraps the shared-name placement of morvane::shared for this library. It opens a shared folder
 * only when root or our own user owns it. It turns a placement's result into a log line, the text
 * in *why and the *judged flag. PlaceOurEntry acts directly when running as root. Otherwise it
 * calls the request function stored in g_request by SetRootPlaceRequest. PlaceOurFile finds the
 * shared folder a refused rename belongs to, and ReadSessionMark reads a mark only from a regular
 * file of ours or root's.
 */
#include "Torvin/SharedName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Torvin/BoundedLog.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace torvin {
namespace {

// It is atomic so that it can be installed and read from different threads; it stays null until
// SetRootPlaceRequest is called.
std::atomic<RootPlaceRequest> g_request{nullptr};

const char* KindWord(mode_t type) {
    switch (type) {
        case S_IFSOCK:
            return "a socket";
        case S_IFDIR:
            return "a folder";
        case S_IFREG:
            return "a file";
        case S_IFLNK:
            return "a link";
        case S_IFIFO:
            return "a pipe";
    }
    // Character and block devices, and any other type, end up here.
    return "a special file";
}

std::string Describe(const NameHolder& holder) {
    return std::string(KindWord(holder.type)) + " of " + OwnerText(holder.uid) +
           (holder.listening ? " that a server listens on" : "");
}

}  // namespace

std::string HeldText(const std::string& path, const NameHolder& holder, mode_t wanted) {
    std::string text = path;
    // When a file stands where a socket is wanted, the text reads "<path>, not a socket, is held
    // by" and then the owner.
    if (holder.type != wanted) {
        text += std::string(", not ") + KindWord(wanted) + ",";
    }
    return text + " is held by " + OwnerText(holder.uid);
}

int OpenSharedFolder(morvane::shared::Folder folder, std::string* why) {
    const std::string path = paths::SharedDir(folder);
    // O_NOFOLLOW refuses a link as the last component, O_DIRECTORY refuses anything but a folder,
    // and O_CLOEXEC keeps the descriptor out of executed programs.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    // Checking the opened descriptor, not the path, judges exactly the folder that will be used.
    if (fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        *why = path + " is not root's folder";
        close(fd);
        return -1;
    }
    return fd;
}

bool PlaceEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                const std::string& name, uid_t forUid, std::string* displaced, std::string* why,
                std::unique_ptr<morvane::shared::AsideCell>* aside, bool* judged,
                const morvane::shared::TakeTurn& turn) {
    const std::string dir = paths::SharedDir(folder);
    // A file of a user's session stays while its owner's session is live:
    // that is seen in the run folder.
    const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
    std::string unused;
    // The run folder is opened only for user-file entries. If it cannot be opened, -1 is passed on
    // and the reason goes to unused.
    const int runFd = entry != nullptr && entry->holder == morvane::shared::Holder::kUserFile
                          ? OpenSharedFolder(morvane::shared::Folder::kRun, &unused)
                          : -1;
    morvane::shared::Placement placement =
        morvane::shared::PlaceEntry(folder, folderFd, from, name, forUid, runFd, turn);
    if (runFd >= 0) {
        close(runFd);
    }
    if (!placement.trouble.empty()) {
        // Only an asker who moves its own names about while root acts gets
        // here: bounded as its input.
        MV_LOGE_BOUNDED(forUid, "placing %s/%s for %s: %s", dir.c_str(), name.c_str(),
                        OwnerText(forUid).c_str(), placement.trouble.c_str());
    }
    // What was set aside goes to the caller when asked for; otherwise it is cleared here with
    // kDropEntries.
    if (placement.aside) {
        if (aside != nullptr) {
            *aside = std::move(placement.aside);
        } else {
            placement.aside->Clear(morvane::shared::kDropEntries);
        }
    }
    // Only kMadeAgain and kBusy leave the request unjudged; these are the two results worth asking
    // again.
    if (judged != nullptr) {
        *judged = placement.result != morvane::shared::Placed::kMadeAgain &&
                  placement.result != morvane::shared::Placed::kBusy;
    }
    switch (placement.result) {
        case morvane::shared::Placed::kPlaced:
            if (displaced != nullptr) {
                *displaced =
                    placement.displaced.present ? Describe(placement.displaced) : std::string();
            }
            return true;
        case morvane::shared::Placed::kKept:
            *why = HeldText(dir + "/" + name, placement.holder, placement.holder.type);
            return false;
        case morvane::shared::Placed::kNotTheirs:
            *why = dir + "/" + from + " is not an entry of " + OwnerText(forUid) + " that fits " +
                   name;
            return false;
        case morvane::shared::Placed::kMadeAgain:
            *why = dir + "/" + name + " changed each time root looked at it";
            return false;
        case morvane::shared::Placed::kBusy:
            *why = "root is busy with other requests for the shared names: ask again";
            return false;
        case morvane::shared::Placed::kFailed:
            break;
    }
    *why = "place " + dir + "/" + from + " at " + name + ": " + strerror(placement.error);
    return false;
}

void SetRootPlaceRequest(RootPlaceRequest request) {
    g_request.store(request);
}

bool PlaceOurEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                   const std::string& name, std::string* why, int timeoutMs, bool* answered) {
    // The local flag lets callers pass a null answered.
    bool heard = true;
    if (answered == nullptr) {
        answered = &heard;
    }
    *answered = true;
    if (geteuid() != 0) {
        // Without an installed request function, a process that is not root cannot place the
        // entry, and the request counts as unanswered.
        RootPlaceRequest request = g_request.load();
        if (request == nullptr) {
            *answered = false;
            *why = "root's wardeck cannot be asked";
            return false;
        }
        return request(folder, from, name, timeoutMs, why, answered);
    }
    std::string displaced;
    // Root acts for uid 0 with the default turn. With no aside cell given, what came off the name
    // is cleared inside PlaceEntry. answered receives the judged flag.
    if (!PlaceEntry(folder, folderFd, from, name, 0, &displaced, why, nullptr, answered)) {
        return false;
    }
    if (!displaced.empty()) {
        MV_LOGI("%s: put aside %s", (paths::SharedDir(folder) + "/" + name).c_str(),
                displaced.c_str());
    }
    return true;
}

bool PlaceOurFile(const std::string& dir, const std::string& tempName, const std::string& name,
                  std::string* why) {
    // The first of the three folders whose path equals dir and whose list names name as a user
    // file is used; the others are skipped.
    for (morvane::shared::Folder folder :
         {morvane::shared::Folder::kTmp, morvane::shared::Folder::kRun,
          morvane::shared::Folder::kLog}) {
        const morvane::shared::Name* entry = morvane::shared::Find(folder, name);
        if (dir != paths::SharedDir(folder) || entry == nullptr ||
            entry->holder != morvane::shared::Holder::kUserFile) {
            continue;
        }
        int folderFd = OpenSharedFolder(folder, why);
        if (folderFd < 0) {
            return false;
        }
        const bool placed = PlaceOurEntry(folder, folderFd, tempName, name, why);
        close(folderFd);
        return placed;
    }
    // An empty why tells the caller the name is none of the shared user files.
    why->clear();
    return false;
}

bool ReadSessionMark(const std::string& path, size_t max, std::string* content) {
    // O_NONBLOCK keeps the open from waiting on a pipe, O_NOFOLLOW refuses a link, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // The type and owner are checked on the open descriptor, so nothing is read from another
    // user's file or from a non-regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        return false;
    }
    if (content != nullptr) {
        // A single read fills at most max bytes, and the string is cut to what arrived. With max
        // 64 and a 10-byte file, content holds 10 bytes. A failed read leaves it empty, yet the
        // mark still counts as present.
        content->assign(max, '\0');
        ssize_t got;
        do {
            got = read(fd, &(*content)[0], max);
        } while (got < 0 && errno == EINTR);
        content->resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    return true;
}

}  // namespace torvin
