/*
 * Checks and stores a VDC's host and port, and resolves the host to a numeric address. Parse
 * splits the text, checks the port and then the host on a temporary address, and copies it into
 * the object only when both pass, so a failure leaves the address unchanged.
 */
#include "Torvin/VdcAddress.h"

#include "Torvin/ECHttpRequest.h"
#include "Torvin/Number.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"

namespace torvin {

namespace {

// The longest numeric address text a resolver writes, terminator included.
constexpr size_t kNumericAddressSize = 46;

}  // namespace

bool VdcAddress::ParsePort(const std::string& text, uint16_t& port) {
    if (text.find('\0') != std::string::npos || !ECHttpRequest::IsValidPort(text)) {
        return false;
    }
    port = static_cast<uint16_t>(LeadingUnsigned(text));
    return true;
}

bool VdcAddress::SetHost(const std::string& host) {
    if (host.find('\0') != std::string::npos || !ECHttpRequest::IsValidHost(host)) {
        return false;
    }
    const bool bracketed = host.front() == '[';
    // An unbracketed host that contains a colon is taken as an IPv6 literal, so "::1" is stored as
    // "[::1]"; a bracketed host is kept as given.
    host_ = !bracketed && host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return true;
}

bool VdcAddress::SetPort(const std::string& text) {
    return ParsePort(text, port_);
}

bool VdcAddress::Parse(const std::string& text, uint16_t defaultPort) {
    size_t hostEnd = text.find(':');
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // For "[::1]:80", close is 4 and hostEnd is 5, the colon. For "[::1]" alone, hostEnd is
        // npos, so the default port applies.
        hostEnd = close + 1 < text.size() ? close + 1 : std::string::npos;
        if (hostEnd != std::string::npos && text[hostEnd] != ':') {
            return false;
        }
    }
    uint16_t port = defaultPort;
    // Without a port, the parse fails only when defaultPort is 0. With one, the text after the
    // separator must pass ParsePort.
    if (hostEnd == std::string::npos ? defaultPort == 0
                                     : !ParsePort(text.substr(hostEnd + 1), port)) {
        return false;
    }
    VdcAddress parsed;
    if (!parsed.SetHost(text.substr(0, hostEnd))) {
        return false;
    }
    parsed.port_ = port;
    *this = parsed;
    return true;
}

std::string VdcAddress::bareHost() const {
    return GetRealVdcIpAddress(host_.c_str());
}

bool VdcAddress::Resolve(std::string& numeric, std::string& urlForm) const {
    char resolved[kNumericAddressSize] = {};
    const int family = resolveHost(bareHost().c_str(), resolved, sizeof(resolved));
    if (family < 0) {
        return false;
    }
    numeric = resolved;
    // resolveHost returns 1 for IPv6 text, which needs brackets in URL form.
    urlForm = family == 1 ? "[" + numeric + "]" : numeric;
    return true;
}

}  // namespace torvin
