/*
 * Keeps the login page's saved logins in a ConfFile, with their passwords encrypted. The Localconf
 * constructor loads the file and fetches the 16-byte key from the key store into
 * LocalEncryptUtility. If that fails, encBlock and decBlock refuse, so passwords are saved and
 * read back as empty while the other fields still work. saveUserLoginInfo writes one section per
 * address and user name and rewrites the file. getAllUserLoginInfo reads back every section with
 * the prefix, and getSortedUserLoginInfo orders them newest first.
 */
#include "Localconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "Torvin/AESCBCSafeKey.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"

namespace {

// Only sections whose names start with these 9 characters are read back as logins.
constexpr char kSectionPrefix[] = "userconf_";

std::string Trimmed(std::string text) {
    return pcxx::ConfFile::trim(text);
}

const char* YesNo(bool on) {
    return on ? "yes" : "no";
}

// Returns true for an empty string, so callers check for emptiness separately.
bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// --- LocalEncryptUtility ------------------------------------------------------------

LocalEncryptUtility::LocalEncryptUtility() {
    // Zeroed until setEncKey is called; keySet_, not the bytes, tells whether a key is present.
    std::memset(key_, 0, sizeof(key_));
}

LocalEncryptUtility::~LocalEncryptUtility() {
    OPENSSL_cleanse(key_, sizeof(key_));
}

bool LocalEncryptUtility::setEncKey(const unsigned char* key, int size) {
    // Only a 16-byte key, the AES-128 size, is accepted.
    if (key == nullptr || size != 16) {
        MV_LOGE("SetEncKey pameters is error");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(key_, key, 16);
    keySet_ = true;
    MV_LOGI("encryptutility set key success!");
    return true;
}

bool LocalEncryptUtility::hasKey() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keySet_;
}

bool LocalEncryptUtility::KeyAndIv(unsigned char key[16], unsigned char iv[16],
                                   const char* what) const {
    {
        // The key is copied under the lock; the IV file is read after the lock is released.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!keySet_) {
            // A zero key would keep the password as good as in the clear.
            MV_LOGE("%s refused: no key from the key store", what);
            return false;
        }
        std::memcpy(key, key_, 16);
    }
    if (!Iv(iv)) {
        // The key copy is wiped when no IV can be had, so a false return leaves no key in the
        // caller's buffer.
        OPENSSL_cleanse(key, 16);
        return false;
    }
    return true;
}

bool LocalEncryptUtility::Iv(unsigned char iv[16]) const {
    // The buffer has room for 64 characters plus a zero terminator, which the strlen check relies
    // on.
    char part[65] = {0};
    const std::string path = torvin::paths::AgentKeyFiles().part1;
    if (SafeKey::GetKeyFromFile(path.c_str(), part, 64) != 0 || std::strlen(part) < 15) {
        MV_LOGE("load key1 failed!");
        return false;
    }
    std::memcpy(iv, part, 15);
    iv[15] = 0;
    return true;
}

bool LocalEncryptUtility::encBlock(const std::string& plain, std::string& hex) {
    if (plain.empty() || plain.size() > kMaxPlain) {
        MV_LOGE("encBlock failed, parameters is wrong!");
        return false;
    }
    unsigned char key[16];
    unsigned char iv[16];
    if (!KeyAndIv(key, iv, "encBlock")) {
        return false;
    }
    const unsigned n = SafeKey::Align(static_cast<unsigned>(plain.size()), 16);
    // The buffer holds the plain text followed by zeros up to n; decBlock later cuts at those
    // zeros.
    std::vector<unsigned char> buffer(n, 0);
    std::memcpy(buffer.data(), plain.data(), plain.size());
    const bool ok =
        SafeKey::AESCBCEncDec(key, 16, buffer.data(), buffer.data(), n, iv, SAFEKEY_ENCRYPT);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        MV_LOGE("encry msg is failed!");
        return false;
    }
    static const char kDigits[] = "0123456789abcdef";
    hex.clear();
    // Each byte becomes two lower-case digits, high nibble first: 0x3F gives "3f".
    for (unsigned char byte : buffer) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return true;
}

