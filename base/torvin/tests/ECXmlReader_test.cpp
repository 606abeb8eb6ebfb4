/*
 * Tests ECXmlReader, which turns XML text or files into an ECXmlNode tree of map, list, text and
 * empty nodes reached by dotted paths through FindECNodeByName, and the torvin XmlMemory helpers
 * that load TinyXML documents with line-end normalization and a nesting-depth bound checked before
 * parsing. The helpers Parse, Attr, Nested and TreeDepth build inputs and read results back. A
 * reader owns only the tree of its latest load, so a later load replaces the earlier one and a
 * failed load leaves none. The depth tests compare XmlNestingDepth with the depth TinyXML really
 * builds, so that the bound counts what the parser will nest.
 */
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "Torvin/ECXmlReader.h"
#include "Torvin/XmlMemory.h"

namespace {

// A resource list as the VDC sends it: three resources and list settings.
const char kResourceList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Resource>\n"
    "  <Rcs>\n"
    "    <Rc id=\"101\" name=\"Office Desktop\" svc=\"VIRTUALDESK\" rc_logo=\"win10.png\" "
    "rapps_path=\"\" attr=\"0\" rapps_type=\"0\"/>\n"
    "    <Rc id=\"205\" name=\"Word &amp; Excel\" svc=\"REMOTEAPP\" rc_logo=\"word.png\" "
    "rapps_path=\"C:\\Program Files\\Office\\WINWORD.EXE\" attr=\"1024\" rapps_type=\"2\"/>\n"
    "    <Rc id=\"306\" name=\"\xe8\xae\xb0\xe4\xba\x8b\xe6\x9c\xac\" svc=\"REMOTEAPP\" "
    "rc_logo=\"notepad.png\" rapps_path=\"C:\\Windows\\notepad.exe\" attr=\"1025\"/>\n"
    "  </Rcs>\n"
    "  <Other defaultRcId=\"101\" rcCount=\"3\"/>\n"
    "</Resource>\n";

// The configuration document of a client.
const char kConfiguration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Conf>\r\n"
    "  <Other sslctx=\"7f3a9c\" login_name=\"alice\" allocateVip=\"10.8.0.12\" "
    "enableresetpwd=\"1\"/>\r\n"
    "  <SpiceConf NoInputTimeout=\"1800\" UsbRedirect=\"1\"/>\r\n"
    "  <Title lang=\"en\">Morvane Desktop</Title>\r\n"
    "  <Servers>\r\n"
    "    <Server>vdc1.example.net</Server>\r\n"
    "    <Server>vdc2.example.net</Server>\r\n"
    "  </Servers>\r\n"
    "  <Note><!-- set by the administrator -->check the proxy</Note>\r\n"
    "</Conf>\r\n";

// A portal reply.
const char kAuthReply[] =
    "<Auth><Result>1</Result><Note>ok</Note><heartbeatInterval>30</heartbeatInterval>"
    "<sessionTimeout>600</sessionTimeout></Auth>";

// Passes the exact byte count, so InitXmlData's length, not a terminating NUL, bounds what it
// reads; the cast fits because every test text is far below the int range.
ECXmlNode* Parse(ECXmlReader& reader, const std::string& text) {
    return reader.InitXmlData(text.data(), static_cast<int>(text.size()));
}

// Distinct markers keep a failed lookup apart from a real value in assertion output: "<no attrs>"
// for a null node or one without an attribute map (a list node has none), "<absent>" when the map
// lacks the name, while an empty attribute value comes back as "".
std::string Attr(const ECXmlNode* node, const std::string& name) {
    if (!node || !node->attrs) {
        return "<no attrs>";
    }
    auto found = node->attrs->find(name);
    return found == node->attrs->end() ? "<absent>" : found->second;
}

// Writes all opening tags before all closing ones, so Nested("d", 2) gives "<d><d></d></d>"; a
// depth of zero or less gives an empty string.
std::string Nested(const std::string& name, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<" + name + ">";
    }
    for (int i = 0; i < depth; ++i) {
        text += "</" + name + ">";
    }
    return text;
}

