/*
 * Tests pcxx::ConfFile and pcxx::Conf on files written into a temporary root. The areas are round
 * trips of real-looking files; the reading rules for comments, short lines, long lines and lines
 * holding a NUL; merging into existing content; the lookup index after sets, removals and moves;
 * and saving. A save must leave out entries it cannot write and keep the old file whenever it
 * fails. Most tests go through Loaded, which writes a text, loads it and can save it back to the
 * same path. ExpectIndexMatchesFile and ExpectLookupsMatchList check lookups against a reloaded
 * file and against the entry list.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "garvo/ConfFile.h"

namespace {

using Pairs = std::list<std::pair<std::string, std::string>>;
using Names = std::list<std::string>;

// Loads `text` from a file into a fresh store.
class Loaded {
public:
    // The file is written before the load, so ok reports whether loadFromFile could read it.
    explicit Loaded(const std::string& text, const std::string& name = "/etc/test.conf")
        : path(root.WriteFile(name, text)) {
        ok = conf.loadFromFile(path);
    }
    // Saves over the same path and returns the file's bytes, so tests compare the exact text
    // written.
    std::string Saved() {
        EXPECT_TRUE(conf.saveToFile(path));
        return testsupport::ReadFile(path);
    }

    // Declared first because members are initialised in declaration order, and path is initialised
    // from root.
    testsupport::TempRoot root;
    std::string path;
    pcxx::ConfFile conf;
    bool ok = false;
};

// Every entry the list holds answers a lookup with its own value, and a store
// loaded afresh from the saved file answers every lookup the same way.
void ExpectIndexMatchesFile(pcxx::ConfFile& conf, const std::string& path) {
    ASSERT_TRUE(conf.saveToFile(path));
    pcxx::ConfFile fresh;
    ASSERT_TRUE(fresh.loadFromFile(path));
    Names sections;
    conf.enumSection(sections);
    for (const std::string& section : sections) {
        Pairs entries;
        conf.enumKeyValue(section, entries);
        for (const auto& entry : entries) {
            // Note keys are skipped because a note is saved as its bare line and renumbered on
            // reload. A caller's "__m_note_custom", for example, comes back as "__m_note0".
            // "__m_note" is the 8 characters compared.
            if (entry.first.compare(0, 8, "__m_note") == 0) {
                continue;
            }
            // Compares lookups rather than lists, so a key held twice must answer in the fresh
            // store as it does here.
            EXPECT_EQ(conf.getValue(section, entry.first), fresh.getValue(section, entry.first))
                << "[" << section << "] " << entry.first;
        }
    }
}

// ---- Round trip of real-looking files

struct RoundTripCase {
    const char* name;
    const char* input;
    const char* saved;  // what saving the loaded store writes
    // Each lookup is ((section, key), expected value); an absent key expects "".
    std::vector<std::pair<std::pair<const char*, const char*>, const char*>> lookups;
};

// Across these cases: spaces around '=' and around comment lines are trimmed. Lines before the
// first section become notes of "__g_header__", numbered by line. CRLF ends are saved as LF, and
// "[ border_window ]" loses its spaces. Lines without '=' are dropped, as is a section line with a
// trailing comment. A value is split at its first '=', so "a=b==c" stays whole. A repeated section
// merges into its first place, and its later note and values replace the earlier ones.
const RoundTripCase kRoundTrips[] = {
    {"hastor_conf",
     "# morvane client settings\n"
     "; kept by the installer\n"
     "\n"
     "[web_browser]\n"
     "browser_type = 1\n"
     "\n"
     "[fennig]\n"
     "ischeckedsetphonehint=1\n"
     "   # do not remind again   \n"
     "[hastor]\n"
     "clientname =  DESKTOP-7Q2  \n",
     "# morvane client settings\n"
     "; kept by the installer\n"
     "\n"
     "[web_browser]\n"
     "browser_type=1\n"
     "\n"
     "[fennig]\n"
     "ischeckedsetphonehint=1\n"
     "# do not remind again\n"
     "[hastor]\n"
     "clientname=DESKTOP-7Q2\n",
     {{{"web_browser", "browser_type"}, "1"},
      {{"fennig", "ischeckedsetphonehint"}, "1"},
      {{"hastor", "clientname"}, "DESKTOP-7Q2"},
      {{"__g_header__", "__m_note0"}, "# morvane client settings"},
      {{"__g_header__", "__m_note2"}, ""},
      {{"fennig", "__m_note0"}, "# do not remind again"}}},
    {"lomacy_conf_crlf",
     "[debug]\r\n"
     "enable_trace_borderwin=0\r\n"
     "enable_trace_rapp_msg = 1\r\n"
     "// trace switches end here\r\n"
     "[ border_window ]\r\n"
     "type=0\r\n"
     "border_color=0xffbebebe\r\n"
     "x\r\n"
     "ab\r\n"
     "no equals sign here\r\n"
     "[rapp] ; session tuning\r\n"
     "wait_state_time=500\r\n",
     "[debug]\n"
     "enable_trace_borderwin=0\n"
     "enable_trace_rapp_msg=1\n"
     "// trace switches end here\n"
     "[border_window]\n"
     "type=0\n"
     "border_color=0xffbebebe\n"
     "wait_state_time=500\n",
     {{{"debug", "enable_trace_rapp_msg"}, "1"},
      {{"border_window", "border_color"}, "0xffbebebe"},
      // The section line with a trailing comment is dropped, so the key lands
      // in the section before it.
      {{"border_window", "wait_state_time"}, "500"},
      {{"rapp", "wait_state_time"}, ""}}},
    {"csclient_conf",
     "[userconf_https://vdc.example.com:443_alice]\n"
     "vdcaddr=https://vdc.example.com:443\n"
     "corpid=\n"
     "username=alice\n"
     "adAuthsvrID=0\n"
     "userpwd=9f3a0c7d21e4b85a\n"
     "autologin=no\n"
     "savepwd=yes\n"
     "token= a=b==c \n"
     "lastusedtime=1718000000000000\n"
     "[userconf_https://vdc.example.com:443_bob]\n"
     "vdcaddr=https://vdc.example.com:443\n"
     "username=bob\n",
     "[userconf_https://vdc.example.com:443_alice]\n"
     "vdcaddr=https://vdc.example.com:443\n"
     "corpid=\n"
     "username=alice\n"
     "adAuthsvrID=0\n"
     "userpwd=9f3a0c7d21e4b85a\n"
     "autologin=no\n"
     "savepwd=yes\n"
     "token=a=b==c\n"
     "lastusedtime=1718000000000000\n"
     "[userconf_https://vdc.example.com:443_bob]\n"
     "vdcaddr=https://vdc.example.com:443\n"
     "username=bob\n",
     {{{"userconf_https://vdc.example.com:443_alice", "token"}, "a=b==c"},
      {{"userconf_https://vdc.example.com:443_alice", "corpid"}, ""},
      {{"userconf_https://vdc.example.com:443_bob", "username"}, "bob"}}},
    {"repeated_section",
     "[a]\n"
     "; first a\n"
     "x=1\n"
     "y=2\n"
     "[b]\n"
     "z=3\n"
     "[a]\n"
     "; second a\n"
     "y=20\n"
     "w=4\n",
     "[a]\n"
     "; second a\n"
     "x=1\n"
     "y=20\n"
     "w=4\n"
     "[b]\n"
     "z=3\n",
     {{{"a", "y"}, "20"}, {{"a", "w"}, "4"}, {{"a", "__m_note0"}, "; second a"}}},
};

class ConfRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Checks the lookups first, then the saved text, then that loading and saving the saved text again
// gives it back unchanged.
TEST_P(ConfRoundTrip, SavesWhatItLoaded) {
    const RoundTripCase& c = GetParam();
    Loaded file(c.input);
    ASSERT_TRUE(file.ok);
    for (const auto& lookup : c.lookups) {
        EXPECT_EQ(file.conf.getValue(lookup.first.first, lookup.first.second), lookup.second)
            << "[" << lookup.first.first << "] " << lookup.first.second;
    }
    EXPECT_EQ(file.Saved(), c.saved);

    // The saved form is stable: loading and saving it again changes nothing.
    Loaded again(c.saved);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.Saved(), c.saved);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Reading

TEST(ConfFileRead, HeaderLinesBeforeFirstSection) {
    // "version=3" comes before any section, so it joins the header notes. Saving writes the header
    // back without a section line.
    Loaded file("; generated\n\nversion=3\n[s]\nk=v\n");
    ASSERT_TRUE(file.ok);
    Names sections;
    file.conf.enumSection(sections);
    EXPECT_EQ(sections, (Names{"__g_header__", "s"}));
    Pairs header;
    file.conf.enumKeyValue("__g_header__", header);
    EXPECT_EQ(header, (Pairs{{"__m_note0", "; generated"}, {"__m_note1", ""}, {"version", "3"}}));
    EXPECT_EQ(file.Saved(), "; generated\n\nversion=3\n[s]\nk=v\n");
}

TEST(ConfFileRead, ShortLines) {
    // Of the lines of one or two characters only blank lines and ";", "#" and
    // "//" comments stay; "k=" and "[]" are lost with the rest.
    Loaded file("[s]\n;\n#x\n//\n/\nk=\n[]\nab\nkey=value\n");
    ASSERT_TRUE(file.ok);
    Pairs entries;
    file.conf.enumKeyValue("s", entries);
    // "k=" is lost here while "corpid=" survives the round trip, so the line's length decides, not
    // the empty value.
    EXPECT_EQ(
        entries,
        (Pairs{{"__m_note0", ";"}, {"__m_note1", "#x"}, {"__m_note2", "//"}, {"key", "value"}}));
}

TEST(ConfFileRead, MergesIntoExistingContent) {
    // Loads on top of a filled store: the file's value replaces "b", "a" keeps its place before
    // it, and "c" is appended.
    Loaded file("[s]\nb=file\nc=3\n");
    pcxx::ConfFile conf;
    conf.setValue("s", "a", "1");
    conf.setValue("s", "b", "mine");
    ASSERT_TRUE(conf.loadFromFile(file.path));
    Pairs entries;
    conf.enumKeyValue("s", entries);
    EXPECT_EQ(entries, (Pairs{{"a", "1"}, {"b", "file"}, {"c", "3"}}));
}

TEST(ConfFileRead, Failures) {
    testsupport::TempRoot root;
    pcxx::ConfFile conf;
    conf.setValue("s", "k", "v");
    // A failed load, whether the file is missing or unreadable, returns false and leaves the
    // entries already held as they were.
    EXPECT_FALSE(conf.loadFromFile(root.path() + "/missing.conf"));
    // A folder opens but cannot be read.
    EXPECT_FALSE(conf.loadFromFile(root.MakeDir("/folder.conf")));
    Pairs entries;
    conf.enumKeyValue("s", entries);
    EXPECT_EQ(entries, (Pairs{{"k", "v"}}));
}

TEST(ConfFileRead, TextAfterNulIsDropped) {
    // The explicit length 21 keeps the embedded NUL: "[s]\n" (4), "k=abc" (5), the NUL (1),
    // "def\n" (4) and "next=1\n" (7). The rest of the line after the NUL is dropped, and the next
    // line is read as usual.
    Loaded file(std::string("[s]\nk=abc\0def\nnext=1\n", 21));
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.conf.getValue("s", "k"), "abc");
    EXPECT_EQ(file.conf.getValue("s", "next"), "1");
}

// A line longer than a line of the file may be is refused whole, with a
// logged error, instead of coming back as several lines of its own; the lines
// around it are read as usual, also where the file is read in several blocks.
struct LongLineCase {
    const char* name;
    size_t valueLength;  // of "k=" + value
    // false ends the file with the long line, leaving out its line feed and the "after" line.
    bool lineFeed;
    // When false the line is refused, so k reads as "".
    bool kept;
    size_t padding = 0;  // digits added to the line before it
};

class ConfFileLongLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(ConfFileLongLine, ReadWholeOrRefused) {
    const LongLineCase& c = GetParam();
    // valueLength 1022 gives a 1020-character value and a 1022-character line.
    std::string value(c.valueLength - 2, 'v');
    // A piece of a split line would look like a key line of its own.
    value.replace(value.size() - 8, 4, "x=yy");
    // The padding moves where the long line starts: with none, "[s]\n" and "before=1\n" put it at
    // byte 13.
    const std::string before = "1" + std::string(c.padding, '0');
    std::string text = "[s]\nbefore=" + before + "\nk=" + value + (c.lineFeed ? "\nafter=2\n" : "");
    testsupport::LogCapture log;
    Loaded file(text);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.conf.getValue("s", "before"), before);
    Pairs entries;
    file.conf.enumKeyValue("s", entries);
    if (c.kept) {
        EXPECT_EQ(file.conf.getValue("s", "k"), value);
        EXPECT_FALSE(log.Contains("longer than"));
    } else {
        EXPECT_EQ(file.conf.getValue("s", "k"), "");
        EXPECT_TRUE(log.Contains("line 3 is longer than 1022 characters"));
    }
    // Nothing but the lines of the file: no note from a split-off line end,
    // no key from the middle of the long line.
    size_t expected = 1 + (c.kept ? 1 : 0) + (c.lineFeed ? 1 : 0);
    EXPECT_EQ(entries.size(), expected);
    if (c.lineFeed) {
        EXPECT_EQ(file.conf.getValue("s", "after"), "2");
    }
}

// With padding 1000 the lines before take 4 + 8 + 1000 + 1 = 1013 bytes, so the long line starts
// 11 bytes before the first 1 KiB block ends. Padding 1013 starts it at byte 1026, and 1026 + 1022
// puts its line feed at byte 2048, the first byte of the third block.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ConfFileLongLine,
    ::testing::Values(LongLineCase{"fits_1022", 1022, true, true},
                      LongLineCase{"refused_1023", 1023, true, false},
                      LongLineCase{"refused_5000", 5000, true, false},
                      LongLineCase{"fits_1022_at_end_of_file", 1022, false, true},
                      LongLineCase{"refused_1023_at_end_of_file", 1023, false, false},
                      // The file is read 1 KiB at a time: the long line
                      // begins near the end of the first block and ends in
                      // the second, or fills the second and its line feed
                      // opens the third.
                      LongLineCase{"fits_1022_across_blocks", 1022, true, true, 1000},
                      LongLineCase{"refused_1023_across_blocks", 1023, true, false, 1000},
                      LongLineCase{"fits_1022_line_feed_opens_a_block", 1022, true, true, 1013}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) {
        return std::string(info.param.name);
    });

// ---- The store

TEST(Conf, NewKeyGoesAfterItsSectionNewSectionAtTheEnd) {
    // Key "2" of a goes after a's last entry even though b was added in between. Setting "1" again
    // keeps its place and replaces its value.
    pcxx::Conf conf;
    conf.setValue("a", "1", "x");
    conf.setValue("b", "1", "y");
    conf.setValue("a", "2", "z");
    conf.setValue("c", "1", "w");
    conf.setValue("a", "1", "x2");
    Names sections;
    conf.enumSection(sections);
    EXPECT_EQ(sections, (Names{"a", "b", "c"}));
    Pairs a;
    conf.enumKeyValue("a", a);
    EXPECT_EQ(a, (Pairs{{"1", "x2"}, {"2", "z"}}));
}

// Lookups after removals and moves must give what a rebuild from the entry
// list gives: per lookup text, the value of its last entry in list order.
// Names that hold the separator, or make it overlap ("a@" + "^@b" against
// "a@@^" + "b"), share one lookup text between pairs.
class ListedConf : public pcxx::Conf {
public:
    // Exposes the protected entry list, whose elements are ((section, key), value) in list order.
    const EntryList& list() const { return entries_; }
};

struct ChangeOp {
    char op;  // 's' set, 'k' remove key, 'r' remove section, 'm' move section
    // For 's' these are section, key and value; for 'k' section and key; for 'r' the section; for
    // 'm' from and to.
    std::string a, b, c;
};

struct IndexCase {
    const char* name;
    std::vector<ChangeOp> ops;
};

void ExpectLookupsMatchList(const ListedConf& conf, const std::vector<std::string>& sections,
                            const std::vector<std::string>& keys) {
    // Built from the list in order, so a later entry with the same lookup text overwrites an
    // earlier one.
    std::map<std::string, std::string> expected;
    for (const auto& entry : conf.list()) {
        expected[pcxx::Conf::makeIndex(entry.first.first, entry.first.second)] = entry.second;
    }
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            auto found = expected.find(pcxx::Conf::makeIndex(section, key));
            // Every section and key pair is looked up, and an absent pair expects "".
            EXPECT_EQ(conf.getValue(section, key),
                      found == expected.end() ? std::string() : found->second)
                << "[" << section << "] " << key;
        }
        Pairs listed;
        conf.enumKeyValue(section, listed);
        Pairs walked;
        // enumKeyValue must list every entry of the section in list order, across every run of
        // that name.
        for (const auto& entry : conf.list()) {
            if (entry.first.first == section) {
                walked.emplace_back(entry.first.second, entry.second);
            }
        }
        EXPECT_EQ(listed, walked) << "[" << section << "]";
    }
    // empty() must agree with the list after every change.
    EXPECT_EQ(conf.empty(), conf.list().empty());
}

class ConfIndexAfterChanges : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ConfIndexAfterChanges, LookupsFollowTheList) {
    // The names include the pairs whose lookup texts coincide and the empty section name.
    const std::vector<std::string> sections = {"a", "b", "c", "n", "a@", "a@@^", "x", "x@^@y", ""};
    const std::vector<std::string> keys = {"1", "2", "3", "^@b", "b", "y@^@k", "k", "@^@"};
    ListedConf conf;
    for (const ChangeOp& op : GetParam().ops) {
        switch (op.op) {
            case 's':
                conf.setValue(op.a, op.b, op.c);
                break;
            case 'k':
                conf.rmKey(op.a, op.b);
                break;
            case 'r':
                conf.rmSection(op.a);
                break;
            default:
                conf.mvSection(op.a, op.b);
                break;
        }
        // Checked after each change, so a lookup that has gone out of step is caught at the step
        // that caused it.
        ExpectLookupsMatchList(conf, sections, keys);
    }
}

// The cases remove keys already gone and sections that are absent, and move absent sections and a
// section onto itself. They also move onto existing names, so that a key is held twice, and they
// use names whose lookup texts coincide.
const IndexCase kIndexCases[] = {
    {"remove_middle_key",
     {{'s', "a", "1", "x"},
      {'s', "a", "2", "y"},
      {'s', "a", "3", "z"},
      {'k', "a", "2", ""},
      {'k', "a", "2", ""},
      {'k', "n", "1", ""},
      {'k', "a", "1", ""},
      {'k', "a", "3", ""}}},
    {"remove_section_and_absent_section",
     {{'s', "a", "1", "x"},
      {'s', "b", "1", "y"},
      {'r', "n", "", ""},
      {'r', "a", "", ""},
      {'s', "a", "1", "again"},
      {'r', "b", "", ""},
      {'r', "a", "", ""}}},
    {"move_to_new_name",
     {{'s', "a", "1", "x"},
      {'s', "a", "2", "y"},
      {'s', "b", "1", "z"},
      {'m', "a", "n", ""},
      {'s', "n", "3", "w"},
      {'m', "n", "a", ""},
      {'m', "c", "a", ""},
      {'m', "a", "a", ""}}},
    {"move_onto_existing_then_remove_copies",
     {{'s', "a", "1", "a1"},
      {'s', "a", "2", "a2"},
      {'s', "b", "1", "b1"},
      {'s', "c", "1", "c1"},
      {'m', "a", "c", ""},
      {'s', "c", "3", "new"},
      {'k', "c", "1", ""},
      {'k', "c", "1", ""},
      {'s', "b", "2", "b2"},
      {'m', "c", "b", ""},
      {'r', "b", "", ""}}},
    {"moved_back_and_forth_with_later_copy_winning",
     {{'s', "b", "1", "b1"},
      {'s', "a", "1", "a1"},
      {'m', "b", "a", ""},
      {'m', "a", "c", ""},
      {'s', "c", "1", "both"},
      {'k', "c", "1", ""},
      {'m', "c", "", ""},
      {'k', "", "1", ""}}},
    {"overlapping_separator",
     {{'s', "a@", "^@b", "first"},
      {'s', "a@@^", "b", "second"},
      {'k', "a@@^", "b", ""},
      {'s', "a@@^", "b", "third"},
      {'r', "a@", "", ""},
      {'s', "a@", "^@b", "fourth"},
      {'m', "a@@^", "n", ""},
      {'m', "n", "a@@^", ""},
      {'m', "a@", "a", ""}}},
    {"separator_inside_names",
     {{'s', "x@^@y", "k", "in_section"},
      {'s', "x", "y@^@k", "in_key"},
      {'s', "x", "k", "plain"},
      {'k', "x", "y@^@k", ""},
      {'s', "x", "y@^@k", "back"},
      {'m', "x", "x@^@y", ""},
      {'r', "x@^@y", "", ""},
      {'s', "a", "@^@", "only"},
      {'m', "a", "b", ""},
      {'k', "b", "@^@", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfIndexAfterChanges, ::testing::ValuesIn(kIndexCases),
                         [](const ::testing::TestParamInfo<IndexCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Conf, ModiValue) {
    pcxx::Conf conf;
    // Setting "" on an absent key counts as no change and adds nothing. Setting "" on a held key
    // is a change, and the key stays.
    EXPECT_FALSE(conf.modiValue("s", "k", ""));
    EXPECT_TRUE(conf.empty());
    EXPECT_TRUE(conf.modiValue("s", "k", "v"));
    EXPECT_FALSE(conf.modiValue("s", "k", "v"));
    EXPECT_TRUE(conf.modiValue("s", "k", ""));
    EXPECT_EQ(conf.getValue("s", "k"), "");
    EXPECT_FALSE(conf.empty());
}

TEST(Conf, QueryCaseSection) {
    pcxx::Conf conf;
    conf.setValue("other", "k", "v");
    conf.setValue("Web_Browser", "browser_type", "1");
    std::string out = "untouched";
    // Matches the whole name ignoring case and returns it as stored. On a miss, out keeps what it
    // held, and a prefix does not match.
    EXPECT_TRUE(conf.queryCaseSection("WEB_BROWSER", out));
    EXPECT_EQ(out, "Web_Browser");
    out = "untouched";
    EXPECT_FALSE(conf.queryCaseSection("web_browse", out));
    EXPECT_EQ(out, "untouched");
}

TEST(Conf, EmptySectionNameAtTheStartIsNotListed) {
    pcxx::ConfFile conf;
    // The entry with the empty section name is neither listed nor saved.
    conf.setValue("", "lost", "1");
    conf.setValue("s", "k", "v");
    Names sections;
    conf.enumSection(sections);
    EXPECT_EQ(sections, (Names{"s"}));
    testsupport::TempRoot root;
    ASSERT_TRUE(conf.saveToFile(root.path() + "/c.conf"));
    EXPECT_EQ(testsupport::ReadFile(root.path() + "/c.conf"), "[s]\nk=v\n");
}

// Removing and moving keep the lookups in step with what is saved.
TEST(ConfIndex, RemoveKey) {
    Loaded file("[s]\na=1\nb=2\n[t]\na=9\n");
    file.conf.rmKey("s", "a");
    EXPECT_EQ(file.conf.getValue("s", "a"), "");
    EXPECT_EQ(file.conf.getValue("t", "a"), "9");
    // An absent key counts as empty, so setting "" changes nothing.
    EXPECT_FALSE(file.conf.modiValue("s", "a", ""));
    EXPECT_EQ(file.Saved(), "[s]\nb=2\n[t]\na=9\n");
    ExpectIndexMatchesFile(file.conf, file.path);

    file.conf.rmKey("s", "b");
    file.conf.rmKey("t", "a");
    // Once the last entry goes, the store is empty.
    EXPECT_TRUE(file.conf.empty());
}

TEST(ConfIndex, RemoveSection) {
    Loaded file("[s]\na=1\n[t]\nb=2\n");
    file.conf.rmSection("s");
    EXPECT_EQ(file.conf.getValue("s", "a"), "");
    // The removed section comes back as new, at the end of the list after t.
    EXPECT_TRUE(file.conf.modiValue("s", "a", "1"));
    EXPECT_EQ(file.Saved(), "[t]\nb=2\n[s]\na=1\n");
    ExpectIndexMatchesFile(file.conf, file.path);
}

TEST(ConfIndex, MoveSectionToNewName) {
    Loaded file("[app_0]\nid=17\nicon=a.png\n[app_1]\nid=18\n");
    file.conf.mvSection("app_0", "app_9");
    EXPECT_EQ(file.conf.getValue("app_0", "id"), "");
    EXPECT_EQ(file.conf.getValue("app_9", "id"), "17");
    // The moved section keeps its place in the file.
    EXPECT_EQ(file.Saved(), "[app_9]\nid=17\nicon=a.png\n[app_1]\nid=18\n");
    ExpectIndexMatchesFile(file.conf, file.path);
}

TEST(ConfIndex, MoveSectionOntoExistingOne) {
    Loaded file("[a]\nx=1\ny=2\n[b]\nx=10\nz=30\n[c]\nq=0\n");
    // b's entries take the name a; the runs of a are now adjacent and are listed once.
    file.conf.mvSection("b", "a");
    Names sections;
    file.conf.enumSection(sections);
    EXPECT_EQ(sections, (Names{"a", "c"}));
    file.conf.mvSection("c", "a");
    file.conf.enumSection(sections);
    EXPECT_EQ(sections, (Names{"a"}));

    // The key held twice answers with the value a reload gives.
    EXPECT_EQ(file.conf.getValue("a", "x"), "10");
    EXPECT_EQ(file.conf.getValue("b", "z"), "");
    ExpectIndexMatchesFile(file.conf, file.path);

    // Two runs of one name: each listing writes the whole section.
    pcxx::ConfFile split;
    // Here a run of b lies between the two runs of a, so enumSection lists a twice.
    split.setValue("a", "x", "1");
    split.setValue("b", "y", "2");
    split.setValue("c", "x", "3");
    split.mvSection("c", "a");
    split.enumSection(sections);
    EXPECT_EQ(sections, (Names{"a", "b", "a"}));
    ASSERT_TRUE(split.saveToFile(file.path));
    EXPECT_EQ(testsupport::ReadFile(file.path), "[a]\nx=1\nx=3\n[b]\ny=2\n[a]\nx=1\nx=3\n");
    // The last entry in list order answers the lookup.
    EXPECT_EQ(split.getValue("a", "x"), "3");
    ExpectIndexMatchesFile(split, file.path);

    // Setting the doubled key sets both copies; removing one leaves the other.
    split.setValue("a", "x", "7");
    ExpectIndexMatchesFile(split, file.path);
    EXPECT_EQ(split.getValue("a", "x"), "7");
    split.rmKey("a", "x");
    EXPECT_EQ(split.getValue("a", "x"), "7");
    split.rmKey("a", "x");
    EXPECT_EQ(split.getValue("a", "x"), "");
    // b's entry remains.
    EXPECT_FALSE(split.empty());
}

// ---- Writing

TEST(ConfFileWrite, NoteKeySetByCallerIsWrittenBare) {
    testsupport::TempRoot root;
    pcxx::ConfFile conf;
    // A note key is written as its value alone. The header section is written without a section
    // line, at its place in the list.
    conf.setValue("s", "__m_note_custom", "# caller's comment");
    conf.setValue("s", "k", "v");
    conf.setValue("__g_header__", "version", "2");
    ASSERT_TRUE(conf.saveToFile(root.path() + "/c.conf"));
    EXPECT_EQ(testsupport::ReadFile(root.path() + "/c.conf"),
              "[s]\n# caller's comment\nk=v\nversion=2\n");
}

TEST(ConfFileWrite, UnwritableEntriesAreLeftOutOthersStayIntact) {
    testsupport::TempRoot root;
    std::string path = root.path() + "/shortcut.conf";
    pcxx::ConfFile conf;
    std::string fits(1022 - 2, 'f');     // "k=" + value is 1022 characters
    std::string tooLong(1023 - 2, 't');  // one more
    conf.setValue("a", "k", fits);
    conf.setValue("a", "l", tooLong);
    // A value holding a line feed is refused, so it cannot add a section of its own on reload.
    conf.setValue("a", "broken", "x\n[evil]\ny=1");
    conf.setValue("a", "after", "1");
    // "[" + 1021 characters + "]" makes a 1023-character line, one over the limit. The log names
    // the section by its first 32 characters and "...".
    conf.setValue(std::string(1021, 's'), "k", "v");
    conf.setValue("b", "k", "2");
    testsupport::LogCapture log;
    // The save still succeeds even though entries are left out.
    ASSERT_TRUE(conf.saveToFile(path));
    EXPECT_EQ(testsupport::ReadFile(path), "[a]\nk=" + fits + "\nafter=1\n[b]\nk=2\n");
    EXPECT_TRUE(log.Contains("entry l of section [a] cannot be written"));
    EXPECT_TRUE(log.Contains("entry broken of section [a] cannot be written"));
    EXPECT_TRUE(log.Contains("section [" + std::string(32, 's') + "...] cannot be written"));

    pcxx::ConfFile back;
    ASSERT_TRUE(back.loadFromFile(path));
    EXPECT_EQ(back.getValue("a", "k"), fits);
    EXPECT_EQ(back.getValue("evil", "y"), "");
    EXPECT_EQ(back.getValue("b", "k"), "2");
}

TEST(ConfFileWrite, ReplacesFileAtomicallyKeepingItsMode) {
    testsupport::TempRoot root;
    // Written with mode 0600, which the save must keep.
    std::string path = root.WriteFile("/etc/morvane/hastor/csclient.conf", "[s]\nk=old\n", 0600);
    pcxx::ConfFile conf;
    ASSERT_TRUE(conf.loadFromFile(path));
    conf.setValue("s", "k", "new");
    ASSERT_TRUE(conf.saveToFile(path));
    EXPECT_EQ(testsupport::ReadFile(path), "[s]\nk=new\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    DIR* dir = opendir((root.path() + "/etc/morvane/hastor").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    // No other file remains in the folder after the file is replaced.
    EXPECT_EQ(names, (std::vector<std::string>{"csclient.conf"}));
}

// A save that breaks off part-way (here: at the file size limit) reports the
// failure and leaves the saved logins as they were.
TEST(ConfFileWrite, BrokenOffSaveKeepsOldFile) {
    testsupport::TempRoot root;
    const std::string old = "[userconf_https://vdc.example.com:443_alice]\nusername=alice\n";
    std::string path = root.WriteFile("/etc/morvane/hastor/csclient.conf", old, 0600);
    pcxx::ConfFile conf;
    ASSERT_TRUE(conf.loadFromFile(path));
    // Each section line with its 64-character value takes over 100 bytes, so 200 of them pass the
    // 4096-byte limit set below.
    for (int i = 0; i < 200; ++i) {
        conf.setValue("userconf_https://vdc.example.com:443_user" + pcxx::ConfFile::intToStr(i),
                      "userpwd", std::string(64, 'a'));
    }

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
    // process.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    // Only the soft limit is lowered, so the saved limits can be restored.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = conf.saveToFile(path);
    // Restored before any check, so a failed expectation does not leave the limit in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &oldAction, nullptr);

    EXPECT_FALSE(ok);
    // The old file reads back whole, so the partial write never replaced it.
    EXPECT_EQ(testsupport::ReadFile(path), old);
}

TEST(ConfFileWrite, FailureKeepsOldFile) {
    testsupport::TempRoot root;
    pcxx::ConfFile conf;
    conf.setValue("s", "k", "v");
    EXPECT_FALSE(conf.saveToFile(root.path() + "/no/such/folder/c.conf"));
    // A folder in the file's place is not replaced.
    std::string folder = root.MakeDir("/taken.conf");
    EXPECT_FALSE(conf.saveToFile(folder));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Root may write a 0444 file, so this part runs only for other users.
    if (geteuid() != 0) {
        // A file we may not write stays as it is, as when it was rewritten in place.
        std::string readOnly = root.WriteFile("/ro.conf", "[s]\nk=old\n", 0444);
        EXPECT_FALSE(conf.saveToFile(readOnly));
        EXPECT_EQ(testsupport::ReadFile(readOnly), "[s]\nk=old\n");
    }
}

// A file of thousands of lines, each section in two blocks: the second block's
// note replaces the first's, its known keys keep their first place with the
// later value, and its new keys follow the section's last entry. Saved, it is
// the merged file, line for line.
TEST(ConfFileRead, ThousandsOfLinesMergeAsFewDo) {
    // Each section's first block sets k0 to k9 to v, and its second sets k0 to k4 and k10 to k14
    // to w. In the merge, k0 to k4 keep their places with w, k5 to k9 keep v, and k10 to k14
    // follow them.
    const int kSections = 300;
    std::string first;
    std::string second;
    std::string expected = "; header\nversion=1\n";
    for (int i = 0; i < kSections; ++i) {
        const std::string name = "[s" + std::to_string(i) + "]\n";
        first += name + "; first " + std::to_string(i) + "\n";
        second += name + "; second " + std::to_string(i) + "\n";
        expected += name + "; second " + std::to_string(i) + "\n";
        for (int k = 0; k < 10; ++k) {
            first += "k" + std::to_string(k) + "=v" + std::to_string(i) + "\n";
        }
        for (int k = 0; k < 15; ++k) {
            const std::string key = "k" + std::to_string(k);
            if (k < 5 || k >= 10) {
                second += key + " = w" + std::to_string(i) + "\n";
            }
            expected += key + "=" + (k < 5 || k >= 10 ? "w" : "v") + std::to_string(i) + "\n";
        }
    }
    Loaded loaded("; header\nversion=1\n" + first + second);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.conf.getValue("s0", "k0"), "w0");
    EXPECT_EQ(loaded.conf.getValue("s299", "k9"), "v299");
    EXPECT_EQ(loaded.conf.getValue("s150", "k14"), "w150");
    EXPECT_EQ(loaded.conf.getValue("s150", "__m_note0"), "; second 150");
    Names sections;
    loaded.conf.enumSection(sections);
    // 300 sections plus the header.
    EXPECT_EQ(sections.size(), kSections + 1u);
    EXPECT_EQ(loaded.Saved(), expected);

    // Changes after the load land where a small file's would.
    loaded.conf.setValue("s7", "added", "x");
    loaded.conf.setValue("s0", "k3", "changed");
    // Removing k0 and setting it again appends it after the section's last entry, k14.
    loaded.conf.rmKey("s1", "k0");
    loaded.conf.setValue("s1", "k0", "back");
    loaded.conf.setValue("new", "k", "v");
    std::string saved = loaded.Saved();
    EXPECT_NE(saved.find("k14=w7\nadded=x\n[s8]\n"), std::string::npos);
    EXPECT_NE(saved.find("[s0]\n; second 0\nk0=w0\nk1=w0\nk2=w0\nk3=changed\n"), std::string::npos);
    EXPECT_NE(saved.find("k14=w1\nk0=back\n[s2]\n"), std::string::npos);
    // "[new]\nk=v\n" is 10 characters; a new section goes at the end of the file.
    EXPECT_EQ(saved.compare(saved.size() - 10, 10, "[new]\nk=v\n"), 0)
        << saved.substr(saved.size() - 40);
    ExpectIndexMatchesFile(loaded.conf, loaded.path);
}

// A copy is a store of its own: changing either leaves the other as it was.
TEST(ConfStore, CopiesAreIndependent) {
    pcxx::ConfFile original;
    original.setValue("a", "k", "1");
    original.setValue("b", "k", "2");
    original.mvSection("b", "a");  // "a" in two runs, "k" twice

    // Copy construction gives a store of its own. In the copy, setting the doubled "k" sets both
    // of its entries.
    pcxx::ConfFile copy(original);
    copy.setValue("a", "k", "changed");
    copy.setValue("a", "new", "x");
    copy.setValue("c", "k", "3");

    pcxx::ConfFile assigned;
    assigned.setValue("z", "z", "z");
    // Assignment replaces the earlier content, so "z" is gone.
    assigned = original;
    assigned.setValue("a", "other", "y");

    Pairs entries;
    original.enumKeyValue("a", entries);
    EXPECT_EQ(entries, (Pairs{{"k", "1"}, {"k", "2"}}));
    EXPECT_EQ(original.getValue("c", "k"), "");
    copy.enumKeyValue("a", entries);
    EXPECT_EQ(entries, (Pairs{{"k", "changed"}, {"k", "changed"}, {"new", "x"}}));
    assigned.enumKeyValue("a", entries);
    EXPECT_EQ(entries, (Pairs{{"k", "1"}, {"k", "2"}, {"other", "y"}}));
    EXPECT_EQ(assigned.getValue("z", "z"), "");
    Names sections;
    copy.enumSection(sections);
    EXPECT_EQ(sections, (Names{"a", "c"}));
}

}  // namespace
