// Saved logins: the user's csclient.conf, newest first, one per server label,
// the password encrypted with the key store's work key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ConfigData.h"
#include "Localconf.h"
#include "QtFixture.h"
#include "SafeKeyFixture.h"
#include "Torvin/Paths.h"

namespace {

// ConfigData is a singleton, so it is reset both when the test is built and when it is torn down.
class LocalconfTest : public qttest::QtFixture {
protected:
    LocalconfTest() { ConfigData::getInstance()->Reset(); }
    ~LocalconfTest() override { ConfigData::getInstance()->Reset(); }
    static UserLoginInfo Login(const std::string& label, const std::string& user,
                               const std::string& password) {
        UserLoginInfo info;
        info.vdcaddr = label;
        // The spaces around "corp" show that the loaded value is trimmed.
        info.corpid = " corp ";
        info.username = user;
        info.userpwd = password;
        info.adAuthsvrID = 4;
        info.savepwd = true;
        info.autologin = true;
        return info;
    }
    std::string File() const { return testsupport::ReadFile(Localconf::DefaultPath()); }
};

TEST_F(LocalconfTest, LoginsRoundTripNewestFirstWithThePasswordEncrypted) {
    // Installs the key store with the agent's key files, so Localconf can encrypt passwords.
    safekeytest::InstallShared(root(), torvin::paths::AgentKeyFiles());
    {
        Localconf conf;
        conf.saveUserLoginInfo(Login("https://a:443", "alice", "first password"));
        conf.saveUserLoginInfo(Login("https://b:443", "bob", "0123456789abcdef"));     // 16 bytes
        // A second save for the same label and user replaces that section in place.
        conf.saveUserLoginInfo(Login("https://a:443", "alice", "second password!x"));  // 17
    }
    struct stat st {};
    ASSERT_EQ(stat(Localconf::DefaultPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = File();
    // Both plain passwords contain "password", so neither appears in the clear.
    EXPECT_EQ(text.find("password"), std::string::npos);  // nothing in the clear
    EXPECT_EQ(text.find("0123456789abcdef\n"), std::string::npos);
    EXPECT_NE(text.find("[userconf_https://a:443_alice]"), std::string::npos);
    // The first and last match being equal means that exactly one section has this header.
    EXPECT_EQ(text.find("[userconf_https://a:443_alice]"),
              text.rfind("[userconf_https://a:443_alice]"));  // saved again in place

    Localconf again;
    std::vector<UserLoginInfo> logins;
    ASSERT_EQ(again.getSortedUserLoginInfo(logins), 0);
    // Two logins, newest first: alice's second save is newer than bob's.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].username, "alice");
    EXPECT_EQ(logins[0].userpwd, "second password!x");
    EXPECT_EQ(logins[0].corpid, "corp");
    EXPECT_EQ(logins[0].adAuthsvrID, 4);
    EXPECT_TRUE(logins[0].autologin);
    // The saved adAuthsvrID of 4 is read back without the specified flag being set.
    EXPECT_FALSE(logins[0].adAuthsvrSpecified);
    EXPECT_EQ(logins[1].userpwd, "0123456789abcdef");
    EXPECT_GE(logins[0].lastusedtime, logins[1].lastusedtime);

    // 16 bytes make one block (32 digits), 17 two (64).
    pcxx::ConfFile file;
    ASSERT_TRUE(file.loadFromFile(Localconf::DefaultPath()));
    // The value is the raw stored hex. 16 bytes fill one 16-byte block, which is 32 digits. 17
    // bytes need two blocks, which is 2 × 16 × 2 = 64 digits.
    EXPECT_EQ(file.getValue("userconf_https://b:443_bob", "userpwd").size(), 32u);
    EXPECT_EQ(file.getValue("userconf_https://a:443_alice", "userpwd").size(), 64u);
}

TEST_F(LocalconfTest, ConfigDataSavesTheCurrentLoginAndKeepsOnePerServer) {
    safekeytest::InstallShared(root(), torvin::paths::AgentKeyFiles());
    ConfigData* config = ConfigData::getInstance();
    ASSERT_EQ(config->init(), 0);
    std::string err;
    ASSERT_EQ(config->ParserVDCAddress("vdc.example", err), 0);
    config->LoadCurVdcLoginInfo();
    // carol and dave differ in the sixth argument. carol's section keeps an encrypted password and
    // dave's saved login keeps none.
    config->setUserLoginInfo("", "carol", "pw-c", 0, false, true, false, false);
    config->SaveLoginConfig();
    config->setUserLoginInfo("", "dave", "pw-d", 0, false, false, false, false);
    config->SaveLoginConfig();
    ASSERT_EQ(config->getVdcAddrList(), std::vector<std::string>{"https://vdc.example:443"});
    // One login per server: dave replaces carol in the list, though carol's section stays in the
    // file.
    ASSERT_EQ(config->getSavedLogins().size(), 1u);
    EXPECT_EQ(config->getSavedLogins()[0].username, "dave");
    EXPECT_EQ(config->getSavedLogins()[0].userpwd, "");  // not kept

    // A new start takes the newest saved login as the current one.
    config->Reset();
    ASSERT_EQ(config->init(), 0);
    EXPECT_EQ(config->getUserLoginInfo().username, "dave");
    pcxx::ConfFile file;
    ASSERT_TRUE(file.loadFromFile(Localconf::DefaultPath()));
    EXPECT_FALSE(file.getValue("userconf_https://vdc.example:443_carol", "userpwd").empty());
}

TEST_F(LocalconfTest, WithoutTheKeyStoreNoPasswordIsSaved) {
    // The base libraries' own key store is not the one the logins use.
    safekeytest::InstallShared(root());
    Localconf conf;
    conf.saveUserLoginInfo(Login("https://a:443", "alice", "secret"));
    std::vector<UserLoginInfo> logins;
    // The login is still saved, but with an empty password.
    conf.getAllUserLoginInfo(logins);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].username, "alice");
    EXPECT_EQ(logins[0].userpwd, "");
    EXPECT_EQ(File().find("secret"), std::string::npos);
}

TEST_F(LocalconfTest, HandEditedAndCutFilesLoseNothingElse) {
    safekeytest::InstallShared(root(), torvin::paths::AgentKeyFiles());
    {
        Localconf conf;
        conf.saveUserLoginInfo(Login("https://a:443", "alice", "alice-pw"));
    }
    std::string text = File();
    // Hand-written damage. bob has a non-number adAuthsvrID and lastusedtime, autologin "YES" and
    // an odd-length password. carl has a non-hex password and a lastusedtime too big for 64 bits.
    // [other] is unrelated. dora's section is cut in the middle of a key.
    text +=
        "[userconf_https://b:443_bob]\nvdcaddr=https://b:443\nusername=bob\nadAuthsvrID=seven\n"
        "userpwd=abc\nautologin=YES\nsavepwd=yes\nlastusedtime=12x\n"
        "[userconf_https://c:443_carl]\nvdcaddr=https://c:443\nusername=carl\n"
        "userpwd=zz112233445566778899aabbccddeeff\nlastusedtime=99999999999999999999999\n"
        "[other]\nkey=value\n"
        "[userconf_https://d:443_dora]\nvdcaddr=https://d:443\nuserna";
    // WriteFile takes a path under root, so root's prefix is stripped from the default path.
    root().WriteFile(Localconf::DefaultPath().substr(root().path().size()), text, 0600);
    testsupport::LogCapture log;
    Localconf conf;
    std::vector<UserLoginInfo> logins;
    ASSERT_EQ(conf.getSortedUserLoginInfo(logins), 0);
    // Four logins: the cut section of dora still counts.
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[0].username, "alice");
    EXPECT_EQ(logins[0].userpwd, "alice-pw");
    for (size_t i = 1; i < logins.size(); ++i) {
        // Each value that fails to parse is read as 0, empty or false instead of failing the whole
        // load.
        EXPECT_EQ(logins[i].lastusedtime, 0u);
        EXPECT_EQ(logins[i].userpwd, "");
        EXPECT_EQ(logins[i].adAuthsvrID, 0);
        EXPECT_FALSE(logins[i].autologin);  // "YES" is not "yes"
    }
    EXPECT_TRUE(log.Contains("is not a number"));
    EXPECT_TRUE(log.Contains("decBlock failed, parameters is wrong!"));
    // Saving again keeps the other section and the cut one.
    conf.saveUserLoginInfo(Login("https://e:443", "eve", "e"));
    // Saving keeps sections that are not logins.
    EXPECT_NE(File().find("[other]\nkey=value"), std::string::npos);
}