// The number of elements on the longest path of a parsed TinyXML tree.
int TreeDepth(const TiXmlNode* top) {
    // Counts element levels only, so in "<a>t<b/></a>" the text stays at depth 1 while b reaches
    // 2; the top node itself counts as 0.
    int deepest = 0;
    // An explicit stack in place of recursion, so the thousand-deep trees of the depth table are
    // walked without deep call nesting.
    std::vector<std::pair<const TiXmlNode*, int>> pending;
    pending.emplace_back(top, 0);
    while (!pending.empty()) {
        std::pair<const TiXmlNode*, int> item = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = item.first->FirstChild(); child;
             child = child->NextSibling()) {
            const int depth = item.second + (child->ToElement() ? 1 : 0);
            deepest = std::max(deepest, depth);
            pending.emplace_back(child, depth);
        }
    }
    return deepest;
}

}  // namespace

// Repeated Rc siblings collapse into one kList node with no attribute map, whose entries keep
// document order; the root is a kMap with one entry named after the document element.
TEST(ECXmlReader, ResourceListRepeatedRcIsListInDocumentOrder) {
    ECXmlReader reader;
    ECXmlNode* root = Parse(reader, kResourceList);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->nodeType, ECXmlNode::kMap);
    ASSERT_EQ(root->Children()->size(), 1u);
    EXPECT_EQ(root->Children()->begin()->first, "Resource");

    ECXmlNode* rcs = ECXmlReader::FindECNodeByName(root, "Resource.Rcs.Rc");
    ASSERT_NE(rcs, nullptr);
    ASSERT_EQ(rcs->nodeType, ECXmlNode::kList);
    EXPECT_EQ(rcs->attrs, nullptr);
    const ECXmlNodeList& list = *rcs->List();
    ASSERT_EQ(list.size(), 3u);
    // Attribute values arrive decoded: "&amp;" becomes "&", backslashes and multibyte bytes pass
    // through unchanged, and an empty value stays empty.
    EXPECT_EQ(Attr(list[0], "id"), "101");
    EXPECT_EQ(Attr(list[1], "id"), "205");
    EXPECT_EQ(Attr(list[2], "id"), "306");
    EXPECT_EQ(Attr(list[1], "name"), "Word & Excel");
    EXPECT_EQ(Attr(list[1], "rapps_path"), "C:\\Program Files\\Office\\WINWORD.EXE");
    EXPECT_EQ(Attr(list[2], "name"), "\xe8\xae\xb0\xe4\xba\x8b\xe6\x9c\xac");
    EXPECT_EQ(Attr(list[0], "rapps_path"), "");
    // Every Rc is self-closing, so each entry is kEmpty even though it carries attributes.
    for (const ECXmlNode* rc : list) {
        EXPECT_EQ(rc->nodeType, ECXmlNode::kEmpty);
    }

    ECXmlNode* other = ECXmlReader::FindECNodeByName(root, "Resource.Other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->nodeType, ECXmlNode::kEmpty);
    EXPECT_EQ(Attr(other, "defaultRcId"), "101");
}

// Without siblings of the same name, Rc is the element node itself, not a one-entry list, and its
// type follows its content: no children gives kEmpty, text kText, a child element kMap.
TEST(ECXmlReader, SingleRcIsTheElementItself) {
    const std::string cases[] = {
        "<Resource><Rcs><Rc id=\"7\" name=\"Lab\"/></Rcs><Other/></Resource>",
        "<Resource><Rcs><Rc id=\"7\" name=\"Lab\">text</Rc></Rcs></Resource>",
        "<Resource><Rcs><Rc id=\"7\" name=\"Lab\"><Icon/></Rc></Rcs></Resource>",
    };
    // Indexed in step with cases: the i-th type is what the i-th text must give.
    const int types[] = {ECXmlNode::kEmpty, ECXmlNode::kText, ECXmlNode::kMap};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i]);
        ECXmlReader reader;
        ECXmlNode* rc = ECXmlReader::FindECNodeByName(Parse(reader, cases[i]), "Resource.Rcs.Rc");
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->nodeType, types[i]);
        EXPECT_EQ(Attr(rc, "id"), "7");
        EXPECT_EQ(Attr(rc, "name"), "Lab");
    }
}

