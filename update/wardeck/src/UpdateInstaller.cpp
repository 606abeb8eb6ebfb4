#include "UpdateInstaller.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/FileRead.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

namespace wardeck {

namespace {

constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr size_t kMaxSignature = 8 * 1024;
constexpr int kNoticeTimeoutMs = 60000;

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

// A file of root's own in a shared sticky folder, never through a link. A file
// or link another user put there first would block the update, or be taken
// for ours: it is removed (the sticky bit leaves that to its owner and root)
// and ours made in its place.
int OpenOwnFile(const std::string& path, int flags, mode_t mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
                return fd;
            }
            close(fd);
        } else if (errno != ELOOP) {
            MV_LOGE("open %s failed: %d, %s", path.c_str(), errno, strerror(errno));
            return -1;
        }
        MV_LOGW("%s is not a file of our own: replaced", path.c_str());
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            MV_LOGE("remove %s failed: %d, %s", path.c_str(), errno, strerror(errno));
            return -1;
        }
    }
    MV_LOGE("%s is not a file of our own", path.c_str());
    return -1;
}

void RemoveFolder(const std::string& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        unlink((folder + "/" + name).c_str());
    }
    rmdir(folder.c_str());
}

}  // namespace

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
    _MvJsonParamsObj params;
    params.method = step;
    MvJsonRpc builder;
    builder.BeginBuildParamsObj(params);
    builder.Add("status", static_cast<int32_t>(status));
    builder.EndBuildParamsObj();
    std::string notice;
    builder.GetBuildString(notice);
    // The notice holds no secret: the socket's owner is not asked for.
    torvin::LocalTimeouts timeouts;
    timeouts.sendMs = kNoticeTimeoutMs;
    timeouts.receiveMs = kNoticeTimeoutMs;
    torvin::LocalConnection connection =
        torvin::LocalConnection::Connect(torvin::paths::Run("pelgrim.sock"), timeouts);
    if (!connection.IsOpen() || !connection.SendAll(notice)) {
        MV_LOGE("send update notice %s to the updater failed", notice.c_str());
        return;
    }
    MV_LOGI("SendLocalMessage [%s]", notice.c_str());
}

bool UpdateInstaller::AcquireClientUpdateFileLock(int& fd) {
    const std::string path = torvin::paths::Run("hastor_update_running.lock");
    fd = OpenOwnFile(path, O_RDONLY, 0644);
    bool held = false;
    if (fd < 0) {
        MV_LOGE("init file lock failed");
    } else {
        for (int attempt = 0; attempt < std::max(settings_.lockTries, 1) && !held; ++attempt) {
            if (attempt > 0) {
                sleep(1);
            }
            int ret;
            do {
                ret = flock(fd, LOCK_EX | LOCK_NB);
            } while (ret != 0 && errno == EINTR);
            held = ret == 0;
        }
        if (!held) {
            MV_LOGE("acquire file lock:%s failed.", path.c_str());
        } else {
            MV_LOGI("success to acquire file lock:%s", path.c_str());
        }
    }
    NotifyUpdateProcess("client_inuse", held ? 1 : 0);
    return held;
}

bool UpdateInstaller::CheckRemainSpace() {
    uint64_t freeKiB = 0;
    bool enough = settings_.freeSpace(freeKiB) && freeKiB > kUpdateMinFreeKiB;
    MV_LOGI("free space %llu KiB", static_cast<unsigned long long>(freeKiB));
    NotifyUpdateProcess("check_space", enough ? 1 : 0);
    return enough;
}

