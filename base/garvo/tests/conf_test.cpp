/*
 * Tests the C handle API over a section/key/value configuration store, plus one-shot calls that
 * act on a file by path. A handle comes from conf_new, from conf_new_ex(path), or from any
 * pcxx::ConfFile converted to void*. It is filled with conf_set or conf_load, read with conf_get
 * or conf_get_ex, changed with conf_modify and the removal and move calls, written with conf_save
 * and freed with conf_delete. Each test writes its files under a TempRoot and compares return
 * values and whole file texts. The '#'-filled Out buffer lets a test prove that a failed read
 * wrote nothing, not even a terminator.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "garvo/ConfFile.h"
#include "garvo/conf.h"

namespace {

// Three sections behind a leading comment line, with one key whose value is empty; clientname's
// value is 11 characters, which is the length several tests expect back.
const char kHastorConf[] =
    "# client settings\n"
    "[web_browser]\n"
    "browser_type=2\n"
    "[fennig]\n"
    "ischeckedsetphonehint=1\n"
    "empty=\n"
    "[hastor]\n"
    "clientname=DESKTOP-7Q2\n";

// Succeeds for any path stat can resolve, directories included; the tests use it to show that a
// failed call created no file.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A buffer that shows whether a call wrote into it.
struct Out {
    // Every byte starts as '#', so any write, even a lone terminator, is visible.
    Out() { memset(bytes, '#', sizeof(bytes)); }
    // Checks all 64 bytes, not just the first, so a write anywhere in the buffer counts.
    bool Untouched() const {
        for (char c : bytes) {
            if (c != '#') {
                return false;
            }
        }
        return true;
    }
    // 64 bytes holds every value read through it here, e.g. "DESKTOP-7Q2" plus terminator is 12.
    char bytes[64];
};

// conf_get_ex returns the value's length only when outSize leaves room for the value and its
// terminator, and otherwise returns 0 without writing.
TEST(ConfHandle, GetAndGetExBounds) {
    void* conf = conf_new();
    ASSERT_NE(conf, nullptr);
    conf_set(conf, "hastor", "clientname", "DESKTOP-7Q2");  // 11 characters
    conf_set(conf, "hastor", "empty", "");

    struct Case {
        int outSize;
        int result;
    };
    // Tracing the 11-character value: size 11 leaves no room for the terminator and gives 0; size
    // 12 is exactly 11+1 and gives 11; size 64 also gives 11; sizes 0 and -1 give 0.
    for (const Case& c : {Case{11, 0}, Case{12, 11}, Case{64, 11}, Case{0, 0}, Case{-1, 0}}) {
        Out out;
        EXPECT_EQ(conf_get_ex(conf, "hastor", "clientname", out.bytes, c.outSize), c.result)
            << "outSize " << c.outSize;
        // A result of 0 must mean nothing at all was written.
        if (c.result == 0) {
            EXPECT_TRUE(out.Untouched());
        } else {
            EXPECT_STREQ(out.bytes, "DESKTOP-7Q2");
        }
    }

    Out out;
    // conf_get takes no size and reports the same length of 11.
    EXPECT_EQ(conf_get(conf, "hastor", "clientname", out.bytes), 11);
    EXPECT_STREQ(out.bytes, "DESKTOP-7Q2");
    // An empty value and an absent key both read as 0 with nothing written, so the result alone
    // cannot tell them apart.
    for (const char* key : {"empty", "absent"}) {
        Out none;
        EXPECT_EQ(conf_get(conf, "hastor", key, none.bytes), 0) << key;
        EXPECT_EQ(conf_get_ex(conf, "hastor", key, none.bytes, 64), 0) << key;
        EXPECT_TRUE(none.Untouched()) << key;
    }
    conf_delete(conf);
}

// conf_get has no size argument: its callers pass CONF_GET_BUFFER_SIZE bytes,
// and a longer value set by a program is refused rather than overrun them.
TEST(ConfHandle, GetRefusesValueLongerThanItsBuffer) {
    void* conf = conf_new();
    // fits plus its terminator fills CONF_GET_BUFFER_SIZE bytes exactly; tooLong is one character
    // more and so cannot fit.
    std::string fits(CONF_GET_BUFFER_SIZE - 1, 'a');
    std::string tooLong(CONF_GET_BUFFER_SIZE, 'b');
    conf_set(conf, "s", "fits", fits.c_str());
    conf_set(conf, "s", "long", tooLong.c_str());
    // The 16 extra '#' bytes past CONF_GET_BUFFER_SIZE expose any write beyond the size conf_get
    // assumes.
    std::vector<char> out(CONF_GET_BUFFER_SIZE + 16, '#');
    // Collects log output while it lives, so the refusal message can be checked.
    testsupport::LogCapture log;
    EXPECT_EQ(conf_get(conf, "s", "long", out.data()), 0);
    EXPECT_EQ(out[0], '#');
    // The logged count is tooLong's length, so this expectation holds only while
    // CONF_GET_BUFFER_SIZE is 1024.
    EXPECT_TRUE(log.Contains("value of [s] long is 1024 characters"));
    EXPECT_EQ(conf_get(conf, "s", "fits", out.data()), CONF_GET_BUFFER_SIZE - 1);
    EXPECT_EQ(std::string(out.data()), fits);
    // The terminator of the fitting value lands at index CONF_GET_BUFFER_SIZE-1, so the next byte
    // must still be '#'.
    EXPECT_EQ(out[CONF_GET_BUFFER_SIZE], '#');
    // conf_get_ex goes by the caller's size.
    std::vector<char> big(4096);
    // The same value that conf_get refused comes back whole, because 1024 characters plus
    // terminator fit in 4096.
    EXPECT_EQ(conf_get_ex(conf, "s", "long", big.data(), 4096), CONF_GET_BUFFER_SIZE);
    conf_delete(conf);
}

// Covers conf_empty, conf_modify's changed/unchanged result, key and section removal, section
// renaming and case-insensitive section lookup.
TEST(ConfHandle, EmptyModifyAndRemovals) {
    // A null handle counts as empty.
    EXPECT_TRUE(conf_empty(nullptr));
    void* conf = conf_new();
    EXPECT_TRUE(conf_empty(conf));
    // Modifying a key that does not exist returns false and adds nothing, so the store stays
    // empty.
    EXPECT_FALSE(conf_modify(conf, "fennig", "ischeckedsetphonehint", ""));
    EXPECT_TRUE(conf_empty(conf));
    conf_set(conf, "fennig", "ischeckedsetphonehint", "1");
    EXPECT_FALSE(conf_empty(conf));
    // conf_modify returns true only when the new value differs: "1" over "1" is false, "0" over
    // "1" is true.
    EXPECT_FALSE(conf_modify(conf, "fennig", "ischeckedsetphonehint", "1"));
    EXPECT_TRUE(conf_modify(conf, "fennig", "ischeckedsetphonehint", "0"));

    // A removed key is gone from lookups too.
    conf_rm_key(conf, "fennig", "ischeckedsetphonehint");
    Out out;
    EXPECT_EQ(conf_get(conf, "fennig", "ischeckedsetphonehint", out.bytes), 0);
    // With its only key removed, the section no longer makes the store count as non-empty.
    EXPECT_TRUE(conf_empty(conf));

    conf_set(conf, "app_0", "id", "17");
    // Renames app_0 to app_3, so the key is found only under the new name.
    conf_mv_section(conf, "app_0", "app_3");
    EXPECT_EQ(conf_get_ex(conf, "app_0", "id", out.bytes, 64), 0);
    // 2 is the length of "17".
    EXPECT_EQ(conf_get_ex(conf, "app_3", "id", out.bytes, 64), 2);
    conf_rm_section(conf, "app_3");
    EXPECT_EQ(conf_get_ex(conf, "app_3", "id", out.bytes, 64), 0);

    conf_set(conf, "Web_Browser", "browser_type", "1");
    std::string name;
    // Matches "web_browser" against the stored "Web_Browser" regardless of case and reports the
    // stored spelling through name.
    EXPECT_TRUE(conf_query_case_section(conf, "web_browser", name));
    EXPECT_EQ(name, "Web_Browser");
    // conf_clear drops every section, so the handle is empty again but still usable until
    // conf_delete.
    conf_clear(conf);
    EXPECT_TRUE(conf_empty(conf));
    conf_delete(conf);
}

// conf_load merges the file into entries already in the handle, and conf_save writes sections in
// the store's order.
TEST(ConfHandle, LoadMergesAndSaveWritesBack) {
    testsupport::TempRoot root;
    std::string path = root.WriteFile("/etc/morvane/hastor/hastor.conf", kHastorConf);
    void* conf = conf_new();
    // The file's browser_type=2 replaces this preset "0", while the unrelated [mine] entry
    // survives the load.
    conf_set(conf, "web_browser", "browser_type", "0");
    conf_set(conf, "mine", "kept", "yes");
    ASSERT_TRUE(conf_load(conf, path.c_str()));
    Out out;
    // Reads the file's "2", length 1; a size of 8 is enough for every value read here.
    EXPECT_EQ(conf_get_ex(conf, "web_browser", "browser_type", out.bytes, 8), 1);
    EXPECT_STREQ(out.bytes, "2");
    EXPECT_EQ(conf_get_ex(conf, "mine", "kept", out.bytes, 8), 3);

    conf_set(conf, "fennig", "ischeckedsetphonehint", "0");
    ASSERT_TRUE(conf_save(conf, path.c_str()));
    conf_delete(conf);
    // Sections set before the load come first, in the order they were set. The file's comment,
    // which stood before [web_browser], is written before [fennig], the first section the load
    // added. The changed hint keeps its place, and empty= keeps its line.
    EXPECT_EQ(testsupport::ReadFile(path),
              "[web_browser]\nbrowser_type=2\n"
              "[mine]\nkept=yes\n"
              "# client settings\n"
              "[fennig]\nischeckedsetphonehint=0\nempty=\n"
              "[hastor]\nclientname=DESKTOP-7Q2\n");
}

// conf_new_ex returns a handle only for a path it can read as a file; a null path, a missing file
// and a directory all give null.
TEST(ConfHandle, NewExFailsOnUnreadableFile) {
    testsupport::TempRoot root;
    EXPECT_EQ(conf_new_ex(nullptr), nullptr);
    EXPECT_EQ(conf_new_ex((root.path() + "/missing.conf").c_str()), nullptr);
    EXPECT_EQ(conf_new_ex(root.MakeDir("/folder.conf").c_str()), nullptr);
    std::string path = root.WriteFile("/etc/morvane/hastor/hastor.conf", kHastorConf);
    void* conf = conf_new_ex(path.c_str());
    ASSERT_NE(conf, nullptr);
    Out out;
    EXPECT_EQ(conf_get_ex(conf, "hastor", "clientname", out.bytes, 64), 11);
    void* other = conf_new();
    // conf_load on a missing file returns false.
    EXPECT_FALSE(conf_load(other, (root.path() + "/missing.conf").c_str()));
    conf_delete(other);
    conf_delete(conf);
}

// A store derived from ConfFile keeps its own file operations and destructor
// behind the handle.
class RecordingConf : public pcxx::ConfFile {
public:
    // Records into a vector it does not own, so the vector must outlive this object.
    explicit RecordingConf(std::vector<std::string>* calls) : calls_(calls) {}
    // Logs "destroy" so the test can see conf_delete reach the derived destructor.
    ~RecordingConf() override { calls_->push_back("destroy"); }
    // Ignores the file and stores one value through the base setValue, so the test can see
    // conf_load run this override.
    bool loadFromFile(const std::string& path) override {
        calls_->push_back("load " + path);
        setValue("derived", "k", "v");
        return true;
    }
    // Returns false so the test can see conf_save report the override's result.
    bool saveToFile(const std::string& path) override {
        calls_->push_back("save " + path);
        return false;
    }

private:
    std::vector<std::string>* calls_;
};

TEST(ConfHandle, DerivedStoreOverridesAreUsed) {
    std::vector<std::string> calls;
    // Converts to pcxx::ConfFile* before void*, so the handle holds the base-class pointer.
    void* conf = static_cast<pcxx::ConfFile*>(new RecordingConf(&calls));
    EXPECT_TRUE(conf_load(conf, "in"));
    Out out;
    // The value set inside the override is readable through the handle: "v", length 1.
    EXPECT_EQ(conf_get_ex(conf, "derived", "k", out.bytes, 64), 1);
    EXPECT_FALSE(conf_save(conf, "out"));
    conf_delete(conf);
    // The order of the calls proves that load, save and destruction each went through the derived
    // class.
    EXPECT_EQ(calls, (std::vector<std::string>{"load in", "save out", "destroy"}));
}

// Passing null for any one argument of each call must return 0 or false and leave the handle, the
// output buffer and the file unchanged.
TEST(ConfHandle, NullArgumentsHaveNoEffect) {
    testsupport::TempRoot root;
    std::string path = root.WriteFile("/etc/morvane/hastor/hastor.conf", kHastorConf);
    const char* p = path.c_str();
    void* conf = conf_new_ex(p);
    ASSERT_NE(conf, nullptr);
    // Must still read "#" after every case, proving no call wrote output.
    char out[64] = "#";

    struct Case {
        const char* name;
        std::function<long()> call;  // the result as a number
    };
    // Each case adds up the results of its calls, with a different argument null in each call;
    // cases made only of void calls return 0 and are judged by the checks that follow.
    const std::vector<Case> cases = {
        {"conf_load", [&] { return (long)conf_load(nullptr, p) + conf_load(conf, nullptr); }},
        {"conf_save", [&] { return (long)conf_save(nullptr, p) + conf_save(conf, nullptr); }},
        {"conf_get",
         [&] {
             return (long)conf_get(nullptr, "hastor", "clientname", out) +
                    conf_get(conf, nullptr, "clientname", out) +
                    conf_get(conf, "hastor", nullptr, out) +
                    conf_get(conf, "hastor", "clientname", nullptr);
         }},
        {"conf_get_ex",
         [&] {
             return (long)conf_get_ex(nullptr, "hastor", "clientname", out, 64) +
                    conf_get_ex(conf, nullptr, "clientname", out, 64) +
                    conf_get_ex(conf, "hastor", nullptr, out, 64) +
                    conf_get_ex(conf, "hastor", "clientname", nullptr, 64);
         }},
        {"conf_set",
         [&] {
             conf_set(nullptr, "hastor", "clientname", "x");
             conf_set(conf, nullptr, "clientname", "x");
             conf_set(conf, "hastor", nullptr, "x");
             conf_set(conf, "hastor", "clientname", nullptr);
             return 0L;
         }},
        {"conf_modify",
         [&] {
             return (long)conf_modify(nullptr, "hastor", "clientname", "x") +
                    conf_modify(conf, nullptr, "clientname", "x") +
                    conf_modify(conf, "hastor", nullptr, "x") +
                    conf_modify(conf, "hastor", "clientname", nullptr);
         }},
        {"conf_rm",
         [&] {
             conf_rm_key(nullptr, "hastor", "clientname");
             conf_rm_key(conf, nullptr, "clientname");
             conf_rm_key(conf, "hastor", nullptr);
             conf_rm_section(nullptr, "hastor");
             conf_rm_section(conf, nullptr);
             conf_mv_section(nullptr, "hastor", "x");
             conf_mv_section(conf, nullptr, "x");
             conf_mv_section(conf, "hastor", nullptr);
             conf_clear(nullptr);
             // conf_delete on null must be harmless.
             conf_delete(nullptr);
             return 0L;
         }},
        {"conf_query_case_section",
         [&] {
             std::string name;
             return (long)conf_query_case_section(nullptr, "hastor", name);
         }},
        {"config_file_get",
         [&] {
             // The file-based reads take a path instead of a handle, so p stands where conf did.
             return (long)config_file_get(nullptr, "hastor", "clientname", out) +
                    config_file_get(p, nullptr, "clientname", out) +
                    config_file_get(p, "hastor", nullptr, out) +
                    config_file_get(p, "hastor", "clientname", nullptr);
         }},
        {"conf_file_get",
         [&] {
             return (long)conf_file_get(nullptr, "hastor", "clientname", out, 64) +
                    conf_file_get(p, nullptr, "clientname", out, 64) +
                    conf_file_get(p, "hastor", nullptr, out, 64) +
                    conf_file_get(p, "hastor", "clientname", nullptr, 64);
         }},
        {"conf_file_changes",
         [&] {
             // p names a real file, so these checks also prove that no null argument made a call
             // rewrite it.
             return (long)conf_file_set(nullptr, "hastor", "clientname", "x") +
                    conf_file_set(p, nullptr, "clientname", "x") +
                    conf_file_set(p, "hastor", nullptr, "x") +
                    conf_file_set(p, "hastor", "clientname", nullptr) +
                    conf_file_rmkey(nullptr, "hastor", "clientname") +
                    conf_file_rmkey(p, nullptr, "clientname") +
                    conf_file_rmkey(p, "hastor", nullptr) + conf_file_rmsection(nullptr, "hastor") +
                    conf_file_rmsection(p, nullptr) + conf_file_mvsection(nullptr, "hastor", "x") +
                    conf_file_mvsection(p, nullptr, "x") +
                    conf_file_mvsection(p, "hastor", nullptr);
         }},
    };
    // After each case, out, the handle's clientname (length 11) and the file's text must all be
    // unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0L) << c.name;
        EXPECT_STREQ(out, "#") << c.name;
        Out value;
        EXPECT_EQ(conf_get_ex(conf, "hastor", "clientname", value.bytes, 64), 11) << c.name;
        EXPECT_EQ(testsupport::ReadFile(path), kHastorConf) << c.name;
    }
    conf_delete(conf);
}

// ---- One call per file operation

TEST(ConfFileCalls, Get) {
    testsupport::TempRoot root;
    std::string path = root.WriteFile("/etc/morvane/hastor/clientname.conf",
                                      "[hastor]\nclientname=thin-client-04\n");
    char out[CONF_GET_BUFFER_SIZE];
    // config_file_get takes no size, so out has CONF_GET_BUFFER_SIZE bytes; "thin-client-04" is 14
    // characters.
    EXPECT_EQ(config_file_get(path.c_str(), "hastor", "clientname", out), 14);
    EXPECT_STREQ(out, "thin-client-04");
    // 15 bytes fit 14 characters plus terminator; 14 bytes leave no room for it and give 0.
    EXPECT_EQ(conf_file_get(path.c_str(), "hastor", "clientname", out, 15), 14);
    EXPECT_EQ(conf_file_get(path.c_str(), "hastor", "clientname", out, 14), 0);

    std::string missing = root.path() + "/missing.conf";
    EXPECT_EQ(config_file_get(missing.c_str(), "hastor", "clientname", out), 0);
    EXPECT_EQ(conf_file_get(missing.c_str(), "hastor", "clientname", out, 64), 0);
    // Reading a missing file does not create it.
    EXPECT_FALSE(Exists(missing));
}

// Set, key removal, section removal and section move all return false on a missing file and create
// nothing.
TEST(ConfFileCalls, ChangesNeverCreateAFile) {
    testsupport::TempRoot root;
    std::string missing = root.path() + "/shortcut.conf";
    EXPECT_FALSE(conf_file_set(missing.c_str(), "app_info", "app_num", "0"));
    EXPECT_FALSE(conf_file_rmkey(missing.c_str(), "app_info", "app_num"));
    EXPECT_FALSE(conf_file_rmsection(missing.c_str(), "app_info"));
    EXPECT_FALSE(conf_file_mvsection(missing.c_str(), "app_0", "app_1"));
    EXPECT_FALSE(Exists(missing));
}

// name becomes the test's name, change applies one file call to a path, and after is the whole
// expected file text.
struct FileChangeCase {
    const char* name;
    std::function<bool(const char*)> change;
    const char* after;
};

class ConfFileChange : public ::testing::TestWithParam<FileChangeCase> {};

// An app list whose app_N keys name the sections that follow, with app_num as the count.
const char kShortcutConf[] =
    "[user_info]\n"
    "vdc_ip=[fd00::15]\n"
    "vdc_port=443\n"
    "user_name=alice\n"
    "[app_info]\n"
    "app_0=Calculator\n"
    "app_1=Word Pad\n"
    "app_num=2\n"
    "[app_0]\n"
    "icon=calc.png\n"
    "id=12\n"
    "app_name=Calculator\n"
    "[app_1]\n"
    "icon=wordpad.png\n"
    "id=15\n"
    "app_name=Word Pad\n";

// Each case starts from a fresh copy of the file, needs its change to return true, and compares
// the whole text afterwards.
TEST_P(ConfFileChange, LoadsChangesAndSaves) {
    const FileChangeCase& c = GetParam();
    testsupport::TempRoot root;
    std::string path =
        root.WriteFile("/home/user/.config/morvane/hastor/shortcut.conf", kShortcutConf);
    EXPECT_TRUE(c.change(path.c_str()));
    EXPECT_EQ(testsupport::ReadFile(path), c.after);
}

// Setting an existing key replaces it in place, and a new key goes at the end of its section.
// rmkey leaves the [app_1] section alone, and rmsection drops the header with all its keys. A move
// onto an existing section puts the moved keys after that section's own keys, under a single
// header.
INSTANTIATE_TEST_SUITE_P(
    ShortcutList, ConfFileChange,
    ::testing::Values(
        FileChangeCase{"set_existing",
                       [](const char* p) { return conf_file_set(p, "app_info", "app_num", "3"); },
                       "[user_info]\nvdc_ip=[fd00::15]\nvdc_port=443\nuser_name=alice\n"
                       "[app_info]\napp_0=Calculator\napp_1=Word Pad\napp_num=3\n"
                       "[app_0]\nicon=calc.png\nid=12\napp_name=Calculator\n"
                       "[app_1]\nicon=wordpad.png\nid=15\napp_name=Word Pad\n"},
        FileChangeCase{"set_new_key",
                       [](const char* p) { return conf_file_set(p, "app_info", "app_2", "Paint"); },
                       "[user_info]\nvdc_ip=[fd00::15]\nvdc_port=443\nuser_name=alice\n"
                       "[app_info]\napp_0=Calculator\napp_1=Word Pad\napp_num=2\napp_2=Paint\n"
                       "[app_0]\nicon=calc.png\nid=12\napp_name=Calculator\n"
                       "[app_1]\nicon=wordpad.png\nid=15\napp_name=Word Pad\n"},
        FileChangeCase{"rmkey",
                       [](const char* p) { return conf_file_rmkey(p, "app_info", "app_1"); },
                       "[user_info]\nvdc_ip=[fd00::15]\nvdc_port=443\nuser_name=alice\n"
                       "[app_info]\napp_0=Calculator\napp_num=2\n"
                       "[app_0]\nicon=calc.png\nid=12\napp_name=Calculator\n"
                       "[app_1]\nicon=wordpad.png\nid=15\napp_name=Word Pad\n"},
        FileChangeCase{"rmsection", [](const char* p) { return conf_file_rmsection(p, "app_0"); },
                       "[user_info]\nvdc_ip=[fd00::15]\nvdc_port=443\nuser_name=alice\n"
                       "[app_info]\napp_0=Calculator\napp_1=Word Pad\napp_num=2\n"
                       "[app_1]\nicon=wordpad.png\nid=15\napp_name=Word Pad\n"},
        FileChangeCase{"mvsection",
                       [](const char* p) { return conf_file_mvsection(p, "app_1", "app_0"); },
                       // Onto the section just before it: one block.
                       "[user_info]\nvdc_ip=[fd00::15]\nvdc_port=443\nuser_name=alice\n"
                       "[app_info]\napp_0=Calculator\napp_1=Word Pad\napp_num=2\n"
                       "[app_0]\nicon=calc.png\nid=12\napp_name=Calculator\n"
                       "icon=wordpad.png\nid=15\napp_name=Word Pad\n"}),
    [](const ::testing::TestParamInfo<FileChangeCase>& info) {
        // gtest needs unique, identifier-safe test names, and each name field supplies one.
        return std::string(info.param.name);
    });

}  // namespace
