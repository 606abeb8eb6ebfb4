#include "UpdateInstaller.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "Torvin/AtomicFile.h"
#include "Torvin/BoundedLog.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/FileRead.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/OwnFolder.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/SharedName.h"
#include "Torvin/UpdateMark.h"
#include "garvo/MvJsonRpc.h"

namespace wardeck {

// A notice's line, written for the runs that are logged (logged_).
#define RUN_LOG(level, fmt, ...)               \
    do {                                       \
        if (logged_) {                         \
            MV_LOG(level, fmt, ##__VA_ARGS__); \
        }                                      \
    } while (0)
#define RUN_LOGI(fmt, ...) RUN_LOG(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define RUN_LOGE(fmt, ...) RUN_LOG(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr size_t kMaxSignature = 8 * 1024;

bool StatvfsFreeKiB(uint64_t& freeKiB) {
    struct statvfs info;
    std::string root = torvin::paths::Resolve("/");
    if (statvfs(root.empty() ? "/" : root.c_str(), &info) != 0) {
        MV_LOGE("statvfs failed: %d, %s", errno, strerror(errno));
        return false;
    }
    freeKiB = static_cast<uint64_t>(info.f_bavail) * info.f_frsize / 1024;
    return true;
}

// How long one progress notice may take, connect and send together.
constexpr int kNoticeBoundMs = 500;

// The architectures this machine installs packages for.
std::vector<std::string> MachineArchitectures(const std::string& adminDir) {
    std::vector<std::string> found = {"all"};
    for (const char* option : {"--print-architecture", "--print-foreign-architectures"}) {
        torvin::CommandResult result =
            torvin::Runner().Run({"dpkg", "--admindir=" + adminDir, option}, true);
        if (!result.started || result.exitCode != 0) {
            continue;
        }
        std::istringstream words(result.output);
        std::string word;
        while (words >> word) {
            found.push_back(word);
        }
    }
    return found;
}

void RemoveFolder(const std::string& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        unlink((folder + "/" + name).c_str());
    }
    rmdir(folder.c_str());
}

}  // namespace

// A folder of root's (of this process's user) with exactly mode, made when
// missing, its parents 0755; checked on its descriptor, never through a link.
bool EnsureRootFolder(const std::string& dir, mode_t mode) {
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !torvin::MakeFolders(dir.substr(0, slash), 0755)) {
        return false;
    }
    std::string why;
    const int fd = torvin::OpenOwnFolder(dir, &why, mode);
    if (fd < 0) {
        MV_LOGE("%s is not a folder of uid %u: %s", dir.c_str(), geteuid(), why.c_str());
        return false;
    }
    close(fd);
    return true;
}

// The flag the package's scripts look for in /tmp, made by root in one step
// that nothing another user plants at its name can beat: a new file of root's
// under a random name beside it (O_EXCL, never through a link), then put in
// place of whatever stands at the name, which is removed without being
// opened or followed (Torvin/SharedName.h).
bool MakeInstallFlag() {
    const morvane::shared::Name& flag = morvane::shared::kNewVersionFlag;
    std::string why;
    const int tmp = torvin::OpenSharedFolder(flag.folder, &why);
    if (tmp < 0) {
        MV_LOGE("install flag: %s", why.c_str());
        return false;
    }
    const std::string made = torvin::AsideName(flag.name);
    int fd = made.empty()
                 ? -1
                 : openat(tmp, made.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        MV_LOGE("create the install flag aside failed: %d, %s", errno, strerror(errno));
        close(tmp);
        return false;
    }
    fchmod(fd, 0644);
    close(fd);
    const bool placed = torvin::PlaceOurEntry(flag.folder, tmp, made, flag.name, &why);
    if (!placed) {
        MV_LOGE("place %s failed: %s", torvin::paths::Shared(flag).c_str(), why.c_str());
        unlinkat(tmp, made.c_str(), 0);
    }
    close(tmp);
    return placed;
}

std::map<std::string, std::string> ParseControlFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos ||
            colon == 0) {
            continue;
        }
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] =
            value == std::string::npos ? std::string() : line.substr(value);
    }
    return fields;
}

bool IsPlainVersion(const std::string& version) {
    if (version.empty() || version.size() > 128 || version[0] < '0' || version[0] > '9') {
        return false;
    }
    for (char c : version) {
        if (!isalnum(static_cast<unsigned char>(c)) && strchr(".+~:-", c) == nullptr) {
            return false;
        }
    }
    return true;
}

