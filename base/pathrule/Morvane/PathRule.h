// The one rule behind every installed path: the system folders below a root
// taken from MORVANE_ROOT (unset or empty: the real root "/"). Header only, so
// that a plug-in which may not link libtorvin resolves its paths the same way
// as Torvin/Paths.h does.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace morvane {
namespace pathrule {

constexpr const char kRootVariable[] = "MORVANE_ROOT";

constexpr const char kEtcDir[] = "/etc/morvane/hastor";
constexpr const char kRunDir[] = "/run/morvane/hastor";
constexpr const char kLogDir[] = "/var/log/morvane/hastor";
// The logs of root's daemons (wardeck, pellowd): a folder only root makes and
// changes, beside the shared log folder rather than in it, so that root never
// opens a name another user could have taken first.
constexpr const char kRootLogDir[] = "/var/log/morvane/root";
// Root's own run folder (the update mark, pellowd's abort marker): only root
// writes it, every user may look into it.
constexpr const char kRootRunDir[] = "/run/morvane/wardeck";
constexpr const char kBinDir[] = "/usr/local/morvane/hastor/bin";
// Programs that only another program of the suite starts, never a user or an
// outside program (kimbal's bar, behind the first stage corvel starts).
constexpr const char kLibexecDir[] = "/usr/local/morvane/hastor/libexec";

// How much of the variable's text is the root prefix: all of it but the
// trailing "/". In libc alone, for a program that may link nothing else.
inline size_t RootPrefixLength(const char* root) {
    size_t length = root != nullptr ? strlen(root) : 0;
    while (length > 0 && root[length - 1] == '/') {
        --length;
    }
    return length;
}

// The root prefix without a trailing "/" ("" for the real root).
inline std::string NormaliseRoot(std::string root) {
    root.resize(RootPrefixLength(root.c_str()));
    return root;
}

// The log folder of one user under root: a folder of that user's own inside
// the shared log folder, named by the uid (root's programs but its daemons
// too), so that no fixed name in the shared folder is held against anyone
// and root never opens a name another user could have taken first.
inline std::string UserLogDir(const std::string& root, unsigned long uid) {
    return root + kLogDir + "/" + std::to_string(uid);
}

inline std::string RootFromEnvironment() {
    const char* env = getenv(kRootVariable);
    return NormaliseRoot(env != nullptr ? env : "");
}

}  // namespace pathrule
}  // namespace morvane