TEST(ECXmlReader, PathLookupTable) {
    ECXmlReader reader;
    ECXmlNode* root = Parse(reader, kConfiguration);
    ASSERT_NE(root, nullptr);
    ECXmlNode* conf = ECXmlReader::FindECNodeByName(root, "Conf");
    ECXmlNode* title = ECXmlReader::FindECNodeByName(root, "Conf.Title");
    ECXmlNode* servers = ECXmlReader::FindECNodeByName(root, "Conf.Servers.Server");
    ASSERT_NE(conf, nullptr);
    ASSERT_NE(title, nullptr);
    ASSERT_NE(servers, nullptr);

    struct Case {
        const char* path;
        ECXmlNode* expected;
    };
    // Empty pieces between dots are skipped, so "..." names the root while "" finds nothing; one
    // name past a text leaf or a list still returns that leaf or list, two names past return null,
    // and a childless element such as Other ends any path even when the name is one of its
    // attributes.
    const Case cases[] = {
        {"Conf.Title", title},
        // Empty pieces are ignored.
        {".Conf.Title", title},
        {"Conf.Title.", title},
        {"Conf..Title", title},
        {"..Conf...Title..", title},
        {"...", root},
        // One name past a text leaf or a list gives the leaf or the list.
        {"Conf.Title.lang", title},
        {"Conf.Servers.Server.Name", servers},
        // Two names past: nothing.
        {"Conf.Title.a.b", nullptr},
        {"Conf.Servers.Server.a.b", nullptr},
        // Names match whole and exactly.
        {"Conf.Serv", nullptr},
        {"Conf.Servers.Serve", nullptr},
        {"conf.Title", nullptr},
        {"Conf.Missing", nullptr},
        {"Title", nullptr},
        // An element without children ends every path through it.
        {"Conf.Other.sslctx", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ECXmlReader::FindECNodeByName(root, c.path), c.expected);
    }
    // A null start node gives null for any path.
    EXPECT_EQ(ECXmlReader::FindECNodeByName(nullptr, "Conf"), nullptr);
    // A path starting at an inner node.
    EXPECT_EQ(ECXmlReader::FindECNodeByName(conf, "Title"), title);
    // A text leaf as the start, with one name: not one step taken.
    EXPECT_EQ(ECXmlReader::FindECNodeByName(title, "x"), nullptr);
    // A list as the start, with one name left.
    EXPECT_EQ(ECXmlReader::FindECNodeByName(servers, "x"), servers);

    // Text leaves keep their attributes next to the text; each Server entry of the list is itself
    // a text leaf.
    ASSERT_EQ(title->nodeType, ECXmlNode::kText);
    EXPECT_EQ(*title->Text(), "Morvane Desktop");
    EXPECT_EQ(Attr(title, "lang"), "en");
    ASSERT_EQ(servers->List()->size(), 2u);
    EXPECT_EQ(*(*servers->List())[0]->Text(), "vdc1.example.net");
    EXPECT_EQ(*(*servers->List())[1]->Text(), "vdc2.example.net");
    EXPECT_EQ(Attr(ECXmlReader::FindECNodeByName(root, "Conf.SpiceConf"), "NoInputTimeout"),
              "1800");
}