UpdateInstaller::UpdateInstaller(const HardwareIdentity& identity, UpdateSettings settings)
    : identity_(identity), settings_(std::move(settings)) {
    if (!settings_.freeSpace) {
        settings_.freeSpace = StatvfsFreeKiB;
    }
}

bool UpdateInstaller::ValidTarget(const std::string& vdc, const std::string& port) {
    return vdc.size() <= 255 && ECHttpRequest::IsValidHost(vdc) && ECHttpRequest::IsValidPort(port);
}

std::string UpdateInstaller::PackageName() const {
    if (identity_.sysName == "centos") {
        return "vdi-linux-client-" + identity_.sysArch + ".bin";
    }
    return "vdi-linux-client-" + identity_.sysArch + "-" + identity_.sysName + ".deb";
}

std::string UpdateInstaller::SigningKeyPath() {
    return torvin::paths::Etc("update_signing_key.pem");
}

void UpdateInstaller::NotifyUpdateProcess(const std::string& step, int status) {
    const std::string notice = JsonRpcRequestText(step, kMvJsonNoId, [status](MvJsonRpc& params) {
        params.Add("status", static_cast<int32_t>(status));
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string path = torvin::paths::Shared(morvane::shared::kPelgrimSocket);
    const uid_t requester = settings_.requester;
    auto mayHear = [requester](uid_t uid) { return uid == requester || uid == 0; };
    // The name is taken without following it, and connected to through the
    // descriptor: in the shared run folder another user may have put a link
    // there, to a socket of root's that this text must never reach.
    const int name = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    std::string why;
    if (name < 0 || fstat(name, &st) != 0) {
        why = path + " cannot be opened: " + strerror(errno);
    } else if (!S_ISSOCK(st.st_mode)) {
        why = path + " is not a socket";
    } else if (!mayHear(st.st_uid)) {
        why = path + " is held by " + torvin::OwnerText(st.st_uid) +
              ", not by the requesting uid " + std::to_string(requester);
    }
    if (!why.empty()) {
        RUN_LOGE("update notice %s not sent: %s", notice.c_str(), why.c_str());
        if (name >= 0) {
            close(name);
        }
        return;
    }
    // Bounded, connect and send together: a server that never accepts, or
    // never reads, holds root's work no longer than that.
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = kNoticeBoundMs;
    timeouts.sendMs = kNoticeBoundMs;
    timeouts.receiveMs = kNoticeBoundMs;
    torvin::LocalConnection connection =
        torvin::LocalConnection::Connect("/proc/self/fd/" + std::to_string(name), timeouts);
    close(name);
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    const int left = static_cast<int>(std::max(0LL, kNoticeBoundMs - spent));
    if (!connection.IsOpen()) {
        RUN_LOGE("update notice %s not sent: %s does not take it", notice.c_str(), path.c_str());
        return;
    }
    if (!mayHear(connection.peer().uid)) {
        RUN_LOGE("update notice %s not sent: the server on %s runs as %s", notice.c_str(),
                 path.c_str(), torvin::OwnerText(connection.peer().uid).c_str());
        return;
    }
    if (!torvin::SendAll(connection.fd(), notice.data(), notice.size(), left)) {
        RUN_LOGE("update notice %s not sent within %d ms", notice.c_str(), kNoticeBoundMs);
        return;
    }
    RUN_LOGI("SendLocalMessage [%s]", notice.c_str());
}

bool UpdateInstaller::AcquireClientUpdateFileLock(torvin::FileLock& lock) {
    // The requester's own: one user's requests never stand in another's way.
    const std::string path = torvin::paths::RootWorkDir() + "/update_request." +
                             std::to_string(settings_.requester) + ".lock";
    bool held = false;
    if (!EnsureRootFolder(torvin::paths::RootWorkDir(), 0700) || !lock.OpenPrivate(path.c_str())) {
        MV_LOGE_BOUNDED(settings_.requester, "init file lock failed");
    } else if (!lock.Lock(LOCK_EX | LOCK_NB, std::max(settings_.lockTries, 1))) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "acquire file lock:%s failed: uid %u has an update running", path.c_str(),
                        settings_.requester);
    } else {
        held = true;
        MV_LOGI_BOUNDED(settings_.requester, "success to acquire file lock:%s", path.c_str());
    }
    NotifyUpdateProcess("client_inuse", held ? 1 : 0);
    return held;
}

