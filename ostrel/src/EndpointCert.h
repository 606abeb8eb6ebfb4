// The endpoint's certificate file: one PEM text holding the certificate
// followed by its unencrypted private key. Every user has their own, made by
// the agent the first time it starts for that user.
#pragma once

#include <string>

namespace ostrel {

// The largest certificate file read.
constexpr size_t kMaxCertFile = 1024 * 1024;

// A certificate the agent makes is valid this long (within every browser's
// limit for a server certificate), and a new one replaces it when less than
// kEndpointCertRenewDays remain, so that it never runs out in a session.
constexpr int kEndpointCertDays = 397;
constexpr int kEndpointCertRenewDays = 30;

// How the user's endpoint file was come by.
enum class EndpointFile {
    kUsed,    // the file was there and is the user's own
    kMade,    // a new key and certificate were written to it
    kFailed,  // neither (logged)
};

// Reads the endpoint file at path into pem. A file that is missing, that
// another user owns or may read or write, that is a link, or whose
// certificate runs out soon is replaced by a new one (MakeEndpointPem),
// written atomically with mode 0600.
EndpointFile LoadOrMakeEndpointPem(const std::string& path, std::string& pem);

// A new EC P-256 key and a self-signed certificate for 127.0.0.1 and
// localhost (server use only, not a CA), as one PEM text: certificate, then
// key. False with the error text set when OpenSSL fails.
bool MakeEndpointPem(std::string& pem, std::string& error);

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
