// The client update that pelgrim asks wardeck for: under the update lock, the
// free space checked, the package for this terminal downloaded from the VDC
// over HTTPS (the suite's TLS trust), its detached signature verified with the
// administrator's key, and the package installed as root. Each step is
// reported to pelgrim.sock as a notice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "HardwareIdentity.h"

namespace wardeck {

// Free space (KiB) that an update needs beyond.
constexpr uint64_t kUpdateMinFreeKiB = 204800;

struct UpdateSettings {
    // Free KiB of the root file system for an unprivileged user; false when
    // it cannot be read. By default statvfs of the tree's root.
    std::function<bool(uint64_t& freeKiB)> freeSpace;
    int lockTries = 3;  // one second apart
    // Who is given the is_updating flag: the caller's updater window removes
    // it after the installation, and the run folder's sticky bit lets only a
    // file's owner do that. -1: the flag stays root's.
    uid_t flagOwner = static_cast<uid_t>(-1);
    gid_t flagGroup = static_cast<gid_t>(-1);
    int downloadTimeoutS = 30;  // each of the package and its signature
};

class UpdateInstaller {
public:
    UpdateInstaller(const HardwareIdentity& identity, UpdateSettings settings);

    // Whether vdc and port may name the VDC: a host name or address literal
    // and a decimal port from 1 to 65535. Checked before anything else.
    static bool ValidTarget(const std::string& vdc, const std::string& port);

    // The whole update; true after a successful installation.
    bool Run(const std::string& vdc, const std::string& port);

    // The package the VDC is asked for on this terminal.
    std::string PackageName() const;
    // The administrator's key: a PEM public key in a file of root's (of this
    // process's user) that nobody else may write.
    static std::string SigningKeyPath();

private:
    bool AcquireClientUpdateFileLock(int& fd);
    bool CheckRemainSpace();
    bool DownloadRom(const std::string& vdc, const std::string& port, const std::string& folder);
    bool InstallClient(const std::string& folder);
    bool VerifyPackage(const std::string& package, const std::string& signature);
    void NotifyUpdateProcess(const std::string& step, int status);

    const HardwareIdentity& identity_;
    UpdateSettings settings_;
};

}  // namespace wardeck
