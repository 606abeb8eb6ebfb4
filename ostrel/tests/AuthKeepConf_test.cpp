// The authentication-keep file: line-by-line AES-128-CBC under the work key,
// checked against OpenSSL called directly here, and the files it refuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "AuthKeepConf.h"
#include "AuthReplies.h"
#include "OstrelTestUtil.h"
#include "TestSupport.h"

using ostreltest::AgentCbc;
using ostreltest::HexOf;
using testsupport::ReadFile;

namespace {

// One plaintext line as the file keeps it: zero-padded to whole blocks,
// encrypted on its own, in lower-case hexadecimal, and a newline.
std::string EncryptLine(const std::string& key, const std::string& plain) {
    std::string padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, '\0');
    // The true argument makes AgentCbc encrypt. Hex doubles the length, so a one-block line gives
    // 32 hexadecimal characters before its newline.
    return HexOf(AgentCbc(key, padded, true)) + "\n";
}

// Lines are concatenated in the order given. That order must match the order the agent writes them
// in, or the byte-for-byte comparison in the first test fails.
std::string EncryptFile(const std::string& key, const std::vector<std::string>& lines) {
    std::string file;
    for (const std::string& line : lines) {
        file += EncryptLine(key, line);
    }
    return file;
}

// getline drops each '\n', so every entry here is the hexadecimal text alone. A last line with no
// newline is still returned.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The hard id holds a comma, which the saved hard_id and auth_key lines must carry verbatim. The
// key is set apart from the constructor, and the file later joins it to the hard id with '+'.
AuthKeepData Sample() {
    AuthKeepData record("10.0.0.7", "HID-1,HID-2", "TWFID-1", "en_US", "443", "SN-1");
    record.mAuthkey = "a148faa8d76b100a";
    return record;
}

class AuthKeepConfTest : public ::testing::Test {
protected:
    // InstallAgentKeys returns the work key the agent uses, so files written here can be compared
    // with the agent's own cipher. SetEncKey accepts 16 bytes (a 15-byte key is refused at the end
    // of the file), and the ASSERT stops the test before any case runs without a key.
    void SetUp() override {
        key_ = ostreltest::InstallAgentKeys(root_);
        path_ = root_.path() + "/keep";
        ASSERT_TRUE(conf_.SetEncKey(reinterpret_cast<const unsigned char*>(key_.data()), 16));
    }

    testsupport::TempRoot root_;
    std::string key_;
    std::string path_;
    pcxx::AuthKeepConf conf_;
};

TEST_F(AuthKeepConfTest, SavedLinesAreEachTheirOwnCiphertextAndReadBack) {
    ASSERT_TRUE(conf_.SaveConfToFile(path_, Sample()));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Only the owner may read or write the kept file, whatever the process umask is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string file = ReadFile(path_);
    // The expected order is the section line, then hard_id, vdc_ip, vdc_port, auth_key and
    // language. The record's TWFID and serial number are not written at all.
    EXPECT_EQ(file, EncryptFile(key_, {"[cf]\n", "hard_id=HID-1,HID-2\n", "vdc_ip=10.0.0.7\n",
                                       "vdc_port=443\n", "auth_key=HID-1,HID-2+a148faa8d76b100a\n",
                                       "language=en_US\n"}));
    // "[cf]\n" is one block; "vdc_ip=10.0.0.7\n" is exactly 16 bytes and gets no padding.
    std::vector<std::string> lines = SplitLines(file);
    // All six lines here fit in one block, so each is 32 hexadecimal characters. The second line
    // is longer ("hard_id=HID-1,HID-2\n" is 20 bytes, so two blocks and 64 characters) and is not
    // checked.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].size(), 32u);
    EXPECT_EQ(lines[2].size(), 32u);
    // Because every line is encrypted, the plain key must not show in the file text.
    EXPECT_EQ(file.find("a148faa8d76b100a"), std::string::npos);

    // A second object with the same key shows that the file alone carries the data, with nothing
    // held over in conf_.
    pcxx::AuthKeepConf reader;
    ASSERT_TRUE(reader.SetEncKey(reinterpret_cast<const unsigned char*>(key_.data()), 16));
    AuthKeepData back;
    // The file has no session id, so this value can only survive if loading writes just the fields
    // it finds.
    back.mSessionId = "kept";
    // The third argument is the local hard id. A file whose hard_id differs from it is refused, as
    // the refused-file cases show.
    ASSERT_TRUE(reader.LoadConfFromConf(path_, back, "HID-1,HID-2"));
    EXPECT_EQ(back.mVDCIP, "10.0.0.7");
    EXPECT_EQ(back.mVDCPort, "443");
    EXPECT_EQ(back.mHardId, "HID-1,HID-2");
    EXPECT_EQ(back.mAuthkey, "a148faa8d76b100a");
    EXPECT_EQ(back.mLanguage, "en_US");
    EXPECT_EQ(back.mSessionId, "kept");  // fields the file has not stay as they were

    // A second save keeps the language loaded earlier when the record has none.
    AuthKeepData noLanguage = Sample();
    // An empty language makes the save fall back to the language this object loaded just before
    // ("en_US"), so the line is kept rather than dropped.
    noLanguage.mLanguage.clear();
    noLanguage.mAuthkey = "ffee";
    // The save goes through reader, the object that did the load, because the fallback language is
    // its state.
    ASSERT_TRUE(reader.SaveConfToFile(path_, noLanguage));
    ASSERT_TRUE(reader.LoadConfFromConf(path_, back, "HID-1,HID-2"));
    EXPECT_EQ(back.mAuthkey, "ffee");
    EXPECT_EQ(back.mLanguage, "en_US");
}

