/*
 * Collects small helpers used across the program: string trimming, splitting, replacement and
 * number reading; wrappers that copy encoder buffers into strings; JSON, URL and UTF-8 text
 * handling; clocks; picking names and addresses out of paths; running a command for its output;
 * and reading the client version and the system release class. The one shared state is the program
 * directory, written under g_programDirMutex. Several helpers reproduce C and shell idioms:
 * CommonExecShellCmd splits output as fgets would, FirstKeyValue returns what a grep and awk
 * pipeline prints, and GetCurrentClientVersion and VersionStr2Int cut text to the sizes of fixed
 * buffers.
 */
#include "Torvin/Util.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <sstream>

#include "Torvin/CommandRunner.h"
#include "Torvin/ECEncode.h"
#include "Torvin/ECMD5.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"

namespace {

// Guards g_programDir, which SetProgramDir replaces.
std::mutex g_programDirMutex;
std::string g_programDir;

// fgets reads at most this many characters of a line.
constexpr size_t kMaxLineChars = 8191;

// Kylin releases, walked in order; the empty last row matches everything.
struct KylinRelease {
    // os and servicePack are matched case-insensitively against the milestone text, release
    // case-sensitively, each as a substring.
    const char* os;
    const char* servicePack;
    const char* release;
    int id;
};
// The first matching row wins, so the SP1 rows come before the plain V10 rows, whose empty
// servicePack also accepts an SP1 milestone with their release. Example: a milestone holding
// "V10", "SP1" and "2107" misses the first three rows and yields 1; the empty last row matches any
// text and gives 0.
const KylinRelease kKylinReleases[] = {
    {"V10", "SP1", "2303", 4}, {"V10", "SP1", "2203", 3},  {"V10", "SP1", "2110", 2},
    {"V10", "SP1", "2107", 1}, {"V10", "SP1", "2105", 0},  {"V10", "", "2007", 5},
    {"V10", "", "2101", 6},    {"V10", "", "20200710", 7}, {"", "", "", 0},
};

// The text up to its first NUL, as a C string reader would see it.
std::string UpToNul(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    });
    // std::search finds an empty part at text.begin(), which equals end() for an empty text; the
    // second test makes an empty part match there too.
    return it != text.end() || part.empty();
}

// What "grep -n KEY FILE | awk -F'=' '{print $NF}'" prints as its first line:
// the text after the last "=" of the first line holding the key, or, for such
// a line without "=", the line with grep's "N:" prefix. grep prints nothing for
// a file that holds a NUL byte (a binary file).
std::string FirstKeyValue(const std::string& content, const std::string& key, size_t maxLength) {
    if (content.find('\0') != std::string::npos) {
        return std::string();
    }
    std::istringstream lines(content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // The key may appear anywhere in the line and is matched case-sensitively; only the first
        // such line counts.
        if (line.find(key) == std::string::npos) {
            continue;
        }
        size_t eq = line.rfind('=');
        std::string value =
            eq == std::string::npos ? std::to_string(number) + ":" + line : line.substr(eq + 1);
        if (value.size() > maxLength) {
            value.resize(maxLength);
        }
        if (!value.empty()) {
            MV_LOGI("%s", value.c_str());
        }
        return value;
    }
    return std::string();
}

long ClampField(long value, long max) {
    // Holds value within 0..max: -5 gives 0, and 20 with max 15 gives 15.
    return std::min(std::max(value, 0L), max);
}

}  // namespace

