/*
 * Tests the helpers that write and read freedesktop desktop entry files: value escaping, building
 * an Exec line from arguments and splitting it back, parsing the main group, and turning a display
 * name into a file name. Each writer's output is fed back through Parse or SplitExec and compared
 * with the input. Control characters and invalid UTF-8 are refused rather than escaped.
 */
#include "Torvin/DesktopEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop = torvin::desktop;

TEST(DesktopEntry, ValuesAreEscapedAndReadBack) {
    struct Case {
        std::string value;
        bool ok;
        std::string escaped;
    } cases[] = {
        {"Word Processor", true, "Word Processor"},
        {" lead", true, "\\slead"},
        {"a\nb\tc\rd\\e", true, "a\\nb\\tc\\rd\\\\e"},
        {"x=y;z[1]", true, "x=y;z[1]"},
        {"\xe6\x96\x87\xe5\xad\x97", true, "\xe6\x96\x87\xe5\xad\x97"},
        {std::string("a\0b", 3), false, ""},
        {"bell\a", false, ""},
        {"\xff", false, ""},
        {"\xc0\xaf", false, ""},      // overlong "/"
        {"\xed\xa0\x80", false, ""},  // a surrogate
        {"\xe6\x96", false, ""},      // cut short
    };
    // The output starts as "junk", so a refused value shows that EscapeValue leaves it empty.
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(desktop::EscapeValue(c.value, out), c.ok) << c.value;
        EXPECT_EQ(out, c.escaped) << c.value;
        if (c.ok) {
            auto values = desktop::Parse("[Desktop Entry]\nName=" + out + "\n");
            EXPECT_EQ(values["Name"], c.value);
        }
    }
}

TEST(DesktopEntry, ExecArgumentsStaySeparate) {
    std::vector<std::string> argv = {"/usr/local/bin/dunmoor", "201", "[::1]", "443", "a b",
                                     "\"q\" `c` $v \\ 100%",   ""};
    std::string exec;
    ASSERT_TRUE(desktop::BuildExec(argv, exec));
    EXPECT_EQ(exec,
              "/usr/local/bin/dunmoor 201 [::1] 443 \"a b\" "
              "\"\\\\\"q\\\\\" \\\\`c\\\\` \\\\$v \\\\\\\\ 100%%\" \"\"");
    // The appended %F comes back from SplitExec as a literal argument, so field codes are not
    // expanded there.
    auto values = desktop::Parse("[Desktop Entry]\nExec=" + exec + " %F\n");
    std::vector<std::string> back;
    ASSERT_TRUE(desktop::SplitExec(values["Exec"], back));
    argv.push_back("%F");
    EXPECT_EQ(back, argv);
    // A control byte cannot be written, and an unclosed quote cannot be split.
    EXPECT_FALSE(desktop::BuildExec({"x", std::string("\x01", 1)}, exec));
    EXPECT_FALSE(desktop::SplitExec("a \"b", back));
}

TEST(DesktopEntry, ReaderTakesTheMainGroupOnly) {
    // Only the [Desktop Entry] group counts. Spaces around "=" and a trailing \r are trimmed, and
    // the first of two equal keys wins.
    auto values = desktop::Parse(
        "# comment\n[Desktop Entry]\nName = first\r\nName=second\nbroken line\n"
        "[Desktop Action x]\nExec=other\n");
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(values["Name"], "first");
}

// Separator and quote characters and a line break each become "_", and so does a leading dot. A
// slash, "..", an empty name or invalid UTF-8 give an empty result, and long names are cut to 200
// bytes.
TEST(DesktopEntry, SafeFileNames) {
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"Word Processor", "Word Processor"},
        {"a=b;c\"d'e", "a_b_c_d_e"},
        {"Line\nbreak", "Line_break"},
        {".hidden", "_hidden"},
        {"\xe6\x96\x87.png", "\xe6\x96\x87.png"},
        {"../x", ""},
        {"a/b", ""},
        {"a..b", ""},
        {"", ""},
        {"\xff", ""},
        {std::string(300, 'x'), std::string(200, 'x')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop::SafeFileName(c.name), c.file) << c.name;
    }
    // A cut never splits a character.
    std::string wide;
    for (int i = 0; i < 100; ++i) {
        wide += "\xe6\x96\x87";
    }
    std::string cut = desktop::SafeFileName(wide);
    EXPECT_EQ(cut.size(), 198u);
    EXPECT_TRUE(desktop::IsValidUtf8(cut));
}