// The first child decides a node's type: text first gives a text leaf, anything else a map; empty
// elements keep their attributes with no data.
TEST(ECXmlReader, NodeTypesFollowTheFirstChild) {
    ECXmlReader reader;
    ECXmlNode* root = Parse(reader,
                            "<a>"
                            "<empty k=\"v\" j=\"w\"/>"
                            "<leaf k=\"v\">text<b/>more</leaf>"
                            "<commented><!-- note -->after<c>1</c></commented>"
                            "<mixed><x/><y/><x>2</x><x/></mixed>"
                            "</a>");
    ASSERT_NE(root, nullptr);

    ECXmlNode* empty = ECXmlReader::FindECNodeByName(root, "a.empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nodeType, ECXmlNode::kEmpty);
    EXPECT_EQ(empty->nodeData, nullptr);
    ASSERT_NE(empty->attrs, nullptr);
    // Compared as a whole map, so the order the attributes stand in the tag does not matter.
    EXPECT_EQ(*empty->attrs, (ECXmlAttrMap{{"j", "w"}, {"k", "v"}}));

    // Text first: a leaf with that text only; later children are dropped.
    ECXmlNode* leaf = ECXmlReader::FindECNodeByName(root, "a.leaf");
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(leaf->nodeType, ECXmlNode::kText);
    EXPECT_EQ(*leaf->Text(), "text");
    EXPECT_EQ(Attr(leaf, "k"), "v");

    // A comment first: every child is an entry, the comment and the text
    // under their own text.
    ECXmlNode* commented = ECXmlReader::FindECNodeByName(root, "a.commented");
    ASSERT_NE(commented, nullptr);
    ASSERT_EQ(commented->nodeType, ECXmlNode::kMap);
    const ECXmlNodeMap& entries = *commented->Children();
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(entries.count(" note "), 1u);
    EXPECT_EQ(entries.at(" note ")->nodeType, ECXmlNode::kEmpty);
    ASSERT_EQ(entries.count("after"), 1u);
    EXPECT_EQ(entries.at("after")->nodeType, ECXmlNode::kEmpty);
    EXPECT_EQ(*entries.at("c")->Text(), "1");

    // Same-name siblings between other names keep document order.
    ECXmlNode* x = ECXmlReader::FindECNodeByName(root, "a.mixed.x");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->nodeType, ECXmlNode::kList);
    ASSERT_EQ(x->List()->size(), 3u);
    EXPECT_EQ((*x->List())[0]->nodeType, ECXmlNode::kEmpty);
    EXPECT_EQ((*x->List())[1]->nodeType, ECXmlNode::kText);
    EXPECT_EQ(*(*x->List())[1]->Text(), "2");
    EXPECT_EQ((*x->List())[2]->nodeType, ECXmlNode::kEmpty);
    EXPECT_EQ(ECXmlReader::FindECNodeByName(root, "a.mixed.y")->nodeType, ECXmlNode::kEmpty);
}

// A reply without declaration or whitespace between tags; each value is a text leaf with the
// reply's string.
TEST(ECXmlReader, PortalReplyValues) {
    ECXmlReader reader;
    ECXmlNode* root = Parse(reader, kAuthReply);
    ASSERT_NE(root, nullptr);
    struct Case {
        const char* path;
        const char* text;
    };
    const Case cases[] = {{"Auth.Result", "1"},
                          {"Auth.Note", "ok"},
                          {"Auth.heartbeatInterval", "30"},
                          {"Auth.sessionTimeout", "600"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ECXmlNode* node = ECXmlReader::FindECNodeByName(root, c.path);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->Text(), nullptr);
        EXPECT_EQ(*node->Text(), c.text);
    }
}

// The log tells failing stages apart: "load" when TinyXML rejects the text (plain text, an
// unclosed or crossed tag, a repeated attribute, a multibyte sequence cut at the end), "parser"
// when it loads but holds no element, and the depth message when the bound refuses the text first.
TEST(ECXmlReader, TextsThatGiveNoTree) {
    struct Case {
        std::string text;
        const char* logged;
    };
    const Case cases[] = {
        {"hello", "[torvin] tixml load xml data failed."},
        {"<Resource><Rcs>", "[torvin] tixml load xml data failed."},
        {"<a><b></a></b>", "[torvin] tixml load xml data failed."},
        {"<a x=\"1\" x=\"2\"/>", "[torvin] tixml load xml data failed."},
        {"<a>\xf0", "[torvin] tixml load xml data failed."},
        // A declaration or a comment alone parses, but has no element.
        {"<?xml version=\"1.0\"?>", "[torvin] tixml parser xml data failed."},
        {"<!-- only a comment -->", "[torvin] tixml parser xml data failed."},
        {Nested("Rc", torvin::kXmlMaxDepth + 1), "nested deeper than 256 elements refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        testsupport::LogCapture log;
        ECXmlReader reader;
        EXPECT_EQ(Parse(reader, c.text), nullptr);
        // Entries without a message would only check for the null result; every entry in the table
        // has one.
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.All();
        }
    }
}