bool UpdateInstaller::DownloadRom(const std::string& vdc, const std::string& port,
                                  const std::string& folder) {
    MV_LOGI("DownloadRom");
    const std::string name = PackageName();
    std::string host = vdc;
    if (host.find(':') != std::string::npos && host[0] != '[') {
        host = "[" + host + "]";
    }
    const std::string url = "https://" + host + ":" + port +
                            "/por/down_tcrom.csp?file=" + ECHttpRequest::EscapeUrl(name);
    bool ok = true;
    for (const std::string& suffix : {std::string(), std::string(".sig")}) {
        int code = 0;
        std::string error;
        int ret = ECHttpRequest::SendSynDownloadFile(url + ECHttpRequest::EscapeUrl(suffix), 0,
                                                     settings_.downloadTimeoutS,
                                                     folder + "/" + name + suffix, code, error);
        MV_LOGI("downloadurl: %s%s , result %d, http %d %s", url.c_str(), suffix.c_str(), ret, code,
                error.c_str());
        if (ret != 0 || code != 200) {
            ok = false;
            break;
        }
    }
    MV_LOGI("wget status is : [ %d ]", ok ? 0 : 1);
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
        MV_LOGE("no update signing key in %s (root's own file): nothing is installed",
                SigningKeyPath().c_str());
        return false;
    }
    std::string sig;
    if (torvin::ReadFileBounded(signature, kMaxSignature, sig) != torvin::FileReadResult::kOk ||
        sig.empty()) {
        MV_LOGE("the package has no signature: nothing is installed");
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) {
        MV_LOGE("the update signing key in %s is not a public key", SigningKeyPath().c_str());
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    FILE* file = fopen(package.c_str(), "rbe");
    if (!ctx || file == nullptr ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        if (file != nullptr) {
            fclose(file);
        }
        MV_LOGE("verify %s failed to start", package.c_str());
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
        MV_LOGE("the package's signature does not verify: nothing is installed");
    }
    return good;
}

bool UpdateInstaller::InstallClient(const std::string& folder) {
    MV_LOGI("InstallClient");
    const std::string package = folder + "/" + PackageName();
    int status = 0;
    int outcome = -1;
    if (!VerifyPackage(package, package + ".sig")) {
        status = 0;
    } else if (identity_.sysName == "centos") {
        // The self-installer runs only after the same signature check.
        if (chmod(package.c_str(), 0700) == 0) {
            torvin::CommandResult result = torvin::Runner().Run({package, "install_gui"}, false);
            outcome = result.started ? result.exitCode : -1;
        }
        status = outcome == 0 ? 1 : 0;
    } else {
        int flag = OpenOwnFile(torvin::paths::Tmp("new_version_vdc_updte"), O_WRONLY, 0644);
        if (flag < 0) {
            MV_LOGE("create flag file error,update failed");
            NotifyUpdateProcess("install_status", 0);
            return false;
        }
        close(flag);
        torvin::CommandResult result =
            torvin::Runner().Run({torvin::paths::Bin("deb_install.sh"), package, "120"}, false);
        outcome = result.started ? result.exitCode : -1;
        status = outcome == 0 ? 1 : outcome == 2 ? 2 : 0;
    }
    MV_LOGI("install status is : [ %d ]", outcome);
    NotifyUpdateProcess("install_status", status);
    return status == 1;
}

bool UpdateInstaller::Run(const std::string& vdc, const std::string& port) {
    MV_LOGI("update from vdc [%s] port [%s]", vdc.c_str(), port.c_str());
    int lock = -1;
    if (!AcquireClientUpdateFileLock(lock)) {
        if (lock >= 0) {
            close(lock);
        }
        return false;
    }
    // Closing the descriptor ends the lock on every way out.
    std::unique_ptr<int, void (*)(int*)> unlock(&lock, [](int* fd) { close(*fd); });
    int flag = OpenOwnFile(torvin::paths::Run("is_updating"), O_WRONLY, 0644);
    if (flag >= 0) {
        if (settings_.flagOwner != static_cast<uid_t>(-1) &&
            fchown(flag, settings_.flagOwner, settings_.flagGroup) != 0) {
            MV_LOGW("hand the update flag to uid %u failed: %d, %s", settings_.flagOwner, errno,
                    strerror(errno));
        }
        close(flag);
    }
    if (!CheckRemainSpace()) {
        MV_LOGE("check remain space failed.");
        return false;
    }
    // A private folder of root's for the download, removed afterwards.
    std::string pattern = torvin::paths::Resolve("/tmp") + "/morvane-update.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        MV_LOGE("make download folder failed: %d, %s", errno, strerror(errno));
        NotifyUpdateProcess("wget_status", 0);
        return false;
    }
    const std::string folder = buffer.data();
    const std::string name = PackageName();
    bool done = DownloadRom(vdc, port, folder);
    if (!done) {
        MV_LOGE("download client package failed");
    } else if (!(done = InstallClient(folder))) {
        MV_LOGE("install client package failed");
    } else {
        MV_LOGI("auto update success");
    }
    RemoveFolder(folder, {name, name + ".sig"});
    return done;
}

}  // namespace wardeck
