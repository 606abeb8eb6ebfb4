// The receiving folders of files from the remote side: private to this
// process, used in turn, cleared without following links; names from the
// remote side checked; and the list the local application pastes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ClipdrNetPath.h"
#include "ClipdrRecvDir.h"
#include "SorrelTestUtil.h"
#include "TestSupport.h"

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone, and the link
// itself is tested rather than what it points to.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Each test runs with XDG_RUNTIME_DIR set to a fresh 0700 folder inside its temporary root, and
// the receiving base is removed before and after the test. The earlier value of the variable is
// put back afterwards, and hadOld_ keeps an unset variable apart from an empty one.
class RecvDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = root_.MakeDir("/runtime");
        // The runtime folder must be private to be used; the fallback test shows that a 0777 one
        // is passed over.
        chmod(runtime_.c_str(), 0700);
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_ = old != nullptr ? old : "";
        hadOld_ = old != nullptr;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        CLIPDR::RemoveRecvBaseDir();
    }
    void TearDown() override {
        CLIPDR::RemoveRecvBaseDir();
        if (hadOld_) {
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    // Declared first, so the log capture is installed before the other members are built and is
    // destroyed after them.
    sorreltest::SorrelLogCapture log_;
    testsupport::TempRoot root_;
    std::string runtime_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(RecvDirTest, CopiesUseTwoPrivateFoldersInTurnAndTheOneBeforeLastIsDeleted) {
    const std::string base = CLIPDR::RecvBaseDir();
    // The base is a morvane-clip. folder directly inside the runtime folder, made with mode 0700.
    ASSERT_EQ(base.rfind(runtime_ + "/morvane-clip.", 0), 0u) << base;
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    CLIPDR::RecvDir first;
    first.createTmpDir();
    CLIPDR::RecvDir second;
    second.createTmpDir();
    ASSERT_FALSE(first.mTmpDir.empty());
    ASSERT_FALSE(second.mTmpDir.empty());
    // Two RecvDir objects made one after the other get different folders, and each path ends in a
    // slash.
    EXPECT_NE(first.mTmpDir, second.mTmpDir);
    EXPECT_EQ(first.mTmpDir.back(), '/');
    close(CLIPDR::CreateRecvEntry(first.mTmpDir, "old.txt", false));
    close(CLIPDR::CreateRecvEntry(second.mTmpDir, "kept.txt", false));

    CLIPDR::RecvDir third;
    third.createTmpDir();
    // The third RecvDir takes the first folder's path again. The first folder's content is not
    // deleted at once but moved aside to mOldTmpDir.
    EXPECT_EQ(third.mTmpDir, first.mTmpDir);
    const std::string moved = third.mOldTmpDir;
    // The moved name is the old path without its trailing slash, followed by an underscore, so
    // base/A/ becomes a name that starts with base/A_.
    ASSERT_EQ(moved.rfind(first.mTmpDir.substr(0, first.mTmpDir.size() - 1) + "_", 0), 0u);
    EXPECT_TRUE(Exists(moved + "/old.txt"));
    EXPECT_FALSE(Exists(third.mTmpDir + "old.txt"));
    // clearTmpDir deletes only the moved-aside folder and empties mOldTmpDir; the second folder,
    // still in use, keeps its file.
    third.clearTmpDir();
    EXPECT_FALSE(Exists(moved));
    EXPECT_TRUE(third.mOldTmpDir.empty());
    EXPECT_TRUE(Exists(second.mTmpDir + "kept.txt"));

    CLIPDR::RemoveRecvBaseDir();
    EXPECT_FALSE(Exists(base));
}

TEST_F(RecvDirTest, WithoutAPrivateRuntimeFolderFilesGoToAPrivateFolderOfTheHomeCache) {
    struct Case {
        const char* name;
        const char* runtime;  // null: unset; "shared": the test's folder made 0777
        bool cacheVariable;   // XDG_CACHE_HOME set, else HOME/.cache
    };
    // Each case makes the runtime folder unusable in its own way: writable by all, absent, or not
    // an absolute path. The last case also sets XDG_CACHE_HOME, which then takes the place of
    // HOME/.cache.
    const Case cases[] = {
        {"runtime folder writable by all", "shared", false},
        {"no runtime folder", nullptr, false},
        {"relative runtime folder", "relative/dir", false},
        {"cache folder named by its variable", nullptr, true},
    };
    const std::string home = root_.MakeDir("/home");
    const std::string cacheVar = root_.MakeDir("/xdg-cache");
    chmod(cacheVar.c_str(), 0700);
    testsupport::ScopedEnv env("HOME", home.c_str());
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    for (const Case& c : cases) {
        // Each case starts with no base and the runtime folder back at 0700, since the shared case
        // leaves it at 0777.
        CLIPDR::RemoveRecvBaseDir();
        chmod(runtime_.c_str(), 0700);
        if (c.runtime == nullptr) {
            unsetenv("XDG_RUNTIME_DIR");
        } else if (std::string(c.runtime) == "shared") {
            chmod(runtime_.c_str(), 0777);
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        } else {
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        }
        if (c.cacheVariable) {
            setenv("XDG_CACHE_HOME", cacheVar.c_str(), 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
        const std::string parent = c.cacheVariable ? cacheVar : home + "/.cache";
        const std::string base = CLIPDR::RecvBaseDir();
        ASSERT_EQ(base.rfind(parent + "/morvane-clip.", 0), 0u) << c.name << ": " << base;
        struct stat st;
        ASSERT_EQ(lstat(base.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        // The test never makes HOME/.cache, so its presence shows the library made it; either
        // parent must have no group or other permission bits.
        ASSERT_EQ(lstat(parent.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0077, 0u) << c.name;
        CLIPDR::RecvDir dir;
        dir.createTmpDir();
        EXPECT_EQ(dir.mTmpDir.rfind(base + "/", 0), 0u) << c.name << ": " << dir.mTmpDir;
    }
}

TEST_F(RecvDirTest, ASharedCacheFolderIsNeverUsed) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string shared = root_.MakeDir("/shared-cache");
    chmod(shared.c_str(), 0777);
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", shared.c_str());
    // With no usable runtime folder and a cache folder writable by all, there is no base at all.
    // createTmpDir then leaves mTmpDir empty and logs at level 3.
    EXPECT_TRUE(CLIPDR::RecvBaseDir().empty());
    CLIPDR::RecvDir dir;
    dir.createTmpDir();
    EXPECT_TRUE(dir.mTmpDir.empty());
    EXPECT_TRUE(log_.Has(3, "no private runtime folder and no private cache folder"));
    // A relative HOME is refused in the same way as a shared cache folder.
    testsupport::ScopedEnv home("HOME", "relative/home");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_TRUE(CLIPDR::RecvBaseDir().empty());
}

TEST_F(RecvDirTest, DeletingATreeNeverFollowsItsLinks) {
    const std::string outside = root_.MakeDir("/outside");
    const std::string keep = root_.WriteFile("/outside/keep.txt", "keep");
    const std::string sub = root_.MakeDir("/tree/sub");
    // sub ends in /sub, which is four characters, so dropping them turns root/tree/sub into
    // root/tree.
    const std::string tree = sub.substr(0, sub.size() - 4);
    root_.WriteFile("/tree/sub/f", "x");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(symlink(keep.c_str(), (sub + "/filelink").c_str()), 0);
    // Both links are removed as entries; neither the linked folder outside nor keep.txt, reached
    // through filelink, is touched.
    EXPECT_EQ(CLIPDR::remove_dir(tree.c_str()), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(keep));
    // A link given itself is removed, not what it points to.
    ASSERT_EQ(symlink(outside.c_str(), (root_.path() + "/alone").c_str()), 0);
    EXPECT_EQ(CLIPDR::remove_dir((root_.path() + "/alone").c_str()), 0);
    EXPECT_TRUE(Exists(keep));
    // A missing path counts as already removed and gives 0.
    EXPECT_EQ(CLIPDR::remove_dir((root_.path() + "/missing").c_str()), 0);
    // A path over the limit is refused before any folder is made.
    EXPECT_EQ(CLIPDR::CreateDir(("/" + std::string(16384, 'a')).c_str()), -1);
    EXPECT_EQ(CLIPDR::CreateDir((root_.path() + "/x/y/z").c_str()), 0);
    EXPECT_TRUE(Exists(root_.path() + "/x/y/z"));
}

TEST_F(RecvDirTest, NamesFromTheRemoteSideAreCheckedAndEntriesMadeWithoutFollowingLinks) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Names are refused when they are empty or absolute, or hold . or .. segments, empty segments,
    // a trailing slash, control characters such as tab, newline and DEL, or a backslash; spaces
    // and nested relative paths pass.
    const Case cases[] = {
        {"a.txt", true},        {"d/e/f", true},  {"b c", true},     {"", false},
        {"/etc/passwd", false}, {"../x", false},  {"a/../b", false}, {"a/./b", false},
        {".", false},           {"a//b", false},  {"a/", false},     {"a\tb", false},
        {"a\nb", false},        {"a\x7f", false}, {"a\\b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIPDR::SafeRelativeName(c.name), c.safe) << c.name;
    }
    const std::string dir = root_.MakeDir("/recv");
    // A folder entry gives 0 rather than a descriptor; a file entry gives an open descriptor, made
    // with mode 0600.
    EXPECT_EQ(CLIPDR::CreateRecvEntry(dir, "d", true), 0);
    int fd = CLIPDR::CreateRecvEntry(dir, "d/f", false);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat((dir + "/d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file already exists, so creation fails instead of opening it again.
    EXPECT_EQ(CLIPDR::CreateRecvEntry(dir, "d/f", false), -1) << "never opened twice";
    EXPECT_EQ(CLIPDR::CreateRecvEntry(dir, "../escape", false), -1);
    const std::string outside = root_.MakeDir("/elsewhere");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    // A link inside the receiving folder is not followed, whether it is a path step leading to a
    // folder or, dangling, the final name; nothing is created at either target.
    EXPECT_EQ(CLIPDR::CreateRecvEntry(dir, "link/f", false), -1);
    EXPECT_FALSE(Exists(outside + "/f"));
    ASSERT_EQ(symlink((outside + "/target").c_str(), (dir + "/dangling").c_str()), 0);
    EXPECT_EQ(CLIPDR::CreateRecvEntry(dir, "dangling", false), -1);
    EXPECT_FALSE(Exists(outside + "/target"));
}

TEST_F(RecvDirTest, ThePastedListNamesTheTopLevelEntries) {
    CLIPDR::RecvDir dir;
    dir.createTmpDir();
    ASSERT_FALSE(dir.mTmpDir.empty());
    EXPECT_EQ(CLIPDR::BuildPastedList(dir.mTmpDir, true), "");
    close(CLIPDR::CreateRecvEntry(dir.mTmpDir, "a.txt", false));
    EXPECT_EQ(CLIPDR::BuildPastedList(dir.mTmpDir, false), dir.mTmpDir + "/a.txt");
    EXPECT_EQ(CLIPDR::BuildPastedList(dir.mTmpDir, true), "file:///" + dir.mTmpDir + "/a.txt");
    // A folder entry gives 0, not a descriptor, so nothing is closed here.
    CLIPDR::CreateRecvEntry(dir.mTmpDir, "b c", true);
    close(CLIPDR::CreateRecvEntry(dir.mTmpDir, "b c/inner", false));
    const std::string a = "file:///" + dir.mTmpDir + "/a.txt";
    const std::string b = "file:///" + dir.mTmpDir + "/b c";
    const std::string list = CLIPDR::BuildPastedList(dir.mTmpDir, true);
    // Top-level entries are joined by a line feed in no fixed order, and entries inside b c are
    // not listed.
    EXPECT_TRUE(list == a + "\n" + b || list == b + "\n" + a) << list;
    EXPECT_EQ(list.find("inner"), std::string::npos);
    uint64_t length = 0;
    // The buffer is released with delete[] and its length comes back through the pointer. The
    // space in b c becomes %20 while the slashes stay.
    unsigned char* encoded =
        CLIPDR::urlencode(reinterpret_cast<const unsigned char*>(list.c_str()), &length);
    const std::string text(reinterpret_cast<char*>(encoded), length);
    delete[] encoded;
    EXPECT_NE(text.find("//b%20c"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("file:////", 0), 0u) << text;
}

}  // namespace
