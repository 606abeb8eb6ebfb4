/*
 * Builds a key set for the tests with OpenSSL alone and writes it where the code under test reads
 * it. Make draws three random 32-byte parts and XORs them into a password. PBKDF2-HMAC-SHA-256
 * stretches that password over the fixed salt into a root key, and AES-CBC encrypts a random work
 * key under the root. Install writes the three part texts and the encrypted work key text to four
 * key files under a TempRoot. InstallShared installs the one set that Shared makes per process.
 */
#include "SafeKeyFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "Torvin/AESCBCSafeKey.h"

namespace safekeytest {
namespace {

// The salt of the scheme, spelled here independently of the library.
const char kSaltHex[] = "5be81c0a47d3f9926e04b7a1c58d3e60f29a4c7b1e85d03f6a92c4e7b10d58f3";

}  // namespace

// Lower-case hex, high nibble first: the byte 0x3a gives "3a", and an empty input gives an empty
// string.
std::string ToHexText(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Reads two characters per byte, so "3a0f" gives {0x3a, 0x0f}; an odd last character is dropped.
Bytes FromHexText(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A failed draw is recorded as a test failure, and the zero-filled buffer is still returned.
Bytes RandomBytes(size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// AES-CBC without padding straight from OpenSSL.
Bytes Cbc(const Bytes& key, const unsigned char iv[16], const Bytes& in, bool encrypt) {
    // A 16-byte key selects AES-128; a key of any other size is taken as AES-256, so it must then
    // be 32 bytes.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for one block more than the input; the buffer is trimmed below to what update
    // and final wrote.
    Bytes out(in.size() + 16);
    int n = 0;
    int m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // With padding off, the input must be a whole number of 16-byte blocks or the final step fails
    // its EXPECT; a 32-byte work key is two blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

KeySet KeySet::Make(size_t workKeyBytes) {
    KeySet set;
    // Starts at zero, so XOR-ing each part into it leaves the XOR of all three parts.
    Bytes password(32, 0);
    for (auto& part : set.parts) {
        Bytes raw = RandomBytes(32);
        // Each part is kept as 64 hex characters, the form written to its file, while its raw
        // bytes feed the password.
        part = ToHexText(raw);
        for (size_t i = 0; i < 32; ++i) {
            password[i] ^= raw[i];
        }
    }
    Bytes salt = FromHexText(kSaltHex);
    Bytes root(32);
    // 100000 iterations over the 32-byte password and the 32-byte salt give a 32-byte root key, so
    // Cbc below runs AES-256.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), 32, salt.data(), 32,
                                100000, EVP_sha256(), 32, root.data()),
              1);
    unsigned char iv[16] = {};
    // The IV is the first 15 hex characters of part one, taken as ASCII bytes; its 16th byte stays
    // zero.
    memcpy(iv, set.parts[0].data(), 15);
    set.workKey = RandomBytes(workKeyBytes);
    // The work key is kept in clear for the tests to compare, and is also kept encrypted as hex
    // text for the work key file.
    set.workKeyText = ToHexText(Cbc(root, iv, set.workKey, true));
    return set;
}

const KeySet& KeySet::Shared() {
    // Made on the first call; every later call, from any thread, returns the same set.
    static const KeySet set = Make(32);
    return set;
}

Installed Install(const testsupport::TempRoot& root, const std::string& p1, const std::string& p2,
                  const std::string& p3, const std::string& work) {
    return Install(root, SafeKey::InstalledKeyFiles(), p1, p2, p3, work);
}

Installed Install(const testsupport::TempRoot& root, const torvin::paths::KeyFiles& files,
                  const std::string& p1, const std::string& p2, const std::string& p3,
                  const std::string& work) {
    // Each path loses the root's own prefix and is written back through the root, so every file
    // path must lie under root.path().
    root.WriteFile(files.part1.substr(root.path().size()), p1);
    root.WriteFile(files.part2.substr(root.path().size()), p2);
    root.WriteFile(files.part3.substr(root.path().size()), p3);
    root.WriteFile(files.workKey.substr(root.path().size()), work);
    return Installed{{files.part1, files.part2, files.part3, files.workKey}};
}

Installed InstallShared(const testsupport::TempRoot& root) {
    const KeySet& set = KeySet::Shared();
    return Install(root, set.parts[0], set.parts[1], set.parts[2], set.workKeyText);
}

Installed InstallShared(const testsupport::TempRoot& root, const torvin::paths::KeyFiles& files) {
    const KeySet& set = KeySet::Shared();
    return Install(root, files, set.parts[0], set.parts[1], set.parts[2], set.workKeyText);
}

}  // namespace safekeytest
