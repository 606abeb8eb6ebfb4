// The resource list in both forms, the configuration document and the shell
// quoting helper, in process over the fixture files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RcParser.h"
#include "TestSupport.h"
#include "Torvin/CommandRunner.h"

namespace {

// HASTOR_FIXTURES_DIR is a compile-time definition. EXPECT rather than ASSERT lets an unreadable
// fixture be reported while its empty text still goes to the parser.
std::string Fixture(const std::string& name) {
    std::string text = testsupport::ReadFile(std::string(HASTOR_FIXTURES_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// "id@vdc:svc:name" per listed resource, joined by "; ".
std::string Describe(const std::vector<RcBrief>& list) {
    // The separator is chosen before each append, so the first entry gets none and an empty list
    // gives "", which several cases expect. For example, id 101, vdcId 0, svc VIRTUALDESK and name
    // "Finance Desktop" give "101@0:VIRTUALDESK:Finance Desktop".
    std::string out;
    for (const RcBrief& brief : list) {
        out += (out.empty() ? "" : "; ") + std::to_string(brief.id) + "@" +
               std::to_string(brief.vdcId) + ":" + brief.svc + ":" + brief.name;
    }
    return out;
}

// "id|name|logo|shellLogo|realName|allowCreate" per shortcut, joined by "; ".
std::string Describe(const std::vector<ShortcutRc>& list) {
    // allowCreate is printed as a number, such as 1024 or 0, not as a boolean.
    std::string out;
    for (const ShortcutRc& rc : list) {
        out += (out.empty() ? "" : "; ") + std::to_string(rc.id) + "|" + rc.name + "|" + rc.logo +
               "|" + rc.shellLogo + "|" + rc.realName + "|" + std::to_string(rc.allowCreate);
    }
    return out;
}

// Gives rclist_groups.xml's resources in the order the parser lists them. The reader thread below
// also accepts it as one of two whole states.
const char kGroupsList[] =
    "101@0:VIRTUALDESK:Finance Desktop; 102@0:WORKSTATION:Design Workstation; "
    "103@0:SHAREDESK:Training Room; 201@0:REMOTEAPP:Word Processor; "
    "202@0:REMOTEAPP:O'Brien Reports; 104@0:VIRTUALDESK:Dev Desktop";

// Id 12 appears under VDC 7 and under VDC 9, so in this form a resource id alone does not name one
// resource.
const char kUdmList[] =
    "12@7:VIRTUALDESK:Finance Desktop; 13@7:WORKSTATION:Lab Workstation; "
    "30@7:REMOTEAPP:Spreadsheet; 31@7:REMOTEAPP:Viewer; 12@9:VIRTUALDESK:Branch Desktop; "
    "14@9:SHAREDESK:Shared Room";

}  // namespace

// Each fixture in its form: the result, what is listed, the shortcuts, which
// keys reach a resource and which do not, and the lines that say why.
TEST(RcParserList, FixturesOfBothForms) {
    // A key in keys must find a resource and a key in absent must not. Each logged line must
    // appear in the captured log. In the groups case only the REMOTEAPP entries become shortcuts,
    // and a quote in a logo reaches shellLogo as '\'' as format_str writes it.
    struct Case {
        const char* fixture;
        bool json;
        bool result;
        const char* list;
        const char* shortcuts;
        std::vector<std::string> keys;
        std::vector<std::string> absent;
        std::vector<std::string> logged;
    } cases[] = {
        {"rclist_groups.xml",
         false,
         true,
         kGroupsList,
         "201|Word Processor|winword.png|winword.png|WINWORD|1024; "
         "202|O'Brien Reports|rep'orts.png|rep'\\''orts.png|report viewer|0",
         {"101", "102", "103", "104", "201", "202"},
         {"1", "2"},
         {"[RcParse] count :6,  id[ 104 ], name[ Dev Desktop ], type[ VIRTUALDESK ]",
          "client get resource has finished!"}},
        {"rclist_single.xml", false, true, "7@0:VIRTUALDESK:Only Desktop", "", {"7"}, {}, {}},
        {"rclist_malformed_rcs.xml",
         false,
         true,
         "33@0:VIRTUALDESK:First Of Two; 33@0:VIRTUALDESK:Second Of Two; 35@0:VIRTUALDESK:Odd Id",
         "",
         {"31", "32", "33", "34", "35x"},
         {"", "35"},
         {"RcParser rc node not found id.", "RcParser rc node not found name.",
          "RcParser rc node not found svc.", "RcParser rc node is invalid.",
          "format rc logo error: llll", "RcParser ParseResourceOtherNode not found other node."}},
        {"rclist_no_rcs.xml",
         false,
         true,
         "",
         "",
         {},
         {"1"},
         {"RcParser ParseRcNode not found rc node."}},
        {"rclist_truncated.xml",
         false,
         false,
         "",
         "",
         {},
         {"101"},
         {"RcParser init xmldata failed.", "RcParser read RcList failed"}},
        {"rclist_udm.json",
         true,
         true,
         kUdmList,
         "30|Spreadsheet|calc_icon|calc.png|Spreadsheet|1024; "
         "31|Viewer|view_icon|view.png|Viewer|0",
         {"k912", "k913", "k930", "k931", "b70d4aae667b3ab812", "b70d4aae667b3ab814"},
         {"12", "30", "b70d4aae667b3ab813"},
         {"[UDM] parseRCJson", "rc item is remote app ", "[RcParse] name[Shared Room], id[14]"}},
        {"rclist_udm_skips.json",
         true,
         true,
         "3@6:VIRTUALDESK:No Apppath; 4@6:REMOTEAPP:Half Group; 9@6:VIRTUALDESK:Second Six",
         "4|Half Group||e.png|Half Group|0",
         {"ak63", "ak64", "dup69"},
         {"ak31", "ak41", "ak51", "ak61", "ak62", "ak65", "ak64294967296"},
         {"Assertion failed at RcParser.cpp:"}},
        {"rclist_udm_root_array.json", true, true, "", "", {}, {}, {"json object parse error."}},
        {"rclist_udm_truncated.json", true, true, "", "", {}, {}, {"json object parse error."}},
        {"rclist_udm_no_list.json", true, true, "", "", {}, {}, {"Assertion failed at"}},
    };
    // Every fixture gets a fresh parser and a fresh capture, so nothing carries over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        RcParser parser;
        testsupport::LogCapture capture;
        // Only the truncated XML gives false. The JSON cases that do not parse still return true,
        // with empty lists.
        EXPECT_EQ(parser.ParseRcList(Fixture(c.fixture), c.json), c.result);
        EXPECT_EQ(Describe(parser.GetRcList()), c.list);
        // The count must match the list's size in every case, including the empty ones.
        EXPECT_EQ(parser.GetRcCount(), static_cast<int>(parser.GetRcList().size()));
        EXPECT_EQ(Describe(parser.GetShortcutRcList()), c.shortcuts);
        for (const std::string& key : c.keys) {
            // XML keys are the id text. UDM keys are the VDC's access key followed by the resource
            // id: for example, "k9" and 12 give "k912".
            EXPECT_FALSE(parser.GetRcById(key).empty()) << key;
        }
        for (const std::string& key : c.absent) {
            EXPECT_TRUE(parser.GetRcById(key).empty()) << key;
        }
        for (const std::string& line : c.logged) {
            // On a miss, the whole captured log is printed after the line that was looked for.
            EXPECT_TRUE(capture.Contains(line)) << line << "\n" << capture.All();
        }
    }
}

TEST(RcParserList, XmlAttributesReachTheStartUnchanged) {
    RcParser parser;
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_groups.xml"), false));
    // Every attribute of the element is kept as written, plus app_path, which here equals
    // rapps_path.
    RcAttrMap word = {{"id", "201"},
                      {"name", "Word Processor"},
                      {"rc_grp_id", "2"},
                      {"rc_logo", "winword.png"},
                      {"rapps_path", "C:\\Program Files\\Office\\root\\WINWORD.EXE"},
                      {"attr", "1025"},
                      {"svc", "REMOTEAPP"},
                      {"rapps_type", "1"},
                      {"rapps_id", "17"},
                      {"rapps_param", "/n"},
                      {"app_path", "C:\\Program Files\\Office\\root\\WINWORD.EXE"}};
    EXPECT_EQ(parser.GetRcById("201"), word);
    // The default id comes from the Other element's defaultRcId, as changedXml below shows with
    // 105.
    EXPECT_EQ(parser.GetDefaultId(), "101");

    // Two elements with one id: both listed, the key keeps the first.
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_malformed_rcs.xml"), false));
    // The "tag" attribute tells the two elements with id 33 apart. The lookup keeps the first,
    // while the count of 3 counts both of them plus id 35.
    EXPECT_EQ(parser.GetRcById("33").at("tag"), "first");
    EXPECT_EQ(parser.GetRcCount(), 3);
}

TEST(RcParserList, UdmKeysVdcsAndRemoteApplications) {
    RcParser parser;
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_udm.json"), true));
    // The same resource id under two VDCs: two keys, each with its VDC's prefix.
    EXPECT_EQ(parser.GetRcById("k912").at("name"), "Finance Desktop");
    EXPECT_EQ(parser.GetRcById("b70d4aae667b3ab812").at("name"), "Branch Desktop");
    // A desktop's map has only these four keys, with rapps_type "0".
    EXPECT_EQ(parser.GetRcById("k912"), (RcAttrMap{{"rapps_type", "0"},
                                                   {"name", "Finance Desktop"},
                                                   {"svc", "VIRTUALDESK"},
                                                   {"app_path", ""}}));
    // A remote application with a path gets rapps_type "2", and its path is copied to app_path as
    // well.
    EXPECT_EQ(parser.GetRcById("k930"), (RcAttrMap{{"rapps_type", "2"},
                                                   {"rapps_param", "-safe"},
                                                   {"rapps_path", "C:\\Apps\\calc.exe"},
                                                   {"rapps_id", "5"},
                                                   {"attr", "1027"},
                                                   {"name", "Spreadsheet"},
                                                   {"svc", "REMOTEAPP"},
                                                   {"app_path", "C:\\Apps\\calc.exe"}}));
    // Without "rappspath" the remote-application group does not count.
    EXPECT_EQ(parser.GetRcById("k931"), (RcAttrMap{{"rapps_type", "1"},
                                                   {"name", "Viewer"},
                                                   {"svc", "REMOTEAPP"},
                                                   {"app_path", "C:\\Apps\\view.exe"}}));

    // The lookup goes by the whole access key. The WAN address keeps its bracketed IPv6 form with
    // the port.
    auto branch = parser.GetVdcByAccessKey("b70d4aae667b3ab8");
    ASSERT_TRUE(branch.has_value());
    EXPECT_EQ(branch->vdcId, 9);
    EXPECT_EQ(branch->lanAddr, "192.168.20.4");
    EXPECT_EQ(branch->wanAddr, "[2001:db8::4]:8443");
    // "k" is only the start of "k9", so the lookup finds nothing.
    EXPECT_FALSE(parser.GetVdcByAccessKey("k").has_value());

    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_udm_skips.json"), true));
    EXPECT_EQ(parser.GetRcById("ak63"),
              (RcAttrMap{{"rapps_type", "0"}, {"name", "No Apppath"}, {"svc", "VIRTUALDESK"}}));
    // A remote application can carry rapps_type "1" with no attr key at all.
    EXPECT_EQ(parser.GetRcById("ak64").at("rapps_type"), "1");
    EXPECT_EQ(parser.GetRcById("ak64").count("attr"), 0u);
    // A VDC whose rc_info is not a list is kept without resources; a second
    // record with the same id is not.
    ASSERT_TRUE(parser.GetVdcByAccessKey("ak5").has_value());
    // The address of the first record with this VDC's id is kept.
    EXPECT_EQ(parser.GetVdcByAccessKey("ak6")->lanAddr, "10.0.0.6");
    EXPECT_FALSE(parser.GetVdcByAccessKey("dup6").has_value());
    EXPECT_FALSE(parser.GetVdcByAccessKey("ak4").has_value());
    EXPECT_FALSE(parser.GetVdcByAccessKey("b70d4aae667b3ab8").has_value());
}

TEST(RcParserList, MissingKeysAreLoggedWithoutTheAccessKey) {
    RcParser parser;
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_udm.json"), true));
    testsupport::LogCapture capture;
    EXPECT_TRUE(parser.GetRcById("b70d4aae667b3ab899").empty());
    EXPECT_TRUE(parser.GetRcById("404").empty());
    EXPECT_TRUE(capture.Contains("can't get resource by id[404]"));
    // The id of the missing key with a prefix is also logged, but as the next check shows, the
    // access key's text is not.
    EXPECT_TRUE(capture.Contains("can't get resource by id["));
    EXPECT_FALSE(capture.Contains("b70d4aae667b3ab8")) << capture.All();
}

// A second list replaces the first: nothing doubled, changed attributes
// updated, removed resources gone. A list that fails keeps the former one.
TEST(RcParserList, SecondListReplacesTheFirst) {
    // Changes to the groups list: 101 gets a new name and logo, 201 gets attr 0, 105 is new and
    // becomes the default, and every other resource is gone.
    const std::string changedXml = R"(<Resource><Rcs>
<Rc id="101" name="Finance Desktop 2" rc_logo="new.png" rapps_path="" attr="0" svc="VIRTUALDESK"/>
<Rc id="201" name="Word Processor" rc_logo="winword.png" rapps_path="C:\o\WINWORD.EXE" attr="0" svc="REMOTEAPP"/>
<Rc id="105" name="New Desktop" rc_logo="n.png" rapps_path="" attr="0" svc="VIRTUALDESK"/>
</Rcs><Other defaultRcId="105"/></Resource>)";
    // A single VDC, id 7, now under access key "k9", with one resource.
    const std::string changedJson = R"({"rc_list":[{"vdcid":7,"site_name":"Head office",
"access_key":"k9","lan_addr":"10.10.0.6","wan_addr":"","rc_info":[
{"rcid":12,"name":"Finance Desktop 2","rclogo":"a.png","service":"VIRTUALDESK","apppath":"x"}]}]})";

    RcParser parser;
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_groups.xml"), false));
    ASSERT_TRUE(parser.ParseRcList(changedXml, false));
    EXPECT_EQ(Describe(parser.GetRcList()),
              "101@0:VIRTUALDESK:Finance Desktop 2; 201@0:REMOTEAPP:Word Processor; "
              "105@0:VIRTUALDESK:New Desktop");
    EXPECT_EQ(parser.GetRcCount(), 3);
    // Before, attr was 1025 and allowCreate 1024; with attr 0 it is 0.
    EXPECT_EQ(Describe(parser.GetShortcutRcList()),
              "201|Word Processor|winword.png|winword.png|WINWORD|0");
    EXPECT_EQ(parser.GetRcById("101").at("rc_logo"), "new.png");
    EXPECT_EQ(parser.GetRcById("201").at("attr"), "0");
    // The map is replaced whole, so rapps_type from the former list does not linger.
    EXPECT_EQ(parser.GetRcById("201").count("rapps_type"), 0u);
    EXPECT_TRUE(parser.GetRcById("104").empty());
    EXPECT_EQ(parser.GetDefaultId(), "105");

    // A list that does not parse, or an empty one, leaves the former list.
    EXPECT_FALSE(parser.ParseRcList(Fixture("rclist_truncated.xml"), false));
    // Empty text is also refused.
    EXPECT_FALSE(parser.ParseRcList("", false));
    // Both refused lists leave the three resources of changedXml in place.
    EXPECT_EQ(parser.GetRcCount(), 3);
    EXPECT_EQ(parser.GetRcById("101").at("name"), "Finance Desktop 2");

    // A list without an Other element keeps the default resource.
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_no_rcs.xml"), false));
    // No resources is still a success, and the list becomes empty.
    EXPECT_EQ(parser.GetRcCount(), 0);
    EXPECT_TRUE(parser.GetRcById("101").empty());
    // The document has no Other element, so the default stays 105.
    EXPECT_EQ(parser.GetDefaultId(), "105");

    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_udm.json"), true));
    // A JSON list also replaces one of its own form: resources, shortcuts and VDC records.
    ASSERT_TRUE(parser.ParseRcList(changedJson, true));
    EXPECT_EQ(Describe(parser.GetRcList()), "12@7:VIRTUALDESK:Finance Desktop 2");
    // The element's apppath reaches the map as app_path.
    EXPECT_EQ(parser.GetRcById("k912").at("app_path"), "x");
    EXPECT_TRUE(parser.GetRcById("k930").empty());
    EXPECT_TRUE(parser.GetRcById("b70d4aae667b3ab812").empty());
    EXPECT_TRUE(parser.GetShortcutRcList().empty());
    EXPECT_EQ(parser.GetVdcByAccessKey("k9")->lanAddr, "10.10.0.6");
    EXPECT_FALSE(parser.GetVdcByAccessKey("b70d4aae667b3ab8").has_value());

    // A text that is no JSON object is an empty list.
    ASSERT_TRUE(parser.ParseRcList(Fixture("rclist_udm_root_array.json"), true));
    // The text parses, but with no object at its root the list becomes empty.
    EXPECT_EQ(parser.GetRcCount(), 0);
    EXPECT_TRUE(parser.GetRcById("k912").empty());
}

