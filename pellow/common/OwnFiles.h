// Files of this process's user in folders of its own, reached through the
// folder's descriptor: pellowd's log and abort marker in root's folders, and
// libpellow's log in the user's. Once the folder is open, whatever its path
// names later no longer matters. pellow does not link libtorvin, whose
// Torvin/OwnFolder.h keeps the same rule.
#pragma once

#include <sys/types.h>

#include <string>

namespace pellow {

// Opens the folder at path, made with mode when missing (its parent must
// exist; mode 0: never made), never through a link, and keeps it only when
// it is a folder of this process's user that nobody else may write. The
// descriptor (close-on-exec), or -1 with *why (errno ENOENT when it is
// missing and not made).
int open_own_folder(const std::string& path, std::string* why, mode_t mode = 0);

// Opens name in the folder without following a link and without blocking (a
// FIFO at the name is refused, never waited on), created with mode when
// missing, and keeps it only when it is a regular file of this process's
// user. flags add to O_CREAT | O_NOFOLLOW | O_CLOEXEC. The descriptor, in
// blocking mode, or -1 with *why.
int open_own_file_in(int folder, const std::string& name, int flags, mode_t mode, std::string* why);

}  // namespace pellow
