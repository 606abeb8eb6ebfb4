/*
 * Places every received file below one private folder per process, made by mkdtemp under the
 * user's runtime folder, or under the home cache folder when that is not private, and cached under
 * a mutex. RecvDir objects take turns between two receiving folders in it, moving an older one of
 * the same name aside first. Names from the remote side pass SafeRelativeName, then
 * CreateRecvEntry, OpenRecvFile and RemoveRecvFile reach them one folder at a time through
 * descriptors opened with O_NOFOLLOW. remove_dir and RemoveBelow delete trees without descending
 * through links, and BuildPastedList turns a folder's top entries into pasted text.
 */
#include "ClipdrRecvDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// Guards g_base, the cached private folder path, which is empty until RecvBaseDir first succeeds
// and again after RemoveRecvBaseDir.
std::mutex g_base_lock;
std::string g_base;
// Atomic, so RecvDir objects built on different threads still get alternating digits.
std::atomic<uint32_t> g_recv_counter{0};

// Deletes what lies below the open folder fd, then nothing else: every
// entry is examined without following links.
int RemoveBelow(int fd, const std::string& shown) {
    // fdopendir takes ownership of fd and closedir below closes it; on failure fd is closed here,
    // so callers never close it.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    // All names are gathered before anything is deleted, so unlinking does not disturb the readdir
    // walk.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    for (const std::string& name : names) {
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link reports itself, so a link to a folder is unlinked, never
        // descended into; an entry that vanished is skipped.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        SORREL_LOG(SORREL_LOG_TRACE, "dir:%s, dp->d_name:%s", shown.c_str(), name.c_str());
        if (S_ISDIR(st.st_mode)) {
            // The recursive call closes child; if it cannot be opened, rmdir is still tried and a
            // non-empty folder only logs a warning.
            int child =
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                RemoveBelow(child, shown + "/" + name);
            }
            if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
                SORREL_LOG(SORREL_LOG_WARN, "rmdir:%s/%s error:%s", shown.c_str(), name.c_str(),
                           strerror(errno));
            }
        } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) {
            SORREL_LOG(SORREL_LOG_WARN, "remove:%s/%s error:%s", shown.c_str(), name.c_str(),
                       strerror(errno));
        }
    }
    closedir(dir);
    return 0;
}

// Whether the folder is this user's own, and nobody else may write in it.
bool PrivateFolder(const std::string& dir) {
    struct stat st;
    // lstat keeps a link from passing as a folder; e.g. an owned folder with mode 0755 passes,
    // 0775 does not.
    return !dir.empty() && dir[0] == '/' && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The runtime folder of this user, when it is one nobody else may write.
std::string RuntimeDir() {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || !PrivateFolder(dir)) {
        return std::string();
    }
    return dir;
}

// The user's cache folder in the home (made when missing), when it is one
// nobody else may write: where received files go without a runtime folder.
std::string HomeCacheDir() {
    const char* cache = getenv("XDG_CACHE_HOME");
    std::string dir;
    // A relative XDG_CACHE_HOME is ignored; e.g. HOME=/home/u then gives /home/u/.cache.
    if (cache != nullptr && cache[0] == '/') {
        dir = cache;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return std::string();
        }
        dir = std::string(home) + "/.cache";
    }
    // An existing entry is accepted here, and PrivateFolder then decides whether it is usable.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SORREL_LOG(SORREL_LOG_ERROR, "mkdir %s err:%s", dir.c_str(), strerror(errno));
        return std::string();
    }
    return PrivateFolder(dir) ? dir : std::string();
}

}  // namespace

std::string RecvBaseDir() {
    std::lock_guard<std::mutex> lock(g_base_lock);
    // Only a success is cached, so after a failure every call tries again.
    if (!g_base.empty()) {
        return g_base;
    }
    std::string parent = RuntimeDir();
    if (parent.empty()) {
        parent = HomeCacheDir();
        if (parent.empty()) {
            SORREL_LOG(SORREL_LOG_ERROR,
                       "no private runtime folder and no private cache folder to receive files in");
            return std::string();
        }
        SORREL_LOG(SORREL_LOG_INFO, "no private runtime folder: files are received under %s",
                   parent.c_str());
    }
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, hence
    // the writable NUL-terminated copy.
    std::string pattern = parent + "/morvane-clip.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "mkdtemp %s err:%s", pattern.c_str(), strerror(errno));
        return std::string();
    }
    g_base = buffer.data();
    return g_base;
}

void RemoveRecvBaseDir() {
    std::lock_guard<std::mutex> lock(g_base_lock);
    if (g_base.empty()) {
        return;
    }
    // Clearing g_base makes the next RecvBaseDir create a fresh folder with a new name.
    remove_dir(g_base.c_str());
    g_base.clear();
}

int32_t CreateDir(const char* path) {
    size_t length = strlen(path);
    if (length > kMaxRecvPath) {
        SORREL_LOG(SORREL_LOG_ERROR, "name too len:%u", static_cast<unsigned>(length));
        return -1;
    }
    std::string full(path);
    if (full.empty() || full.back() != '/') {
        full += '/';
    }
    // Starting at index 1 skips the root '/'; e.g. /a/b becomes /a/b/ and mkdir runs on /a, then
    // /a/b.
    for (size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
        std::string prefix = full.substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            SORREL_LOG(SORREL_LOG_WARN, "mkdir %s err:%s", prefix.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

int32_t remove_dir(const char* path) {
    struct stat st;
    // A path already gone counts as done.
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            SORREL_LOG(SORREL_LOG_WARN, "access failed:%s", path);
            return 0;
        }
        SORREL_LOG(SORREL_LOG_WARN, "get directory stat error:%s", path);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Unlink and rmdir failures are only logged, so after a successful lstat the result is
        // always 0.
        if (unlink(path) != 0) {
            SORREL_LOG(SORREL_LOG_WARN, "remove:%s error:%s", path, strerror(errno));
        }
        SORREL_LOG(SORREL_LOG_TRACE, "remove file:%s", path);
        return 0;
    }
    // O_NOFOLLOW makes the open fail if the path became a link after lstat.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        RemoveBelow(fd, path);
    }
    if (rmdir(path) != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "rmdir:%s error:%s", path, strerror(errno));
    }
    SORREL_LOG(SORREL_LOG_TRACE, "rmdir:%s", path);
    return 0;
}