// Readers on another thread see the former list or the new one, whole.
TEST(RcParserList, ReadersNeverSeeAHalfBuiltList) {
    const std::string first = Fixture("rclist_groups.xml");
    const std::string second = Fixture("rclist_malformed_rcs.xml");
    RcParser parser;
    // The reader and writer loops below call the parser thousands of times.
    testsupport::LogCapture quiet(5);
    ASSERT_TRUE(parser.ParseRcList(second, false));
    // The text expected for the second list is taken from the parser itself; kGroupsList is the
    // first list's.
    const std::string secondList = Describe(parser.GetRcList());
    std::string secondReply;
    // Both replies are taken once, before the thread starts, as the only two whole answers.
    ASSERT_TRUE(parser.GetRcListString(1, secondReply, -1));
    ASSERT_TRUE(parser.ParseRcList(first, false));
    std::string firstReply;
    ASSERT_TRUE(parser.GetRcListString(1, firstReply, -1));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    // Three separate reads, each checked on its own. One pass may mix lists, but no single read
    // may mix them.
    std::thread reader([&] {
        while (!done) {
            std::string list = Describe(parser.GetRcList());
            if (list != kGroupsList && list != secondList) {
                ++torn;
            }
            std::string reply;
            parser.GetRcListString(1, reply, -1);
            if (reply != firstReply && reply != secondReply) {
                ++torn;
            }
            int count = parser.GetRcCount();
            // 6 and 3 are the counts of the two fixtures.
            if (count != 6 && count != 3) {
                ++torn;
            }
            ++reads;
        }
    });
    // Keep replacing until the reader has looked often enough.
    for (int round = 0; (round < 200 || reads < 200) && round < 200000; ++round) {
        // Odd rounds load the first list and even rounds the second, so both states keep
        // alternating.
        ASSERT_TRUE(parser.ParseRcList(round % 2 ? first : second, false));
    }
    // The reader loops until this flag is set, so it must be set before join.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// get_all_rclist's text: the desktops only, of the current VDC when one is given.
TEST(RcParserList, ResourceListReply) {
    struct Case {
        const char* fixture;
        bool json;
        int requestId;
        int vdcId;
        const char* reply;
    } cases[] = {
        {"rclist_groups.xml", false, 3, -1,
         R"({"jsonrpc":"2.0","id":3,"result":[{"id":101,"name":"Finance Desktop"},)"
         R"({"id":104,"name":"Dev Desktop"}]})"},
        {"rclist_udm.json", true, 0, -1,
         R"({"jsonrpc":"2.0","id":0,"result":[{"id":12,"name":"Finance Desktop"},)"
         R"({"id":12,"name":"Branch Desktop"}]})"},
        {"rclist_udm.json", true, 8, 7,
         R"({"jsonrpc":"2.0","id":8,"result":[{"id":12,"name":"Finance Desktop"}]})"},
        {"rclist_udm.json", true, 8, 9,
         R"({"jsonrpc":"2.0","id":8,"result":[{"id":12,"name":"Branch Desktop"}]})"},
        {"rclist_udm.json", true, 8, 5, R"({"jsonrpc":"2.0","id":8,"result":[]})"},
        // A request without an id gets a reply without one.
        {"rclist_single.xml", false, -100, -1,
         R"({"jsonrpc":"2.0","result":[{"id":7,"name":"Only Desktop"}]})"},
    };
    // A vdcId of -1 means no VDC filter. Only VIRTUALDESK entries reach the result: workstations,
    // shared desks and remote applications are left out. A VDC with no resources, such as 5, gives
    // an empty array. A requestId of -100 leaves out the id member.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " vdc " + std::to_string(c.vdcId));
        RcParser parser;
        ASSERT_TRUE(parser.ParseRcList(Fixture(c.fixture), c.json));
        testsupport::LogCapture capture;
        std::string out;
        EXPECT_TRUE(parser.GetRcListString(c.requestId, out, c.vdcId));
        EXPECT_EQ(out, c.reply);
        // With VDC 7, each item left out is logged with its reason, including resource 12 of VDC
        // 9.
        if (c.vdcId == 7) {
            EXPECT_TRUE(capture.Contains("filter workstation id is 13, name is Lab Workstation"));
            EXPECT_TRUE(capture.Contains("filter remote app id is 30, name is Spreadsheet"));
            EXPECT_TRUE(
                capture.Contains("[UDM] filter other vdc res, cur vdc[7], res vdc[9], res id[12]"));
        }
    }

    // A parser that never read a list returns false and leaves the caller's text as it was.
    RcParser empty;
    testsupport::LogCapture capture;
    std::string out = "untouched";
    EXPECT_FALSE(empty.GetRcListString(1, out, -1));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(capture.Contains("get resource list error"));
}

