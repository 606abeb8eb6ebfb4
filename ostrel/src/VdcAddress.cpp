/*
 * Checks a VDC host and port and brings each to the one form the agent keeps: bare IPv6 hosts get
 * brackets, ports become plain decimal.
 */
#include "VdcAddress.h"

#include <cstdlib>

#include "Torvin/ECHttpRequest.h"
#include "Torvin/Number.h"

namespace ostrel {

bool NormaliseVdcHost(const std::string& host, std::string& normalised) {
    if (host.find('\0') != std::string::npos || !ECHttpRequest::IsValidHost(host)) {
        return false;
    }
    bool bracketed = !host.empty() && host.front() == '[';
    // A colon outside brackets marks a bare IPv6 literal: "::1" becomes "[::1]".
    if (!bracketed && host.find(':') != std::string::npos) {
        normalised = "[" + host + "]";
    } else {
        normalised = host;
    }
    return true;
}

bool NormaliseVdcPort(const std::string& text, std::string& normalised, uint16_t* port) {
    if (text.find('\0') != std::string::npos || !ECHttpRequest::IsValidPort(text)) {
        return false;
    }
    unsigned long long value = torvin::LeadingUnsigned(text);
    // Zero is refused here even when the text check passes it.
    if (value < 1 || value > 65535) {
        return false;
    }
    normalised = std::to_string(value);
    if (port != nullptr) {
        *port = static_cast<uint16_t>(value);
    }
    return true;
}

}  // namespace ostrel
