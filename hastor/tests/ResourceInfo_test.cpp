// The VDC's resource information read into the login arguments and the
// session parameters: required and optional parts, the masked password, the
// desktop policy's disk rights and folders, and the session title.
#include <cstring>
#include <string>
#include <vector>

#include "VdcFixture.h"

namespace {

// RC4, written out here so that the masking is checked against an
// implementation of its own.
std::string Rc4Hex(const std::vector<unsigned char>& key, const std::string& text) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    std::string out;
    int i = 0, j = 0;
    for (unsigned char c : text) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", c ^ s[(s[i] + s[j]) & 0xFF]);
        out += hex;
    }
    return out;
}

std::vector<unsigned char> VmIdKey(uint64_t vmid) {
    std::vector<unsigned char> key;
    for (int i = 0; i < 8; ++i) {
        key.push_back(static_cast<unsigned char>(vmid >> (8 * i)));
    }
    return key;
}

const char* kAttributes =
    "State=\"3\" ErrorCode=\"17\" ExCode=\"61440\" VmId=\"4242\" vm_tag=\"99\" "
    "SafePwd=\"safe12345\" SpiceIp=\"fd00::9\" SpicePort=\"70000\" Graphic=\"1\" OS=\"2\" "
    "LoginMode=\"5\" rc_mode=\"3\"";

std::string Reply(const std::string& attributes = kAttributes,
                  const std::string& children = vdctest::kChildren) {
    return vdctest::ReplyXml(attributes, children);
}

std::string Policy(const std::string& policyText) {
    return Reply(kAttributes, std::string(vdctest::kChildren) + "<DesktopPolicyXML>" + policyText +
                                  "</DesktopPolicyXML>");
}

// Removes one attribute (name="...") from a text of attributes.
std::string Without(const std::string& attributes, const std::string& name) {
    size_t start = attributes.find(name + "=\"");
    size_t end = attributes.find('"', start + name.size() + 2);
    return attributes.substr(0, start) + attributes.substr(end + 1);
}

class ResourceInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        runner_->onRun = [](const std::vector<std::string>& argv) {
            torvin::CommandResult result;
            result.started = true;
            result.exitCode = 0;
            result.output = argv.size() == 1 ? "/home/alice\n/ignored\n" : "/home/alice/Desk\n";
            return result;
        };
    }
    std::string Value(const std::string& key) {
        std::string value = "<none>";
        client_.GetVdMapValue(key, value);
        return value;
    }

    testsupport::TempRoot root_;
    testsupport::ScopedRunner runner_;
    TupalClient client_;
};

}  // namespace

TEST_F(ResourceInfoTest, CompleteReplyFillsTheRecordAndTheTable) {
    ASSERT_TRUE(client_.ParseResourceInfo(Reply().c_str()));
    LoginArgs args = client_.GetLoginArgs();
    EXPECT_EQ(args.res_state, 3u);
    EXPECT_EQ(args.error_mode, 17u);
    EXPECT_EQ(args.ex_code, 61440u);
    EXPECT_EQ(args.vmid, 4242u);
    EXPECT_EQ(args.vmtag, 99u);
    EXPECT_EQ(args.port, 70000 & 0xFFFF);  // the record keeps 16 bits
    EXPECT_EQ(args.graphic, 1u);
    EXPECT_EQ(args.os_type, 2u);
    EXPECT_EQ(args.login_mode, 5u);
    EXPECT_EQ(args.rc_mode, 3u);
    EXPECT_EQ(args.add_type, 1u);
    EXPECT_EQ(args.bind_flag, 1u);
    EXPECT_STREQ(args.safe_pwd, "safe12345");
    EXPECT_STREQ(args.user, "alice");
    EXPECT_STREQ(args.domain, "WORKGROUP");
    EXPECT_STREQ(args.error_message, "all fine");
    EXPECT_STREQ(args.add_domain, "auth.test");
    EXPECT_STREQ(args.bind_domain, "bind.test");
    EXPECT_STREQ(args.bind_user, "binder");
    EXPECT_EQ(args.password_length, 6u);
    EXPECT_EQ(TupalClient::GetLastVmId(), 4242u);

    const std::string password = Rc4Hex(VmIdKey(4242), "secret");
    EXPECT_STREQ(args.password_text, password.c_str());
    const std::map<std::string, std::string> expected = {
        {"corvel", "corvel"},
        {"securestart", "securestart"},
        {"fullscreen", "true"},
        {"res_state", "3"},
        {"errormode", "17"},
        {"excode", "61440"},
        {"vmid", "4242"},
        {"vmtag", "99"},
        {"safepwd", "safe12345"},
        {"host", "fd00::9"},
        {"port", "70000"},
        {"graphic", "1"},
        {"os_type", "2"},
        {"loginmode", "5"},
        {"rcmode", "3"},
        {"addtype", "1"},
        {"adddomain", "auth.test"},
        {"bisbind", "1"},
        {"binduser", "binder"},
        {"binddomain", "bind.test"},
        {"user", "alice"},
        {"domain", "WORKGROUP"},
        {"password", password},
        {"errmessage", "all fine"},
    };
    EXPECT_EQ(client_.GetVdMap(), expected);
}

