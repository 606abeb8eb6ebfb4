// Whole-file replacement that a crash cannot tear: every configuration and
// state file of the suite is written through here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace torvin {

// Replaces the content of `path` with `size` bytes at `data`.
//
// The bytes go to a new temporary file in the same folder (created with
// O_CREAT|O_EXCL|O_NOFOLLOW and `mode`, which the process umask narrows as for
// open(2)), are flushed with fsync, and the temporary file is then renamed over
// `path`; last the folder itself is flushed. A reader sees either the old or
// the new content, never a mix, and a crash at any point leaves one of the two
// whole. When `path` is a symbolic link, the link itself is replaced, never the
// file it points to.
//
// Returns false with a logged error when any step before the rename fails; the
// old file is then untouched and the temporary file removed.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode);
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Writes all size bytes to fd, through short writes and interruptions; false
// (errno set; EIO for a write that took nothing) when a write fails. The loop
// is Morvane/WriteAll.h's, which the plug-ins that do not link libtorvin use
// too.
bool WriteAll(int fd, const void* data, size_t size);

// Creates the missing folders of an absolute path, each 0700 (the user's own
// folders for files of secrets). False with a logged error when one cannot be
// made; folders that exist are left as they are.
bool MakePrivateFolders(const std::string& path);
// The same with another mode for the folders it makes (narrowed by the umask).
bool MakeFolders(const std::string& path, mode_t mode);

// The user's own folder for files of secrets, that no other user can change
// or swap: the missing folders of the absolute path are made 0700; the folder
// itself must be this user's and writable by nobody else; every folder on the
// way (links followed, each link this user's or root's) must be this user's
// or root's, and writable by group or others only with the sticky bit, where
// no one else can move the entries this user or root owns. False, with the
// folder and the reason in why (e.g. "/srv/shared is writable by group or
// others without the sticky bit"), when it is not such a folder: nothing in
// it is to be written or read as the user's own.
bool MakeOwnFolders(const std::string& path, std::string& why);

}  // namespace torvin
