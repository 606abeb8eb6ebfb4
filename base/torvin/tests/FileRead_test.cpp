/*
 * Tests ReadFileBounded on files written under a fresh temporary root: whole reads up to a byte
 * cap, refusal or truncation past it, and refusal by file kind, mode or link depending on the
 * FileReadOptions flags. Every test builds its own fixture, so each gets its own TempRoot.
 * ReadOsRelease is shown to read its file from under that root.
 */
#include "Torvin/FileRead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"

namespace {

class FileReadTest : public ::testing::Test {
protected:
    // The name gets a leading slash because WriteFile takes a path under the root, and the
    // returned full path is what ReadFileBounded is given. The default 0600 passes both
    // privateFile and ownerOnly unless a case picks another mode.
    std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
        return root_.WriteFile("/" + name, content, static_cast<int>(mode));
    }

    testsupport::TempRoot root_;
    // Members initialise in declaration order, so root_ already exists when its path is copied
    // here; listing dir_ first would read an unconstructed root_.
    const std::string dir_ = root_.path();
};

TEST_F(FileReadTest, ReadsWholeFileUpToTheCap) {
    std::string path = Write("a", "hello\nworld\n");
    // Seeded with "old" so the test can tell a refused read, which leaves the output alone, from a
    // successful one, which replaces it.
    std::string text = "old";
    // The content is 12 bytes, so a file exactly at the cap is accepted.
    EXPECT_EQ(torvin::ReadFileBounded(path, 12, text), torvin::FileReadResult::kOk);
    EXPECT_EQ(text, "hello\nworld\n");

    text = "old";
    // One byte under the size: without truncate the file is refused rather than cut, and text
    // keeps "old".
    EXPECT_EQ(torvin::ReadFileBounded(path, 11, text), torvin::FileReadResult::kRefused);
    EXPECT_EQ(text, "old");

    torvin::FileReadOptions truncate;
    truncate.truncate = true;
    // With truncate set, a cap of 5 yields the first five bytes and kOk.
    EXPECT_EQ(torvin::ReadFileBounded(path, 5, text, truncate), torvin::FileReadResult::kOk);
    EXPECT_EQ(text, "hello");
}

TEST_F(FileReadTest, LargerThanOneBufferIsReadWhole) {
    std::string big(100000, 'x');
    std::string path = Write("big", big);
    std::string text;
    // The cap equals the size, so every chunk of the large file must be gathered for kOk.
    EXPECT_EQ(torvin::ReadFileBounded(path, big.size(), text), torvin::FileReadResult::kOk);
    EXPECT_EQ(text, big);
}

TEST_F(FileReadTest, RefusesWhatTheCallerRulesOut) {
    std::string text;
    errno = 0;
    EXPECT_EQ(torvin::ReadFileBounded(dir_ + "/missing", 10, text),
              torvin::FileReadResult::kOpenFailed);
    // A failed open leaves errno from the open for the caller, here ENOENT.
    EXPECT_EQ(errno, ENOENT);
    // A directory is not an open failure; it is refused as not a readable file.
    EXPECT_EQ(torvin::ReadFileBounded(dir_, 10, text), torvin::FileReadResult::kRefused);

    // 0622 lets group and others write: privateFile refuses it, the default options accept it.
    std::string open = Write("open", "x", 0622);
    torvin::FileReadOptions privateFile;
    privateFile.privateFile = true;
    EXPECT_EQ(torvin::ReadFileBounded(open, 10, text, privateFile),
              torvin::FileReadResult::kRefused);
    EXPECT_EQ(torvin::ReadFileBounded(open, 10, text), torvin::FileReadResult::kOk);

    // Owner only: a file others may write, or only read, is refused too.
    torvin::FileReadOptions ownerOnly;
    ownerOnly.ownerOnly = true;
    for (int mode : {0600, 0400, 0640, 0604, 0620, 0602}) {
        SCOPED_TRACE(mode);
        std::string file = Write("owner", "x", mode);
        // Set again so the exact mode is in place whatever the file's creation left.
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        // For 0640: mode & 077 is 040, so ownerOnly refuses; mode & 022 is 0, so privateFile
        // accepts. For 0620: mode & 022 is 020, so both refuse.
        const bool own = (mode & 077) == 0;
        EXPECT_EQ(torvin::ReadFileBounded(file, 10, text, ownerOnly),
                  own ? torvin::FileReadResult::kOk : torvin::FileReadResult::kRefused);
        if (!own) {
            EXPECT_EQ(
                torvin::ReadFileBounded(file, 10, text, privateFile),
                (mode & 022) == 0 ? torvin::FileReadResult::kOk : torvin::FileReadResult::kRefused);
        }
        unlink(file.c_str());
    }

    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(open.c_str(), link.c_str()), 0);
    torvin::FileReadOptions noFollow;
    noFollow.noFollow = true;
    // With noFollow a link fails at the open itself (kOpenFailed, not kRefused); without it the
    // link's target is read.
    EXPECT_EQ(torvin::ReadFileBounded(link, 10, text, noFollow),
              torvin::FileReadResult::kOpenFailed);
    EXPECT_EQ(torvin::ReadFileBounded(link, 10, text), torvin::FileReadResult::kOk);
}

TEST_F(FileReadTest, OsReleaseComesFromTheRoot) {
    Write("etc/os-release", "ID=testos\nNAME=Test\n");
    EXPECT_EQ(torvin::ReadOsRelease(), "ID=testos\nNAME=Test\n");
}

}  // namespace
