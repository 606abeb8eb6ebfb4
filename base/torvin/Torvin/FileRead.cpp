/*
 * Reads a whole small file into a string with a byte cap, a regular-file check and optional owner,
 * mode and link checks. Growth after fstat is caught while reading, and a secret's copies are
 * wiped on every path out. ReadOsRelease uses this with truncation to get the system description.
 */
#include "Torvin/FileRead.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Torvin/Paths.h"

namespace torvin {

namespace {

constexpr size_t kMaxOsRelease = 64 * 1024;

void Wipe(std::string& text) {
    if (!text.empty()) {
        // The bytes are cleansed before clear, because clear keeps the old storage and its
        // contents.
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

}  // namespace

FileReadResult ReadFileBounded(const std::string& path, size_t maxBytes, std::string& text,
                               const FileReadOptions& options) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
        return FileReadResult::kOpenFailed;
    }
    struct stat st {};
    // The fstat size check runs only without truncation; a truncating read accepts any size and
    // stops at the cap.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (options.privateFile && (st.st_uid != geteuid() || (st.st_mode & 022) != 0)) ||
        (options.ownerOnly && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) ||
        (!options.truncate && static_cast<unsigned long long>(st.st_size) > maxBytes)) {
        close(fd);
        return FileReadResult::kRefused;
    }
    std::string content;
    char buffer[4096];
    FileReadResult result = FileReadResult::kOk;
    // With truncation the loop stops once maxBytes are held; without it, reading goes on to the
    // end so that growth past the cap is refused.
    while (content.size() < maxBytes || !options.truncate) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result = FileReadResult::kReadFailed;
            break;
        }
        if (n == 0) {
            break;
        }
        size_t take = static_cast<size_t>(n);
        if (content.size() + take > maxBytes) {
            // The file grew past the cap since fstat.
            if (!options.truncate) {
                result = FileReadResult::kRefused;
                break;
            }
            take = maxBytes - content.size();
        }
        content.append(buffer, take);
    }
    // errno is saved because close may overwrite the read error the caller is meant to see.
    int savedErrno = errno;
    if (options.secret) {
        OPENSSL_cleanse(buffer, sizeof(buffer));
    }
    close(fd);
    errno = savedErrno;
    if (result != FileReadResult::kOk) {
        if (options.secret) {
            Wipe(content);
        }
        return result;
    }
    // The swap leaves text untouched on any failure, and the caller's old text ends up in content,
    // which is wiped if secret.
    text.swap(content);
    if (options.secret) {
        Wipe(content);
    }
    return FileReadResult::kOk;
}

std::string ReadOsRelease() {
    FileReadOptions options;
    options.truncate = true;
    std::string text;
    // The result is ignored, so any failure returns the empty string that text started as.
    ReadFileBounded(paths::System("/etc/os-release"), kMaxOsRelease, text, options);
    return text;
}

}  // namespace torvin