// ---- configuration document -------------------------------------------------

TEST(RcParserConf, ValuesAndMalformedDocuments) {
    RcParser parser;
    testsupport::LogCapture capture(0);
    ASSERT_TRUE(parser.ParseConfXml(Fixture("conf.xml")));
    EXPECT_EQ(parser.GetOtherConfValue("login_name"), "alice");
    // A key with no value, the empty key and an unknown key all give an empty text.
    EXPECT_EQ(parser.GetOtherConfValue("mobilephone"), "");
    EXPECT_EQ(parser.GetOtherConfValue(""), "");
    EXPECT_EQ(parser.GetOtherConfValue("absent"), "");
    EXPECT_EQ(parser.GetAllocateVip(), "10.8.0.23");
    EXPECT_EQ(parser.GetSpiceConf().at("NoInputTimeout"), "1800");
    // The fixture's Other element gives seven values.
    EXPECT_EQ(parser.GetOtherConf().size(), 7u);
    // The document reaches the debug log, but not its key material.
    const std::string sslctx = parser.GetOtherConfValue("sslctx");
    // The fixture's sslctx is 128 characters long.
    ASSERT_EQ(sslctx.size(), 128u);
    EXPECT_TRUE(capture.Contains("confXML:<?xml")) << capture.All();
    EXPECT_TRUE(capture.Contains("login_name=\"alice\""));
    // The document is logged but the key material is not: a 32-character slice from inside it must
    // not appear.
    EXPECT_FALSE(capture.Contains(sslctx.substr(8, 32))) << capture.All();

    struct Case {
        const char* fixture;
        bool result;
        std::vector<std::string> logged;
    } cases[] = {
        {"conf_bare_other.xml",
         true,
         {"RcParser Other node is invalid.", "RcParser ParseSpiceConfNode not found  node."}},
        {"conf_broken.xml",
         false,
         {"RcParser init xmldata failed.", "RcParser read ConfXml failed"}},
        {"rclist_groups.xml",
         true,
         {"RcParser ParseOtherNode not found other node.",
          "RcParser ParseSpiceConfNode not found  node."}},
    };
    // The cases share one parser, so each check after the parse also shows that an earlier
    // document's values survive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        testsupport::LogCapture lines;
        EXPECT_EQ(parser.ParseConfXml(Fixture(c.fixture)), c.result);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(lines.Contains(line)) << line << "\n" << lines.All();
        }
        // None of these replaces what the first document gave.
        EXPECT_EQ(parser.GetOtherConfValue("login_name"), "alice");
        EXPECT_EQ(parser.GetSpiceConf().at("NoInputTimeout"), "1800");
    }
    testsupport::LogCapture lines;
    // Unlike ParseRcList, empty text is a success here; it is only logged.
    EXPECT_TRUE(parser.ParseConfXml(""));
    EXPECT_TRUE(lines.Contains("XmlParser init has no data."));

    ASSERT_TRUE(parser.ParseConfXml(R"(<Conf><Other login_name="bob"/></Conf>)"));
    // An Other element replaces the former values whole: only login_name is left.
    EXPECT_EQ(parser.GetOtherConf(), (RcAttrMap{{"login_name", "bob"}}));
    EXPECT_EQ(parser.GetAllocateVip(), "");
    // This document has nothing to give an allocated address, so the lookup fails and says so in
    // the log.
    EXPECT_TRUE(lines.Contains("[conf] Get allocate ip failed."));

    // A parser that never read a document logs each failed lookup and gives empty texts.
    RcParser fresh;
    EXPECT_EQ(fresh.GetAllocateVip(), "");
    EXPECT_TRUE(lines.Contains("[conf] Get other configure failed."));
    EXPECT_EQ(fresh.GetDefaultId(), "");
    EXPECT_TRUE(lines.Contains("get default id fail, defaultRcId node no exists"));
}

