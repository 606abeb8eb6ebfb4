/*
 * Reads the force-exit rule from policy.conf, checks a typed password against its digest and paces
 * retries after wrong passwords. ReadForceExitPolicy opens the file without following a final
 * symlink, rejects anything that is not a regular file or that the bar's user could rewrite, reads
 * at most 64 KiB and hands the text to ParseForceExitPolicy. ForceExitPasswordMatches chooses a
 * crypt(3) SHA-512 check or an upper-case MD5 hex check from the digest's form, and compares in
 * constant time. ForceExitRetryDelayMs is a pure function of the failure count.
 */
#include "ForceExit.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "BarLog.h"
#include "Torvin/ECMD5.h"

namespace kimbal {
namespace {

// A policy larger than 64 KiB is treated as unreadable, so ReadForceExitPolicy reports kMissing
// and no password is required.
constexpr size_t kMaxPolicyBytes = 64 * 1024;

// Appends chunks of up to 4096 bytes until end of file. It returns false on any read error,
// including an interrupted read, or once the text grows past kMaxPolicyBytes.
bool ReadSmallFile(int fd, std::string* text) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > kMaxPolicyBytes) {
            return false;
        }
    }
}

// Only a length mismatch returns early. CRYPTO_memcmp takes the same time wherever equal-length
// texts differ.
bool EqualInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Exactly 32 characters from 0-9 and A-F, so a lower-case hex digest is not recognised and falls
// through to the unknown-form branch.
bool IsUpperHexDigest(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string Md5UpperHex(const std::string& data) {
    ECMD5 md5;
    md5.Init();
    // Update, not Calc: the empty password has a digest too.
    md5.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    md5.Final();
    return md5.GetString();
}

}  // namespace

// Processes the text line by line. The loop runs while start <= size, so a last line without a
// newline is still read, and empty text yields one empty line. A later line with the same name
// overwrites an earlier one. With nothing trimmed, "configreqpwd=1\r" from a CRLF file does not
// equal "1" and leaves requirePassword false.
void ParseForceExitPolicy(const std::string& text, ForceExitPolicy* policy) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find('=', eq + 1) == std::string::npos) {
            const std::string name = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            if (name == "configreqpwd") {
                policy->requirePassword = value == "1";
            } else if (name == "configpwd") {
                policy->digest = value;
            }
        }
        start = end + 1;
    }
}

// On every kMissing or kRejected path, requirePassword stays false because it is cleared first,
// while digest keeps any earlier value. O_NOFOLLOW makes a symlink at the path fail to open, which
// reads as kMissing.
PolicyRead ReadForceExitPolicy(const std::string& path, uid_t user, ForceExitPolicy* policy) {
    policy->requirePassword = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return PolicyRead::kMissing;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return PolicyRead::kMissing;
    }
    // For user 0 the ownership test is skipped and only the group/other write bits count. Example:
    // for uid 1000, a file owned by 1000 with mode 0644 is rejected, and so is a root-owned file
    // with mode 0664.
    if ((user != 0 && st.st_uid == user) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        KIMBAL_LOG(LOG_ERR, "policy file [%s] is writable by the user, ignored\n", path.c_str());
        return PolicyRead::kRejected;
    }
    std::string text;
    bool read = ReadSmallFile(fd, &text);
    close(fd);
    if (!read) {
        return PolicyRead::kMissing;
    }
    ParseForceExitPolicy(text, policy);
    return PolicyRead::kRead;
}

// A digest starting with "$6$" is passed whole to crypt_r as its setting. The crypt_data is zeroed
// before use and held on the heap. An empty digest never matches and logs nothing, while any other
// unrecognised form is logged as an error.
bool ForceExitPasswordMatches(const std::string& digest, const std::string& password) {
    if (digest.compare(0, 3, "$6$") == 0) {
        auto data = std::make_unique<crypt_data>();
        std::memset(data.get(), 0, sizeof *data);
        const char* hashed = crypt_r(password.c_str(), digest.c_str(), data.get());
        // A failed crypt_r may return a text starting with "*": it never equals a "$6$" hash.
        return hashed != nullptr && EqualInConstantTime(hashed, digest);
    }
    if (IsUpperHexDigest(digest)) {
        KIMBAL_LOG(LOG_WARNING, "policy password is a weak MD5 digest\n");
        return EqualInConstantTime(Md5UpperHex(password), digest);
    }
    if (!digest.empty()) {
        KIMBAL_LOG(LOG_ERR, "policy password has an unknown form\n");
    }
    return false;
}

// Worked numbers with baseMs 1000: failure 1 gives 1000, 2 gives 2000, 5 gives 16000, and 6
// doubles to 32000, which is cut to 30000. Counting in long long keeps 30 * baseMs from
// overflowing int.
int ForceExitRetryDelayMs(int failures, int baseMs) {
    if (failures < 1) {
        return 0;
    }
    long long delay = baseMs;
    for (int i = 1; i < failures && delay < 30LL * baseMs; ++i) {
        delay *= 2;
    }
    if (delay > 30LL * baseMs) {
        delay = 30LL * baseMs;
    }
    return static_cast<int>(delay);
}

}  // namespace kimbal
