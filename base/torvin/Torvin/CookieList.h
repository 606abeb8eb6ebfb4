// The cookies a reply set, as ECHttpRequest hands them on: the lines of
// libcurl's cookie list (CURLINFO_COOKIELIST), one cookie a line in the
// Netscape cookie-file form, seven fields separated by tabs: domain,
// subdomains flag, path, secure flag, expiry, name and value.
//
// A value comes from the server and goes out again in a cookie header, a
// form, a log line or a record of the session, so only a plain value is
// taken: one that cannot end a header's cookie list early, split a form or
// carry a line end. Which of several cookies of one name counts is the
// caller's rule (CookieMatch).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torvin {

// The longest cookie value taken.
constexpr size_t kMaxCookieValue = 256;

// One cookie of the list.
struct CookieLine {
    std::string name;
    std::string value;
};

// Which line gives the value when several carry the same name.
enum class CookieMatch {
    kFirst,  // the first line taken
    kLast,   // the last line taken: a later cookie replaces an earlier one
};

// Whether text is a plain cookie value: 1 to kMaxCookieValue printable ASCII
// characters, none of them a blank, a quote, a backslash, ";" or ",".
bool IsPlainCookieValue(const std::string& text);

// One line of the list: exactly seven tab-separated fields once the blanks
// and line ends after the value are dropped, with a plain value. False, with
// cookie untouched, for anything else.
bool ParseCookieLine(const std::string& line, CookieLine& cookie);

// The value of the cookie named name among the lines, by the match rule;
// lines ParseCookieLine refuses are passed over (logged when they look like
// one of that name). False, with value untouched, when no line gives one.
bool FindCookie(const std::vector<std::string>& lines, const std::string& name, CookieMatch match,
                std::string& value);

}  // namespace torvin