// The key material for the VDC link: copied whole when it leaves room for the
// terminator in the caller's buffer, refused otherwise.
TEST(RcParserConf, RandomCopiesTheSslctxWithinTheBuffer) {
    // The copy works only when the length is below the size, to leave room for the terminator. For
    // example, 128 into 129 works, 128 into 128 is refused, and 8191 into 8192 works.
    struct Case {
        size_t sslctxLength;  // 0: no sslctx attribute
        uint32_t size;
        bool result;
        const char* logged;
    } cases[] = {
        {128, 8192, true, "sslctx.c_str:"},
        {128, 129, true, nullptr},
        {128, 128, false, "[RcParser] sslctx too long: 128 bytes for a buffer of 128"},
        {128, 16, false, "[RcParser] sslctx too long"},
        {15, 16, true, nullptr},
        {8191, 8192, true, nullptr},
        {8192, 8192, false, "[RcParser] sslctx too long: 8192 bytes"},
        {9000, 8192, false, "[RcParser] sslctx too long"},
        {128, 15, false, nullptr},
        {0, 8192, false, "[RcParser] sslctx is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sslctxLength) + " into " + std::to_string(c.size));
        std::string sslctx;
        for (size_t i = 0; i < c.sslctxLength; ++i) {
            // Builds a text of the wanted length from the sixteen hex digits.
            sslctx += "0123456789abcdef"[(i * 7 + i / 16) % 16];
        }
        RcParser parser;
        // With length 0 the Other element has no sslctx attribute.
        ASSERT_TRUE(parser.ParseConfXml(
            c.sslctxLength ? "<Conf><Other sslctx=\"" + sslctx + "\"/></Conf>"
                           : std::string("<Conf><Other login_name=\"a\"/></Conf>")));
        testsupport::LogCapture capture;
        // The buffer is zero-filled. So on success the read stops at the copied terminator, and on
        // refusal buffer[0] shows that nothing was written at the start.
        std::vector<char> buffer(c.size + 64, '\0');
        EXPECT_EQ(parser.GetRandom(buffer.data(), c.size), c.result);
        if (c.result) {
            EXPECT_EQ(std::string(buffer.data()), sslctx);
        } else {
            EXPECT_EQ(buffer[0], '\0');
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.Contains(c.logged)) << capture.All();
        }
        // For texts of 16 characters or more, a 12-character slice must never reach the log.
        if (c.sslctxLength >= 16) {
            EXPECT_FALSE(capture.Contains(sslctx.substr(4, 12))) << capture.All();
        }
        // Sizes below 16 are refused without any log line, as the case of 128 into 15 shows.
        if (c.size < 16) {
            EXPECT_TRUE(capture.Lines().empty()) << capture.All();
        }
    }
}

