// Connections to the VDC's binary links: name resolution and (with the link
// handshake) the connection helpers.
#pragma once

#include <netdb.h>

#include <cstddef>

// Resolves a host name and writes the first address that prints as numeric
// text into out: 0 for an IPv4 text, 1 for an IPv6 text (without brackets),
// -1 on failure.
int resolveHost(const char* host, char* out, size_t outLength);

// Prints the address of one resolver entry: 0 for IPv4, 1 for IPv6, -1 on failure.
int formatInetIpStr(const struct addrinfo* entry, char* out, size_t outLength);
