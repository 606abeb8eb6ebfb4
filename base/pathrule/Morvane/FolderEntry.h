// One entry of a folder as root meets it in the shared folders and in its
// own cells there: a folder opened by descriptor, never through a link and
// never waiting on anything; what stands at a name, seen without following
// it; and a folder made root's alone once it comes into root's hands.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace morvane {
namespace shared {

// How a folder is opened for reading or for acts inside it: a folder only,
// never a link to one, and a pipe swapped in at its name is refused, not
// waited on.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Whether something stands at name in the folder open as folderFd, seen
// without following it; *st (when given) is what stands there.
bool EntryAt(int folderFd, const char* name, struct stat* st = nullptr);

// Whether the name in folderFd is the entry dev/ino.
bool NameIs(int folderFd, const char* name, dev_t dev, ino_t ino);

// Makes the folder open as fd this process's user's alone (0700), so that a
// descriptor its owner kept into it makes nothing more there. False, with
// errno, when it could not: the folder may still be its owner's to change,
// and nothing of root's acts inside it.
bool TakeFolder(int fd);

}  // namespace shared
}  // namespace morvane