// A null buffer or a length of zero or below gives null without any log line, so these are refused
// before TinyXML sees the text.
TEST(ECXmlReader, NullTextAndBadLengthGiveNothing) {
    testsupport::LogCapture log;
    ECXmlReader reader;
    EXPECT_EQ(reader.InitXmlData(nullptr, 10), nullptr);
    EXPECT_EQ(reader.InitXmlData("<a/>", 0), nullptr);
    EXPECT_EQ(reader.InitXmlData("<a/>", -4), nullptr);
    EXPECT_EQ(log.All(), "");
}

// A length of 9 covers exactly "<a>12</a>", so the trailing "<b>" is never read; with 6 the text
// stops at "<a>12<", which is unclosed and fails.
TEST(ECXmlReader, ParsesExactlyTheGivenLength) {
    ECXmlReader reader;
    const char buffer[] = "<a>12</a><b>";
    ECXmlNode* a = ECXmlReader::FindECNodeByName(reader.InitXmlData(buffer, 9), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a->Text(), "12");

    ECXmlReader cut;
    EXPECT_EQ(cut.InitXmlData(buffer, 6), nullptr);

    // Bytes after an embedded NUL are not read.
    const std::string withNul("<a>12</a>\0<b", 12);
    ECXmlReader nul;
    EXPECT_NE(Parse(nul, withNul), nullptr);
}

// Exactly kXmlMaxDepth levels are accepted; the path starts with a dot, which the lookup skips,
// and the innermost d has no children, so it is empty.
TEST(ECXmlReader, DeepestAllowedNestingBuilds) {
    ECXmlReader reader;
    ECXmlNode* node = Parse(reader, Nested("d", torvin::kXmlMaxDepth));
    ASSERT_NE(node, nullptr);
    std::string path;
    for (int i = 0; i < torvin::kXmlMaxDepth; ++i) {
        path += ".d";
    }
    ECXmlNode* deepest = ECXmlReader::FindECNodeByName(node, path);
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->nodeType, ECXmlNode::kEmpty);
}

// Width is not bounded the way depth is: 5000 siblings form one list, and the last id "4999" shows
// none was lost or moved.
TEST(ECXmlReader, WideListBuilds) {
    std::string text = "<Resource><Rcs>";
    for (int i = 0; i < 5000; ++i) {
        text += "<Rc id=\"" + std::to_string(i) + "\"/>";
    }
    text += "</Rcs></Resource>";
    ECXmlReader reader;
    ECXmlNode* rcs = ECXmlReader::FindECNodeByName(Parse(reader, text), "Resource.Rcs.Rc");
    ASSERT_NE(rcs, nullptr);
    ASSERT_EQ(rcs->List()->size(), 5000u);
    EXPECT_EQ(Attr(rcs->List()->back(), "id"), "4999");
}

// Reusing a reader drops the first tree: Resource is no longer reachable from the new root.
TEST(ECXmlReader, SecondTextReplacesTheFirst) {
    ECXmlReader reader;
    ASSERT_NE(Parse(reader, kResourceList), nullptr);
    ECXmlNode* root = Parse(reader, kAuthReply);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ECXmlReader::FindECNodeByName(root, "Resource"), nullptr);
    EXPECT_NE(ECXmlReader::FindECNodeByName(root, "Auth.Result"), nullptr);
    // A failing text leaves no tree at all.
    EXPECT_EQ(Parse(reader, "<broken"), nullptr);
}

