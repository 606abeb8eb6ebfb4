// The exit rule of policy.conf: whether the user must type a password before
// the exit shortcut ends the desktop session, and the check of that password.
#pragma once

#include <sys/types.h>

#include <string>

namespace kimbal {

struct ForceExitPolicy {
    bool requirePassword = false;
    // Kept across reads: a later file without a configpwd line does not erase it.
    std::string digest;
};

enum class PolicyRead {
    kRead,
    kMissing,   // no file, or it cannot be read
    kRejected,  // the user could rewrite it, so it cannot bind him
};

// Reads the rule from path. user is the bar's own uid: a file that user owns
// (unless root) or that its group or others may write is rejected with a logged
// error. The require-password flag is cleared first in every case.
PolicyRead ReadForceExitPolicy(const std::string& path, uid_t user, ForceExitPolicy* policy);

// The name=value lines, split as the installation writes them: exact names,
// nothing trimmed, a line with more or fewer than one "=" ignored.
void ParseForceExitPolicy(const std::string& text, ForceExitPolicy* policy);

// True when password matches the configured digest: a crypt(3) SHA-512 hash
// ("$6$..."), or the legacy upper-case MD5 hex digest (logged as weak). The
// comparison takes the same time wherever the texts differ.
bool ForceExitPasswordMatches(const std::string& digest, const std::string& password);

// How long the OK button stays off after the failures-th wrong password in a
// row: baseMs, doubled with each further failure, at most 30 times baseMs.
int ForceExitRetryDelayMs(int failures, int baseMs);

}  // namespace kimbal
