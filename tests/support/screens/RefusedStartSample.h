// What a window walk shows in the boxes of a refused start: names as an
// installed system has them (the walk runs under a root of its own, whose
// folder a user never sees), held by another user, jdoe (1001), and the
// user's own folder and single-instance lock for the user 1000 who sees the
// boxes. Header only: the programs' window libraries take it for their
// sample data, without linking the test support.
#pragma once

#include <sys/types.h>

#include <string>

#include "Morvane/SharedNames.h"
#include "Torvin/LocalSocket.h"

namespace walksample {

constexpr const char* kSampleHolder = "jdoe";
constexpr uid_t kSampleHolderUid = 1001;
constexpr uid_t kSampleUserUid = 1000;

// name in the installed run folder.
inline std::string InstalledRunPath(const std::string& name) {
    return morvane::shared::FolderPath("", morvane::shared::Folder::kRun) + "/" + name;
}

// The user's own folder in the run folder, and in it the lock file named as
// the last part of lockFile.
inline std::string SampleUserFolder() {
    return InstalledRunPath(std::to_string(kSampleUserUid));
}
inline std::string SampleLockPath(const std::string& lockFile) {
    return SampleUserFolder() + lockFile.substr(lockFile.rfind('/'));
}

// path, held by the sample's other user.
inline torvin::HeldName SampleHeldBy(const std::string& path) {
    torvin::HeldName held;
    held.path = path;
    held.uid = kSampleHolderUid;
    held.userName = kSampleHolder;
    return held;
}

}  // namespace walksample
