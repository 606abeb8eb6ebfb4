// URIs from the clipboard as local paths, network shares in this user's
// mount folder, and the percent encoding of file lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "ClipdrNetPath.h"
#include "SorrelTestUtil.h"

namespace {

// The text is passed as an exact-length copy with no terminator. Each mapped path comes back
// through the callback, and the returned count must equal the number of callbacks.
std::vector<std::string> Map(const std::string& text, uid_t uid = 1234) {
    std::vector<std::string> paths;
    // An exact-length copy: ASan sees any read past the text.
    std::vector<char> copy(text.begin(), text.end());
    size_t count = CLIPDR::MapClipboardPaths(
        copy.data(), copy.size(), uid, [&](const std::string& path) { paths.push_back(path); });
    EXPECT_EQ(count, paths.size());
    return paths;
}

struct MapCase {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
};

TEST(NetPath, ClipboardUrisBecomeLocalPaths) {
    const std::string gvfs = "/run/user/1234/gvfs/";
    const MapCase cases[] = {
        {"copy list", "copy\nfile:///home/u/a\nfile:///home/u/b", {"/home/u/a", "/home/u/b"}},
        {"one file", "file:///home/u/a.txt", {"/home/u/a.txt"}},
        {"admin", "admin:///etc/hosts", {"/etc/hosts"}},
        {"smb", "copy\nsmb://server/share/x", {gvfs + "smb\\:host\\=server/share/x"}},
        {"sftp", "sftp://h/d/f\n", {gvfs + "sftp\\:host\\=h/d/f"}},
        {"davs", "cut\ndavs://h/f", {gvfs + "davs\\:host\\=h/f"}},
        {"crlf", "file:///a\r\nfile:///b\r\n", {"/a", "/b"}},
        // The first row that applies wins; another scheme in the text is not used.
        {"smb before file", "copy\nsmb://s/x\nfile:///etc/hosts", {gvfs + "smb\\:host\\=s/x"}},
        {"file before smb", "copy\nfile:///a\nsmb://s/x", {"/a"}},
        {"no row", "copy\nhttp://x/y\nfile:///z", {}},
        {"nothing", "hello", {}},
        {"empty", "", {}},
        {"prefix alone", "file:///", {"/"}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Map(c.text), c.paths);
    }
}

TEST(NetPath, SharesMapIntoTheMountFolderOfTheRealUser) {
    // The mount folder follows the uid passed in; no row built for 4321 may contain /1000/, and
    // there are 11 rows.
    const std::string own = "/run/user/" + std::to_string(getuid()) + "/gvfs/";
    EXPECT_EQ(Map("smb://s/x", getuid()), std::vector<std::string>{own + "smb\\:host\\=s/x"});
    for (const CLIPDR::NetPathRow& row : CLIPDR::NetPathRows(4321)) {
        EXPECT_EQ(row.localPrefix.find("/1000/"), std::string::npos) << row.localPrefix;
    }
    EXPECT_EQ(CLIPDR::NetPathRows(4321).size(), 11u);
}

TEST(NetPath, APathLongerThanItsBufferIsSkippedNotCut) {
    sorreltest::SorrelLogCapture log;
    const std::string fits(16383, 'a');
    const std::string over(16384, 'b');
    auto paths = Map("file:///" + fits + "\nfile:///" + over + "\nfile:///c");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].size(), 16384u);
    EXPECT_EQ(paths[1], "/c");
    EXPECT_TRUE(log.Has(3, "mapped path of 16385 characters skipped"));
}

std::string Encode(const std::string& text) {
    uint64_t length = 0;
    // urlencode returns a new[] buffer with a terminator and reports its length through the out
    // parameter; the caller frees it with delete[].
    unsigned char* out =
        CLIPDR::urlencode(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
    std::string encoded(reinterpret_cast<char*>(out), length);
    EXPECT_EQ(out[length], 0);
    delete[] out;
    return encoded;
}

std::string Decode(const std::string& text) {
    std::vector<unsigned char> copy(text.begin(), text.end());
    copy.push_back(0);
    // Decodes in place and returns the new length, with a terminator written at that position.
    size_t length = CLIPDR::urldecode(copy.data());
    EXPECT_EQ(copy[length], 0);
    return std::string(reinterpret_cast<char*>(copy.data()), length);
}

TEST(NetPath, FileListsArePercentEncodedAndDecoded) {
    // Letters, ':', '/', '.' and LF pass unchanged, while space, '_', '~', '-', '%' and CR are
    // encoded; bytes from 0x80 up come out as uppercase hex.
    EXPECT_EQ(Encode("a b_c"), "a%20b%5Fc");
    EXPECT_EQ(Encode("file:///x/y.txt\nfile:///z"), "file:///x/y.txt\nfile:///z");
    EXPECT_EQ(Encode("~-%\r\xC3\xA9"), "%7E%2D%25%0D%C3%A9");
    EXPECT_EQ(Decode("%41%4a"), "AJ");
    // Even with non-hex digits, a '%' and the two characters after it still collapse into one
    // byte.
    EXPECT_EQ(Decode("%zz"), "\xEF");
    // A '%' too near the end stays as it is and nothing past the text is read.
    EXPECT_EQ(Decode("ab%4"), "ab%4");
    EXPECT_EQ(Decode("%"), "%");
    EXPECT_EQ(Decode("a%2"), "a%2");
    std::string all;
    // Every byte except 0, which serves as the terminator, must survive an encode and decode round
    // trip.
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    EXPECT_EQ(Decode(Encode(all)), all);
    // hexCharValue accepts both letter cases and gives -1 for anything else; hexDigitChar gives
    // uppercase, and 16 is out of range, giving 255.
    EXPECT_EQ(CLIPDR::hexCharValue('7'), 7);
    EXPECT_EQ(CLIPDR::hexCharValue('b'), 11);
    EXPECT_EQ(CLIPDR::hexCharValue('F'), 15);
    EXPECT_EQ(CLIPDR::hexCharValue('g'), -1);
    EXPECT_EQ(CLIPDR::hexDigitChar(9), '9');
    EXPECT_EQ(CLIPDR::hexDigitChar(10), 'A');
    EXPECT_EQ(CLIPDR::hexDigitChar(16), 255);
}

}  // namespace
