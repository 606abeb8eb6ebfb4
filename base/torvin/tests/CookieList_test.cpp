/*
 * Tests two helpers for the cookie list that libcurl reports: ParseCookieLine, which splits one
 * tab-separated line into a name and a plain value, and FindCookie, which looks up one name among
 * many such lines. The parser is checked case by case for field counts, trimmed line ends and the
 * characters that make a value no plain cookie value. The lookup is checked over a mixed list in
 * which refused lines are skipped and the caller picks the first or the last match. Both leave
 * their output argument alone whenever they return false.
 */
#include "Torvin/CookieList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line as libcurl lists a cookie the reply set.
std::string Line(const std::string& name, const std::string& value,
                 const std::string& domain = "127.0.0.1") {
    // The fields follow the Netscape cookie file order that libcurl uses: domain, subdomain flag,
    // path, secure flag, expiry, name, value; only the name and the value vary here.
    return domain + "\tFALSE\t/\tTRUE\t0\t" + name + "\t" + value;
}

TEST(CookieList, OneLineIsSevenFieldsWithAPlainValue) {
    struct Case {
        std::string line;
        bool taken;
        std::string name;
        std::string value;
    };
    // The length bound is exact: a value of kMaxCookieValue bytes is taken and one byte more is
    // refused. A "#HttpOnly_" domain is still taken, so the domain field's text plays no part.
    const Case cases[] = {
        {Line("TWFID", "0123456789abcdef"), true, "TWFID", "0123456789abcdef"},
        {Line("SMS_INTERVAL", "60", "#HttpOnly_vdc.example"), true, "SMS_INTERVAL", "60"},
        // Line ends and blanks after the value are no part of it.
        {Line("TWFID", "second\r\n"), true, "TWFID", "second"},
        {Line("TWFID", "v \t"), true, "TWFID", "v"},
        {Line("TWFID", std::string(torvin::kMaxCookieValue, 'a')), true, "TWFID",
         std::string(torvin::kMaxCookieValue, 'a')},
        // Too few or too many fields.
        {"", false, "", ""},
        {"TWFID", false, "", ""},
        {"x\tTWFID\tsecond", false, "", ""},
        {"\tFALSE\t/\tTRUE\t0\tTWFID", false, "", ""},
        {Line("TWFID", "v\textra"), false, "", ""},
        {Line("TWFID", "v") + "\textra", false, "", ""},
        // Values that are no plain cookie value.
        {Line("TWFID", ""), false, "", ""},
        {Line("TWFID", std::string(torvin::kMaxCookieValue + 1, 'a')), false, "", ""},
        {Line("TWFID", "a;b"), false, "", ""},
        {Line("TWFID", "a,b"), false, "", ""},
        {Line("TWFID", "a b"), false, "", ""},
        {Line("TWFID", "\"ab\""), false, "", ""},
        {Line("TWFID", "a\\b"), false, "", ""},
        {Line("TWFID", "a\rSet: x"), false, "", ""},
        {Line("TWFID", std::string("a\0b", 3)), false, "", ""},
        {Line("TWFID", "a\x7f"), false, "", ""},
        {Line("TWFID", "caf\xc3\xa9"), false, "", ""},
    };
    for (const Case& c : cases) {
        // The cookie starts as "kept", so a refused line proves that ParseCookieLine wrote
        // nothing.
        torvin::CookieLine cookie{"kept", "kept"};
        EXPECT_EQ(torvin::ParseCookieLine(c.line, cookie), c.taken) << c.line;
        EXPECT_EQ(cookie.name, c.taken ? c.name : "kept") << c.line;
        EXPECT_EQ(cookie.value, c.taken ? c.value : "kept") << c.line;
    }
}

TEST(CookieList, TheCallerChoosesTheFirstOrTheLastOfOneName) {
    // Three of these lines are refused: the one with ";", the three-field one and the one with an
    // empty value. That leaves "first" as the earliest TWFID and "second", with its line end
    // trimmed, as the latest.
    const std::vector<std::string> lines = {
        Line("OTHER", "x"),          Line("TWFID", "a;refused"), Line("TWFID", "first"),
        "x\tTWFID\tshort",           Line("TWFIDX", "longer"),   Line("twfid", "case"),
        Line("TWFID", "second\r\n"), Line("TWFID", ""),
    };
    struct Case {
        std::string name;
        torvin::CookieMatch match;
        bool found;
        std::string value;
    };
    // Names match exactly and with case: TWFIDX and twfid are separate cookies, and TWFID never
    // matches them.
    const Case cases[] = {
        {"TWFID", torvin::CookieMatch::kFirst, true, "first"},
        {"TWFID", torvin::CookieMatch::kLast, true, "second"},
        {"OTHER", torvin::CookieMatch::kLast, true, "x"},
        {"TWFIDX", torvin::CookieMatch::kFirst, true, "longer"},
        {"twfid", torvin::CookieMatch::kFirst, true, "case"},
        {"MISSING", torvin::CookieMatch::kLast, false, "untouched"},
        {"", torvin::CookieMatch::kLast, false, "untouched"},
    };
    for (const Case& c : cases) {
        std::string value = "untouched";
        EXPECT_EQ(torvin::FindCookie(lines, c.name, c.match, value), c.found) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // An empty list, and a list holding only refused lines, both give false and keep the caller's
    // value.
    std::string value = "untouched";
    EXPECT_FALSE(torvin::FindCookie({}, "TWFID", torvin::CookieMatch::kFirst, value));
    EXPECT_FALSE(torvin::FindCookie({Line("TWFID", "a b"), "TWFID\tv"}, "TWFID",
                                    torvin::CookieMatch::kLast, value));
    EXPECT_EQ(value, "untouched");
}

}  // namespace