// ---- shell words -------------------------------------------------------------

TEST(FormatStr, SizesAndQuotes) {
    // Each single quote becomes the four characters '\'' and the size counts the terminator. For
    // example, "a'bc" becomes 7 characters and needs 8. Empty input becomes '' and needs 3. A
    // refusal still leaves an empty text.
    struct Case {
        const char* in;
        int size;
        bool result;
        const char* out;
    } cases[] = {
        {"a'bc", 8, true, "a'\\''bc"}, {"a'bc", 7, false, ""},  {"", 2, false, ""},
        {"", 3, true, "''"},           {"", 1, false, ""},      {"abc", 4, true, "abc"},
        {"abc", 3, false, ""},         {"'", 5, true, "'\\''"}, {"'", 4, false, ""},
        {"''", 9, true, "'\\'''\\''"}, {"x", 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " in " + std::to_string(c.size));
        // The 8 extra 'Z' bytes show any write past the size given.
        std::vector<char> out(static_cast<size_t>(c.size) + 8, 'Z');
        EXPECT_EQ(format_str(out.data(), c.size, c.in), c.result);
        EXPECT_STREQ(out.data(), c.out);
        // Nothing is written beyond the size given.
        for (size_t i = static_cast<size_t>(c.size); i < out.size(); ++i) {
            EXPECT_EQ(out[i], 'Z') << i;
        }
    }
}