TEST_F(LocalconfTest, EncryptionRefusesWhatItCannotKeep) {
    safekeytest::InstallShared(root(), torvin::paths::AgentKeyFiles());
    // Only conf gets the key. crypto is a separate instance with no key yet.
    Localconf conf;  // sets the key
    LocalEncryptUtility crypto;
    std::string hex;
    EXPECT_FALSE(crypto.encBlock("pw", hex));  // no key yet
    const unsigned char key[16] = {1, 2, 3};
    // The key length must be 16: 15 is refused.
    EXPECT_FALSE(crypto.setEncKey(key, 15));
    ASSERT_TRUE(crypto.setEncKey(key, 16));
    EXPECT_FALSE(crypto.encBlock("", hex));
    // kMaxPlain is the largest plaintext accepted: one byte more is refused.
    EXPECT_FALSE(crypto.encBlock(std::string(LocalEncryptUtility::kMaxPlain + 1, 'x'), hex));
    ASSERT_TRUE(crypto.encBlock(std::string(LocalEncryptUtility::kMaxPlain, 'x'), hex));
    EXPECT_LE(hex.size(), 1023u);
    std::string plain;
    ASSERT_TRUE(crypto.decBlock(hex, plain));
    EXPECT_EQ(plain, std::string(LocalEncryptUtility::kMaxPlain, 'x'));
    // Refused inputs: an empty string, an odd length, 30 digits (less than one 32-digit block) and
    // non-hex characters.
    for (const std::string& bad :
         {std::string(""), hex.substr(1), hex.substr(0, 30), std::string(32, 'g')}) {
        EXPECT_FALSE(crypto.decBlock(bad, plain)) << bad;
    }
}

}  // namespace