std::string ECStringUtil::Trim(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    if (begin == text.size()) {
        return text;  // empty, or white space only
    }
    size_t end = text.size();
    // begin already stopped at a non-space character, so this loop stops there at the latest.
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Pieces are appended without clearing out, and empty pieces are dropped: "a..b" on "." gives "a"
// and "b", and a text of delimiters only adds nothing.
void ECStringUtil::Split(const std::string& text, const std::string& delimiter,
                         std::vector<std::string>& out) {
    if (text.empty() || delimiter.empty()) {
        return;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t found = text.find(delimiter, start);
        size_t end = found == std::string::npos ? text.size() : found;
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        if (found == std::string::npos) {
            break;
        }
        start = found + delimiter.size();
    }
}

std::string ECStringUtil::ToUnsignedString(uint64_t value) {
    return std::to_string(value);
}

// Reads through ScanDecimal and clamps into int range, storing the clamped value even when it
// reports failure: a scanned 3000000000 stores INT_MAX and returns true.
bool ECStringUtil::ToInt(const std::string& text, int& value) {
    torvin::DecimalScan scan = torvin::ScanDecimal(text);
    if (scan.blankOnly) {
        return true;  // nothing to read: the value is left as it was
    }
    value =
        static_cast<int>(std::min<long long>(std::max<long long>(scan.value, INT_MIN), INT_MAX));
    return !scan.digits || scan.overflow || scan.value != value;
}

bool ECStringUtil::ToULong(const std::string& text, uint64_t& value) {
    torvin::DecimalScan scan = torvin::ScanDecimal(text);
    if (scan.blankOnly) {
        return true;  // nothing to read: the value is left as it was
    }
    // Text without digits stores 0 and reports failure; otherwise the value comes from
    // LeadingUnsigned and only wideOverflow counts as failure.
    value = scan.digits ? torvin::LeadingUnsigned(text) : 0;
    return !scan.digits || scan.wideOverflow;
}

std::string ECStringUtil::ToString(int value) {
    return std::to_string(value);
}

std::string ECStringUtil::Replace(const std::string& text, const std::string& from,
                                  const std::string& to) {
    if (from.empty()) {
        return text;
    }
    std::string result;
    size_t start = 0;
    // Matches are taken left to right without overlap, each search starting after the previous
    // match: Replace("aaa", "aa", "b") gives "ba".
    for (size_t found; (found = text.find(from, start)) != std::string::npos;) {
        result.append(text, start, found - start);
        result += to;
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

unsigned char* ECEncodeBase::BuildBuffer(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(calloc(size, 1));
}

void ECEncodeBase::CleanUp(void* buffer) {
    free(buffer);
}

void SetProgramDir(const char* path, size_t length) {
    if (path == nullptr) {
        MV_LOGE("program dir is null");
        return;
    }
    std::lock_guard<std::mutex> lock(g_programDirMutex);
    // strnlen stops at the first NUL within length, so a path "abc" given with length 10 stores
    // "abc".
    g_programDir.assign(path, strnlen(path, length));
}

std::string Base64Encode(const unsigned char* data, size_t length) {
    unsigned long outLen = 0;
    char* encoded = ECBase64::Encode(data, length, &outLen);
    if (encoded == nullptr) {
        MV_LOGE("base64 failed");
        return std::string();
    }
    // Exactly outLen bytes are copied before CleanUp releases the encoder's buffer.
    std::string text(encoded, outLen);
    ECEncodeBase::CleanUp(encoded);
    return text;
}

std::array<unsigned char, 16> MD5(std::string text) {
    std::array<unsigned char, 16> digest{};
    ECMD5 md5;
    md5.Init();
    // c_str stops the hashing at the first NUL; when Calc fails the zero-filled digest is
    // returned.
    if (md5.Calc(text.c_str())) {
        std::copy(md5.GetArray(), md5.GetArray() + digest.size(), digest.begin());
    }
    return digest;
}

std::string Hex(const char* digest) {
    if (digest == nullptr) {
        return std::string();
    }
    unsigned long outLen = 0;
    // Exactly 16 bytes are read from digest.
    char* encoded = ECHex::Encode(reinterpret_cast<const unsigned char*>(digest), 16, &outLen);
    if (encoded == nullptr) {
        return std::string();
    }
    std::string text(encoded, outLen);
    ECEncodeBase::CleanUp(encoded);
    return text;
}

void EscapeJSON(std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\b':
                escaped += "\\b";
                break;
            case '\f':
                escaped += "\\f";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char unicode[8];
                    snprintf(unicode, sizeof(unicode), "\\u%04x", static_cast<unsigned char>(c));
                    escaped += unicode;
                } else {
                    escaped += c;
                }
        }
    }
    text.swap(escaped);
}

namespace {

// Each byte's value as a hexadecimal digit, or -1: a lookup rather than
// comparisons, since whole keys and lines go through it a character at a time.
struct HexDigitTable {
    signed char value[256];
    // value() initialises the array before the loops overwrite it, so the constexpr constructor
    // can fill the table at compile time.
    constexpr HexDigitTable() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = -1;
        }
        for (int c = 0; c < 10; ++c) {
            value['0' + c] = static_cast<signed char>(c);
        }
        for (int c = 0; c < 6; ++c) {
            value['a' + c] = static_cast<signed char>(10 + c);
            value['A' + c] = static_cast<signed char>(10 + c);
        }
    }
};
constexpr HexDigitTable kHexDigits;

}  // namespace

int HexDigitValue(unsigned char c) {
    // c is unsigned char, so the index is always within 0..255.
    return kHexDigits.value[c];
}

unsigned char FromHex(unsigned char c) {
    int value = HexDigitValue(c);
    return value < 0 ? 0 : static_cast<unsigned char>(value);
}