bool LocalEncryptUtility::decBlock(const std::string& hex, std::string& plain) {
    // Thirty-two hex digits make one 16-byte block, and 2048 digits (1024 bytes) is the largest
    // text accepted. IsHex means std::stoi below only ever sees hex digits.
    if (hex.empty() || hex.size() % 32 != 0 || hex.size() > 2 * 1024 || !IsHex(hex)) {
        MV_LOGE("decBlock failed, parameters is wrong!");
        return false;
    }
    unsigned char key[16];
    unsigned char iv[16];
    if (!KeyAndIv(key, iv, "decBlock")) {
        return false;
    }
    std::vector<unsigned char> buffer(hex.size() / 2, 0);
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    const bool ok =
        SafeKey::AESCBCEncDec(key, 16, buffer.data(), buffer.data(),
                              static_cast<unsigned>(buffer.size()), iv, SAFEKEY_DECRYPT);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        MV_LOGE("decBlock failed!");
        return false;
    }
    // Cuts off the zero padding at the first zero byte, so a password that contains a zero byte
    // comes back shortened.
    const auto end = std::find(buffer.begin(), buffer.end(), 0);
    plain.assign(buffer.begin(), end);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

// --- Localconf -------------------------------------------------------------------------

std::string Localconf::DefaultPath() {
    return torvin::paths::UserConfigDir() + "/csclient.conf";
}

Localconf::Localconf() : Localconf(DefaultPath()) {}

Localconf::Localconf(const std::string& path) : path_(path) {
    conf_.loadFromFile(path_);
    // A key failure is only logged; the object still reads and writes the other fields.
    if (initEncryptUtility() != 0) {
        MV_LOGE("init encrypt utility failed, passwords are neither saved nor restored");
    }
}

Localconf::~Localconf() = default;

int Localconf::initEncryptUtility() {
    // The set the local agent shares, so that both read the same user files.
    const SafeKeyFiles files = torvin::paths::AgentKeyFiles();
    unsigned char key[16] = {0};
    SafeKey store;
    if (!store.GetEncryptKey(files.part1.c_str(), files.part2.c_str(), files.part3.c_str(),
                             files.workKey.c_str(), reinterpret_cast<char*>(key), sizeof(key))) {
        MV_LOGE("get encKey failed.");
        return -1;
    }
    MV_LOGI("LocalConf GetEncryKey success!");
    const bool set = crypto_.setEncKey(key, 16);
    // The local copy is wiped whether or not setEncKey accepted it.
    OPENSSL_cleanse(key, sizeof(key));
    if (!set) {
        MV_LOGE("set enc key faild. ");
        return -1;
    }
    return 0;
}

int Localconf::saveUserLoginInfo(const UserLoginInfo& info) {
    const std::string vdcaddr = Trimmed(info.vdcaddr);
    const std::string corpid = Trimmed(info.corpid);
    const std::string username = Trimmed(info.username);
    std::string password;
    // A failed encryption stores an empty userpwd instead of failing the save.
    if (!info.userpwd.empty() && !crypto_.encBlock(info.userpwd, password)) {
        password.clear();
    }
    // Address h and user u give section "userconf_h_u", so saving the same pair again overwrites
    // its values.
    const std::string section = Trimmed(kSectionPrefix + vdcaddr + "_" + username);
    // Microseconds since the epoch; getSortedUserLoginInfo orders by this value, newest first.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::pair<const char*, std::string> values[] = {
        {"vdcaddr", vdcaddr},
        {"corpid", corpid},
        {"username", username},
        {"adAuthsvrID", std::to_string(info.adAuthsvrID)},
        {"userpwd", password},
        {"autologin", YesNo(info.autologin)},
        {"savepwd", YesNo(info.savepwd)},
        {"adAuthsvrSpecified", YesNo(info.adAuthsvrSpecified)},
        {"acceptuseragreement", YesNo(info.acceptuseragreement)},
        {"lastusedtime", std::to_string(static_cast<unsigned long long>(now))},
    };
    for (const auto& value : values) {
        conf_.setValue(section, value.first, value.second);
    }
    // The file holds encrypted passwords: the user's own, 0600, in a 0700
    // folder. saveToFile replaces it atomically and keeps its mode.
    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        torvin::MakePrivateFolders(path_.substr(0, slash));
    }
    // O_EXCL creates the file with mode 0600 only when it is absent, and O_NOFOLLOW refuses a
    // symbolic link; an existing file is instead chmod'ed to 0600 before saveToFile.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
    } else {
        chmod(path_.c_str(), 0600);
    }
    if (!conf_.saveToFile(path_)) {
        MV_LOGE("save login info to %s failed", path_.c_str());
    }
    return 0;
}

