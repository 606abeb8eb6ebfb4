/*
 * Tests the general helpers in Util.h and ECMD5: string parsing and splitting, base64, MD5 and
 * hex, JSON and URL text, UTF-8 repair, clocks, file names, command running, bracketed addresses,
 * client versions and the Kylin release id. Command tests install a ScopedRunner whose onRun
 * returns a prepared result instead of starting a program, and they record each call's argv. File
 * readers are pointed at a TempRoot, where each case writes the file it needs. LogCapture checks
 * the wording and level prefix of what the helpers log on bad input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/ECMD5.h"
#include "Torvin/Util.h"

namespace {

// A result as if the program started and exited normally with code 0 after printing the given
// text; waitStatus 0 is that normal exit.
torvin::CommandResult Printed(const std::string& output) {
    torvin::CommandResult result;
    result.started = true;
    result.waitStatus = 0;
    result.exitCode = 0;
    result.output = output;
    return result;
}

// Hex reads the 16 raw bytes and, as its own test shows, gives 32 upper-case hex digits, so
// expected digests are written in upper case.
std::string DigestText(const std::array<unsigned char, 16>& digest) {
    return Hex(reinterpret_cast<const char*>(digest.data()));
}

}  // namespace

// ---------------------------------------------------------------- ECStringUtil

TEST(StringUtil, Trim) {
    struct Case {
        std::string in, out;
    };
    // Text made only of white space comes back unchanged, while mixed text loses spaces, tabs, CR,
    // LF, VT and FF at both ends.
    const Case cases[] = {
        {"  a ", "a"},  {"   ", "   "},  // white space only stays as it is
        {"", ""},       {"\t\r\n x y \v\f", "x y"},
        {"abc", "abc"}, {"\n", "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ECStringUtil::Trim(c.in), c.out) << "[" << c.in << "]";
    }
}

TEST(StringUtil, SplitSkipsEmptyPiecesAndAppends) {
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> pieces;
    };
    // The delimiter matches only as a whole string: by ",," the text "a,,b," splits into "a" and
    // "b,". An empty delimiter yields no pieces at all.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {"a,,b,", ",,", {"a", "b,"}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {"abc", "", {}},
        {"1.2.3.4", ".", {"1", "2", "3", "4"}},
        {"xABxABy", "AB", {"x", "x", "y"}},
    };
    for (const Case& c : cases) {
        // The output starts with an entry so that each case shows that Split appends to the vector
        // and never clears it.
        std::vector<std::string> out = {"kept"};
        ECStringUtil::Split(c.text, c.delimiter, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected) << "[" << c.text << "] by [" << c.delimiter << "]";
    }
}

TEST(StringUtil, NumberParsingReturnsTrueOnFailure) {
    struct Case {
        std::string text;
        bool failed;
        int value;
    };
    // Failure returns true. "12a" parses its leading 12 and succeeds, "a" fails but still writes
    // 0, "" fails leaving the caller's 55, and 2147483648 fails with the value held at INT_MAX.
    const Case cases[] = {
        {"12a", false, 12},
        {"a", true, 0},
        {"", true, 55},
        {" -7", false, -7},
        {"2147483647", false, 2147483647},
        {"2147483648", true, 2147483647},
    };
    for (const Case& c : cases) {
        int value = 55;
        EXPECT_EQ(ECStringUtil::ToInt(c.text, value), c.failed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }

    // ToULong keeps the same convention: 2^64-1 fits, while 2^64 and a leading non-digit fail.
    uint64_t big = 0;
    EXPECT_FALSE(ECStringUtil::ToULong("18446744073709551615", big));
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_TRUE(ECStringUtil::ToULong("x1", big));
    EXPECT_TRUE(ECStringUtil::ToULong("18446744073709551616", big));

    EXPECT_EQ(ECStringUtil::ToString(-42), "-42");
    EXPECT_EQ(ECStringUtil::ToUnsignedString(UINT64_MAX), "18446744073709551615");
}

TEST(StringUtil, ReplaceDoesNotSearchInsertedText) {
    struct Case {
        std::string text, from, to, out;
    };
    // Inserted text is not searched again: replacing "a" by "aa" in "aaa" gives six a's, where a
    // rescanning replace would never end.
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"a\\b", "\\", "\\\\", "a\\\\b"}, {"abcabc", "bc", "", "aa"},
        {"abc", "x", "y", "abc"},     {"abc", "", "y", "abc"},  // an empty pattern changes nothing
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ECStringUtil::Replace(c.text, c.from, c.to), c.out) << c.text;
    }
}

// ---------------------------------------------------------- encoders, digests

TEST(Util, Base64Encode) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("Man"), 3), "TWFu");
    // Two bytes make one incomplete group of three, so the encoding ends with a single '=' of
    // padding.
    const std::string bytes("\0\xff", 2);
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), 2), "AP8=");

    // A null pointer and a zero length both give an empty string and log the failure.
    testsupport::LogCapture log;
    EXPECT_EQ(Base64Encode(nullptr, 3), "");
    EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("x"), 0), "");
    EXPECT_TRUE(log.Contains("base64 failed"));
}

TEST(Util, MD5DigestsTheTextUpToItsFirstZeroByte) {
    EXPECT_EQ(DigestText(MD5("abc")), "900150983CD24FB0D6963F7D28E17F72");
    // The embedded zero ends the text, so only "abc" is digested.
    EXPECT_EQ(DigestText(MD5(std::string("abc\0def", 7))), "900150983CD24FB0D6963F7D28E17F72");
    // An empty text gives zero bytes, not the digest of the empty message.
    EXPECT_EQ(DigestText(MD5("")), std::string(32, '0'));
    // A leading zero byte makes the text empty, so it gives the same all-zero result as "".
    EXPECT_EQ(DigestText(MD5(std::string("\0abc", 4))), std::string(32, '0'));
}

TEST(Util, MD5ResultsDoNotShareStorage) {
    // Both results are held at once, so a digest kept in shared storage would show here as the
    // first taking the second's value.
    auto first = MD5("a");
    auto second = MD5("message digest");
    EXPECT_EQ(DigestText(first), "0CC175B9C0F1B6A831C399E269772661");
    EXPECT_EQ(DigestText(second), "F96B697D7CB7938D525A2F31AAF161D0");

    // Concurrent callers each get their own digest.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    };
    // Each thread counts only in its own slot, and the counts are read only after every join.
    std::vector<int> mismatches(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < inputs.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto digest = MD5(inputs[t].first);
                char text[33];
                // 16 bytes become 32 hex digits plus the terminating zero, which is why the buffer
                // is 33 characters.
                ECMD5::Array2String(digest.data(), 16, text, sizeof(text));
                if (inputs[t].second != text) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(inputs.size(), 0));
}

TEST(Util, Hex) {
    // The ten bytes not listed are zero-initialised, and Hex reads all 16 bytes, hence the
    // trailing zeros.
    const char digest[16] = {0x00,
                             0x01,
                             0x7F,
                             static_cast<char>(0x80),
                             static_cast<char>(0xAB),
                             static_cast<char>(0xFF)};
    EXPECT_EQ(Hex(digest), "00017F80ABFF00000000000000000000");
    EXPECT_EQ(Hex(nullptr), "");
}

// ------------------------------------------------------------- text escaping

TEST(Util, EscapeJSONWritesJsonEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"say \"hi\"\tnow", "say \\\"hi\\\"\\tnow"},
        {"a\\b", "a\\\\b"},
        {"\\\"", "\\\\\\\""},  // the backslash added before a quote is not doubled
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
        {"\x7f \xe4\xb8\xad/", "\x7f \xe4\xb8\xad/"},  // DEL, UTF-8 and "/" stay
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EscapeJSON(text);
        EXPECT_EQ(text, c.out);
        // No raw control character is left in the result.
        EXPECT_EQ(std::count_if(text.begin(), text.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
                  0);
    }
}

TEST(Util, FromHex) {
    // The characters just outside each accepted range ('/' and ':' around the digits, '@' and 'G'
    // around upper case, '`' and 'g' around lower case) all give 0, the same value as '0'.
    const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                          {'F', 15}, {'g', 0}, {'G', 0},  {'/', 0},  {':', 0},
                                          {'@', 0},  {'`', 0}, {' ', 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(FromHex(static_cast<unsigned char>(c.first)), c.second) << c.first;
    }
    EXPECT_EQ(FromHex(0xFF), 0);
}

TEST(Util, DecodeURLComponent) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // '+' decodes to a space, hex digits may be in either case, and a failed decode returns false.
    const Case cases[] = {
        {"100%25+sure", true, "100% sure"},
        {"%E4%b8%AD", true, "\xe4\xb8\xad"},
        {"%41%7e%7E", true, "A~~"},
        {"%ff", true, "\xff"},  // a byte, whatever it means; replies make it valid UTF-8
        {"plain", true, "plain"},
        {"", true, ""},
        // Malformed escapes are refused, never read as some byte.
        {"%zz", false, ""},
        {"%ZZ", false, ""},
        {"%4g", false, ""},
        {"%g4", false, ""},
        {"%%41", false, ""},
        {"% 41", false, ""},
        {"%+1", false, ""},
        {"a+b%41%4", false, ""},
        {"%", false, ""},
        {"abc%", false, ""},
        {"%\xff\xff", false, ""},
        // No zero byte ever comes out, escaped or not.
        {"%00", false, ""},
        {"a%00b", false, ""},
        {std::string("a\0b", 3), false, ""},
    };
    for (const Case& c : cases) {
        // The output starts as "stale", and only cases that succeed compare it.
        std::string decoded = "stale";
        EXPECT_EQ(DecodeURLComponent(c.in, decoded), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(decoded, c.out) << c.in;
        }
    }
}

TEST(Util, ValidUtf8) {
    // Each byte that cannot begin or continue a valid sequence becomes one U+FFFD: "\xe4\xb8z" is
    // a three-byte start cut by 'z', so both of its bytes are replaced and 'z' is kept.
    const std::string bad = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // JSON escapes it
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"\xff", bad},
        {"a\xffz", "a" + bad + "z"},
        {"\x80", bad},                      // continuation byte alone
        {"\xc3", bad},                      // cut at the end
        {"\xe4\xb8", bad + bad},            // cut at the end
        {"\xe4\xb8z", bad + bad + "z"},     // cut before an ASCII byte
        {"\xc0\xaf", bad + bad},            // overlong "/"
        {"\xe0\x80\xaf", bad + bad + bad},  // overlong "/"
        {"\xf0\x80\x80\xaf", bad + bad + bad + bad},
        {"\xed\xa0\x80", bad + bad + bad},            // surrogate U+D800
        {"\xf4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
        {"\xf5\x80\x80\x80", bad + bad + bad + bad},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF itself
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
    }
}

// -------------------------------------------------------------------- clocks

TEST(Util, Clocks) {
    // Bounds from the precise wall clock: time() reads a coarse clock that
    // can lag a few milliseconds behind, across a second's turn.
    auto wallMs = [] {
        // Wall time in milliseconds from the precise clock; reading it on both sides of getNowTime
        // brackets that call's millisecond result.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    int64_t before = wallMs();
    int64_t now = getNowTime();
    int64_t after = wallMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    int64_t seconds = getSinceStartedUpS();
    int64_t millis = getSinceStartedUpMS();
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The milliseconds since start are whole seconds times 1000, at least the seconds read just
    // before and at most the monotonic seconds read after.
    EXPECT_EQ(millis % 1000, 0);
    EXPECT_GE(millis, seconds * 1000);
    EXPECT_LE(millis, static_cast<int64_t>(mono.tv_sec) * 1000);
    EXPECT_LE(seconds, getSinceStartedUpS());
}

// ---------------------------------------------------------------- file names

TEST(Util, GetSubFilepath) {
    std::string out = "unchanged";
    // Everything up to and including the first backslash is dropped and 0 is returned; with no
    // backslash the result is -1 and out is left as it was.
    EXPECT_EQ(get_sub_filepath("dir\\sub\\file", out), 0);
    EXPECT_EQ(out, "sub\\file");
    EXPECT_EQ(get_sub_filepath("trailing\\", out), 0);
    EXPECT_EQ(out, "");
    out = "unchanged";
    EXPECT_EQ(get_sub_filepath("dir/sub/file", out), -1);
    EXPECT_EQ(out, "unchanged");
}

TEST(Util, GetFileName) {
    struct Case {
        const char* path;
        std::string name;
    };
    // The name after the last '/' or '\' loses only its last extension, so "archive.tar.gz" gives
    // "archive.tar" and ".bashrc" gives an empty name.
    const Case cases[] = {
        {"/a/b.c/d.txt", "d"},
        {"c:\\x\\y", "y"},
        {".bashrc", ""},
        {"name", "name"},
        {"archive.tar.gz", "archive.tar"},
        {"/a/b.c/d", "d"},
        {"dir\\a/b\\c.doc", "c"},
        {"a/b\\c/d.e", "d"},
        {"/folder/", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.name) << (c.path ? c.path : "(null)");
    }
}

// ------------------------------------------------------------ running commands

TEST(Util, CommonExecShellCmdCopiesTheFirstLine) {
    testsupport::ScopedRunner runner;
    runner->onRun = [](const std::vector<std::string>&) { return Printed("first\nsecond\n"); };
    char out[32];
    memset(out, 'x', sizeof(out));
    // The second argument holds shell syntax, but it must reach the runner as one argv entry, with
    // spawn false.
    CommonExecShellCmd({"pidof", "lomacy; rm -rf /"}, out, sizeof(out));
    EXPECT_STREQ(out, "first");
    // The arguments reach the program as they are, without a shell.
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"pidof", "lomacy; rm -rf /"}));
    EXPECT_FALSE(calls[0].spawn);
}

TEST(Util, CommonExecShellCmdCutsToTheBuffer) {
    testsupport::ScopedRunner runner;
    struct Case {
        std::string output;
        int outLength;
        std::string out;
    };
    // The length counts the terminator, so "abcdef\n" into 4 gives "abc"; a long line stops at
    // 8191 characters, and a zero byte ends the copied text.
    const Case cases[] = {
        {"abcdef\n", 4, "abc"},
        {"abcdef", 7, "abcdef"},   // no line feed at the end
        {"abc\r\n", 10, "abc\r"},  // only the line feed goes
        {"\nsecond\n", 10, ""},    // an empty first line still counts
        {"a\n", 1, ""},
        {std::string(9000, 'q'), 10000, std::string(8191, 'q')},  // one read of a line
        {std::string("ab\0cd\n", 6), 10, "ab"},
    };
    for (const Case& c : cases) {
        runner->onRun = [&](const std::vector<std::string>&) { return Printed(c.output); };
        // The buffer is one byte longer than the length passed and filled with 'x', so that last
        // byte shows any write past the length.
        std::vector<char> out(c.outLength + 1, 'x');
        CommonExecShellCmd({"prog"}, out.data(), c.outLength);
        EXPECT_EQ(std::string(out.data()), c.out) << c.output.substr(0, 20);
        EXPECT_EQ(out[c.outLength], 'x') << "wrote past the buffer";
    }
}

TEST(Util, CommonExecShellCmdLeavesOutAloneWithoutALine) {
    testsupport::ScopedRunner runner;
    char out[8] = "before";

    // With no output there is no first line, and out is left as it was.
    runner->onRun = [](const std::vector<std::string>&) { return Printed(""); };
    CommonExecShellCmd({"prog"}, out, sizeof(out));
    EXPECT_STREQ(out, "before");

    testsupport::LogCapture log;
    runner->onRun = [](const std::vector<std::string>&) {
        torvin::CommandResult failed;
        failed.started = false;
        return failed;
    };
    CommonExecShellCmd({"missing-program"}, out, sizeof(out));
    EXPECT_STREQ(out, "before");
    EXPECT_TRUE(log.Contains("missing-program"));

    runner->onRun = [](const std::vector<std::string>&) { return Printed("line\n"); };
    // A zero length is refused and logged before anything is copied.
    CommonExecShellCmd({"prog"}, out, 0);
    EXPECT_STREQ(out, "before");
    EXPECT_TRUE(log.Contains("outputLen is invalid"));
}

TEST(Util, CommonExecShellCmdLogsEveryLineWithoutOut) {
    testsupport::ScopedRunner runner;
    testsupport::LogCapture log;
    // With no out buffer, each non-empty line is logged with the "1:" prefix and ends with a line
    // feed, which is added to the last line if it has none; the empty line is skipped.
    runner->onRun = [](const std::vector<std::string>&) { return Printed("one\n\ntwo\nthree"); };
    CommonExecShellCmd({"prog"}, nullptr, 0);
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        if (line.rfind("1:", 0) == 0) {
            lines.push_back(line.substr(line.rfind(':') + 1));
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

TEST(Util, CommonExecShellCmdRefusesAnEmptyCommand) {
    testsupport::ScopedRunner runner;
    testsupport::LogCapture log;
    char out[8] = "before";
    // An empty command is refused with a log at the "3:" prefix, and the runner is never called.
    CommonExecShellCmd({}, out, sizeof(out));
    EXPECT_STREQ(out, "before");
    EXPECT_TRUE(log.Contains("3:"));
    EXPECT_TRUE(log.Contains("cmd is null"));
    EXPECT_TRUE(runner->Calls().empty());
}

// ---------------------------------------------------------------- addresses

TEST(Util, GetRealVdcIpAddress) {
    struct Case {
        const char* in;
        std::string out;
    };
    // Returns the text between the first '[' and the next ']', so "a[b]c[d]" gives "b"; with
    // nothing between them, or no such pair, the input comes back unchanged.
    const Case cases[] = {
        {"[fe80::1]", "fe80::1"},
        {"[2001:db8::5]:443", "2001:db8::5"},
        {"[]", "[]"},
        {"10.0.0.1", "10.0.0.1"},
        {"]x[", "]x["},
        {"[x", "[x"},
        {"a[b]c[d]", "b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetRealVdcIpAddress(c.in), c.out) << c.in;
    }
    testsupport::LogCapture log;
    EXPECT_EQ(GetRealVdcIpAddress(nullptr), "");
    EXPECT_TRUE(log.Contains("parameters are invalid."));
}

// ------------------------------------------------------------------ versions

TEST(Util, GetCurrentClientVersion) {
    testsupport::TempRoot root;
    {
        testsupport::LogCapture log;
        // With no version file, the result is empty and the log names the temporary root, which
        // shows the file is looked for beneath it.
        EXPECT_EQ(GetCurrentClientVersion(), "");
        EXPECT_TRUE(log.Contains("load version config failed:" + root.path()));
    }
    struct Case {
        std::string content, version;
    };
    // Only the first line is read, with trailing white space trimmed and leading white space kept;
    // an 80-character line comes back as 62 characters.
    const Case cases[] = {
        {"5.9.0.40\n", "5.9.0.40"},
        {"5.9.0.40 \t\r\n6.0.0.0\n", "5.9.0.40"},
        {"  5.9\n", "  5.9"},  // leading white space stays
        {std::string(80, '7'), std::string(62, '7')},
    };
    for (const Case& c : cases) {
        root.WriteFile("/etc/morvane/hastor/version", c.content);
        EXPECT_EQ(GetCurrentClientVersion(), c.version);
    }
    // A file that is empty, or white space only, is reported as length 0.
    for (const std::string empty : {"", " \n"}) {
        testsupport::LogCapture log;
        root.WriteFile("/etc/morvane/hastor/version", empty);
        EXPECT_EQ(GetCurrentClientVersion(), "");
        EXPECT_TRUE(log.Contains("read version conf file err,len is 0"));
    }
}

TEST(Util, VersionStr2Int) {
    struct Case {
        std::string version;
        int value;
    };
    const Case cases[] = {
        {"5.9.0.40", 93323304},
        {"0.0.0.0", 0},
        {"63.15.15.65535", (63 << 24) + (15 << 20) + (15 << 16) + 65535},
        {"5..9.0.40", 93323304},    // empty pieces are skipped
        {"5.9.0.40abc", 93323304},  // a number ends at its first non-digit
        {"5.x.0.1", (5 << 24) + 1},
        // A field above its width is held at its largest value.
        {"5.16.0.1", (5 << 24) + (15 << 20) + 1},
        {"5.0.99.1", (5 << 24) + (15 << 16) + 1},
        {"5.0.0.70000", (5 << 24) + 65535},
        {"5.-1.0.1", (5 << 24) + 1},
        {"-2.0.0.1", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionStr2Int(c.version), c.value) << c.version;
    }
    // An over-wide field never reaches the next field's range.
    EXPECT_NE(VersionStr2Int("5.16.0.1"), VersionStr2Int("6.0.0.1"));
    EXPECT_LT(VersionStr2Int("5.16.0.1"), VersionStr2Int("6.0.0.1"));
    EXPECT_LT(VersionStr2Int("5.9.15.65536"), VersionStr2Int("5.10.0.0"));
    EXPECT_LT(VersionStr2Int("5.9.0.40"), VersionStr2Int("5.9.0.41"));
}

TEST(Util, VersionStr2IntRefusesMalformedTexts) {
    // Exactly four numbers are required and the first must be below 64; three or five numbers, or
    // 64, give 0 with a log.
    const std::string bad[] = {
        "5.9.0",
        "64.0.0.0",
        "5.9.0.40.1",
        "",
        "...",
        // Only the first 63 characters count: the fourth number is cut off.
        "1.2.3" + std::string(60, '.') + "4",
    };
    for (const std::string& version : bad) {
        testsupport::LogCapture log;
        EXPECT_EQ(VersionStr2Int(version), 0) << version;
        EXPECT_TRUE(log.Contains("client ver str format err:")) << version;
    }
    testsupport::LogCapture log;
    VersionStr2Int("5.9.0.40");
    // Each parsed field is logged as "vi N", in order.
    EXPECT_TRUE(log.Contains("vi 5,vi 9,vi 0,vi 40"));
}

TEST(Util, KylinSystemVersion) {
    struct Case {
        const char* name;
        std::string kyinfo;     // empty: no file
        std::string osRelease;  // empty: no file
        int id;
    };
    const std::string sp1 = "NAME=\"Kylin\"\nPRETTY_NAME=\"Kylin V10 SP1\"\n";
    // An os-release PRETTY_NAME holding V10 SP1, in any case, together with KYLIN_RELEASE_ID
    // decides first (2203 gives 3, 2303 gives 4). Otherwise the first .kyinfo line with
    // "milestone" is used: 2107 gives 1, 2110 gives 2, 2007 gives 5, 2101 gives 6, and 2105 or no
    // V10 gives 0.
    const Case cases[] = {
        {"no files", "", "", 0},
        {"pretty name and 2203", "", sp1 + "KYLIN_RELEASE_ID=\"2203\"\n", 3},
        {"pretty name and 2303", "", sp1 + "KYLIN_RELEASE_ID=\"2303\"\n", 4},
        {"pretty name in lower case", "", "PRETTY_NAME=\"kylin v10 sp1\"\nKYLIN_RELEASE_ID=2203\n",
         3},
        {"pretty name without SP1 falls to the milestone",
         "[dist]\nmilestone=Desktop-V10-SP1-Release-2107\n",
         "PRETTY_NAME=\"Kylin V10\"\nKYLIN_RELEASE_ID=\"2203\"\n", 1},
        {"milestone 2303", "[dist]\nname=Kylin\nmilestone=Desktop-V10-SP1-Release-2303\n", "", 4},
        {"milestone 2110 in lower case", "milestone=desktop-v10-sp1-release-2110\n", "", 2},
        {"milestone 2105", "milestone=V10-SP1-2105\n", sp1 + "KYLIN_RELEASE_ID=\"2105\"\n", 0},
        {"milestone 2101", "milestone=Desktop-V10-Release-2101\n", "", 6},
        {"milestone 2007", "milestone=Desktop-V10-Release-2007\n", "", 5},
        // "20200710" holds "2007", whose row comes first.
        {"milestone 20200710", "milestone=Desktop-V10-Release-20200710\n", "", 5},
        {"no V10", "milestone=Desktop-V7-SP1-2303\n", "", 0},
        {"first matching line only", "milestone=V10-2101\nmilestone=V10-SP1-2303\n", "", 6},
        {"text after the last =", "milestone=V10=SP1-2303\n", "", 0},
        {"key inside a value", "comment=has milestone=V10-SP1-2110\n", "", 2},
        {"matching line without =", "[dist]\nmilestone V10 SP1 2110\n", "", 2},
        {"carriage return stays", "milestone=V10-SP1-2107\r\n", "", 1},
        {"binary file prints nothing", std::string("milestone=V10-SP1-2303\n\0", 24), "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root;
        if (!c.kyinfo.empty()) {
            root.WriteFile("/etc/.kyinfo", c.kyinfo);
        }
        if (!c.osRelease.empty()) {
            root.WriteFile("/etc/os-release", c.osRelease);
        }
        EXPECT_EQ(get_kylin_system_version(), c.id);
    }
}

TEST(Util, KylinSystemVersionUsesOnlyTheFirst255Characters) {
    testsupport::TempRoot root;
    // After "milestone=" the text is "V10-SP1" plus 250 dashes plus "2110", 261 characters, so
    // "2110" falls beyond the first 255.
    root.WriteFile("/etc/.kyinfo", "milestone=V10-SP1" + std::string(250, '-') + "2110\n");
    EXPECT_EQ(get_kylin_system_version(), 0);
    // With 244 dashes the same text is exactly 255 characters, so "2110" is the last thing read.
    root.WriteFile("/etc/.kyinfo", "milestone=V10-SP1" + std::string(244, '-') + "2110\n");
    EXPECT_EQ(get_kylin_system_version(), 2);
}

TEST(Util, SetProgramDirRefusesNull) {
    testsupport::LogCapture log;
    // A null directory is logged at the "3:" prefix; the calls after it only have to return, one
    // of them with a length larger than its string.
    SetProgramDir(nullptr, 4);
    EXPECT_TRUE(log.Contains("3:"));
    SetProgramDir("/opt/app/bin", 8);
    SetProgramDir("ab", 100);  // shorter than the length given
}
