// The VDC address as the agent keeps it, checked where it enters.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// A host name, an IPv4 literal or an IPv6 literal with or without brackets.
// On success `normalised` holds the host as the agent keeps it: an IPv6
// literal always in brackets, as URLs and hastor's -h take it.
bool NormaliseVdcHost(const std::string& host, std::string& normalised);

// A decimal port from 1 to 65535. On success `normalised` holds its plain
// decimal text and `port` its value.
bool NormaliseVdcPort(const std::string& text, std::string& normalised, uint16_t* port = nullptr);

}  // namespace ostrel