bool DecodeURLComponent(const std::string& text, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // A "%" needs two more characters: "ab%4" at i = 2 has only 2 left and fails.
            if (text.size() - i < 3) {
                return false;
            }
            int high = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
            int low = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
            // "%00" is refused just like a raw NUL.
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                return false;
            }
            // Example: "%2F" gives 2 * 16 + 15 = 47, a "/"; i += 2 plus the loop's ++i steps past
            // all three characters.
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '\0') {
            return false;
        } else {
            decoded += c;
        }
    }
    return true;
}

namespace {

// The well-formed UTF-8 sequences by their lead byte: their length and the
// range of the byte after the lead (which rules out overlong forms,
// surrogates and code points above U+10FFFF); later bytes are 80-BF.
struct Utf8Lead {
    unsigned char first, last;
    size_t length;
    unsigned char low, high;
};
// Example: E0 80 80 is refused because E0 needs 0xA0..0xBF next, while E0 A0 80 is the first
// well-formed three-byte form. Lead bytes C0, C1, F5..FF and 80..BF are in no row, so they never
// start a sequence.
const Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is
// none there.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (byte(i) < 0x80) {
        return 1;
    }
    for (const Utf8Lead& lead : kUtf8Leads) {
        if (byte(i) < lead.first || byte(i) > lead.last) {
            continue;
        }
        // text.size() - i < length catches a sequence cut off by the text's end before any byte
        // past it is read.
        if (text.size() - i < lead.length || byte(i + 1) < lead.low || byte(i + 1) > lead.high) {
            return 0;
        }
        for (size_t k = 2; k < lead.length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
                return 0;
            }
        }
        return lead.length;
    }
    return 0;
}

}  // namespace

// Each refused byte becomes one U+FFFD and the scan resumes one byte later: a trailing E2 82
// yields two replacements, since E2 lacks its third byte and 82 starts nothing.
std::string ValidUtf8(const std::string& text) {
    std::string valid;
    valid.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            ++i;
        } else {
            valid.append(text, i, length);
            i += length;
        }
    }
    return valid;
}

int64_t getNowTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Wall-clock time, which jumps when the system clock is set; microseconds are cut to whole
    // milliseconds.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t getSinceStartedUpS() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC does not follow clock changes; nanoseconds are dropped.
    return static_cast<int64_t>(now.tv_sec);
}

int64_t getSinceStartedUpMS() {
    // The resolution stays one second, so 12.9 s reads as 12000.
    return getSinceStartedUpS() * 1000;
}

int get_sub_filepath(std::string path, std::string& out) {
    // Only the first backslash splits: a\b\c gives b\c; out is left untouched on -1.
    size_t slash = path.find('\\');
    if (slash == std::string::npos) {
        return -1;
    }
    out = path.substr(slash + 1);
    return 0;
}

std::string GetFileName(const char* path) {
    if (path == nullptr) {
        return std::string();
    }
    std::string text(path);
    size_t back = text.rfind('\\');
    size_t forward = text.rfind('/');
    size_t sep;
    if (back == std::string::npos) {
        sep = forward;
    } else if (forward == std::string::npos) {
        sep = back;
    } else {
        sep = std::max(back, forward);
    }
    // A dot counts only after the last separator: "a.d/file" gives "file", and "a/b.tar.gz" gives
    // "b.tar".
    size_t dot = text.rfind('.');
    if (dot != std::string::npos && sep != std::string::npos && dot < sep) {
        dot = std::string::npos;  // a dot in a folder name is no extension
    }
    if (sep == std::string::npos) {
        return dot == std::string::npos ? text : text.substr(0, dot);
    }
    if (dot == std::string::npos) {
        return text.substr(sep + 1);
    }
    return text.substr(sep + 1, dot - sep - 1);
}

void CommonExecShellCmd(const std::vector<std::string>& argv, char* out, int outLength) {
    if (argv.empty()) {
        MV_LOGE("cmd is null");
        return;
    }
    torvin::CommandResult result = torvin::Runner().Run(argv, true);
    if (!result.started) {
        MV_LOGE("start command failed: %s", argv[0].c_str());
        return;
    }
    const std::string& output = result.output;
    size_t pos = 0;
    while (pos < output.size()) {
        // One line as fgets reads it: through the line feed, at most 8191 characters.
        size_t feed = output.find('\n', pos);
        size_t take = (feed == std::string::npos ? output.size() : feed + 1) - pos;
        // 8191 is what fgets with an 8192-byte buffer reads at most, so a longer line comes out as
        // several pieces.
        take = std::min(take, kMaxLineChars);
        // A NUL inside the piece ends the line, as it would for a C string.
        std::string line = UpToNul(output.substr(pos, take));
        pos += take;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty()) {
            MV_LOGI("%s", line.c_str());
        }
        // With out, only the first piece is logged and copied before the loop ends; without it,
        // every piece is logged.
        if (out != nullptr) {
            if (outLength < 1) {
                MV_LOGE("outputLen is invalid");
            } else {
                // At most outLength - 1 characters are copied and a terminator is always written:
                // outLength 4 and line "abcdef" give "abc".
                size_t n = std::min(line.size(), static_cast<size_t>(outLength - 1));
                memcpy(out, line.data(), n);
                out[n] = '\0';
            }
            break;
        }
    }
}

