// The saved logins of the login page: one section per server label and user
// name in the user's own csclient.conf, the password encrypted with the work
// key of the local key store.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "garvo/ConfFile.h"

// AES-128-CBC with the key store's work key; the IV is the first 15
// characters of key-part file 1 and a zero byte, read at every call.
class LocalEncryptUtility {
public:
    LocalEncryptUtility();
    virtual ~LocalEncryptUtility();
    // The password that fits: its cipher text must fit the 1023 characters
    // a value may hold.
    static constexpr size_t kMaxPlain = 496;

    bool setEncKey(const unsigned char* key, int size);
    bool hasKey() const;
    // The password, zero-padded to whole blocks, as lower-case hexadecimal
    // cipher text. False for an empty or too long text, without a key, or
    // when the IV cannot be read.
    virtual bool encBlock(const std::string& plain, std::string& hex);
    // The text up to the first zero byte of the decrypted blocks. False for
    // an empty text, one of odd length or with other characters than
    // hexadecimal digits, a length that is not whole blocks, or no key.
    virtual bool decBlock(const std::string& hex, std::string& plain);

private:
    bool Iv(unsigned char iv[16]) const;
    // A copy of the key and the IV; false (logged with what) without either.
    bool KeyAndIv(unsigned char key[16], unsigned char iv[16], const char* what) const;
    mutable std::mutex mutex_;
    unsigned char key_[16];
    bool keySet_ = false;
};

class Localconf {
public:
    // The user's saved-logins file: csclient.conf in ~/.config/morvane/hastor.
    static std::string DefaultPath();

    Localconf();
    explicit Localconf(const std::string& path);
    ~Localconf();

    int initEncryptUtility();
    int saveUserLoginInfo(const UserLoginInfo& info);
    int getAllUserLoginInfo(std::vector<UserLoginInfo>& out);
    int getSortedUserLoginInfo(std::vector<UserLoginInfo>& out);
    const std::string& path() const { return path_; }

private:
    pcxx::ConfFile conf_;
    std::string path_;
    LocalEncryptUtility crypto_;
};