TEST_F(ResourceInfoTest, RequiredAndOptionalParts) {
    const std::string children = vdctest::kChildren;
    auto drop = [&children](const std::string& element) {
        size_t start = children.find("<" + element);
        std::string close = "</" + element + ">";
        size_t end = children.find(close, start);
        return children.substr(0, start) + children.substr(end + close.size());
    };
    auto erase = [&children](const std::string& text) {
        std::string out = children;
        return out.erase(out.find(text), text.size());
    };
    struct Case {
        const char* name;
        std::string xml;
        bool parses;
        const char* log;
    } cases[] = {
        {"without ExCode", Reply(Without(kAttributes, "ExCode")), true,
         "read node attr config <ExCode> failed"},
        {"without vm_tag", Reply(Without(kAttributes, "vm_tag")), false,
         "read node attr config <VmTag> failed"},
        {"without State", Reply(Without(kAttributes, "State")), false,
         "read node attr config <State> failed"},
        {"without rc_mode", Reply(Without(kAttributes, "rc_mode")), false,
         "read node attr config <rc_mode> failed"},
        {"without DomainUserAuth", Reply(kAttributes, drop("DomainUserAuth")), false,
         "get DomainUserAuth node fail"},
        {"without AuthDomain",
         Reply(kAttributes, "<DomainUserAuth IsAddToUserGroup=\"1\"/>" + drop("DomainUserAuth")),
         false, "get AuthDomain node fail"},
        {"without IsAddToUserGroup",
         Reply(kAttributes, "<DomainUserAuth><AuthDomain>x</AuthDomain></DomainUserAuth>" +
                                drop("DomainUserAuth")),
         false, "read node attr config <IsAddToUserGroup> failed"},
        {"without BindDomainUser", Reply(kAttributes, drop("BindDomainUser")), false,
         "get BindDomainUserNode node fail"},
        {"without bind_domain",
         Reply(kAttributes,
               "<BindDomainUser is_bind_vm_user=\"0\"><username>u</username>"
               "</BindDomainUser>" +
                   drop("BindDomainUser")),
         false, "get bind_domain node fail"},
        {"without Domain", Reply(kAttributes, erase("<Domain>WORKGROUP</Domain>")), false,
         "get Domain node fail"},
        {"without User", Reply(kAttributes, erase("<User>alice</User>")), false,
         "get User node fail"},
        {"without Pwd", Reply(kAttributes, drop("Pwd")), false, "get Pwd node fail"},
        {"without optErrorMessage", Reply(kAttributes, drop("optErrorMessage")), true,
         "get optErrorMessage node fail"},
        {"not XML", "ResourceInfo", false, "LoadXMLFromMem [vmInfoXml] failed"},
        {"empty text", "", false, "LoadXMLFromMem [vmInfoXml] failed"},
    };
    for (const auto& c : cases) {
        TupalClient client;
        testsupport::LogCapture capture;
        EXPECT_EQ(client.ParseResourceInfo(c.xml.c_str()), c.parses) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(capture.Contains(c.log)) << c.name << ": " << capture.All();
        }
        if (!c.parses) {
            // A failed parse leaves the record as it was.
            EXPECT_EQ(client.GetLoginArgs().vmid, 0u) << c.name;
        }
    }
    testsupport::LogCapture capture;
    EXPECT_FALSE(client_.ParseResourceInfo(nullptr));
    EXPECT_TRUE(capture.Contains("vmInfoXml is NULL"));
}

TEST_F(ResourceInfoTest, PartialRepliesKeepWhatWasReadBeforeTheGap) {
    ASSERT_FALSE(client_.ParseResourceInfo(Reply(Without(kAttributes, "vm_tag")).c_str()));
    EXPECT_EQ(Value("res_state"), "3");
    EXPECT_EQ(Value("vmid"), "4242");
    EXPECT_EQ(Value("vmtag"), "<none>");
    EXPECT_EQ(Value("safepwd"), "<none>");

    // Without ExCode the record holds 0 and the table keeps no "excode".
    TupalClient client;
    ASSERT_TRUE(client.ParseResourceInfo(Reply(Without(kAttributes, "ExCode")).c_str()));
    EXPECT_EQ(client.GetLoginArgs().ex_code, 0u);
    std::string value;
    EXPECT_FALSE(client.GetVdMapValue("excode", value));
}

