// What another local user can put at a name that a program of the user means
// to make or open (its log folder, its log file): a link, a FIFO, a file or a
// folder of that other user, all open to everybody; and afterwards, whether
// the program wrote anything into it. Planting another user's things needs
// root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

enum class Foreign {
    kLinkToFile,    // a link to a file of the other user's beside it
    kLinkToFolder,  // a link to a folder of the other user's beside it
    kFifo,          // held open for reading, so that a writer's open would succeed
    kFile,
    kFolder,
};

// All kinds, for a table of cases.
constexpr Foreign kEveryForeign[] = {Foreign::kLinkToFile, Foreign::kLinkToFolder, Foreign::kFifo,
                                     Foreign::kFile, Foreign::kFolder};
const char* ForeignName(Foreign kind);

class ForeignPlace {
public:
    // Plants a thing of kind, owned by owner, at path (its folder must exist);
    // what a link leads to lies at path + ".target".
    ForeignPlace(Foreign kind, const std::string& path, uid_t owner);
    // Removes what it planted (a folder only when it stayed empty).
    ~ForeignPlace();
    ForeignPlace(const ForeignPlace&) = delete;
    ForeignPlace& operator=(const ForeignPlace&) = delete;

    bool planted() const { return planted_; }
    // Nothing was written into it: a file (or a link's file) keeps its
    // content, a folder (or a link's folder) stays empty, the FIFO got no
    // byte; and it is still what was planted.
    bool Untouched() const;

private:
    Foreign kind_;
    std::string path_;
    bool planted_ = false;
    int fifoReader_ = -1;
};

class TempRoot;

// Makes the shared log and run folders under root as an installation has
// them, sticky and open to every user, and lets every user walk to them;
// the log folder's path.
std::string ShareLogAndRunFolders(const TempRoot& root);

// A place where a program run as user makes or opens a file or folder of its
// own, and the user's own folder it lies in ("" when that is not made first).
struct OwnPlace {
    std::string name;
    uid_t user;
    std::string path;
    std::string ownFolder;
};

// For each kind of thing another user (kOtherUser) can put at place.path:
// makes place.ownFolder first (the user's, 0700), plants the thing and calls
// check with it while it stands, SCOPED_TRACE naming both; then removes the
// thing and the own folder with all in it.
void ForEachForeign(const OwnPlace& place, const std::function<void(const ForeignPlace&)>& check);

}  // namespace testsupport
