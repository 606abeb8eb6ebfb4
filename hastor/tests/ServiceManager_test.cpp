/*
 * Drives the hastor command-line parser through ProcessCmdLine and checks what the process-wide
 * ServiceManager holds afterwards: session id, start mode, port, language and three forms of the
 * host. Each parse resets the singleton first, so values from one case cannot leak into the next.
 * The session id may also arrive in the environment, and the parser must remove that variable once
 * it has read it. The id may appear in the log only masked, and the setters refuse empty values
 * and keep their defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceManager.h"
#include "Torvin/CommandRunner.h"
#include "TestSupport.h"

namespace {

// Builds a C-style argv as main would receive it, with the program name first and a null
// terminator. The pointers point into args, so args must stay alive until ProcessCmdLine returns.
int Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "hastor");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    ServiceManager::GetInstance()->ResetForTesting();
    // argc counts the inserted program name but not the trailing null. For example, {"-h","x"}
    // gives argc 3.
    return ProcessCmdLine(static_cast<int>(args.size()), argv.data());
}

}  // namespace

// -a turns UDM on only for "1", so "0" and "yes" leave it off. A port that does not parse, or none
// at all, gives 0, and an empty -l keeps the zh_CN default. The long option names work like the
// short ones, and unknown options such as -k and -z do not make parsing fail.
TEST(ServiceManager, CommandLineValues) {
    struct Case {
        std::vector<std::string> args;
        bool udm;
        int port;
        const char* language;
    } cases[] = {
        {{"-h", "127.0.0.1", "-s", "sid", "-t", "0", "-a", "1"}, true, 0, "zh_CN"},
        {{"-h", "127.0.0.1", "-s", "sid", "-t", "0", "-a", "0"}, false, 0, "zh_CN"},
        {{"-h", "127.0.0.1", "-s", "sid", "-t", "0", "-a", "yes"}, false, 0, "zh_CN"},
        {{"-h", "127.0.0.1", "-p", "443", "-s", "sid", "-t", "0", "-l", "en_US"},
         false,
         443,
         "en_US"},
        {{"-h", "127.0.0.1", "-p", "x1", "-s", "sid", "-t", "0", "-l", ""}, false, 0, "zh_CN"},
        {{"--mHost", "127.0.0.1", "--mPort", "8443", "--mSessionID", "sid", "--mStartType", "1",
          "-k", "ignored", "-z"},
         false,
         8443,
         "zh_CN"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Parse(c.args), 0);
        ServiceManager* manager = ServiceManager::GetInstance();
        EXPECT_EQ(manager->IsUDMMode(), c.udm);
        EXPECT_EQ(manager->GetPort(), c.port);
        EXPECT_EQ(manager->GetLanguage(), c.language);
        EXPECT_EQ(manager->GetSessionId(), "sid");
    }
}

// A null handedOver leaves the variable unset for that case. This works because the parser removes
// it on every parse, so the third case cannot see the first two cases' value.
TEST(ServiceManager, SessionIdHandedOverInTheEnvironment) {
    struct Case {
        const char* handedOver;
        std::vector<std::string> args;
        const char* sessionId;
    } cases[] = {
        // As ostrel starts hastor: no -s, the id in the environment.
        {"sid-from-env", {"-h", "127.0.0.1", "-t", "0"}, "sid-from-env"},
        // A -s on the command line still names it.
        {"sid-from-env", {"-h", "127.0.0.1", "-s", "sid-from-argv", "-t", "0"}, "sid-from-argv"},
        {nullptr, {"-h", "127.0.0.1", "-s", "sid-from-argv", "-t", "0"}, "sid-from-argv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sessionId);
        if (c.handedOver != nullptr) {
            setenv(torvin::kSessionIdEnv, c.handedOver, 1);
        }
        ASSERT_EQ(Parse(c.args), 0);
        EXPECT_EQ(ServiceManager::GetInstance()->GetSessionId(), c.sessionId);
        // Taken: no program hastor starts inherits it by accident.
        EXPECT_EQ(getenv(torvin::kSessionIdEnv), nullptr);
    }
}

// GetOriginHost returns -h verbatim, GetHost returns the form for connecting with IPv6 literals
// bracketed, and GetConnectHost returns the bare address. For example, 0:0:0:0:0:0:0:1 gives [::1]
// and ::1, so the long IPv6 form is also compressed.
TEST(ServiceManager, HostForms) {
    struct Case {
        const char* given;
        const char* connect;
        const char* resolved;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"::1", "[::1]", "::1"},
        {"[::1]", "[::1]", "::1"},
        {"0:0:0:0:0:0:0:1", "[::1]", "::1"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Parse({"-h", c.given, "-s", "sid", "-t", "0"}), 0) << c.given;
        ServiceManager* manager = ServiceManager::GetInstance();
        EXPECT_EQ(manager->GetHost(), c.connect);
        EXPECT_EQ(manager->GetConnectHost(), c.resolved);
        EXPECT_EQ(manager->GetOriginHost(), c.given);
    }
}

// Only the first four characters of the id, followed by four asterisks, may reach the log. The
// 19-character id must never appear whole.
TEST(ServiceManager, SessionIdIsMaskedInTheLog) {
    testsupport::LogCapture capture;
    ASSERT_EQ(Parse({"-h", "127.0.0.1", "-s", "0123456789abcdefXYZ", "-t", "0"}), 0);
    EXPECT_FALSE(capture.Contains("0123456789abcdefXYZ"));
    EXPECT_TRUE(capture.Contains("[main] argv Sessionid:0123****"));
}

// Each refused empty value returns false and keeps the reset value, e.g. the language stays zh_CN.
// A port too large for int is accepted (true) but not stored, so the port stays 0.
TEST(ServiceManager, RefusedValuesLeaveFieldsUnchanged) {
    ServiceManager* manager = ServiceManager::GetInstance();
    manager->ResetForTesting();
    EXPECT_FALSE(manager->SetSessionId(""));
    EXPECT_FALSE(manager->SetStartType(""));
    EXPECT_FALSE(manager->SetLanguage(""));
    EXPECT_FALSE(manager->SetHost(""));
    EXPECT_EQ(manager->GetLanguage(), "zh_CN");
    EXPECT_TRUE(manager->SetPort("99999999999999999999"));
    EXPECT_EQ(manager->GetPort(), 0);
}
