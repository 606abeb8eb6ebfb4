// The tests' private root: what is written in it stays in it, and it is gone
// at every ending of the process that made it that the process sees (its
// destructor, exit()), a death test's child's too, while a child forked from
// that process leaves it standing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(TempRoot, ANameWithOrWithoutItsLeadingSlashStaysInTheRoot) {
    testsupport::TempRoot root;
    const struct {
        const char* relative;
        const char* inside;
    } cases[] = {
        {"plain.conf", "/plain.conf"},
        {"/slashed.conf", "/slashed.conf"},
        {"net/dummy9/carrier", "/net/dummy9/carrier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(root.WriteFile(c.relative, "x"), root.path() + c.inside);
        EXPECT_EQ(testsupport::ReadFile(root.path() + c.inside), "x");
        EXPECT_EQ(root.MakeDir(std::string(c.relative) + ".d"), root.path() + c.inside + ".d");
        EXPECT_TRUE(Exists(root.path() + c.inside + ".d"));
    }
    // Nothing beside the root, under its name run on.
    EXPECT_FALSE(Exists(root.path() + "plain.conf"));
    EXPECT_FALSE(Exists(root.path() + "net"));
}

// Where the test's child writes the path of the root it made: a file in the
// root of the process that runs the death test, named in the environment,
// which the child, started afresh, inherits. The child runs the test's body
// from its start too, and keeps the name it inherited.
constexpr const char kTellRootIn[] = "MORVANE_TEST_TELL_ROOT_IN";

class TempRootEnd : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

// A death test's child, started afresh, runs this fixture and makes a root
// of its own, then ends in exit() without unwinding it: the root goes too.
TEST_F(TempRootEnd, ADeathTestsChildLeavesNoRootBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string told = root_.path() + "/child-root";
    setenv(kTellRootIn, told.c_str(), 0);
    EXPECT_EXIT(
        {
            FILE* out = fopen(getenv(kTellRootIn), "w");
            if (out != nullptr) {
                fputs(root_.path().c_str(), out);
                fclose(out);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv(kTellRootIn);
    const std::string childRoot = testsupport::ReadFile(told);
    ASSERT_FALSE(childRoot.empty());
    EXPECT_NE(childRoot, root_.path());
    EXPECT_FALSE(Exists(childRoot));
}

// A child forked from the process that made the root, ending in exit(),
// leaves the root to its maker.
TEST_F(TempRootEnd, AForkedChildsExitLeavesItsMakersRoot) {
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(Exists(root_.path() + "/home/user"));
}

}  // namespace
