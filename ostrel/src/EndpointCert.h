// The endpoint's certificate file: one PEM text holding the certificate
// followed by its unencrypted private key.
#pragma once

#include <string>

namespace ostrel {

// The largest certificate file read.
constexpr size_t kMaxCertFile = 1024 * 1024;

// Reads the whole file (at most kMaxCertFile bytes); false when it cannot.
bool ReadFileData(const std::string& path, std::string& data);

// Takes the first certificate and the private key out of the PEM text, checks
// that they belong together and writes each as a PEM text of its own. An
// encrypted key is refused (no pass phrase is ever asked for). On failure the
// error text says why.
bool SplitServerPem(const std::string& pem, std::string& certPem, std::string& keyPem,
                    std::string& error);

// Overwrites a text that held key material, then empties it.
void WipeText(std::string& text);

}  // namespace ostrel
