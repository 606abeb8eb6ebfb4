// Where files copied from the remote side are received, and the list of
// them the local application pastes. Everything lies below one private
// folder of this process (mkdtemp under the user's runtime folder, 0700):
// two receiving folders used in turn, so that what the copy before received
// stays while a new copy runs. Nothing here follows a symbolic link, and
// nothing outside that private folder is ever deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace CLIPDR {

constexpr size_t kMaxRecvPath = 16384;

// The private folder of this process, made on first use below
// $XDG_RUNTIME_DIR (which must be an absolute folder of this user that no
// one else may write); empty when it cannot be had.
std::string RecvBaseDir();
// Removes the private folder with everything below it.
void RemoveRecvBaseDir();

// Creates every missing folder of an absolute path (0700); 0, or -1 for a
// path over kMaxRecvPath characters or a failed mkdir.
int32_t CreateDir(const char* path);
// Deletes a file, a link (never what it points to) or a whole tree; 0, or
// -1 when the path cannot be examined.
int32_t remove_dir(const char* path);

// Whether a name from the remote side may be used below a receiving folder:
// relative, '/'-separated, without empty, "." or ".." parts and without
// control characters.
bool SafeRelativeName(const std::string& name);
// Creates a folder or an empty file (0600, O_EXCL) at a safe relative name
// below root, opening every folder on the way without following links. The
// file's descriptor (the caller closes it), 0 for a folder, -1 on failure.
int CreateRecvEntry(const std::string& root, const std::string& name, bool isDir);
// Opens an existing file at a safe relative name below root for appending,
// the same way; its descriptor or -1.
int OpenRecvFile(const std::string& root, const std::string& name);
// Removes the file (never a folder, never through a link) at a safe
// relative name below root; 0 when it is gone.
int RemoveRecvFile(const std::string& root, const std::string& name);

// One copy's receiving folder: "<private folder>/MVRSESSION<0|1>/", the
// digit alternating with every object made in the process. A folder of that
// name left from the copy before last is moved aside and deleted.
class RecvDir {
public:
    RecvDir();
    // Moves an existing folder aside and creates it; mTmpDir is empty on
    // failure.
    void createTmpDir();
    // Deletes the folder moved aside.
    void clearTmpDir();

    std::string mTmpDir;
    std::string mOldTmpDir;

private:
    uint32_t mDigit;
};

// The list of the top-level entries of dir (which begins and ends with '/')
// as the local application pastes it, before percent encoding: the first
// entry "file:///" + dir + "/" + name with preload, dir + "/" + name
// without; every further one "\n" + "file:///" + dir + "/" + name.
// onEntry, when set, runs after each entry is added, so a caller can keep the
// local application waiting through a long scan.
std::string BuildPastedList(const std::string& dir, bool preload,
                            const std::function<void()>& onEntry = nullptr);

}  // namespace CLIPDR