bool SafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.size() > kMaxRecvPath) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        // With no further '/', npos takes the rest; a leading, doubled or trailing '/' gives an
        // empty part, e.g. a/b.txt passes, a//b, a/ and a/../b fail.
        std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (unsigned char c : part) {
            // Bytes from 0x80 up, as in UTF-8 names, pass.
            if (c < 0x20 || c == 0x7F || c == '\\') {
                return false;
            }
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

namespace {

// Opens the folder that holds a safe relative name below root, walking
// every folder on the way without following links; its descriptor (the
// caller closes it) and the last part of the name, or -1.
int OpenParentOf(const std::string& root, const std::string& name, std::string* leaf) {
    if (!SafeRelativeName(name)) {
        SORREL_LOG(SORREL_LOG_ERROR, "refused a name from the remote side");
        return -1;
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t start = 0;
    // Only one descriptor is held at a time; a missing part or a link makes next -1 and ends the
    // loop with -1. E.g. d/e/f.txt opens root, d, then e, and returns e's descriptor with leaf
    // f.txt.
    while (fd >= 0) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            *leaf = name.substr(start);
            return fd;
        }
        std::string part = name.substr(start, end - start);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        start = end + 1;
    }
    return -1;
}

}  // namespace

int CreateRecvEntry(const std::string& root, const std::string& name, bool isDir) {
    std::string leaf;
    int fd = OpenParentOf(root, name, &leaf);
    if (fd < 0) {
        return -1;
    }
    int result;
    if (isDir) {
        // An existing entry of that name is accepted, so making a folder twice is no error.
        result = mkdirat(fd, leaf.c_str(), 0700) == 0 || errno == EEXIST ? 0 : -1;
    } else {
        // O_EXCL with O_NOFOLLOW fails on any existing name, a link included, so the file is
        // always newly made.
        result =
            openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    // errno is kept across close so the caller sees why the create or open failed.
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

int OpenRecvFile(const std::string& root, const std::string& name) {
    std::string leaf;
    int fd = OpenParentOf(root, name, &leaf);
    if (fd < 0) {
        return -1;
    }
    // Without O_CREAT the file must already exist; each write lands at the end.
    int file = openat(fd, leaf.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(fd);
    errno = error;
    return file;
}

int RemoveRecvFile(const std::string& root, const std::string& name) {
    std::string leaf;
    int fd = OpenParentOf(root, name, &leaf);
    if (fd < 0) {
        return -1;
    }
    // A name already gone counts as removed; flag 0 makes unlinkat refuse a folder.
    int result = unlinkat(fd, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    close(fd);
    return result;
}

// Successive objects get digits 0, 1, 0, 1.
RecvDir::RecvDir() : mDigit(g_recv_counter.fetch_add(1) % 2) {}

void RecvDir::createTmpDir() {
    std::string base = RecvBaseDir();
    if (base.empty()) {
        mTmpDir.clear();
        return;
    }
    mTmpDir = base + "/MVRSESSION" + std::to_string(mDigit) + "/";
    // lstat and rename take the path without the trailing '/'.
    std::string bare = mTmpDir.substr(0, mTmpDir.size() - 1);
    struct stat st;
    if (lstat(bare.c_str(), &st) == 0) {
        // The old entry is renamed with a HostSinceStartedUpS() suffix, not deleted now;
        // clearTmpDir removes it later.
        mOldTmpDir = bare + "_" + std::to_string(HostSinceStartedUpS());
        SORREL_LOG(SORREL_LOG_INFO, "rename %s to %s", bare.c_str(), mOldTmpDir.c_str());
        if (rename(bare.c_str(), mOldTmpDir.c_str()) != 0) {
            SORREL_LOG(SORREL_LOG_WARN, "rename %s err:%s", bare.c_str(), strerror(errno));
            mTmpDir.clear();
            return;
        }
    }
    if (CreateDir(mTmpDir.c_str()) != 0) {
        mTmpDir.clear();
    }
    SORREL_LOG(SORREL_LOG_INFO, "mTmpDir = %s ", mTmpDir.c_str());
}

void RecvDir::clearTmpDir() {
    if (mOldTmpDir.empty()) {
        return;
    }
    SORREL_LOG(SORREL_LOG_INFO, "remove_dir %s ", mOldTmpDir.c_str());
    // mOldTmpDir is kept when remove_dir reports -1, so a later call retries.
    if (remove_dir(mOldTmpDir.c_str()) == 0) {
        mOldTmpDir.clear();
    }
}

std::string BuildPastedList(const std::string& dir, bool preload,
                            const std::function<void()>& onEntry) {
    std::string text;
    // An unopenable folder, or one holding only . and .., gives an empty string; entries come in
    // readdir order.
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return text;
    }
    while (dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (text.empty()) {
            text = (preload ? "file:///" : "") + dir + "/" + entry->d_name;
        } else {
            text += "\nfile:///" + dir + "/" + entry->d_name;
        }
        if (onEntry) {
            onEntry();
        }
    }
    closedir(folder);
    return text;
}

}  // namespace CLIPDR
