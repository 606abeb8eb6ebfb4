// A key set of the local key store made in the tests, independently of the
// library: three key parts, the root key they derive and a work key
// encrypted under it, installed where the programs look for it.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace safekeytest {

using Bytes = std::vector<unsigned char>;

std::string ToHexText(const Bytes& bytes);
Bytes FromHexText(const std::string& text);
Bytes RandomBytes(size_t n);
// AES-CBC without padding straight from OpenSSL.
Bytes Cbc(const Bytes& key, const unsigned char iv[16], const Bytes& in, bool encrypt);

struct KeySet {
    std::string parts[3];
    Bytes workKey;
    std::string workKeyText;
    static KeySet Make(size_t workKeyBytes);
    // Derives once per process: the derivation is slow under the sanitizers.
    static const KeySet& Shared();
};

struct Installed {
    std::string paths[4];
};

// Writes the four files where SafeKey::InstalledKeyFiles names them, or
// where files names them (the agent's set: torvin::paths::AgentKeyFiles).
Installed Install(const testsupport::TempRoot& root, const std::string& p1, const std::string& p2,
                  const std::string& p3, const std::string& work);
Installed Install(const testsupport::TempRoot& root, const torvin::paths::KeyFiles& files,
                  const std::string& p1, const std::string& p2, const std::string& p3,
                  const std::string& work);
// The shared key set, installed as the programs read it.
Installed InstallShared(const testsupport::TempRoot& root);
Installed InstallShared(const testsupport::TempRoot& root, const torvin::paths::KeyFiles& files);

}  // namespace safekeytest