std::string GetRealVdcIpAddress(const char* address) {
    if (address == nullptr) {
        MV_LOGE("parameters are invalid.");
        return std::string();
    }
    std::string text(address);
    size_t open = text.find('[');
    size_t close = text.find(']');
    // "[fe80::1]:443" gives "fe80::1"; "[]", or a first "]" that comes before the first "[",
    // leaves the text unchanged.
    if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        return text.substr(open + 1, close - open - 1);
    }
    return text;
}

std::string GetCurrentClientVersion() {
    std::string path = torvin::paths::VersionFile();
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        MV_LOGE("load version config failed:%s", path.c_str());
        return std::string();
    }
    char buffer[64] = {0};
    // At most 62 characters of the first line are read; the zeroed buffer makes a failed read give
    // an empty result.
    if (fgets(buffer, 63, file) == nullptr) {
        MV_LOGE("read version conf file err");
    }
    size_t len = strlen(buffer);
    // Trailing white space, including the line feed that fgets keeps, is removed.
    while (len > 0 && isspace(static_cast<unsigned char>(buffer[len - 1]))) {
        buffer[--len] = '\0';
    }
    if (len == 0) {
        MV_LOGE("read version conf file err,len is 0");
    }
    fclose(file);
    return std::string(buffer, len);
}

int VersionStr2Int(std::string version) {
    // Only the text before any NUL is parsed, and of that only its first 63 characters.
    std::string text = UpToNul(version).substr(0, 63);
    std::vector<std::string> pieces;
    // Split drops empty pieces, so "1..2.3.4" also yields four fields.
    ECStringUtil::Split(text, ".", pieces);
    if (pieces.size() == 4) {
        long fields[4];
        for (int i = 0; i < 4; ++i) {
            fields[i] = static_cast<long>(torvin::LeadingDecimal(pieces[i], LONG_MIN, LONG_MAX));
        }
        if (fields[0] <= 63) {
            // Each field is held to its own width, so that an over-wide value
            // cannot spill into its neighbour; clamping keeps the order.
            int a = static_cast<int>(ClampField(fields[0], 63));
            int b = static_cast<int>(ClampField(fields[1], 0xF));
            int c = static_cast<int>(ClampField(fields[2], 0xF));
            int d = static_cast<int>(ClampField(fields[3], 0xFFFF));
            MV_LOGI("vi %d,vi %d,vi %d,vi %d", a, b, c, d);
            return (a << 24) + (b << 20) + (c << 16) + d;
        }
    }
    MV_LOGE("client ver str format err:%s", text.c_str());
    return 0;
}

int get_kylin_system_version() {
    const size_t kMaxValue = 255;  // what the 256-byte answer buffers held
    const size_t kMaxKyinfo = 64 * 1024;
    torvin::FileReadOptions truncate;
    truncate.truncate = true;
    std::string kyinfo;
    torvin::ReadFileBounded(torvin::paths::System("/etc/.kyinfo"), kMaxKyinfo, kyinfo, truncate);
    std::string osRelease = torvin::ReadOsRelease();
    std::string milestone = FirstKeyValue(kyinfo, "milestone", kMaxValue);
    std::string prettyName = FirstKeyValue(osRelease, "PRETTY_NAME", kMaxValue);
    std::string releaseId = FirstKeyValue(osRelease, "KYLIN_RELEASE_ID", kMaxValue);

    // A PRETTY_NAME holding V10 and SP1 is decided by KYLIN_RELEASE_ID first; without 2203 or 2303
    // there, the milestone table decides.
    if (ContainsNoCase(prettyName, "V10") && ContainsNoCase(prettyName, "SP1")) {
        if (releaseId.find("2203") != std::string::npos) {
            return 3;
        }
        if (releaseId.find("2303") != std::string::npos) {
            return 4;
        }
    }
    // An empty milestone matches only the table's empty last row, which gives 0.
    for (const KylinRelease& row : kKylinReleases) {
        if (ContainsNoCase(milestone, row.os) && ContainsNoCase(milestone, row.servicePack) &&
            milestone.find(row.release) != std::string::npos) {
            return row.id;
        }
    }
    return 0;
}
