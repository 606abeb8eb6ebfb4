// The authentication keep's per-user file: an INI text whose every line is
// stored on its own as the lower-case hexadecimal form of its AES-128-CBC
// ciphertext under the agent's work key, so that no part of the text (the
// device's authentication key above all) lies in the clear in the home folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "garvo/ConfFile.h"

class CbcContext;

// What the authentication keep knows of one VDC sign-in; copied by value.
class AuthKeepData {
public:
    AuthKeepData() = default;
    AuthKeepData(const std::string& vdcIp, const std::string& hardId, const std::string& sessionId,
                 const std::string& language, const std::string& vdcPort, const std::string& sn);

    // Empties every field but the key.
    void Clean();
    // True while the address or the session id is missing.
    bool IsEmpty() const { return mVDCIP.empty() || mSessionId.empty(); }

    std::string mVDCIP;  // numeric; an IPv6 address in brackets
    std::string mHardId;
    std::string mSessionId;
    std::string mLanguage;
    std::string mAuthkey;  // as the VDC gave it (hexadecimal text)
    std::string mVDCPort;
    std::string mSn;
};

namespace ostrel {

constexpr size_t kAgentKeyLength = 16;

// The initialisation vector of the agent's ciphers: the first 15 characters
// of the installed key part 1 and a zero byte. False, logged, when the key
// part cannot be read.
bool AgentIv(unsigned char iv[kAgentKeyLength]);

// AES-128-CBC over len bytes (a non-zero multiple of 16) under the agent's
// work key, with the vector iv, or (null) one made afresh by AgentIv. False,
// logged, when the key part cannot be read or the operation fails.
bool AgentCbc(const unsigned char key[kAgentKeyLength], bool encrypt, const unsigned char* in,
              unsigned char* out, size_t len, const unsigned char* iv = nullptr);

// Pairs of hexadecimal digits (either case) to bytes; false, with out
// unspecified, for an odd length or any other character. The pointer form
// writes length / 2 bytes.
bool DecodeHex(const char* text, size_t length, unsigned char* out);
bool DecodeHex(const std::string& text, std::vector<unsigned char>& out);

}  // namespace ostrel

namespace pcxx {

// An INI file whose lines pass through EncMsg on the way out and DecMsg on
// the way in. A load takes the whole file or nothing; a save replaces the
// file atomically, mode 0600, or leaves it as it was.
class EncDecConf : public ConfFile {
public:
    ~EncDecConf() override;

    bool loadFromFile(const std::string& path) override;
    bool saveToFile(const std::string& path) override;

    // One plaintext line (its newline included) to its hexadecimal
    // ciphertext and a newline in out (size bytes, NUL-terminated).
    virtual bool EncMsg(const char* text, char* out, size_t size) = 0;
    // One hexadecimal line (without its newline) to its plaintext in out,
    // zero bytes after it.
    virtual bool DecMsg(const char* text, char* out, size_t size) = 0;

    // Appends length bytes to the text the save collects.
    bool WriteToFile(const char* data, long length, std::string* file);

    // The line buffer of the file form; a plaintext line (its newline
    // included) may be at most kMaxPlainLine bytes.
    static constexpr size_t kLineBuffer = 1024;
    static constexpr size_t kMaxPlainLine = 496;
    // A larger file is not ours.
    static constexpr size_t kMaxFileSize = 256 * 1024;

protected:
    EncDecConf() = default;
};

// The authentication-keep file: section "cf" with hard_id, vdc_ip, vdc_port,
// auth_key ("<hard id>+<key>") and language.
class AuthKeepConf : public EncDecConf {
public:
    AuthKeepConf();
    ~AuthKeepConf() override;

    bool loadFromFile(const std::string& path) override;
    bool saveToFile(const std::string& path) override;
    bool EncMsg(const char* text, char* out, size_t size) override;
    bool DecMsg(const char* text, char* out, size_t size) override;

    bool SetEncKey(const unsigned char* key, size_t length);
    // Writes the record's fields; false, with nothing written, when a field
    // is missing, the key is not set or a line does not fit.
    bool SaveConfToFile(const std::string& path, const AuthKeepData& record);
    // Fills the record's address, port, hard id, key and language from the
    // file; false, with the record unchanged, for a file that is missing,
    // damaged, encrypted otherwise or written for another hard id.
    bool LoadConfFromConf(const std::string& path, AuthKeepData& record,
                          const std::string& localHardId);

private:
    // Load, save, the key and the entries; the save and load take it again
    // through the virtual file operations.
    std::recursive_mutex mutex_;
    unsigned char key_[ostrel::kAgentKeyLength] = {};
    bool keySet_ = false;
    // The key set up at its first use for the lines of every file; a new key
    // drops them.
    std::unique_ptr<CbcContext> encrypt_;
    std::unique_ptr<CbcContext> decrypt_;
    // Runs the key over len bytes of data in place, from the vector.
    bool Cbc(bool encrypt, unsigned char* data, size_t len);
    // The vector that goes with the key, read from the installed key part
    // once rather than for every line of a file.
    unsigned char iv_[ostrel::kAgentKeyLength] = {};
    bool ivSet_ = false;
    const unsigned char* Iv();
};

}  // namespace pcxx