// A file with no language line still loads, and the language becomes "zh_CN".
TEST_F(AuthKeepConfTest, AFileWithoutLanguageReadsAsChinese) {
    root_.WriteFile("/keep",
                    EncryptFile(key_, {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n",
                                       "vdc_port=443\n", "auth_key=H+00ff\n"}),
                    0600);
    AuthKeepData back;
    ASSERT_TRUE(conf_.LoadConfFromConf(path_, back, "H"));
    EXPECT_EQ(back.mLanguage, "zh_CN");
    // The auth_key value "H+00ff" is split at the single '+'. The part before it must equal the
    // hard id, and "00ff" becomes the key.
    EXPECT_EQ(back.mAuthkey, "00ff");
}

TEST_F(AuthKeepConfTest, RefusedFilesLeaveTheRecordAsItWas) {
    const std::vector<std::string> good = {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n",
                                           "vdc_port=443\n", "auth_key=H+00ff\n"};
    // Sixteen 'k' bytes form a key of the right length that differs from the work key, so the file
    // decrypts to bytes that do not parse.
    std::string otherKey(16, 'k');
    // 7 + 489 + 1 = 497 bytes of plaintext, one more than the 496 that a later test shows still
    // fits.
    std::string longLine = "vdc_ip=" + std::string(489, '1') + "\n";  // 497 bytes
    // Each case gives the file's text and the local hard id to load with. The mangled files are:
    // "zz" replacing the first two hex characters; an empty line after the first; a last line of
    // 32 characters with no newline; "00ff00ff", which is only 4 bytes; and plain text.
    struct Case {
        const char* name;
        std::string file;
        std::string localHardId;
    } cases[] = {
        {"another hard id", EncryptFile(key_, good), "H2"},
        {"a hard id that differs in one character", EncryptFile(key_, good), "h"},
        {"a missing field",
         EncryptFile(key_, {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n", "auth_key=H+00ff\n"}),
         "H"},
        {"auth_key without +",
         EncryptFile(key_, {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n", "vdc_port=443\n",
                            "auth_key=H00ff\n"}),
         "H"},
        {"auth_key with two +",
         EncryptFile(key_, {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n", "vdc_port=443\n",
                            "auth_key=H+00+ff\n"}),
         "H"},
        {"auth_key of another device",
         EncryptFile(key_, {"[cf]\n", "hard_id=H\n", "vdc_ip=1.2.3.4\n", "vdc_port=443\n",
                            "auth_key=G+00ff\n"}),
         "H"},
        {"a line longer than 496 bytes",
         EncryptFile(key_,
                     {"[cf]\n", "hard_id=H\n", longLine, "vdc_port=443\n", "auth_key=H+00ff\n"}),
         "H"},
        {"not hexadecimal", "zz" + EncryptFile(key_, good).substr(2), "H"},
        {"a blank line", EncryptLine(key_, "[cf]\n") + "\n" + EncryptFile(key_, good), "H"},
        {"an unfinished last line",
         EncryptFile(key_, good) + EncryptLine(key_, "language=en\n").substr(0, 32), "H"},
        {"half a block", EncryptFile(key_, good) + "00ff00ff\n", "H"},
        {"another work key", EncryptFile(otherKey, good), "H"},
        {"plain text", "[cf]\nhard_id=H\n", "H"},
    };
    // The same path is rewritten for each case, and a fresh record is loaded each time, so no case
    // depends on another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_.WriteFile("/keep", c.file, 0600);
        AuthKeepData record;
        // These markers must survive a refused load, so fields parsed before the fault is found
        // must not reach the record.
        record.mVDCIP = "before";
        record.mAuthkey = "before-key";
        EXPECT_FALSE(conf_.LoadConfFromConf(path_, record, c.localHardId));
        EXPECT_EQ(record.mVDCIP, "before");
        EXPECT_EQ(record.mAuthkey, "before-key");
    }
    // Without a work key nothing is read, and nothing is written.
    root_.WriteFile("/keep", EncryptFile(key_, good), 0600);
    // No SetEncKey call is made on this object, so it has no work key.
    pcxx::AuthKeepConf keyless;
    AuthKeepData record;
    EXPECT_FALSE(keyless.LoadConfFromConf(path_, record, "H"));
    EXPECT_TRUE(record.mVDCIP.empty());
    EXPECT_FALSE(keyless.SaveConfToFile(root_.path() + "/other", Sample()));
    // A refused save must not even create the file.
    EXPECT_NE(access((root_.path() + "/other").c_str(), F_OK), 0);
    // A missing file.
    EXPECT_FALSE(conf_.LoadConfFromConf(root_.path() + "/missing", record, "H"));
}

TEST_F(AuthKeepConfTest, ASaveThatDoesNotFitLeavesTheOldFile) {
    ASSERT_TRUE(conf_.SaveConfToFile(path_, Sample()));
    const std::string before = ReadFile(path_);
    AuthKeepData record = Sample();
    // "auth_key=" + hard id + "+" + key + "\n" of 497 bytes.
    record.mAuthkey = std::string(497 - 9 - record.mHardId.size() - 2, 'a');
    EXPECT_FALSE(conf_.SaveConfToFile(path_, record));
    // The refused save leaves the earlier file unchanged, byte for byte.
    EXPECT_EQ(ReadFile(path_), before);
    // 496 bytes fit.
    record.mAuthkey.pop_back();
    EXPECT_TRUE(conf_.SaveConfToFile(path_, record));
    // Fields a save needs.
    for (int field = 0; field < 4; ++field) {
        AuthKeepData missing = Sample();
        // The pointers are rebuilt on every pass, so they point into this pass's fresh copy.
        std::string* fields[] = {&missing.mHardId, &missing.mVDCIP, &missing.mVDCPort,
                                 &missing.mAuthkey};
        fields[field]->clear();
        EXPECT_FALSE(conf_.SaveConfToFile(path_, missing)) << field;
    }
    EXPECT_FALSE(conf_.SetEncKey(reinterpret_cast<const unsigned char*>(key_.data()), 15));
}

TEST(AuthReplies, KeyAndSignInRepliesAsTables) {
    // On failure the key must stay empty, not partly filled. The refused replies include an empty
    // key and a missing key, a non-zero or non-numeric status, no status at all, a non-hex digit,
    // an odd number of hex digits, a truncated reply and an empty reply.
    struct KeyCase {
        std::string reply;
        bool ok;
        std::string key;
    } keyCases[] = {
        {"<Auth><Status>0</Status><AuthKeyData>0a1B</AuthKeyData></Auth>", true, "0a1B"},
        {"<Auth><Status>0</Status><AuthKeyData></AuthKeyData></Auth>", false, ""},
        {"<Auth><Status>0</Status></Auth>", false, ""},
        {"<Auth><Status>3</Status><AuthKeyData>00</AuthKeyData></Auth>", false, ""},
        {"<Auth><Status>x</Status><AuthKeyData>00</AuthKeyData></Auth>", false, ""},
        {"<Auth><AuthKeyData>00</AuthKeyData></Auth>", false, ""},
        {"<Auth><Status>0</Status><AuthKeyData>0g</AuthKeyData></Auth>", false, ""},
        {"<Auth><Status>0</Status><AuthKeyData>abc</AuthKeyData></Auth>", false, ""},
        {"<Auth><Status>0", false, ""},
        {"", false, ""},
    };
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.reply);
        std::string key;
        EXPECT_EQ(authreplies::ParseAuthKeyResponse(c.reply, key), c.ok);
        EXPECT_EQ(key, c.key);
    }
    // Result 1 succeeds with no note. A refused Result 0 hands back its Note. Any other result, a
    // non-numeric one, a missing result, a different root or non-XML fails with the note left
    // empty.
    struct AuthCase {
        std::string reply;
        bool ok;
        std::string note;
    } authCases[] = {
        {"<Auth><Result>1</Result></Auth>", true, ""},
        {"<Auth><Result>0</Result><Note>code expired</Note></Auth>", false, "code expired"},
        {"<Auth><Result>2</Result></Auth>", false, ""},
        {"<Auth><Result>1x</Result></Auth>", false, ""},
        {"<Auth><Note>n</Note></Auth>", false, ""},
        {"<Other/>", false, ""},
        {"not xml", false, ""},
    };
    for (const AuthCase& c : authCases) {
        SCOPED_TRACE(c.reply);
        std::string note;
        EXPECT_EQ(authreplies::ParseAuthResponse(c.reply, note), c.ok);
        EXPECT_EQ(note, c.note);
    }
    // The last TWFID cookie that is a plain value wins.
    EXPECT_EQ(
        authreplies::SessionIdFromCookies({"127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\tfirst",
                                           "127.0.0.1\tFALSE\t/\tFALSE\t0\tother\tx",
                                           "127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\tsecond\r\n"}),
        "second");
    // The lines follow the cookie-jar layout: domain, subdomain flag, path, secure flag, expiry,
    // name, value, separated by tabs. A value holding ';' is not a plain value and is not taken.
    // The trailing "\r\n" in the first call is stripped from "second".
    EXPECT_EQ(authreplies::SessionIdFromCookies({"127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFID\ta;b"}), "");
    // The name must be exactly TWFID; a longer name that begins with it does not count.
    EXPECT_EQ(authreplies::SessionIdFromCookies({"127.0.0.1\tFALSE\t/\tFALSE\t0\tTWFIDX\tv"}), "");
    // With no cookies the result is an empty string.
    EXPECT_EQ(authreplies::SessionIdFromCookies({}), "");
}

}  // namespace