// WriteFile puts the file under the temporary root and returns its full path; unlike InitXmlData
// failures, a missing file, an empty or null path and a broken file all return null without any
// log line.
TEST(ECXmlReader, InitXmlFile) {
    testsupport::TempRoot root;
    const std::string path = root.WriteFile("/etc/conf.xml", kConfiguration);
    ECXmlReader reader;
    ECXmlNode* top = reader.InitXmlFile(path.c_str());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(Attr(ECXmlReader::FindECNodeByName(top, "Conf.Other"), "login_name"), "alice");

    testsupport::LogCapture log;
    ECXmlReader missing;
    EXPECT_EQ(missing.InitXmlFile((root.path() + "/etc/none.xml").c_str()), nullptr);
    EXPECT_EQ(missing.InitXmlFile(""), nullptr);
    EXPECT_EQ(missing.InitXmlFile(nullptr), nullptr);
    const std::string broken = root.WriteFile("/etc/broken.xml", "<Conf><Other>");
    EXPECT_EQ(missing.InitXmlFile(broken.c_str()), nullptr);
    EXPECT_EQ(log.All(), "");
}

// A null or zero-length buffer is reported through TinyXML's file-opening error, id 2; a null
// document just gives false.
TEST(XmlMemory, NullOrEmptyBufferIsErrorTwo) {
    TiXmlDocument document;
    EXPECT_FALSE(torvin::LoadMemery(&document, nullptr, 5, TIXML_ENCODING_UNKNOWN));
    EXPECT_EQ(document.ErrorId(), 2);
    EXPECT_STREQ(document.ErrorDesc(), "Failed to open file");
    EXPECT_FALSE(torvin::LoadMemery(&document, "<a/>", 0, TIXML_ENCODING_UNKNOWN));
    EXPECT_EQ(document.ErrorId(), 2);
    EXPECT_FALSE(torvin::LoadMemery(nullptr, "<a/>", 4, TIXML_ENCODING_UNKNOWN));
}

