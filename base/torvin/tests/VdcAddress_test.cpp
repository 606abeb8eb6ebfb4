// The VDC address: the host's and the port's checks, the split of one text
// into both, the brackets of an IPv6 literal, and the resolved forms.
#include <gtest/gtest.h>

#include <string>

#include "Torvin/VdcAddress.h"

namespace {

// Port rules as the cases set them: decimal digits only, value 1 to 65535, so zero, 65536, signs,
// blanks and an embedded NUL all fail. "0443" passes as 443 while "000443" fails, so leading zeros
// are accepted only up to some limit.
TEST(VdcAddress, PortsAreDecimalFrom1To65535) {
    const struct {
        std::string text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"443", true, 443},
        {"1", true, 1},
        {"65535", true, 65535},
        {"0443", true, 443},
        {"0", false, 0},
        {"65536", false, 0},
        {"", false, 0},
        {"+443", false, 0},
        {"-1", false, 0},
        {"44x", false, 0},
        {" 443", false, 0},
        {"443 ", false, 0},
        {"000443", false, 0},
        {std::string("44\0"
                     "3",
                     4),
         false, 0},
    };
    for (const auto& c : cases) {
        // The out value starts at 0 and the failing cases expect 0, so a refused text must not
        // leave a partial number in it.
        uint16_t port = 0;
        EXPECT_EQ(torvin::VdcAddress::ParsePort(c.text, port), c.ok) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// host() keeps the form a URL needs, so a bare IPv6 literal gains brackets. bareHost() drops them.
// On a fresh address, a refused text leaves both empty: bad brackets, a path or query character, a
// leading dash, three-part dotted digits, or a NUL.
TEST(VdcAddress, HostsKeepTheUrlForm) {
    const struct {
        std::string text;
        bool ok;
        std::string host;
        std::string bare;
    } cases[] = {
        {"vdc.example", true, "vdc.example", "vdc.example"},
        {"10.2.3.4", true, "10.2.3.4", "10.2.3.4"},
        {"2001:db8::1", true, "[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::2]", true, "[2001:db8::2]", "2001:db8::2"},
        {"[2001:db8::zz]", false, "", ""},
        {"[]", false, "", ""},
        {"", false, "", ""},
        {"vdc.example/x", false, "", ""},
        {"vdc.example?a", false, "", ""},
        {"-h", false, "", ""},
        {"10.2.3", false, "", ""},
        {std::string("vdc\0.example", 12), false, "", ""},
    };
    for (const auto& c : cases) {
        torvin::VdcAddress address;
        EXPECT_EQ(address.SetHost(c.text), c.ok) << c.text;
        EXPECT_EQ(address.host(), c.host) << c.text;
        EXPECT_EQ(address.bareHost(), c.bare) << c.text;
    }
}

// Parse takes an optional ":port" after the host. With no port given, defaultPort is used, and a
// defaultPort of 0 means the text must carry one. Only a bracketed IPv6 literal can be followed by
// a port. A bare one such as "fe80::1" is refused because its colons hide the split.
TEST(VdcAddress, OneTextSplitsIntoHostAndPort) {
    const struct {
        std::string text;
        uint16_t defaultPort;
        bool ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"vdc.example", 443, true, "vdc.example", 443},
        {"vdc.example:8443", 443, true, "vdc.example", 8443},
        {"vdc.example", 0, false, "kept", 1},
        {"vdc.example:8443", 0, true, "vdc.example", 8443},
        {"[::1]", 443, true, "[::1]", 443},
        {"[::1]:4443", 0, true, "[::1]", 4443},
        {"[::1]", 0, false, "kept", 1},
        {"[::1]443", 443, false, "kept", 1},
        {"[::1", 443, false, "kept", 1},
        {"x[::1]:443", 443, false, "kept", 1},
        {"[not-v6]:443", 443, false, "kept", 1},
        {"fe80::1", 443, false, "kept", 1},  // a bare IPv6 literal and a port cannot be told apart
        {"vdc.example:", 443, false, "kept", 1},
        {"vdc.example:0", 443, false, "kept", 1},
        {"vdc.example:8443:extra", 443, false, "kept", 1},
        {":443", 443, false, "kept", 1},
    };
    for (const auto& c : cases) {
        torvin::VdcAddress address;
        // Every case starts from host "kept" and port 1, so each failing case shows that Parse
        // leaves both unchanged rather than half-set.
        ASSERT_TRUE(address.SetHost("kept"));
        ASSERT_TRUE(address.SetPort("1"));
        EXPECT_EQ(address.Parse(c.text, c.defaultPort), c.ok) << c.text;
        EXPECT_EQ(address.host(), c.host) << c.text;
        EXPECT_EQ(address.port(), c.port) << c.text;
        // portText() must stay in step with port(), as its decimal text.
        EXPECT_EQ(address.portText(), std::to_string(c.port)) << c.text;
    }
}

// Resolve yields two forms: the numeric one for a connect, without brackets, and the URL one, with
// brackets around an IPv6 literal, whichever form the host was set in.
TEST(VdcAddress, ResolvedFormsForAConnectAndForAUrl) {
    const struct {
        std::string host;
        std::string numeric;
        std::string url;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"::1", "::1", "[::1]"},
        {"[::1]", "::1", "[::1]"},
    };
    for (const auto& c : cases) {
        torvin::VdcAddress address;
        ASSERT_TRUE(address.SetHost(c.host)) << c.host;
        std::string numeric;
        std::string url;
        EXPECT_TRUE(address.Resolve(numeric, url)) << c.host;
        EXPECT_EQ(numeric, c.numeric) << c.host;
        EXPECT_EQ(url, c.url) << c.host;
    }
}

}  // namespace