bool UpdateInstaller::AcquireInstallLock(torvin::FileLock& lock, bool& busy) {
    const std::string path = torvin::paths::RootWorkDir() + "/update_install.lock";
    busy = false;
    if (!EnsureRootFolder(torvin::paths::RootWorkDir(), 0700) || !lock.OpenPrivate(path.c_str())) {
        MV_LOGE_BOUNDED(settings_.requester, "init file lock failed");
        return false;
    }
    if (!lock.Lock(LOCK_EX | LOCK_NB, std::max(settings_.installWaitS, 0) + 1)) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "another installation still ran after %d s: this one is given up",
                        settings_.installWaitS);
        busy = true;
        return false;
    }
    return true;
}

bool UpdateInstaller::HoldSessionsBack(torvin::UpdateMark& mark) {
    // Every user looks into the mark's folder; only root writes there.
    if (!EnsureRootFolder(torvin::paths::RootRunDir(), 0755) || !mark.Set()) {
        MV_LOGE_BOUNDED(settings_.requester, "set the update mark %s failed.",
                        torvin::paths::UpdateMarkFile().c_str());
        return false;
    }
    MV_LOGI_BOUNDED(settings_.requester, "sessions held back by %s",
                    torvin::paths::UpdateMarkFile().c_str());
    return true;
}

bool UpdateInstaller::CheckRemainSpace() {
    uint64_t freeKiB = 0;
    bool enough = settings_.freeSpace(freeKiB) && freeKiB > kUpdateMinFreeKiB;
    MV_LOGI_BOUNDED(settings_.requester, "free space %llu KiB",
                    static_cast<unsigned long long>(freeKiB));
    NotifyUpdateProcess("check_space", enough ? 1 : 0);
    return enough;
}

bool UpdateInstaller::DownloadRom(const std::string& vdc, const std::string& port,
                                  const std::string& folder) {
    MV_LOGI_BOUNDED(settings_.requester, "DownloadRom");
    const std::string name = PackageName();
    std::string host = vdc;
    if (host.find(':') != std::string::npos && host[0] != '[') {
        host = "[" + host + "]";
    }
    const std::string url = "https://" + host + ":" + port +
                            "/por/down_tcrom.csp?file=" + ECHttpRequest::EscapeUrl(name);
    bool ok = true;
    // The download holds its requester's turn for as long as it lasts: a
    // server that passed the certificate check but trickles is left at the
    // least rate, and the whole download ends by its deadline.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(settings_.downloadDeadlineS);
    for (const std::string& suffix : {std::string(), std::string(".sig")}) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                              deadline - std::chrono::steady_clock::now() + std::chrono::seconds(1))
                              .count();
        if (left <= 0) {
            ok = false;
            break;
        }
        int code = 0;
        std::string error;
        ECHttpTlsOptions options;
        options.pinOnFirstUse = settings_.mayPinCertificate;
        options.maxBodyBytes = suffix.empty() ? settings_.maxPackageBytes : kMaxSignature;
        options.timeoutIsStall = true;
        options.leastBytesPerSecond = settings_.leastRateBytes;
        options.wholeTimeoutS = static_cast<long>(left);
        int ret = ECHttpRequest::SendSynDownloadFile(
            url + ECHttpRequest::EscapeUrl(suffix), 0, settings_.downloadTimeoutS,
            folder + "/" + name + suffix, code, error, &options);
        MV_LOGI_BOUNDED(settings_.requester, "downloadurl: %s%s , result %d, http %d %s",
                        url.c_str(), suffix.c_str(), ret, code, error.c_str());
        if (ret != 0 || code != 200) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        MV_LOGE_BOUNDED(
            settings_.requester,
            "the download failed after %lld s (at least %ld bytes a second over %d s, all of "
            "it within %d s)",
            static_cast<long long>(spent.count()), settings_.leastRateBytes,
            settings_.downloadTimeoutS, settings_.downloadDeadlineS);
    }
    MV_LOGI_BOUNDED(settings_.requester, "wget status is : [ %d ]", ok ? 0 : 1);
    NotifyUpdateProcess("wget_status", ok ? 1 : 0);
    return ok;
}

