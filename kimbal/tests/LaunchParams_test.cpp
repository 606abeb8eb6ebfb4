// The bar's command line: the option scan, the decoding of the shown names and
// the bar state start-up takes from the record.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "LaunchParams.h"
#include "Torvin/CommandRunner.h"
#include "TestSupport.h"

namespace {

using kimbal::barLaunchParams;
using kimbal::ScanLaunchArguments;

barLaunchParams Scan(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/morvane/hastor/bin/kimbal");
    return ScanLaunchArguments(args);
}

TEST(LaunchArguments, ScanTable) {
    const struct {
        std::vector<std::string> args;
        std::string barLaunchParams::*field;
        std::string expect;
    } cases[] = {
        {{"--vmid", "12", "--vuname", "alice", "--title", "Win%2010"},
         &barLaunchParams::caption,
         "alice - Win 10"},
        {{"--vmid", "12", "--vuname", "alice", "--title", "Win%2010"},
         &barLaunchParams::vmid,
         "12"},
        // The value is compared with the names too.
        {{"--title", "--vmid", "5"}, &barLaunchParams::title, "--vmid"},
        {{"--title", "--vmid", "5"}, &barLaunchParams::vmid, "5"},
        // The later occurrence wins.
        {{"--rcid", "3", "--rcid", "4"}, &barLaunchParams::rcid, "4"},
        // Defaults.
        {{}, &barLaunchParams::snapenflag, "0"},
        {{}, &barLaunchParams::kzoHost, "0.0.0.0"},
        {{}, &barLaunchParams::secondHide, "0"},
        {{}, &barLaunchParams::caption, " - "},
        // A name as the last argument has no value: the field stays as it was.
        {{"--vmid", "8", "--vmid"}, &barLaunchParams::vmid, "8"},
        {{"--kzo_host"}, &barLaunchParams::kzoHost, "0.0.0.0"},
        // Case-sensitive, whole names only; --shutdown is taken but not kept.
        {{"--VMID", "9", "--vmid=9"}, &barLaunchParams::vmid, ""},
        {{"--shutdown", "--vmid", "--vmid", "6"}, &barLaunchParams::vmid, "6"},
        {{"--twfid", "abc", "--vdc_port", "443", "--vdc_ip", "10.0.0.1"},
         &barLaunchParams::twfid,
         "abc"},
        {{"--full_screen", "1", "--rctype", "1"}, &barLaunchParams::fullScreen, "1"},
        {{"--rcs_length", "7", "--vmid_in_vdc", "77"}, &barLaunchParams::vmidInVdc, "77"},
    };
    for (const auto& c : cases) {
        barLaunchParams p = Scan(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(p.*c.field, c.expect) << joined;
    }
}

TEST(LaunchArguments, DecodingOfShownNames) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Win%2010", "Win 10"},
        {"a+b", "a+b"},  // "+" stays
        {"%E6%A1%8C%E9%9D%A2", "\xE6\xA1\x8C\xE9\x9D\xA2"},
        {"100%", "100%"},  // a cut escape stays as written
        {"%zz%4", "%zz%4"},
        {"a%00b", "a%00b"},       // no zero byte enters the caption
        {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: the replacement character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kimbal::DecodeLaunchText(c.in), c.out) << c.in;
    }
}

TEST(LaunchArguments, BarStateFromTheRecord) {
    const struct {
        std::vector<std::string> args;
        bool kimbal::BarSettings::*flag;
        bool expect;
    } cases[] = {
        {{"--hide", "1"}, &kimbal::BarSettings::hide, true},
        {{"--hide", "yes"}, &kimbal::BarSettings::hide, false},
        {{}, &kimbal::BarSettings::secondHide, false},
        {{}, &kimbal::BarSettings::snapshot, false},
        {{"--snapenflag", "1"}, &kimbal::BarSettings::snapshot, true},
        {{"--self_service", "1"}, &kimbal::BarSettings::selfService, true},
        // Full screen is set when the value reads as 0: also when empty or not a number.
        {{}, &kimbal::BarSettings::fullScreen, true},
        {{"--full_screen", "0"}, &kimbal::BarSettings::fullScreen, true},
        {{"--full_screen", "x"}, &kimbal::BarSettings::fullScreen, true},
        {{"--full_screen", "1"}, &kimbal::BarSettings::fullScreen, false},
        {{"--rctype", "1"}, &kimbal::BarSettings::type1, true},
        {{"--rctype", "2"}, &kimbal::BarSettings::type1, false},
        {{}, &kimbal::BarSettings::type1, false},
    };
    for (const auto& c : cases) {
        kimbal::BarSettings s = kimbal::SettingsFromLaunch(Scan(c.args));
        EXPECT_EQ(s.*c.flag, c.expect) << (c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    }
}

TEST(LaunchArguments, CorvelSocketNamesTheVmidInBrackets) {
    testsupport::TempRoot root;
    EXPECT_EQ(kimbal::CorvelSocketPath("17"),
              root.path() + "/run/morvane/hastor/spicec/socket.[17]");
}

}  // namespace

namespace {

// The session id taken at start: the environment first, then the command
// line, whose "--twfid" values are overwritten in the argument memory itself.
TEST(HostileLaunchArguments, TheSessionIdLeavesTheCommandLineAndTheEnvironment) {
    const struct {
        std::vector<std::string> args;
        const char* environment;  // null: unset
        std::string expect;
        std::vector<std::string> after;  // argv as it reads afterwards
    } cases[] = {
        {{"--vmid", "17", "--twfid", "secret-1"},
         nullptr,
         "secret-1",
         {"--vmid", "17", "--twfid", ""}},
        {{"--twfid", "secret-1"}, "secret-env", "secret-env", {"--twfid", ""}},
        {{"--vmid", "17"}, "secret-env", "secret-env", {"--vmid", "17"}},
        {{"--twfid", "a", "--twfid", "b"}, nullptr, "b", {"--twfid", "", "--twfid", ""}},
        // The scan's own reading: a value that is itself "--twfid" is wiped,
        // and the one after it too.
        {{"--twfid", "--twfid", "c"}, nullptr, "c", {"--twfid", "", ""}},
        {{"--twfid"}, nullptr, "", {"--twfid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        std::vector<std::string> storage = {"kimbal"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) {
            argv.push_back(&s[0]);
        }
        if (c.environment != nullptr) {
            setenv(torvin::kSessionIdEnv, c.environment, 1);
        } else {
            unsetenv(torvin::kSessionIdEnv);
        }
        EXPECT_EQ(kimbal::TakeLaunchSessionId(static_cast<int>(argv.size()), argv.data()),
                  c.expect);
        EXPECT_EQ(getenv(torvin::kSessionIdEnv), nullptr);
        std::vector<std::string> after;
        for (size_t i = 1; i < argv.size(); ++i) {
            after.push_back(argv[i]);  // up to the first NUL: what remains readable
        }
        EXPECT_EQ(after, c.after);
        for (const std::string& s : storage) {
            EXPECT_EQ(s.find("secret"), std::string::npos) << s;
        }
    }
}

}  // namespace
