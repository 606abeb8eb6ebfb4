// Requests that a web page makes through the browser, told apart from those
// of the suite's own programs by the headers a browser adds: a page may steer
// the agent only towards its own host, and reads the session's secrets only
// when it is a page of the VDC the session belongs to.
#pragma once

#include <string>

#include "Torvin/Params.h"

namespace ostrel {

struct PageOrigin {
    // The request carries Origin, Referer or a Sec-Fetch-* header.
    bool fromPage = false;
    // The page's host as the agent keeps hosts (lower case, an IPv6 literal
    // in brackets, no port); "" when the headers name none ("null", a
    // malformed address, or Sec-Fetch-* alone).
    std::string host;
};

// What the headers of one request tell (null when a header is absent).
PageOrigin PageOriginFromHeaders(const char* origin, const char* referer, bool secFetch);

// The host of an absolute URL ("scheme://[user@]host[:port][/...]") as the
// agent keeps hosts, "" when it has none.
std::string HostOfUrl(const std::string& url);

// A host as the agent keeps it, lower case, for comparing; "" when invalid.
std::string ComparableHost(const std::string& host);

// Whether the operation sets the VDC address, and the host it names.
bool NamesVdcHost(const Params& params, std::string& host);

// Whether the operation's reply carries a secret of the session: the session
// id, the hardware ids, or the token.
bool GivesSessionSecret(const std::string& op);

}  // namespace ostrel