int Localconf::getAllUserLoginInfo(std::vector<UserLoginInfo>& out) {
    std::list<std::string> sections;
    conf_.enumSection(sections);
    // Results are appended, so entries already in out stay ahead of them.
    for (const std::string& section : sections) {
        if (section.compare(0, sizeof(kSectionPrefix) - 1, kSectionPrefix) != 0) {
            continue;
        }
        UserLoginInfo info;
        info.vdcaddr = conf_.getValue(section, "vdcaddr");
        info.corpid = conf_.getValue(section, "corpid");
        info.username = conf_.getValue(section, "username");
        long long number = 0;
        const std::string id = conf_.getValue(section, "adAuthsvrID");
        if (!id.empty()) {
            // A value that is not a whole decimal or is outside int's range leaves the field
            // unchanged; lastusedtime likewise must fit in 0..LLONG_MAX.
            if (torvin::ParseWholeDecimal(id, INT_MIN, INT_MAX, number)) {
                info.adAuthsvrID = static_cast<int32_t>(number);
            } else {
                MV_LOGE("section %s: adAuthsvrID %s is not a number, read as 0", section.c_str(),
                        id.c_str());
            }
        }
        const std::string time = conf_.getValue(section, "lastusedtime");
        if (!time.empty()) {
            if (torvin::ParseWholeDecimal(time, 0, LLONG_MAX, number)) {
                info.lastusedtime = static_cast<uint64_t>(number);
            } else {
                MV_LOGE("section %s: lastusedtime %s is not a number, read as 0", section.c_str(),
                        time.c_str());
            }
        }
        // Only the exact text "yes" reads as true; anything else, including a missing value, is
        // false.
        info.autologin = conf_.getValue(section, "autologin") == "yes";
        info.savepwd = conf_.getValue(section, "savepwd") == "yes";
        info.adAuthsvrSpecified = conf_.getValue(section, "adAuthsvrSpecified") == "yes";
        info.acceptuseragreement = conf_.getValue(section, "acceptuseragreement") == "yes";
        // The value is cut to 1023 characters first. A longer stored value then is not a multiple
        // of 32 long, so decBlock rejects it and the password comes back empty.
        const std::string cipher = conf_.getValue(section, "userpwd").substr(0, 1023);
        if (!cipher.empty() && !crypto_.decBlock(cipher, info.userpwd)) {
            info.userpwd.clear();
        }
        out.push_back(info);
    }
    return 0;
}

int Localconf::getSortedUserLoginInfo(std::vector<UserLoginInfo>& out) {
    const int rc = getAllUserLoginInfo(out);
    if (rc != 0) {
        MV_LOGE("get all user login info failed, ret = %d", rc);
        return -1;
    }
    // stable_sort keeps file order among equal times, and it also sorts any entries out already
    // held along with the new ones.
    std::stable_sort(out.begin(), out.end(), [](const UserLoginInfo& a, const UserLoginInfo& b) {
        return a.lastusedtime > b.lastusedtime;
    });
    return 0;
}
