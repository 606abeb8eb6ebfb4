/*
 * Reduces URLs and browser request headers to comparable host names, and picks out the VDC host
 * that an operation's parameters name. Hosts go through torvin::VdcAddress and are lowercased; an
 * empty string means no host was found.
 */
#include "PageOrigin.h"

#include <algorithm>
#include <cctype>

#include "Torvin/VdcAddress.h"

namespace ostrel {

std::string ComparableHost(const std::string& host) {
    torvin::VdcAddress address;
    // A host that VdcAddress refuses yields an empty string.
    if (!address.SetHost(host)) {
        return "";
    }
    std::string normalised = address.host();
    std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return normalised;
}

std::string HostOfUrl(const std::string& url) {
    size_t scheme = url.find("://");
    // No scheme, or a URL that starts with "://", gives no host.
    if (scheme == std::string::npos || scheme == 0) {
        return "";
    }
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    // rfind keeps only what follows the last '@'.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return "";
        }
        host = authority.substr(0, close + 1);
        // An IPv6 literal keeps its brackets; anything after ']' other than a port, as in
        // "[::1]x", gives no host.
        if (close + 1 != authority.size() && authority[close + 1] != ':') {
            return "";
        }
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return ComparableHost(host);
}

PageOrigin PageOriginFromHeaders(const char* origin, const char* referer, bool secFetch) {
    PageOrigin page;
    // fromPage can be true even when no host could be taken.
    page.fromPage = origin != nullptr || referer != nullptr || secFetch;
    // Origin is what the browser vouches for; a page may send no Referer,
    // but it cannot make the browser send another page's Origin.
    if (origin != nullptr) {
        page.host = HostOfUrl(origin);
    } else if (referer != nullptr) {
        page.host = HostOfUrl(referer);
    }
    return page;
}

bool NamesVdcHost(const Params& params, std::string& host) {
    if (params.args.empty()) {
        return false;
    }
    if (params.op == "CHECK_ALIVE") {
        // "host port": the first word is the host.
        const std::string& text = params.args[0];
        size_t start = text.find_first_not_of(' ');
        // A blank argument still returns true, with an empty host.
        if (start == std::string::npos) {
            host.clear();
        } else {
            // With no second space, find gives npos, and substr then takes the rest of the text.
            host = text.substr(start, text.find(' ', start) - start);
        }
        return true;
    }
    if (params.op == "SET_SERVER" || params.op == "GET_CLIENT_INFO" ||
        params.op == "StartHastorAndAuth") {
        host = params.args[0];
        return true;
    }
    if (params.op == "SetUDMConfig") {
        // arg2 is "host port".
        const std::string text = params.args.size() > 1 ? params.args[1] : "";
        size_t start = text.find_first_not_of(' ');
        // A missing second argument returns true with an empty host.
        host = start == std::string::npos ? "" : text.substr(start, text.find(' ', start) - start);
        return true;
    }
    if (params.op == "GetServerVersion") {
        // "host:port" or "[v6]:port".
        const std::string& text = params.args[0];
        // "[::1]:80" gives "[::1]", and "h:80" gives "h"; with no ':', rfind gives npos and the
        // whole text is kept.
        size_t end = text[0] == '[' ? text.find(']') : text.rfind(':');
        host = text[0] == '[' && end != std::string::npos ? text.substr(0, end + 1)
                                                          : text.substr(0, end);
        return true;
    }
    // No other operation names a host.
    return false;
}

bool GivesSessionSecret(const std::string& op) {
    return op == "GET_TOKEN" || op == "GET_SESSIONID" || op == "GET_HID" || op == "GET_ALL_HID";
}

}  // namespace ostrel
