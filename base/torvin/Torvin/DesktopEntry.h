// Writing and reading freedesktop desktop entries. Every value the suite puts
// into an entry comes from a peer (resource, window and icon names), so each
// one is escaped as the format requires: no value can add a line, a key or an
// argument of its own. The reader is the inverse of the writer and finds the
// suite's entries by their Name line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace torvin {
namespace desktop {

// The line every entry of the suite carries; nothing without it is touched.
constexpr const char* kCompanyLine = "Company=morvane";

// Longest name (in bytes) that becomes an entry: longer ones are refused,
// since an entry is cut at 4095 bytes and would lose its last lines.
constexpr size_t kMaxNameBytes = 512;

// True for well-formed UTF-8 without NUL.
bool IsValidUtf8(const std::string& text);

// A string value escaped for a key=value line: "\\", "\n", "\t", "\r" and a
// leading blank ("\s"). False (out empty) for invalid UTF-8 or another
// control character, which the format cannot carry.
bool EscapeValue(const std::string& value, std::string& out);
// The inverse: a value as it stands in the file, unescaped.
std::string UnescapeValue(const std::string& raw);

// One argument of an Exec line, before the value escaping: quoted when it
// holds a reserved character, with '"', '`', '$' and '\' escaped inside the
// quotes and '%' doubled. False for an argument EscapeValue would refuse.
bool QuoteExecArg(const std::string& arg, std::string& out);
// The Exec value of a program and its arguments, escaped as a whole value.
bool BuildExec(const std::vector<std::string>& argv, std::string& out);
// Splits an unescaped Exec value into its arguments ("%%" back to "%"; field
// codes such as %F stay as they are). False for an unterminated quote.
bool SplitExec(const std::string& exec, std::vector<std::string>& argv);

// The keys and unescaped values of the [Desktop Entry] group; other groups,
// comments and lines without "=" are skipped. A key given twice keeps its
// first value.
std::map<std::string, std::string> Parse(const std::string& text);

// A file name part made from a peer's name: empty (refused) for an empty
// name, invalid UTF-8, a path separator or "..";
// otherwise every character but letters, digits, non-ASCII text and
// " -_.+()" becomes "_", a leading "." becomes "_", and the result is cut to
// at most maxBytes at a character boundary.
std::string SafeFileName(const std::string& name, size_t maxBytes = 200);

// The [Desktop Entry] values of a regular file (links not followed, at most
// 64 KiB); empty when it cannot be read.
std::map<std::string, std::string> ReadEntry(const std::string& path);
// Whether the file is a regular file (links not followed) whose entry carries
// kCompanyLine; with name non-null also that its Name is *name.
bool IsOwnEntry(const std::string& path, const std::string* name = nullptr);
// The regular *.desktop files of the folder (links not followed) whose names
// end with suffix, sorted.
std::vector<std::string> ListEntries(const std::string& folder,
                                     const std::string& suffix = ".desktop");

}  // namespace desktop
}  // namespace torvin
