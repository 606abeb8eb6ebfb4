// The exit rule of policy.conf: the file read and refused, the password
// forms, the growing wait after wrong passwords, and the bar's exit shortcut
// with each policy.
#include <crypt.h>
#include <sys/stat.h>

#include <QTest>

#include "BarFixture.h"
#include "ForceExit.h"

namespace {

using kimbal::ForceExitPolicy;
using kimbal::PolicyRead;
using kimbal::TupalPopDialog;

// The "$6$" salt prefix selects SHA-512 crypt. crypt_r needs its zeroed crypt_data, and a null
// result becomes an empty string.
std::string Sha512Crypt(const std::string& password) {
    crypt_data data{};
    const char* hashed = crypt_r(password.c_str(), "$6$Qm4sXv2kL0pN$", &data);
    return hashed != nullptr ? hashed : "";
}

// The legacy form: MD5 of the UTF-8 bytes, upper-case hexadecimal.
const char* kMd5Secret = "5EF50BDFAEBA5BE9DABDC9804099A663";  // "secret"

TEST(ForceExitPolicyText, LinesAreSplitExactly) {
    struct Case {
        const char* text;
        bool require;
        std::string digest;
    } cases[] = {
        {"configreqpwd=1\nconfigpwd=ABC\n", true, "ABC"},
        {"configreqpwd=0\n", false, "old"},
        {"configreqpwd = 1\n", false, "old"},  // blanks around "=" are part of the name
        {"configreqpwd=1\r\n", false, "old"},  // a carriage return is part of the value
        {"ConfigReqPwd=1\n", false, "old"},    // letter case counts
        {"configreqpwd=1=1\nconfigpwd=a=b\n", false, "old"},  // two "=": ignored
        {"configreqpwd=1\nconfigreqpwd=2\n", false, "old"},   // the last line wins
        {"configpwd=\nconfigreqpwd=1", true, ""},             // no final line break
        {"", false, "old"},
    };
    // Each case starts with a fresh policy whose digest is "old", so an unchanged "old" shows the
    // digest key was absent or its line was ignored.
    for (const auto& c : cases) {
        ForceExitPolicy policy;
        policy.digest = "old";
        kimbal::ParseForceExitPolicy(c.text, &policy);
        // requirePassword is true only when the last matching line's value is exactly "1". The
        // "=2" case, for example, ends false.
        EXPECT_EQ(policy.requirePassword, c.require) << c.text;
        EXPECT_EQ(policy.digest, c.digest) << c.text;
    }
}

TEST(ForceExitPolicyFile, MissingOrUserWritableFilesDoNotBind) {
    testsupport::TempRoot root;
    const std::string good = root.WriteFile("good.conf", "configreqpwd=1\nconfigpwd=X\n", 0644);
    const std::string open = root.WriteFile("open.conf", "configreqpwd=1\n", 0666);
    const std::string group = root.WriteFile("group.conf", "configreqpwd=1\n", 0664);
    struct stat st {};
    ASSERT_EQ(stat(good.c_str(), &st), 0);
    const uid_t owner = st.st_uid;
    // Picks a uid different from the file's owner: 4242 when the test runs as root, otherwise 0.
    const uid_t other = owner == 0 ? 4242 : 0;
    struct Case {
        std::string path;
        uid_t user;
        PolicyRead expected;
        bool require;
    } cases[] = {
        {good, other, PolicyRead::kRead, true},
        {good, owner == 0 ? 4242 : owner, owner == 0 ? PolicyRead::kRead : PolicyRead::kRejected,
         owner == 0},
        {root.path() + "/none.conf", other, PolicyRead::kMissing, false},
        {open, other, PolicyRead::kRejected, false},
        {group, other, PolicyRead::kRejected, false},
    };
    for (const auto& c : cases) {
        ForceExitPolicy policy;
        // Starting from true shows that missing and rejected reads also leave it false.
        policy.requirePassword = true;  // cleared by every read
        // A file owned by the reading user is refused unless that user is root. Group- or
        // world-writable files (0664, 0666) are refused for anyone.
        EXPECT_EQ(kimbal::ReadForceExitPolicy(c.path, c.user, &policy), c.expected) << c.path;
        EXPECT_EQ(policy.requirePassword, c.require) << c.path;
    }
    // A file the user owns binds nobody but root.
    const std::string mine = root.WriteFile("mine.conf", "configreqpwd=1\n", 0600);
    // Only root can chown, so the assertion passes when chown succeeded or when the test is not
    // root.
    ASSERT_EQ(chown(mine.c_str(), 4243, static_cast<gid_t>(-1)) == 0 || owner != 0, true);
    if (owner == 0) {
        ForceExitPolicy policy;
        EXPECT_EQ(kimbal::ReadForceExitPolicy(mine, 4243, &policy), PolicyRead::kRejected);
        // A 0600 file owned by uid 4243 is refused for that user but read for root.
        EXPECT_EQ(kimbal::ReadForceExitPolicy(mine, 0, &policy), PolicyRead::kRead);
    }
}

TEST(ForceExitPassword, HashFormsAndTexts) {
    const std::string sha = Sha512Crypt("Exit-Now 2");
    // Checking the "$6$" prefix makes sure the cases exercise SHA-512 crypt and not a failed
    // hash's empty string.
    ASSERT_EQ(sha.compare(0, 3, "$6$"), 0);
    const std::string shaEmpty = Sha512Crypt("");
    struct Case {
        std::string digest, typed;
        bool matches;
    } cases[] = {
        {sha, "Exit-Now 2", true},
        {sha, "Exit-Now 3", false},
        {sha, "", false},
        {shaEmpty, "", true},
        {sha.substr(0, sha.size() - 1) + (sha.back() == 'A' ? "B" : "A"), "Exit-Now 2", false},
        {kMd5Secret, "secret", true},
        {kMd5Secret, "Secret", false},
        {"5eb65d433a752f20d1da4eb86c784c8a", "secret", false},  // lower case never matches
        {"D41D8CD98F00B204E9800998ECF8427E", "", true},         // the digest of no bytes
        {"", "", false},
        {"plain-password", "plain-password", false},
        {"$1$abc$xyz", "x", false},
    };
    // Only a "$6$" crypt string or an upper-case hex MD5 can match. An empty digest, plain text or
    // another crypt prefix never matches.
    for (const auto& c : cases) {
        EXPECT_EQ(kimbal::ForceExitPasswordMatches(c.digest, c.typed), c.matches)
            << c.digest << " / " << c.typed;
    }
}

TEST(ForceExitPassword, RetryDelayGrowsToItsCap) {
    const int expected[][2] = {{0, 0},    {1, 100},  {2, 200},  {3, 400},
                               {5, 1600}, {6, 3000}, {40, 3000}};
    for (const auto& e : expected) {
        // With base 100 the delay is 100 × 2^(n-1) for n ≥ 1, capped at 3000. So 5 failures give
        // 1600, and 6 would give 3200 but are capped at 3000. Zero failures give no delay.
        EXPECT_EQ(kimbal::ForceExitRetryDelayMs(e[0], 100), e[1]) << e[0];
    }
}

class ForceExitBar : public BarFixture {
protected:
    void Shortcut() {
        const std::string line = "{\"signal\": \"connection2svr_shortcutout\"}\n";
        // The line goes into the bar's stdin pipe as the signal it reads. A short write fails the
        // test at once.
        ASSERT_EQ(write(stdin_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The run has ended only when the bar is quitting and the fake parent has died by SIGTERM,
    // reported as 128 + SIGTERM.
    bool Ended() {
        // The bar reads its input on the event loop: let it run first.
        return qttest::WaitFor([&] { return bar_->quitting(); }) &&
               parent_.WaitExit(20000) == 128 + SIGTERM;
    }
};

TEST_F(ForceExitBar, PolicyCases) {
    enum Then { kEnds, kAsks };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* policy;  // nullptr: no file
        Then then;
    } cases[] = {
        {"not kept", {"--vmid", "17", "--hide", "0"}, "configreqpwd=1\n", kEnds},
        {"no file", {"--vmid", "17", "--hide", "1"}, nullptr, kEnds},
        {"not required", {"--vmid", "17", "--hide", "1"}, "configreqpwd=0\nconfigpwd=X\n", kEnds},
        {"required", {"--vmid", "17", "--hide", "1"}, "configreqpwd=1\nconfigpwd=X\n", kAsks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh parent, since a case that ends terminates the one it watched.
        parent_.Start({"/bin/sleep", "60"});
        fakeParent_ = parent_.pid();
        const std::string path = torvin::paths::Etc("policy.conf");
        // Removes the previous case's file so the "no file" case really has none.
        unlink(path.c_str());
        if (c.policy != nullptr) {
            root().WriteFile("/etc/morvane/hastor/policy.conf", c.policy, 0644);
        }
        auto& bar = Make(c.args);
        Shortcut();
        if (c.then == kEnds) {
            EXPECT_TRUE(Ended());
        } else {
            ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialog() != nullptr; }));
            EXPECT_EQ(bar.popDialogKind(), kimbal::kPopPassword);
            EXPECT_FALSE(bar.quitting());
        }
        // The bar is dropped before the next case builds its own.
        bar_.reset();
    }
}

TEST_F(ForceExitBar, WrongPasswordsWaitThenTheRightOneEnds) {
    root().WriteFile("/etc/morvane/hastor/policy.conf",
                     "configreqpwd=1\nconfigpwd=" + Sha512Crypt("Exit-Now 2") + "\n", 0644);
    auto& bar = Make({"--vmid", "17", "--hide", "1"});
    // Called directly, the request opens the password dialog at once, so popDialog is already set.
    bar.forceExitRequest();
    TupalPopDialog* dialog = bar.popDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->lineEdit(), nullptr);
    dialog->lineEdit()->setText("wrong");
    // A wrong password shows the message and disables OK for the retry delay. The bar keeps
    // running.
    dialog->okButton()->click();
    EXPECT_EQ(dialog->messageLabel()->text(), "The password is incorrect.");
    EXPECT_FALSE(dialog->okButton()->isEnabled());
    EXPECT_FALSE(bar.quitting());
    // OK comes back after the wait; the typed text stays.
    ASSERT_TRUE(qttest::WaitFor([&] { return dialog->okButton()->isEnabled(); }));
    EXPECT_EQ(dialog->lineEdit()->text(), "wrong");
    dialog->lineEdit()->setText("Exit-Now 2");
    // The right password ends the bar and its parent as the shortcut does when no password is
    // needed.
    dialog->okButton()->click();
    EXPECT_TRUE(Ended());
}

}  // namespace
