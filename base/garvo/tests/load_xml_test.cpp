/*
 * Tests helpers over TinyXML documents: loading from memory or a file, taking the root element,
 * finding children and later siblings by name, and reading element text and attributes as text,
 * decimal, hex or a bounded string. Name lookups ignore case and match whole names, attribute
 * names must match exactly, and text and attribute readers return a pointer and length into the
 * document rather than a copy. The Document wrapper frees each parsed document with CloseXMLMem.
 * Null arguments make each call return false, or null, and leave every output unchanged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "tinyxml/load_xml.h"

namespace {

// A desktop query reply: DomainUserAuth stands before Domain, so a lookup of
// "Domain" that matched name prefixes would land on the wrong element.
const char kResourceInfo[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- desktop query reply -->\n"
    "<ResourceInfo State=\"2\" ErrorCode=\"0\" VmId=\"4294967301\" vm_tag=\"17\" "
    "SafePwd=\"0\" SpiceIp=\"10.20.0.31\" SpicePort=\"5901\" Graphic=\"0x1F\" OS=\"win10\" "
    "LoginMode=\"1\" rc_mode=\"0\" Empty=\"\">\n"
    "  <DomainUserAuth IsAddToUserGroup=\"1\"><AuthDomain>corp.example</AuthDomain>"
    "</DomainUserAuth>\n"
    "  <BindDomainUser is_bind_vm_user=\"0\"><username>alice</username>"
    "<bind_domain>CORP</bind_domain></BindDomainUser>\n"
    "  <User>alice</User>\n"
    "  <Domain>corp.example</Domain>\n"
    "  <Pwd>s3cret</Pwd>\n"
    "  <optErrorMessage></optErrorMessage>\n"
    "  <DesktopPolicyXML>&lt;conf&gt;&lt;DiskMapConf LocalDiskRight=\"3\"/&gt;&lt;/conf&gt;"
    "</DesktopPolicyXML>\n"
    "</ResourceInfo>\n";

// A remote-application policy document.
const char kUserConf[] =
    "<conf>"
    "<RemoteApp MapDisk=\"1\" ImeMode=\"0\" VirtualPrinter=\"1\" MapClipboard=\"3\" "
    "account_policy=\"0\" session_keeptime=\"300\">"
    "<SharePath path=\"/home/alice/Documents\"/><SharePath path=\"/media/usb\"/>"
    "</RemoteApp>"
    "</conf>";

// Owns the document parsed from text and frees it with CloseXMLMem when it goes out of scope; doc
// is null when the text fails to parse.
struct Document {
    explicit Document(const std::string& text)
        : doc(LoadXMLFromMem(text.data(), static_cast<long>(text.size()))) {}
    ~Document() { CloseXMLMem(doc); }
    TiXmlDocument* doc;
};

std::string Name(TiXmlElement* element) {
    return element ? element->Value() : "<none>";
}

// ReadNodeConfig yields a pointer and length, so the string is built from both; a failed read
// becomes "<no text>".
std::string Text(TiXmlElement* element) {
    char* text = nullptr;
    unsigned length = 0;
    if (!ReadNodeConfig(element, &text, &length)) {
        return "<no text>";
    }
    return std::string(text, length);
}

}  // namespace

// Child lookup matches whole names in any case, searches only direct children, and on a miss
// returns false with the output left as it was.
TEST(LoadXml, ChildByNameMatchesWholeNamesInAnyCase) {
    Document reply(kResourceInfo);
    ASSERT_NE(reply.doc, nullptr);
    TiXmlElement* root = GetRootNode(reply.doc);
    ASSERT_EQ(Name(root), "ResourceInfo");

    struct Case {
        const char* name;
        const char* found;
    };
    const Case cases[] = {
        {"Domain", "Domain"},
        {"domain", "Domain"},
        {"DOMAINUSERAUTH", "DomainUserAuth"},
        {"DomainUserAuth", "DomainUserAuth"},
        {"User", "User"},
        {"Pwd", "Pwd"},
        // Prefixes and longer names find nothing.
        {"Dom", nullptr},
        {"Use", nullptr},
        {"DomainX", nullptr},
        {"", nullptr},
        // Grandchildren are not children.
        {"AuthDomain", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting out at root lets each miss show that out was not touched.
        TiXmlElement* out = root;
        bool found = GetChildNodeByName(root, &out, c.name);
        EXPECT_EQ(found, c.found != nullptr);
        if (c.found) {
            EXPECT_EQ(Name(out), c.found);
        } else {
            EXPECT_EQ(out, root);
        }
    }
    TiXmlElement* domain = nullptr;
    ASSERT_TRUE(GetChildNodeByName(root, &domain, "Domain"));
    EXPECT_EQ(Text(domain), "corp.example");
}

// Sibling lookup searches only the siblings after the given element, so DomainUserAuth, which
// comes before User, and User itself are not found.
TEST(LoadXml, SiblingByNameLooksOnlyForward) {
    Document reply(kResourceInfo);
    TiXmlElement* root = GetRootNode(reply.doc);
    TiXmlElement* user = nullptr;
    ASSERT_TRUE(GetChildNodeByName(root, &user, "user"));

    TiXmlElement* out = nullptr;
    // "PWD" finds "Pwd" because the match ignores case.
    EXPECT_TRUE(GetSiblingNodeByName(user, &out, "PWD"));
    EXPECT_EQ(Name(out), "Pwd");
    EXPECT_TRUE(GetSiblingNodeByName(user, &out, "Domain"));
    EXPECT_EQ(Name(out), "Domain");
    EXPECT_FALSE(GetSiblingNodeByName(user, &out, "DomainUserAuth"));
    EXPECT_FALSE(GetSiblingNodeByName(user, &out, "User"));
    EXPECT_FALSE(GetSiblingNodeByName(user, &out, "Pw"));
}

TEST(LoadXml, WalkChildrenAndSiblings) {
    Document conf(kUserConf);
    ASSERT_NE(conf.doc, nullptr);
    TiXmlElement* app = nullptr;
    ASSERT_TRUE(GetChildNodeByName(GetRootNode(conf.doc), &app, "RemoteApp"));

    std::vector<std::string> paths;
    TiXmlElement* child = nullptr;
    // The walk ends when GetNextSiblingNode returns true with child set to null after the last
    // SharePath.
    ASSERT_TRUE(GetFirstChildNode(app, &child));
    while (child) {
        char* path = nullptr;
        unsigned length = 0;
        // Returns a pointer into the document plus a length, which is why the string is built from
        // both.
        ASSERT_TRUE(ReadNodeAttrConfig(child, "path", &path, &length));
        paths.emplace_back(path, length);
        ASSERT_TRUE(GetNextSiblingNode(child, &child));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/alice/Documents", "/media/usb"}));

    // No children: out is null and the call succeeds.
    TiXmlElement* none = app;
    TiXmlElement* share = nullptr;
    ASSERT_TRUE(GetFirstChildNode(app, &share));
    EXPECT_TRUE(GetFirstChildNode(share, &none));
    EXPECT_EQ(none, nullptr);
}

// Every call given a null where it needs a value returns false or null and writes nothing; the
// close and release calls return true on null.
TEST(LoadXml, NullArgumentsFailWithoutEffect) {
    Document conf(kUserConf);
    TiXmlElement* root = GetRootNode(conf.doc);
    ASSERT_NE(root, nullptr);
    TiXmlElement* out = root;
    char* text = nullptr;
    // Sentinel values 7, 9 and "kkkk" expose any write made by a failing call.
    unsigned length = 7;
    unsigned value = 9;
    char buffer[4] = {'k', 'k', 'k', 'k'};

    EXPECT_EQ(GetRootNode(nullptr), nullptr);
    EXPECT_FALSE(GetFirstChildNode(nullptr, &out));
    EXPECT_FALSE(GetFirstChildNode(root, nullptr));
    EXPECT_FALSE(GetNextSiblingNode(nullptr, &out));
    EXPECT_FALSE(GetChildNodeByName(nullptr, &out, "RemoteApp"));
    EXPECT_FALSE(GetChildNodeByName(root, nullptr, "RemoteApp"));
    EXPECT_FALSE(GetChildNodeByName(root, &out, nullptr));
    EXPECT_FALSE(GetSiblingNodeByName(nullptr, &out, "x"));
    EXPECT_FALSE(ReadNodeConfig(nullptr, &text, &length));
    EXPECT_FALSE(ReadNodeAttrConfig(nullptr, "MapDisk", &text, &length));
    EXPECT_FALSE(ReadNodeAttrConfig(root, nullptr, &text, &length));
    EXPECT_FALSE(ReadNodeAttrConfig(root, "MapDisk", nullptr, &length));
    EXPECT_FALSE(ReadNodeDwordAttr(nullptr, "MapDisk", value));
    EXPECT_FALSE(ReadNodeHexwordAttr(root, nullptr, value));
    EXPECT_FALSE(ReadNodeStrAttr(root, "MapDisk", nullptr, 4));
    EXPECT_EQ(out, root);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(std::string(buffer, 4), "kkkk");
    EXPECT_TRUE(CloseXMLMem(nullptr));
    EXPECT_TRUE(CloseXMLFile(nullptr));
    EXPECT_TRUE(ReleasePtr(nullptr));
    EXPECT_TRUE(ReleasePtr(new char[8]));
}

// Element text comes back with entities decoded, e.g. &lt;conf&gt; becomes <conf>. An empty
// element, or one whose first child is an element, has no text and returns false.
TEST(LoadXml, ElementTextInPlace) {
    Document reply(kResourceInfo);
    TiXmlElement* root = GetRootNode(reply.doc);
    struct Case {
        const char* element;
        const char* text;
    };
    const Case cases[] = {
        {"User", "alice"},
        {"Pwd", "s3cret"},
        {"DesktopPolicyXML", "<conf><DiskMapConf LocalDiskRight=\"3\"/></conf>"},
        // Empty, or an element first: no leading text.
        {"optErrorMessage", "<no text>"},
        {"DomainUserAuth", "<no text>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        TiXmlElement* element = nullptr;
        ASSERT_TRUE(GetChildNodeByName(root, &element, c.element));
        EXPECT_EQ(Text(element), c.text);
    }
    // The text is not copied: the same pointer each time.
    TiXmlElement* user = nullptr;
    ASSERT_TRUE(GetChildNodeByName(root, &user, "User"));
    char* first = nullptr;
    char* second = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(ReadNodeConfig(user, &first, &length));
    ASSERT_TRUE(ReadNodeConfig(user, &second, &length));
    // Both reads give the same pointer because the text lives inside the document, so it is valid
    // only while the document is.
    EXPECT_EQ(first, second);
}

TEST(LoadXml, AttributeReaders) {
    Document reply(kResourceInfo);
    TiXmlElement* root = GetRootNode(reply.doc);
    ASSERT_NE(root, nullptr);

    char* value = nullptr;
    // 99 is overwritten with the real length on success.
    unsigned length = 99;
    ASSERT_TRUE(ReadNodeAttrConfig(root, "SpiceIp", &value, &length));
    EXPECT_EQ(std::string(value, length), "10.20.0.31");
    ASSERT_TRUE(ReadNodeAttrConfig(root, "Empty", &value, &length));
    // A present but empty attribute succeeds with length 0.
    EXPECT_EQ(length, 0u);
    // Attribute names are exact.
    EXPECT_FALSE(ReadNodeAttrConfig(root, "spiceip", &value, &length));
    EXPECT_FALSE(ReadNodeAttrConfig(root, "Spice", &value, &length));
    EXPECT_FALSE(ReadNodeAttrConfig(root, "ExCode", &value, &length));

    unsigned number = 5;
    // A missing attribute makes both number readers return false and leave number at 5.
    EXPECT_FALSE(ReadNodeDwordAttr(root, "ExCode", number));
    EXPECT_FALSE(ReadNodeHexwordAttr(root, "ExCode", number));
    EXPECT_EQ(number, 5u);
    ASSERT_TRUE(ReadNodeDwordAttr(root, "SpicePort", number));
    EXPECT_EQ(number, 5901u);
    // Graphic is "0x1F", read as hex 31.
    ASSERT_TRUE(ReadNodeHexwordAttr(root, "Graphic", number));
    EXPECT_EQ(number, 31u);
}

// Both readers return true whenever the attribute exists, even when they parse 0. The decimal
// reader takes leading digits only, so "12ab" gives 12, a leading space or minus gives 0, and
// overflow clamps to UINT_MAX. The hex reader starts after the first lowercase 'x' if there is
// one, otherwise at the start, and stops at the first non-hex character. So "abcx1F" gives 31,
// "0x1F0x2" gives 0x1F0, "0X1F" gives 0, and overflow clamps.
TEST(LoadXml, NumberAttributeTable) {
    struct Case {
        const char* text;
        unsigned dword;
        unsigned hexword;
    };
    const Case cases[] = {
        {"443", 443, 0x443},
        {"12ab", 12, 0x12ab},
        {"abc", 0, 0xabc},
        {"", 0, 0},
        {" 5", 0, 0},
        {"-1", 0, 0},
        {"99999999999", UINT_MAX, UINT_MAX},
        {"4294967295", UINT_MAX, UINT_MAX},
        {"4294967296", UINT_MAX, UINT_MAX},
        {"0x1F", 0, 31},
        {"1F", 1, 31},
        {"1f", 1, 31},
        {"abcx1F", 0, 31},
        {"0X1F", 0, 0},
        {"x", 0, 0},
        {"0x1F0x2", 0, 0x1F0},
        {"0xFFFFFFFFF", 0, UINT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = std::string("<a v=\"") + c.text + "\"/>";
        Document doc(text);
        TiXmlElement* a = GetRootNode(doc.doc);
        ASSERT_NE(a, nullptr);
        // Reset to 7 before each read so a parsed 0 is seen as written.
        unsigned value = 7;
        ASSERT_TRUE(ReadNodeDwordAttr(a, "v", value));
        EXPECT_EQ(value, c.dword);
        value = 7;
        ASSERT_TRUE(ReadNodeHexwordAttr(a, "v", value));
        EXPECT_EQ(value, c.hexword);
    }
}

// ReadNodeStrAttr fills exactly size bytes: the value, cut to size-1 characters if needed, then
// zeros to the end, and never the byte at buffer[size].
TEST(LoadXml, StringAttributeAlwaysTerminated) {
    Document doc("<a name=\"Desktop\" empty=\"\"/>");
    TiXmlElement* a = GetRootNode(doc.doc);
    ASSERT_NE(a, nullptr);
    struct Case {
        const char* name;
        unsigned size;
        std::string bytes;
    };
    const Case cases[] = {
        {"name", 10, std::string("Desktop\0\0\0", 10)},
        {"name", 8, std::string("Desktop\0", 8)},
        // Too long for the buffer: cut, and still terminated.
        {"name", 7, std::string("Deskto\0", 7)},
        {"name", 1, std::string("\0", 1)},
        {"empty", 4, std::string("\0\0\0\0", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        char buffer[16];
        memset(buffer, 'z', sizeof(buffer));
        ASSERT_TRUE(ReadNodeStrAttr(a, c.name, buffer, c.size));
        EXPECT_EQ(std::string(buffer, c.size), c.bytes);
        EXPECT_EQ(buffer[c.size], 'z');
    }
    char buffer[4] = {'z', 'z', 'z', 'z'};
    // Size 0 returns true and writes nothing, while a missing attribute returns false and writes
    // nothing.
    EXPECT_TRUE(ReadNodeStrAttr(a, "name", buffer, 0));
    EXPECT_EQ(std::string(buffer, 4), "zzzz");
    EXPECT_FALSE(ReadNodeStrAttr(a, "missing", buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "zzzz");
}

TEST(LoadXml, TextsThatDoNotLoad) {
    std::string deep;
    // Builds 5000 nested opening tags, never closed.
    for (int i = 0; i < 5000; ++i) {
        deep += "<policy>";
    }
    const std::string cases[] = {
        "", "not xml", "<conf><RemoteApp></conf>", "<conf a='1' a='2'/>", deep,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30));
        EXPECT_EQ(LoadXMLFromMem(text.data(), static_cast<long>(text.size())), nullptr);
    }
    // A null buffer or a negative length is refused.
    EXPECT_EQ(LoadXMLFromMem(nullptr, 10), nullptr);
    EXPECT_EQ(LoadXMLFromMem("<a/>", -1), nullptr);
    // Only length bytes are read.
    EXPECT_EQ(LoadXMLFromMem("<conf/>", 5), nullptr);
    TiXmlDocument* cut = LoadXMLFromMem("<conf/>trailing", 7);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(Name(GetRootNode(cut)), "conf");
    CloseXMLMem(cut);
}

// A declaration and a comment parse into a document, but with no element GetRootNode returns null.
TEST(LoadXml, DocumentWithoutElementLoadsButHasNoRoot) {
    Document doc("<?xml version=\"1.0\"?><!-- nothing else -->");
    ASSERT_NE(doc.doc, nullptr);
    EXPECT_EQ(GetRootNode(doc.doc), nullptr);
}

// File documents are read the same way, with the element name found in any case, and are freed
// with CloseXMLFile. A missing path, a null path and an unclosed element give null.
TEST(LoadXml, LoadFromFile) {
    testsupport::TempRoot root;
    const std::string path = root.WriteFile("/home/user/conf.xml", kUserConf);
    TiXmlDocument* doc = LoadXMLFromFile(path.c_str());
    ASSERT_NE(doc, nullptr);
    TiXmlElement* app = nullptr;
    ASSERT_TRUE(GetChildNodeByName(GetRootNode(doc), &app, "remoteapp"));
    unsigned keep = 0;
    ASSERT_TRUE(ReadNodeDwordAttr(app, "session_keeptime", keep));
    EXPECT_EQ(keep, 300u);
    EXPECT_TRUE(CloseXMLFile(doc));

    EXPECT_EQ(LoadXMLFromFile((root.path() + "/home/user/none.xml").c_str()), nullptr);
    EXPECT_EQ(LoadXMLFromFile(nullptr), nullptr);
    const std::string broken = root.WriteFile("/home/user/broken.xml", "<conf>");
    EXPECT_EQ(LoadXMLFromFile(broken.c_str()), nullptr);
}