// Line ends inside attribute values are normalized: "\r\n" and a lone "\r" become "\n", so
// "1\r\r\n2" becomes "1\n\n2" and "1\n\r2" keeps two line feeds.
TEST(XmlMemory, LineEndsAndNulTable) {
    struct Case {
        std::string buffer;
        const char* value;
    };
    const Case cases[] = {
        {"<a v=\"1\r\n2\"/>", "1\n2"},
        {"<a v=\"1\r2\"/>", "1\n2"},
        {"<a v=\"1\r\r\n2\"/>", "1\n\n2"},
        {"<a v=\"1\n\r2\"/>", "1\n\n2"},
        {std::string("<a v=\"12\"/>\0<b/>", 16), "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TiXmlDocument document;
        ASSERT_TRUE(torvin::LoadMemery(&document, c.buffer.data(),
                                       static_cast<long>(c.buffer.size()), TIXML_ENCODING_UNKNOWN));
        EXPECT_STREQ(document.RootElement()->Attribute("v"), c.value);
        EXPECT_EQ(document.RootElement()->NextSiblingElement(), nullptr);
    }
    // A NUL inside the element cuts the text there.
    TiXmlDocument cut;
    // The NUL falls before the closing tag, so the text read ends inside an open element and the
    // load fails.
    const std::string inside("<a>1\0</a>", 9);
    EXPECT_FALSE(torvin::LoadMemery(&cut, inside.data(), 9, TIXML_ENCODING_UNKNOWN));
}

// A failed load between two good ones leaves nothing behind: the last document holds only c and
// reports no error.
TEST(XmlMemory, ALoadReplacesTheDocument) {
    TiXmlDocument document;
    ASSERT_TRUE(torvin::LoadMemery(&document, "<a/>", 4, TIXML_ENCODING_UNKNOWN));
    ASSERT_FALSE(torvin::LoadMemery(&document, "<b>", 3, TIXML_ENCODING_UNKNOWN));
    ASSERT_TRUE(torvin::LoadMemery(&document, "<c/>", 4, TIXML_ENCODING_UNKNOWN));
    EXPECT_FALSE(document.Error());
    ASSERT_NE(document.RootElement(), nullptr);
    EXPECT_STREQ(document.RootElement()->Value(), "c");
    EXPECT_EQ(document.RootElement()->NextSiblingElement(), nullptr);
}

// The depth bound must count exactly what the parser will nest: closing tags
// hidden in places where the parser does not see them must not lower it.
TEST(XmlMemory, NestingDepthMatchesTheParser) {
    auto repeat = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) {
            text += piece;
        }
        return text;
    };
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string gbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
    struct Case {
        const char* name;
        std::string text;
        TiXmlEncoding encoding;
        int depth;
    };
    // Each text's expected depth holds both for XmlNestingDepth and for the tree TinyXML builds,
    // so the bound sees exactly the nesting the parser makes, whatever hides an end tag from it.
    const Case cases[] = {
        {"plain", Nested("a", 5), TIXML_ENCODING_UNKNOWN, 5},
        {"siblings", "<a>" + repeat("<b><c/></b>", 50) + "</a>", TIXML_ENCODING_UNKNOWN, 3},
        {"end tag with space", "<a><b></b ><c><d/></c  ></a>", TIXML_ENCODING_UNKNOWN, 3},
        // End tags inside attribute values, comments and CDATA are text.
        {"quoted end tags", "<a v='</a></a>'><b w=\"</b>\"><c/></b></a>", TIXML_ENCODING_UNKNOWN,
         3},
        {"comment", "<a><!-- </a> --><b><c/></b></a>", TIXML_ENCODING_UNKNOWN, 3},
        {"cdata", "<a><![CDATA[</a>]]><b><c/></b></a>", TIXML_ENCODING_UNKNOWN, 3},
        // Read as UTF-8, a lead byte takes the '<' after it into its
        // character: the "</a>" is text and every <a> nests.
        {"utf-8 lead byte", utf8 + repeat("<a>\xc3</a>", 40), TIXML_ENCODING_UNKNOWN, 40},
        {"utf-8 forced", repeat("<a>\xc3</a>", 40), TIXML_ENCODING_UTF8, 40},
        {"bom", "\xef\xbb\xbf" + repeat("<a>\xc3</a>", 40), TIXML_ENCODING_UNKNOWN, 40},
        // Read byte by byte, the same text is flat.
        {"legacy", gbk + repeat("<a>\xc3</a>", 40), TIXML_ENCODING_UNKNOWN, 1},
        {"no declaration", repeat("<a>\xc3</a>", 40), TIXML_ENCODING_UNKNOWN, 1},
        // A character reference runs to the next ';' when only digits stand
        // between: "&#x" ... "x41;" swallows the end tags between.
        {"reference", repeat("<a>&#x</a>x41;", 30), TIXML_ENCODING_UNKNOWN, 30},
        {"unknown node", "<a><!DOCTYPE </a>><b/></a>", TIXML_ENCODING_UNKNOWN, 2},
        // An unknown entity gives no character: "&UTF-8" names UTF-8, and
        // "UTF&x-8" names a byte-by-byte encoding.
        {"unknown entity in the encoding",
         "<?xml version=\"1.0\" encoding=\"&UTF-8\"?>" + repeat("<a>\xc3</a>", 40),
         TIXML_ENCODING_UNKNOWN, 40},
        {"unknown entity splitting the encoding",
         "<?xml version=\"1.0\" encoding=\"UTF&x-8\"?>" + repeat("<a>\xc3</a>", 40),
         TIXML_ENCODING_UNKNOWN, 1},
    };
    // Both sides see the normalized text, as the loader would pass it to the parser.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = torvin::NormalizeXmlText(c.text.data(), c.text.size());
        // A limit of 1000 lies above every expected depth, so the true depth comes back.
        EXPECT_EQ(torvin::XmlNestingDepth(text, c.encoding, 1000), c.depth);
        TiXmlDocument document;
        std::string padded = text;
        padded.append(16, '\0');
        // The padding leaves NUL bytes after the text, and Parse reads the string only up to its
        // first NUL.
        document.Parse(padded.c_str(), nullptr, c.encoding);
        EXPECT_EQ(TreeDepth(&document), c.depth);
    }
    // With a limit of 10 the depth-300 text gives 11: counting stops one past the limit instead of
    // measuring the full depth.
    EXPECT_EQ(torvin::XmlNestingDepth(Nested("a", 300), TIXML_ENCODING_UNKNOWN, 10), 11);
}

