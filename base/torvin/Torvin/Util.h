// Small shared helpers: string trimming, splitting, number parsing and
// replacement, the buffers the encoders return, Base64/hex/MD5 shortcuts,
// JSON-text escaping, URL decoding, clocks, file names, running a command for
// its first output line, IPv6 brackets, the client version and the Kylin
// release class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ECStringUtil {
public:
    // Without leading and trailing white space; a text of white space only is
    // returned unchanged.
    static std::string Trim(const std::string& text);
    // Appends the non-empty pieces between occurrences of delimiter to out.
    static void Split(const std::string& text, const std::string& delimiter,
                      std::vector<std::string>& out);
    static std::string ToUnsignedString(uint64_t value);
    // Both return true when the text could NOT be read as a number.
    static bool ToInt(const std::string& text, int& value);
    static bool ToULong(const std::string& text, uint64_t& value);
    static std::string ToString(int value);
    // Every occurrence of from replaced by to; inserted text is not searched
    // again. An empty from leaves the text unchanged.
    static std::string Replace(const std::string& text, const std::string& from,
                               const std::string& to);
};

class ECEncodeBase {
public:
    // A zero-filled buffer of size bytes from malloc; null for 0 or no memory.
    static unsigned char* BuildBuffer(size_t size);
    // Frees a buffer from BuildBuffer; null is ignored.
    static void CleanUp(void* buffer);
};

// Sets the process's program directory to the first length characters of path.
void SetProgramDir(const char* path, size_t length);
// Standard Base64 text; empty (and logged) when encoding fails.
std::string Base64Encode(const unsigned char* data, size_t length);
// The MD5 digest of the text up to its first zero byte; 16 zero bytes for an
// empty text.
std::array<unsigned char, 16> MD5(std::string text);
// The 32 upper-case hexadecimal characters of the 16 bytes at digest; empty for null.
std::string Hex(const char* digest);
// Escapes the text in place for a double-quoted JSON or script string.
void EscapeJSON(std::string& text);
// The value of a hexadecimal digit; 0 for any other character.
unsigned char FromHex(unsigned char c);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(unsigned char c);
// URL decoding into decoded: "+" to a blank, "%" and two hexadecimal digits
// (either case) to a byte. False, with decoded unusable, for a malformed
// escape (a "%" not followed by two hexadecimal digits) and for a text that
// would hold a zero byte, escaped or not: no value taken from a query may end
// early where it later becomes a C string.
bool DecodeURLComponent(const std::string& text, std::string& decoded);
// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, so that it can go into a JSON reply.
std::string ValidUtf8(const std::string& text);

// Wall-clock milliseconds since the epoch.
int64_t getNowTime();
// Whole seconds of the monotonic clock.
int64_t getSinceStartedUpS();
// getSinceStartedUpS() * 1000.
int64_t getSinceStartedUpMS();

// The text after the first backslash into out (0), or -1 when there is none.
int get_sub_filepath(std::string path, std::string& out);
// The file name without folder ("/" or "\") and extension; empty for null.
std::string GetFileName(const char* path);
// Runs the program (no shell). With out, its first output line is copied into
// out, cut to outLength - 1 characters; without, every line is logged.
void CommonExecShellCmd(const std::vector<std::string>& argv, char* out, int outLength);
// The text between the first "[" and the first "]" when it is not empty;
// otherwise the address unchanged.
std::string GetRealVdcIpAddress(const char* address);
// The first line of the version file without trailing white space.
std::string GetCurrentClientVersion();
// a.b.c.d as (a << 24) + (b << 20) + (c << 16) + d; 0 for a malformed text.
int VersionStr2Int(std::string version);
// The Kylin release class from /etc/os-release and /etc/.kyinfo.
int get_kylin_system_version();
