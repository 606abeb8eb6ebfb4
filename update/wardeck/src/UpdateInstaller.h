// The client update that pelgrim asks wardeck for: the free space checked,
// the package for this terminal downloaded from the VDC over HTTPS (the
// suite's TLS trust, under a size cap), its detached signature verified with
// the administrator's key, its own control fields checked (the suite's
// package, an architecture of this machine, newer than the one installed),
// and the package installed as root under the update mark, which holds back
// the start of sessions. Each uid has one request at a time; the downloads of
// different uids run side by side, each in a folder of its own, and only the
// installations take turns. The locks and the downloads live in root's work
// folder, where no user can enter; the mark in root's run folder, where only
// root writes. Each step is reported to the requesting user's (or root's)
// pelgrim.sock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "HardwareIdentity.h"
#include "Torvin/FileLock.h"
#include "Torvin/UpdateMark.h"

namespace wardeck {

// A folder of root's (of this process's user) with exactly mode, made when
// missing, its parents 0755; checked on its descriptor, never through a link.
bool EnsureRootFolder(const std::string& dir, mode_t mode);

// Free space (KiB) that an update needs beyond.
constexpr uint64_t kUpdateMinFreeKiB = 204800;
// The suite's own package: the only one an update installs.
constexpr const char* kSuitePackage = "vdi-linux-client";
// The most bytes a client package may have by default: no more than the free
// space an update asks for, so a download never fills the disk beyond it.
constexpr uint64_t kDefaultMaxPackageBytes = kUpdateMinFreeKiB * 1024;

struct UpdateSettings {
    // Free KiB of the root file system for an unprivileged user; false when
    // it cannot be read. By default statvfs of the tree's root.
    std::function<bool(uint64_t& freeKiB)> freeSpace;
    // The uid the update is for: it has one request at a time, and the
    // steps are reported only to a pelgrim of its own or root's.
    uid_t requester = 0;
    int lockTries = 3;  // one second apart, for the requester's own lock
    // The connect, and each stretch over which the least rate is measured.
    int downloadTimeoutS = 30;
    // A download holds only its requester's own turn (and the space of its
    // folder): below the least rate (bytes a second, on average over
    // downloadTimeoutS) it is given up, and the whole download (package and
    // signature) ends by its deadline. A package of the usual tens of MiB
    // arrives in minutes over a 1 Mbit/s link; at the least rate a package at
    // its cap would take hours, which the deadline cuts to half an hour.
    long leastRateBytes = 16 * 1024;
    int downloadDeadlineS = 1800;
    // The package's size cap, checked as it streams in: a larger download is
    // cut off there and nothing of it is kept.
    uint64_t maxPackageBytes = kDefaultMaxPackageBytes;
    // How long a package that arrived waits for another request's
    // installation to end before it is given up as the system being busy
    // (install_status 2). One installation lasts what the package script's
    // wait for the package system (120 s) and dpkg take; the updater window
    // waits ten minutes for the step.
    int installWaitS = 300;
    // Whether the download may pin the server's certificate on first use in
    // root's pins. Only a request of root's own may; for anyone else the
    // server must be one the administrator made trusted (CA or pin).
    bool mayPinCertificate = false;
};

// The fields of dpkg-deb's print of several control fields: "Name: value"
// lines; continuation lines and lines without a name are skipped.
std::map<std::string, std::string> ParseControlFields(const std::string& text);
// A Debian version as dpkg takes it: a digit first, then only the characters
// a version may hold, at most 128 of them.
bool IsPlainVersion(const std::string& version);

// The flag the package's scripts look for in /tmp (its name in
// Morvane/SharedNames.h), made by root in one step that nothing another user
// plants at the name can beat: a new file under a random name beside it, put
// in place of whatever stands at the name, which is removed without being
// opened or followed (Torvin/SharedName.h). False (logged) when not made.
bool MakeInstallFlag();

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
    // The requester's own lock: one request of each uid at a time.
    bool AcquireClientUpdateFileLock(torvin::FileLock& lock);
    // The installation lock, waited for up to installWaitS; busy tells a
    // lock still held by another installation then.
    bool AcquireInstallLock(torvin::FileLock& lock, bool& busy);
    // The update mark, which holds back the start of sessions: set only for
    // the installation of a package that passed every check, once its flag
    // stands, so that no request can keep sessions from starting by itself.
    bool HoldSessionsBack(torvin::UpdateMark& mark);
    bool CheckRemainSpace();
    bool DownloadRom(const std::string& vdc, const std::string& port, const std::string& folder);
    bool InstallClient(const std::string& folder);
    // The checks under the installation lock and the package script under
    // the mark; the install_status value. Lock and mark end with it, before
    // the step is reported; ran tells whether the script was run, and
    // outcome gets its exit status.
    int InstallVerified(const std::string& package, bool& ran, int& outcome);
    bool VerifyPackage(const std::string& package, const std::string& signature);
    bool CheckPackageFields(const std::string& package);
    // Reports a step to pelgrim.sock within a short bound, and only to a
    // server of the requester's or root's: root never waits on another user.
    void NotifyUpdateProcess(const std::string& step, int status);

    const HardwareIdentity& identity_;
    UpdateSettings settings_;
    bool logged_ = true;  // this run's lines are written (Run)
};

}  // namespace wardeck