TEST_F(ResourceInfoTest, LookupsMatchWholeElementNames) {
    // DomainUserAuth stands before Domain; the Domain lookup must not take it.
    ASSERT_TRUE(client_.ParseResourceInfo(
        Reply(kAttributes,
              "<DomainUserAuth IsAddToUserGroup=\"0\"><AuthDomain>a</AuthDomain></DomainUserAuth>"
              "<BindDomainUser is_bind_vm_user=\"0\"><username>u</username>"
              "<bind_domain>b</bind_domain></BindDomainUser>"
              "<USER>bob</USER><Domain>real.domain</Domain><Pwd>p</Pwd>")
            .c_str()));
    EXPECT_EQ(Value("domain"), "real.domain");
    EXPECT_EQ(Value("user"), "bob");  // names are compared without regard to case
}

TEST_F(ResourceInfoTest, PasswordIsMaskedWithTheVmId) {
    struct Case {
        const char* safePwd;
        const char* pwd;
        uint64_t vmid;
    } cases[] = {
        {"abcdefghijk", "abc", 1},
        {"abcdefghijk", "abc", 2},
        {"x", "", 3},
        {"x", "p&amp;w d", 0xFFFFFFFFFFFFFFFFull},
    };
    std::vector<std::string> seen;
    for (const auto& c : cases) {
        TupalClient client;
        std::string attributes = "State=\"3\" ErrorCode=\"0\" VmId=\"" + std::to_string(c.vmid) +
                                 "\" vm_tag=\"1\" SafePwd=\"" + c.safePwd +
                                 "\" SpiceIp=\"h\" SpicePort=\"1\" Graphic=\"1\" OS=\"1\" "
                                 "LoginMode=\"0\" rc_mode=\"0\"";
        std::string children = vdctest::kChildren;
        children.replace(children.find("<Pwd>secret</Pwd>"), 17,
                         std::string("<Pwd>") + c.pwd + "</Pwd>");
        ASSERT_TRUE(client.ParseResourceInfo(Reply(attributes, children).c_str()));
        LoginArgs args = client.GetLoginArgs();
        std::string value;
        ASSERT_TRUE(client.GetVdMapValue("password", value));
        std::string clear = c.pwd;
        if (clear == "p&amp;w d") {
            clear = "p&w d";
        }
        EXPECT_EQ(value, clear.empty() ? "" : Rc4Hex(VmIdKey(c.vmid), clear));
        EXPECT_EQ(args.password_length, clear.size());
        EXPECT_EQ(value.size(), 2 * clear.size());
        seen.push_back(value);
        // The safe password: 9 characters in the record, all of it in the table.
        EXPECT_EQ(std::string(args.safe_pwd), std::string(c.safePwd).substr(0, 9));
        ASSERT_TRUE(client.GetVdMapValue("safepwd", value));
        EXPECT_EQ(value, c.safePwd);
    }
    EXPECT_NE(seen[0], seen[1]) << "the mask changes with the VM id";
}

TEST_F(ResourceInfoTest, LongTextsAreCutToTheirFields) {
    const std::string longText(700, 'L');
    std::string children = vdctest::kChildren;
    children.replace(children.find("<Pwd>secret</Pwd>"), 17, "<Pwd>" + longText + "</Pwd>");
    children.replace(children.find("<User>alice</User>"), 18, "<User>" + longText + "</User>");
    ASSERT_TRUE(client_.ParseResourceInfo(Reply(kAttributes, children).c_str()));
    LoginArgs args = client_.GetLoginArgs();
    EXPECT_EQ(strlen(args.user), 511u);
    EXPECT_EQ(Value("user"), longText);  // the table keeps the whole text
    EXPECT_EQ(args.password_length, 511u);
    EXPECT_EQ(strlen(args.password_text), 1022u);
    EXPECT_EQ(Value("password"), Rc4Hex(VmIdKey(4242), longText.substr(0, 511)));
}