bool UpdateInstaller::VerifyPackage(const std::string& package, const std::string& signature) {
    std::string pem;
    torvin::FileReadOptions keyOptions;
    keyOptions.noFollow = true;
    keyOptions.privateFile = true;
    if (torvin::ReadFileBounded(SigningKeyPath(), kMaxKeyFile, pem, keyOptions) !=
        torvin::FileReadResult::kOk) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "no update signing key in %s (root's own file): nothing is installed",
                        SigningKeyPath().c_str());
        return false;
    }
    std::string sig;
    if (torvin::ReadFileBounded(signature, kMaxSignature, sig) != torvin::FileReadResult::kOk ||
        sig.empty()) {
        MV_LOGE_BOUNDED(settings_.requester, "the package has no signature: nothing is installed");
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) {
        MV_LOGE_BOUNDED(settings_.requester, "the update signing key in %s is not a public key",
                        SigningKeyPath().c_str());
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    FILE* file = fopen(package.c_str(), "rbe");
    if (!ctx || file == nullptr ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        if (file != nullptr) {
            fclose(file);
        }
        MV_LOGE_BOUNDED(settings_.requester, "verify %s failed to start", package.c_str());
        return false;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    bool readOk = true;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), n) != 1) {
            readOk = false;
            break;
        }
    }
    readOk = readOk && !ferror(file);
    fclose(file);
    bool good = readOk &&
                EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                      sig.size()) == 1;
    if (!good) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "the package's signature does not verify: nothing is installed");
    }
    return good;
}

bool UpdateInstaller::CheckPackageFields(const std::string& package) {
    // Read only after the signature verified: dpkg-deb never parses what the
    // administrator did not sign.
    torvin::CommandResult read = torvin::Runner().Run(
        {"dpkg-deb", "--field", package, "Package", "Version", "Architecture"}, true);
    if (!read.started || read.exitCode != 0) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "the package's control fields cannot be read: nothing is installed");
        return false;
    }
    std::map<std::string, std::string> fields = ParseControlFields(read.output);
    const std::string& name = fields["Package"];
    const std::string& version = fields["Version"];
    const std::string& arch = fields["Architecture"];
    if (name != kSuitePackage) {
        MV_LOGE_BOUNDED(settings_.requester, "the package is [%s], not %s: nothing is installed",
                        torvin::RedactJson(name.substr(0, 100)).c_str(), kSuitePackage);
        return false;
    }
    const std::string adminDir = torvin::paths::DpkgAdminDir();
    std::vector<std::string> machine = MachineArchitectures(adminDir);
    if (std::find(machine.begin(), machine.end(), arch) == machine.end()) {
        MV_LOGE_BOUNDED(
            settings_.requester,
            "the package is built for [%s], which this machine does not run: nothing is "
            "installed",
            torvin::RedactJson(arch.substr(0, 100)).c_str());
        return false;
    }
    if (!IsPlainVersion(version)) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "the package's version [%s] is not a version: nothing is installed",
                        torvin::RedactJson(version.substr(0, 100)).c_str());
        return false;
    }
    torvin::CommandResult installed =
        torvin::Runner().Run({"dpkg-query", "--admindir=" + adminDir, "--show",
                              "--showformat=${db:Status-Status}\t${Version}", kSuitePackage},
                             true);
    const std::string prefix = "installed\t";
    if (!installed.started || installed.exitCode != 0 ||
        installed.output.compare(0, prefix.size(), prefix) != 0) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "the installed version of %s cannot be read: nothing is installed",
                        kSuitePackage);
        return false;
    }
    const std::string current = installed.output.substr(prefix.size());
    torvin::CommandResult newer =
        torvin::Runner().Run({"dpkg", "--compare-versions", version, "gt", current}, false);
    if (!newer.started || newer.exitCode != 0) {
        MV_LOGE_BOUNDED(settings_.requester,
                        "the package's version %s is not newer than the installed %s: nothing is "
                        "installed",
                        version.c_str(), torvin::RedactJson(current.substr(0, 100)).c_str());
        return false;
    }
    MV_LOGI_BOUNDED(settings_.requester, "package %s %s for %s replaces %s", name.c_str(),
                    version.c_str(), arch.c_str(), current.c_str());
    return true;
}