// Between single quotes, the output is one shell word equal to the input,
// whatever the input holds.
TEST(FormatStr, HostileTextsStayOneShellWord) {
    const std::vector<std::string> texts = {
        "plain.png",
        "it's",
        "'; touch pwned; echo '",
        "'$(touch pwned)'",
        "`touch pwned`",
        "$HOME ${PATH} $1 $#",
        "a\\'b\\",
        "'''",
        "line\nbreak\n",
        "\t \"double\" && || ; | > < & * ? [ ] ~ # !",
        "-n",
        "\xe6\x97\xa5\xe6\x9c\xac'\xe8\xaa\x9e",
        std::string(200, '\''),
    };
    testsupport::TempRoot root;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // 2048 bytes hold the 200 quotes at four characters each, plus the terminator.
        char out[2048];
        ASSERT_TRUE(format_str(out, sizeof(out), text.c_str()));
        // The temporary root is passed as $0 and the shell changes into it first, so any file a
        // text managed to create would land there. "set --" takes the quoted output as arguments;
        // printing $# and $1 as "1|text" proves it became one word equal to the input.
        torvin::CommandResult result = torvin::Runner().Run(
            {"/bin/sh", "-c",
             "cd \"$0\" && set -- '" + std::string(out) + "' && printf '%s|%s' \"$#\" \"$1\"",
             root.path()},
            true);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "1|" + text);
    }
    // After every text has run, no file named pwned may exist in the root.
    EXPECT_NE(access((root.path() + "/pwned").c_str(), F_OK), 0);
}