// Every text here nests past the bound once parsed, so LoadMemery refuses it before TinyXML runs:
// the hidden texts nest through the lead-byte trick, which shows a declaration without an encoding
// or with "&UTF-8" is counted as UTF-8, and deepOpen never closes an element.
TEST(XmlMemory, DeepTextsAreRefusedBeforeParsing) {
    std::string hidden = "<?xml version=\"1.0\"?>";
    std::string hiddenByEntity = "<?xml version=\"1.0\" encoding=\"&UTF-8\"?>";
    for (int i = 0; i < 100000; ++i) {
        hidden += "<a>\xc3</a>";
        hiddenByEntity += "<a>\xc3</a>";
    }
    std::string deepOpen;
    for (int i = 0; i < 100000; ++i) {
        deepOpen += "<a b='1'>";
    }
    const std::string texts[] = {
        Nested("Rc", torvin::kXmlMaxDepth + 1),
        Nested("x", 200000),
        deepOpen,
        hidden,
        hiddenByEntity,
    };
    for (const std::string& text : texts) {
        testsupport::LogCapture log;
        TiXmlDocument document;
        EXPECT_FALSE(torvin::LoadMemery(&document, text.data(), static_cast<long>(text.size()),
                                        TIXML_ENCODING_UNKNOWN));
        // Refusal uses error id 1, apart from the id 2 of an empty buffer, and the document gets
        // no children.
        EXPECT_EQ(document.ErrorId(), 1);
        EXPECT_EQ(document.FirstChild(), nullptr);
        EXPECT_TRUE(log.Contains("[torvin] xml text nested deeper than 256 elements refused."))
            << log.All();
    }
    // The bound is inclusive: exactly kXmlMaxDepth levels still load.
    const std::string fits = Nested("Rc", torvin::kXmlMaxDepth);
    TiXmlDocument document;
    EXPECT_TRUE(torvin::LoadMemery(&document, fits.data(), static_cast<long>(fits.size()),
                                   TIXML_ENCODING_UNKNOWN));
}

TEST(XmlMemory, LoadXmlFile) {
    testsupport::TempRoot root;
    // The attribute's "\r\n" must come out as "\n", so a file load normalizes line ends like a
    // buffer load.
    const std::string path = root.WriteFile("/doc.xml", "<a>\r\n<b v=\"x\r\ny\"/></a>");
    TiXmlDocument document;
    ASSERT_TRUE(torvin::LoadXmlFile(&document, path.c_str(), TIXML_ENCODING_UTF8));
    // The document's value is the path it was loaded from.
    EXPECT_STREQ(document.Value(), path.c_str());
    EXPECT_STREQ(document.RootElement()->FirstChildElement("b")->Attribute("v"), "x\ny");

    TiXmlDocument missing;
    EXPECT_FALSE(
        torvin::LoadXmlFile(&missing, (root.path() + "/none.xml").c_str(), TIXML_ENCODING_UTF8));
    EXPECT_EQ(missing.ErrorId(), 2);

    const std::string empty = root.WriteFile("/empty.xml", "");
    TiXmlDocument none;
    EXPECT_FALSE(torvin::LoadXmlFile(&none, empty.c_str(), TIXML_ENCODING_UTF8));
    // An empty file opens but holds nothing, so TinyXML reports its empty-document error, id 12,
    // not the id 2 of a missing file.
    EXPECT_EQ(none.ErrorId(), 12);
}
