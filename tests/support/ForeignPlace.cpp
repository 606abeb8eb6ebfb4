/*
 * Plants, as another user, a thing at a name that a program under test may make or open, and later
 * checks whether the program left it as planted. The constructor builds the thing and records in
 * planted_ whether every step succeeded. Untouched compares the thing with what was planted, and
 * the destructor removes it together with any link target. ForEachForeign runs this for each kind
 * in turn, making the user's own folder before each plant and removing it afterwards, so every
 * kind starts from the same empty place. ShareLogAndRunFolders opens the shared folders so that
 * both users can reach them.
 */
#include "ForeignPlace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace testsupport {
namespace {

// Every planted file gets this content. Untouched detects a write into the file because its
// content no longer equals this.
const char kContent[] = "the other user's\n";

// The stream is a temporary, so it is flushed and closed at the end of the statement, before chown
// and chmod run. chmod sets 0666 exactly, whatever the umask narrowed at creation.
bool MakeFile(const std::string& path, uid_t owner) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kContent;
    return chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), 0666) == 0;
}

// mkdir fails when anything already stands at path. Its mode is narrowed by the umask, which is
// why chmod sets 0777 afterwards.
bool MakeFolder(const std::string& path, uid_t owner) {
    return mkdir(path.c_str(), 0777) == 0 && chown(path.c_str(), owner, owner) == 0 &&
           chmod(path.c_str(), 0777) == 0;
}

// A folder that cannot be opened counts as not empty, so Untouched reports it as touched.
bool IsEmptyFolder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool empty = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        empty = empty && (name == "." || name == "..");
    }
    closedir(dir);
    return empty;
}

}  // namespace

const char* ForeignName(Foreign kind) {
    switch (kind) {
        case Foreign::kLinkToFile:
            return "a link to another user's file";
        case Foreign::kLinkToFolder:
            return "a link to another user's folder";
        case Foreign::kFifo:
            return "a FIFO of another user";
        case Foreign::kFile:
            return "a file of another user";
        case Foreign::kFolder:
            return "a folder of another user";
    }
    return "?";
}

ForeignPlace::ForeignPlace(Foreign kind, const std::string& path, uid_t owner)
    : kind_(kind), path_(path) {
    // Links point at this sibling name, and the destructor removes it as well.
    const std::string target = path + ".target";
    switch (kind) {
        case Foreign::kLinkToFile:
        case Foreign::kLinkToFolder:
            // lchown changes the owner of the link itself. chown would follow the link to the
            // target, which MakeFile or MakeFolder has already given to owner.
            planted_ = (kind == Foreign::kLinkToFile ? MakeFile(target, owner)
                                                     : MakeFolder(target, owner)) &&
                       symlink(target.c_str(), path.c_str()) == 0 &&
                       lchown(path.c_str(), owner, owner) == 0;
            break;
        case Foreign::kFifo:
            planted_ = mkfifo(path.c_str(), 0666) == 0 && chown(path.c_str(), owner, owner) == 0 &&
                       chmod(path.c_str(), 0666) == 0;
            if (planted_) {
                // Holding a read end open lets a writer's open succeed: without a reader, a
                // nonblocking open for writing fails with ENXIO and a blocking one waits.
                // O_NONBLOCK keeps this open from waiting for a writer.
                fifoReader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                planted_ = fifoReader_ >= 0;
            }
            break;
        case Foreign::kFile:
            planted_ = MakeFile(path, owner);
            break;
        case Foreign::kFolder:
            planted_ = MakeFolder(path, owner);
            break;
    }
}

// unlink removes a file, FIFO or link. On a folder Linux returns EISDIR, and rmdir is then tried,
// which removes the folder only when it is empty. For kinds without a target, unlinking the
// ".target" name simply fails.
ForeignPlace::~ForeignPlace() {
    if (fifoReader_ >= 0) {
        close(fifoReader_);
    }
    for (const std::string& path : {path_, path_ + ".target"}) {
        if (unlink(path.c_str()) != 0 && errno == EISDIR) {
            rmdir(path.c_str());
        }
    }
}

bool ForeignPlace::Untouched() const {
    struct stat st;
    // lstat does not follow a link, so a link that was removed or replaced by something else fails
    // the type test below.
    if (lstat(path_.c_str(), &st) != 0) {
        return false;
    }
    const std::string target = path_ + ".target";
    switch (kind_) {
        case Foreign::kLinkToFile:
            return S_ISLNK(st.st_mode) && ReadFile(target) == kContent;
        case Foreign::kLinkToFolder:
            return S_ISLNK(st.st_mode) && IsEmptyFolder(target);
        case Foreign::kFifo: {
            // No byte: the end (no writer has it open) or nothing yet.
            char byte;
            const ssize_t n = read(fifoReader_, &byte, 1);
            // A byte that was read, or any error other than EAGAIN, counts as touched.
            return S_ISFIFO(st.st_mode) && (n == 0 || (n < 0 && errno == EAGAIN));
        }
        case Foreign::kFile:
            return S_ISREG(st.st_mode) && ReadFile(path_) == kContent;
        case Foreign::kFolder:
            return S_ISDIR(st.st_mode) && IsEmptyFolder(path_);
    }
    return false;
}

// Lets every user pass through the root (0755) and makes both shared folders 01777: anyone may
// create entries there, but only an entry's owner may remove or rename it. A failed chmod is
// recorded as a test failure without aborting, so the path is still returned.
std::string ShareLogAndRunFolders(const TempRoot& root) {
    EXPECT_EQ(chmod(root.path().c_str(), 0755), 0);
    for (const char* shared : {"/run/morvane/hastor", "/var/log/morvane/hastor"}) {
        EXPECT_EQ(chmod(root.MakeDir(shared).c_str(), 01777), 0) << shared;
    }
    return root.path() + "/var/log/morvane/hastor";
}

// An ASSERT here returns from ForEachForeign itself, so the remaining kinds are not tried.
void ForEachForeign(const OwnPlace& place, const std::function<void(const ForeignPlace&)>& check) {
    for (Foreign kind : kEveryForeign) {
        SCOPED_TRACE(place.name + ": " + ForeignName(kind));
        if (!place.ownFolder.empty()) {
            ASSERT_EQ(mkdir(place.ownFolder.c_str(), 0700), 0);
            ASSERT_EQ(chown(place.ownFolder.c_str(), place.user, place.user), 0);
        }
        {
            // The scope ends before the own folder is removed, so the planted thing and its target
            // are gone before RemoveTree runs.
            ForeignPlace foreign(kind, place.path, kOtherUser);
            ASSERT_TRUE(foreign.planted());
            check(foreign);
        }
        if (!place.ownFolder.empty()) {
            RemoveTree(place.ownFolder);
        }
    }
}

}  // namespace testsupport