TEST_F(ResourceInfoTest, DesktopPolicyGivesDiskRightsAndFolders) {
    struct Case {
        const char* name;
        std::string policy;
        bool parses;
        const char* pathaccess;  // after an earlier value of "earlier"
        bool folders;
    } cases[] = {
        {"read and write", "&lt;conf&gt;&lt;DiskMapConf LocalDiskRight=\"3\"/&gt;&lt;/conf&gt;",
         true, "7", true},
        {"read only", "&lt;conf&gt;&lt;DiskMapConf LocalDiskRight=\"1\"/&gt;&lt;/conf&gt;", true,
         "4", true},
        {"write bit alone", "&lt;conf&gt;&lt;DiskMapConf LocalDiskRight=\"2\"/&gt;&lt;/conf&gt;",
         true, "0", true},
        {"none", "<![CDATA[<conf><DiskMapConf LocalDiskRight=\"0\"/></conf>]]>", true, "0", true},
        {"without the right", "<![CDATA[<conf><DiskMapConf/></conf>]]>", true, "earlier", true},
        {"not XML", "just text", true, "earlier", false},
        {"empty", "", true, "earlier", false},
        {"without DiskMapConf", "<![CDATA[<conf><Other/></conf>]]>", false, "earlier", false},
    };
    for (const auto& c : cases) {
        TupalClient client;
        client.InsertMap("pathaccess", "earlier");
        testsupport::LogCapture capture;
        EXPECT_EQ(client.ParseResourceInfo(Policy(c.policy).c_str()), c.parses) << c.name;
        std::string value;
        ASSERT_TRUE(client.GetVdMapValue("pathaccess", value)) << c.name;
        EXPECT_EQ(value, c.pathaccess) << c.name;
        EXPECT_EQ(client.GetVdMapValue("homepath", value), c.folders) << c.name;
        if (c.folders) {
            EXPECT_EQ(value, "/home/alice") << c.name;
            ASSERT_TRUE(client.GetVdMapValue("desktoppath", value)) << c.name;
            EXPECT_EQ(value, "/home/alice/Desk") << c.name;
        }
    }
    // The policy text is kept for corvel as it came.
    ASSERT_TRUE(client_.ParseResourceInfo(
        Policy("<![CDATA[<conf><DiskMapConf LocalDiskRight=\"1\"/></conf>]]>").c_str()));
    EXPECT_EQ(client_.GetDesktopPolicy(), "<conf><DiskMapConf LocalDiskRight=\"1\"/></conf>");
    // The folders come from xdg-user-dir, run without a shell.
    bool home = false, desktop = false;
    for (const auto& call : runner_->Calls()) {
        home = home || call.argv == std::vector<std::string>{"xdg-user-dir"};
        desktop = desktop || call.argv == std::vector<std::string>{"xdg-user-dir", "DESKTOP"};
    }
    EXPECT_TRUE(home);
    EXPECT_TRUE(desktop);
    // A reply without a policy keeps the former one.
    ASSERT_TRUE(client_.ParseResourceInfo(Reply().c_str()));
    EXPECT_EQ(client_.GetDesktopPolicy(), "<conf><DiskMapConf LocalDiskRight=\"1\"/></conf>");
}

TEST_F(ResourceInfoTest, DefaultEntriesKeepEarlierValues) {
    client_.InsertMap("corvel", "custom");
    client_.InsertMap("fullscreen", "false");
    client_.InsertMap("errmessage", "from before");
    ASSERT_TRUE(client_.ParseResourceInfo(Reply(kAttributes,
                                                [] {
                                                    std::string children = vdctest::kChildren;
                                                    return children.substr(
                                                        0, children.find("<optErrorMessage>"));
                                                }())
                                              .c_str()));
    EXPECT_EQ(Value("corvel"), "custom");
    EXPECT_EQ(Value("fullscreen"), "false");
    EXPECT_EQ(Value("securestart"), "securestart");
    EXPECT_EQ(Value("errmessage"), "from before");
}

TEST_F(ResourceInfoTest, TitleComesFromTheResourceList) {
    ServiceManager::GetInstance()->ResetForTesting();
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
        "<Resource><Rcs><Rc id=\"7\" name=\"Desk Seven\" rc_logo=\"d.png\" rapps_path=\"\" "
        "attr=\"0\" svc=\"VIRTUALDESK\"/></Rcs><Other defaultRcId=\"7\"/></Resource>",
        false));
    client_.SetTitle(7);
    EXPECT_STREQ(client_.GetLoginArgs().title, "Desk Seven");
    EXPECT_EQ(Value("title"), "Desk Seven");

    testsupport::LogCapture capture;
    client_.SetTitle(8);
    EXPECT_TRUE(capture.Contains("get rcMap failed"));
    EXPECT_EQ(Value("title"), "Desk Seven");

    // UDM mode: the current VDC's access key leads the resource key.
    ServiceManager::GetInstance()->SetUDMMode(true);
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(
        "{\"rc_list\":[{\"vdcid\":3,\"site_name\":\"s\",\"access_key\":\"k9\",\"lan_addr\":\"l\","
        "\"wan_addr\":\"w\",\"rc_info\":[{\"rcid\":12,\"name\":\"UDM Desk\",\"rclogo\":\"x\","
        "\"service\":\"VIRTUALDESK\",\"apppath\":\"\"}]}]}",
        true));
    client_.SetCurVdc(3, "k9");
    client_.SetTitle(12);
    EXPECT_EQ(Value("title"), "UDM Desk");
    ServiceManager::GetInstance()->ResetForTesting();
}
