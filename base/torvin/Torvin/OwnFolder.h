// A folder that is one user's own inside a folder every user shares (the run
// and log folders): made by its user, mode 0700, and checked on its open
// descriptor, so that no other user's file or link in its place is used.
#pragma once

#include <sys/types.h>

#include <string>

namespace torvin {

struct HeldName;

// Opens the folder at path that belongs to this process's user, making it
// (with mode, 0700 unless told) when missing; its parent must exist. Never
// through a link. A folder of ours with another mode is given mode, so one
// left open to others is closed to them. The user's own folders of the run
// and log folders (paths::UserRunDir, UserLogDir) are the uid's by their
// name: whatever another user left there is put aside by root, through
// wardeck for a user (Torvin/SharedName.h). Anything else there is refused:
// -1, with *why naming it and its owner ("… is held by uid 65534 (nobody)",
// and why root did not put it aside) or the system's error. The descriptor
// is close-on-exec. When another user's entry is what stands there, held (if
// given) names it in parts, for a program that tells the person in its own
// words (HeldName in Torvin/LocalSocket.h; its text is *why).
int OpenOwnFolder(const std::string& path, std::string* why, mode_t mode = 0700,
                  HeldName* held = nullptr);

// Opens, creating it mode 0600 when missing, the file name in the folder
// folderFd without following a link and without blocking, and keeps it only
// when it is a regular file of this process's user. flags add to O_CREAT |
// O_NOFOLLOW | O_CLOEXEC. The descriptor, or -1 with *why, and held as
// OpenOwnFolder fills it (its path is name).
int OpenOwnFileIn(int folderFd, const std::string& name, int flags, std::string* why,
                  HeldName* held = nullptr);

}  // namespace torvin
