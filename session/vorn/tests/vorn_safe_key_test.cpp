/*
 * Tests a key store that builds a root key from three hex key-part files and keeps a work key in a
 * fourth file, together with a raw AES-256-CBC helper. The KeyStore fixture writes the three parts
 * into a temporary folder and sets the expected file owner to the test's user. Tests then store
 * and load the work key, replace part files with bad contents, modes or owners, and check argument
 * checks and log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "VornTestUtil.h"
#include "vorn_safe_key.h"

namespace {

using vorntest::LogCapture;

// Each part is 64 hex characters; with the trailing newline, each file is 65 bytes, the only size
// BadKeyFilesAreRefused accepts.
const std::string kPart1(64, 'a');
const std::string kPart2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPart3 = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// A key store in a temporary folder, its files owned by the test's user.
class KeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Setting the expected owner to the current user lets the files the test writes pass the
        // owner check; TearDown sets it back to 0.
        vorn::SetKeyFileOwnerForTesting(getuid());
        Path(conf_.key1_file, "part1");
        Path(conf_.key2_file, "part2");
        Path(conf_.key3_file, "part3");
        Path(conf_.work_key_file, "work");
        Write("part1", kPart1 + "\n");
        Write("part2", kPart2 + "\n");
        Write("part3", kPart3 + "\n");
    }
    void TearDown() override { vorn::SetKeyFileOwnerForTesting(0); }
    void Path(char* field, const std::string& name) {
        // snprintf cuts the path at KEY_PATH_LEN, so a longer temporary path would be truncated.
        snprintf(field, KEY_PATH_LEN, "%s/%s", root_.path().c_str(), name.c_str());
    }
    void Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
        root_.WriteFile("/" + name, content, static_cast<int>(mode));
    }

    testsupport::TempRoot root_;
    key_config_t conf_{};
};

TEST_F(KeyStore, WorkKeyRoundTrip) {
    LogCapture log;
    uint8_t work[32];
    for (int i = 0; i < 32; ++i) {
        work[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(safe_key_set_work_key(&conf_, work, sizeof(work)), 0) << LogCapture::All();
    struct stat info {};
    ASSERT_EQ(stat(conf_.work_key_file, &info), 0);
    // The file is 96 text characters starting with the IV's 32 hex digits, followed by a NUL, and
    // only its owner may read or write it.
    EXPECT_EQ(info.st_size, 97);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string file = testsupport::ReadFile(conf_.work_key_file);
    EXPECT_EQ(file[96], '\0');

    uint8_t back[32] = {};
    uint8_t iv[16] = {};
    ASSERT_EQ(safe_key_get_work_key(&conf_, back, sizeof(back), iv), 0) << LogCapture::All();
    EXPECT_EQ(memcmp(back, work, 32), 0);
    char ivText[33];
    to_hex(iv, sizeof(iv), ivText, sizeof(ivText));
    EXPECT_EQ(file.substr(0, 32), ivText);
    // A second write draws a new IV.
    ASSERT_EQ(safe_key_set_work_key(&conf_, work, sizeof(work)), 0);
    EXPECT_NE(testsupport::ReadFile(conf_.work_key_file).substr(0, 32), file.substr(0, 32));
    // No key reaches the log.
    EXPECT_EQ(LogCapture::All().find(kPart2), std::string::npos);
}

TEST_F(KeyStore, BadKeyFilesAreRefused) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* message;
    };
    // Sizes of 64 and 66 fail the 65-byte check, a NUL inside a part fails when the key is built,
    // and write permission for the group or others is refused.
    const std::vector<Case> cases = {
        {"64 bytes", kPart1, 0644,
         "read from file: file size(64) is wrong, required file size: 65"},
        {"66 bytes", kPart1 + "\n\n", 0644,
         "read from file: file size(66) is wrong, required file size: 65"},
        {"a zero byte inside",
         kPart1.substr(0, 10) + std::string(1, '\0') + kPart1.substr(11) + "\n", 0644,
         "safe key create failed"},
        {"writable by others", kPart1 + "\n", 0646, "refused, owner"},
        {"writable by the group", kPart1 + "\n", 0664, "refused, owner"},
    };
    uint8_t work[32] = {1};
    // The work key is stored first, so every failure below comes from the altered part1 file.
    ASSERT_EQ(safe_key_set_work_key(&conf_, work, sizeof(work)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Write("part1", c.content, c.mode);
        uint8_t back[32];
        uint8_t iv[16];
        EXPECT_EQ(safe_key_get_work_key(&conf_, back, sizeof(back), iv), -1);
        EXPECT_TRUE(LogCapture::Contains(c.message)) << LogCapture::All();
        // Creating a context directly fails the same way as loading the work key.
        EXPECT_EQ(create_safe_key_context(&conf_), nullptr);
    }
    // Files of another owner are refused as well.
    Write("part1", kPart1 + "\n");
    // An owner other than the test's user makes reading the key files fail with -3.
    vorn::SetKeyFileOwnerForTesting(getuid() + 1);
    LogCapture log;
    EXPECT_EQ(create_safe_key_context(&conf_), nullptr);
    EXPECT_TRUE(LogCapture::Contains("get key from file failed, ret: -3"));
}

TEST_F(KeyStore, ArgumentsAndUpperCaseParts) {
    LogCapture log;
    uint8_t back[32];
    uint8_t iv[16];
    // A length of 16 fails before any file is read: there is none yet.
    EXPECT_EQ(safe_key_get_work_key(&conf_, back, 16, iv), -1);
    EXPECT_TRUE(LogCapture::Contains("key_len: 16"));
    EXPECT_FALSE(LogCapture::Contains("open file"));
    EXPECT_EQ(safe_key_set_work_key(nullptr, back, 32), -1);
    EXPECT_EQ(safe_key_set_work_key(&conf_, nullptr, 32), -1);
    // The work key must be exactly 32 bytes long; 31 is refused with a log line.
    EXPECT_EQ(safe_key_set_work_key(&conf_, back, 31), -1);
    EXPECT_TRUE(LogCapture::Contains("work key length(31) is invalid, required length(32)"));

    // Upper-case digits count 0 and give another root key.
    safe_key_t* lower = safe_key_create(kPart1.c_str(), kPart2.c_str(), kPart3.c_str());
    std::string upper = kPart1;
    for (char& c : upper) {
        c = static_cast<char>(toupper(c));
    }
    safe_key_t* other = safe_key_create(upper.c_str(), kPart2.c_str(), kPart3.c_str());
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(memcmp(lower->root_key, other->root_key, 32), 0);
    EXPECT_TRUE(LogCapture::Contains("hex to dig failed, out of range: 0x41"));
    // A part of 63 characters cannot build a key.
    EXPECT_EQ(safe_key_create(kPart1.substr(1).c_str(), kPart2.c_str(), kPart3.c_str()), nullptr);
    safe_key_destroy(lower);
    safe_key_destroy(other);
}

TEST(AesCbcTest, ExplicitKeyAndChaining) {
    LogCapture log;
    // Only the first byte of the key and of the IV is 9 or 3; the rest are zero.
    uint8_t key[32] = {9};
    uint8_t plain[48];
    for (int i = 0; i < 48; ++i) {
        plain[i] = static_cast<uint8_t>(i);
    }
    uint8_t iv[16] = {3};
    uint8_t sealed[48];
    ASSERT_EQ(aes_256_cbc_encrypt(key, plain, 48, sealed, iv), 0);
    // The IV is left holding the last ciphertext block.
    EXPECT_EQ(memcmp(iv, sealed + 32, 16), 0);
    uint8_t iv2[16] = {3};
    uint8_t back[48];
    ASSERT_EQ(aes_256_cbc_decrypt(key, sealed, 48, back, iv2), 0);
    EXPECT_EQ(memcmp(back, plain, 48), 0);
    EXPECT_EQ(memcmp(iv2, sealed + 32, 16), 0);
    // Lengths must be non-zero multiples of 16: 47 and 0 are refused, and so is a null key.
    EXPECT_EQ(aes_256_cbc_encrypt(key, plain, 47, sealed, iv), -1);
    EXPECT_TRUE(LogCapture::Contains("input buffer size[47] not aligned to 16"));
    EXPECT_EQ(aes_256_cbc_decrypt(nullptr, plain, 48, back, iv), -1);
    EXPECT_EQ(aes_256_cbc_encrypt(key, plain, 0, sealed, iv), -1);
}

}  // namespace