bool UpdateInstaller::InstallClient(const std::string& folder) {
    MV_LOGI_BOUNDED(settings_.requester, "InstallClient");
    const std::string package = folder + "/" + PackageName();
    int status = 0;
    bool ran = false;
    int outcome = -1;
    if (identity_.sysName == "centos") {
        // A self-installer has no control fields to read: neither its name
        // nor its version can be checked, so a signed older one could be
        // put back. It is not run.
        MV_LOGE_BOUNDED(settings_.requester,
                        "a self-installing package cannot be checked for its version: nothing is "
                        "installed");
    } else if (VerifyPackage(package, package + ".sig")) {
        status = InstallVerified(package, ran, outcome);
    }
    NotifyUpdateProcess("install_status", status);
    if (!ran) {
        // Refused before anything was installed, for a reason logged above:
        // the requester can ask again at once, so this is bounded too.
        MV_LOGE_BOUNDED(settings_.requester, "install client package failed: nothing installed");
        return false;
    }
    // What root installed for a user is its own act, and its record is
    // whole: only a signed package newer than the installed one gets here.
    MV_LOGI("install status is : [ %d ] for uid %u", outcome, settings_.requester);
    if (status != 1) {
        MV_LOGE("install client package failed for uid %u", settings_.requester);
        return false;
    }
    MV_LOGI("auto update success for uid %u", settings_.requester);
    return true;
}

int UpdateInstaller::InstallVerified(const std::string& package, bool& ran, int& outcome) {
    // Installations take turns; a package that arrived while another one
    // installs waits for it (bounded) rather than failing at once.
    torvin::FileLock install;
    bool busy = false;
    if (!AcquireInstallLock(install, busy)) {
        return busy ? 2 : 0;
    }
    // Read under the lock: an installation that just ended changed the
    // version installed.
    if (!CheckPackageFields(package)) {
        return 0;
    }
    if (!MakeInstallFlag()) {
        MV_LOGE_BOUNDED(settings_.requester, "create flag file error,update failed");
        return 0;
    }
    // No session starts while the package is being installed; until this
    // point, a request (of any user's) holds nobody back. The mark goes as
    // soon as the script has ended, before anyone is told.
    torvin::UpdateMark sessions;
    if (!HoldSessionsBack(sessions)) {
        return 0;
    }
    ran = true;
    torvin::CommandResult result =
        torvin::Runner().Run({torvin::paths::Bin("deb_install.sh"), package, "120"}, false);
    sessions.Remove();
    outcome = result.started ? result.exitCode : -1;
    return outcome == 0 ? 1 : outcome == 2 ? 2 : 0;
}

bool UpdateInstaller::Run(const std::string& vdc, const std::string& port) {
    // Another user may ask again and again, and each request may fail at
    // once: each line is bounded per uid, and the steps' notices (a line
    // that repeats within one request) are logged for one request of a uid
    // a minute, the rest counted.
    logged_ = torvin::LogBoundAdmits(settings_.requester, MV_BOUND_SITE(__LINE__));
    RUN_LOGI("update from vdc [%s] port [%s] for uid %u", vdc.c_str(), port.c_str(),
             settings_.requester);
    // One request of each uid at a time: the lock ends with this object, on
    // every way out, and with the process. Another uid's update runs beside
    // this one up to its installation.
    torvin::FileLock lock;
    if (!AcquireClientUpdateFileLock(lock)) {
        return false;
    }
    if (!CheckRemainSpace()) {
        MV_LOGE_BOUNDED(settings_.requester, "check remain space failed.");
        return false;
    }
    // A folder of its own for the download, in root's work folder, removed
    // afterwards.
    std::string pattern = torvin::paths::RootWorkDir() + "/download.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        MV_LOGE_BOUNDED(settings_.requester, "make download folder failed: %d, %s", errno,
                        strerror(errno));
        NotifyUpdateProcess("wget_status", 0);
        return false;
    }
    const std::string folder = buffer.data();
    const std::string name = PackageName();
    bool done = DownloadRom(vdc, port, folder);
    if (!done) {
        MV_LOGE_BOUNDED(settings_.requester, "download client package failed");
    } else {
        done = InstallClient(folder);
    }
    RemoveFolder(folder, {name, name + ".sig"});
    return done;
}

}  // namespace wardeck
