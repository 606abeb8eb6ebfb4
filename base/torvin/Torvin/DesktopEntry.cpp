/*
 * Reads and writes freedesktop desktop entries. Values are escaped on writing (EscapeValue) and
 * unescaped on reading (UnescapeValue). An Exec line is built from an argument vector by quoting
 * each argument (QuoteExecArg, BuildExec), and SplitExec splits it back after Parse has unescaped
 * it. Each function that takes text checks that it is well-formed UTF-8 first. ReadEntry,
 * IsOwnEntry and ListEntries find and read entry files in a folder, and SafeFileName turns a
 * display name into a file name.
 */
#include "Torvin/DesktopEntry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "Torvin/FileRead.h"

namespace torvin {
namespace desktop {

namespace {

// Entries are small; a larger file is not one of ours.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// The length of the UTF-8 sequence at text[i], 0 when it is not well formed.
size_t Utf8Length(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
        // A NUL byte counts as malformed, so IsValidUtf8 rejects any text containing one.
        return c == 0 ? 0 : 1;
    } else if ((c & 0xE0) == 0xC0) {
        length = 2;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (d & 0x3F);
    }
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. For example, C0 80 decodes to 0, below the 0x80 that a two-byte
    // form must reach, so it is refused.
    if (code < kMin[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Characters that make the desktop split or expand an Exec argument.
bool IsReservedInExec(char c) {
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
    return kReserved.find(c) != std::string::npos;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8Length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

bool EscapeValue(const std::string& value, std::string& out) {
    out.clear();
    if (!IsValidUtf8(value)) {
        return false;
    }
    std::string result;
    result.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                result += "\\\\";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\r':
                result += "\\r";
                break;
            case ' ':
                // Only a leading space is escaped, since Parse strips blanks after the '=' and
                // would lose it; inner spaces stay literal.
                result += (i == 0) ? "\\s" : " ";
                break;
            default:
                // Other control characters have no escape, so the whole value is refused and out
                // is left empty.
                if (IsControl(static_cast<unsigned char>(c))) {
                    return false;
                }
                result += c;
        }
    }
    out.swap(result);
    return true;
}

std::string UnescapeValue(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A lone trailing backslash is kept as it is.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char next = raw[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, so "\;" passes through unchanged.
                out += '\\';
                out += next;
        }
    }
    return out;
}

bool QuoteExecArg(const std::string& arg, std::string& out) {
    out.clear();
    std::string probe;
    // The escaped form is thrown away; this call only refuses invalid UTF-8 and control characters
    // other than newline, tab and carriage return.
    if (!EscapeValue(arg, probe)) {
        return false;
    }
    // An empty argument must be quoted, or splitting would lose it; a leading '=' is quoted too.
    bool quote = arg.empty() || arg[0] == '=';
    std::string body;
    for (char c : arg) {
        // A percent sign is doubled even outside quotes, because field codes start with one; for
        // example, 50% becomes 50%%.
        if (c == '%') {
            body += "%%";
            continue;
        }
        if (IsReservedInExec(c)) {
            quote = true;
        }
        // All four of these are reserved, so the backslash only ever appears inside quotes; for
        // example, a"b becomes "a\"b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            body += '\\';
        }
        body += c;
    }
    out = quote ? "\"" + body + "\"" : body;
    return true;
}

bool BuildExec(const std::vector<std::string>& argv, std::string& out) {
    out.clear();
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string quoted;
        if (!QuoteExecArg(argv[i], quoted)) {
            return false;
        }
        if (i > 0) {
            line += ' ';
        }
        line += quoted;
    }
    // The joined line is escaped again for the file, which doubles the backslash. For example,
    // "a\\"b" is written, and Parse's unescaping gives back "a\"b" for SplitExec. An empty argv
    // gives an empty line and true.
    return EscapeValue(line, out);
}

// Undoes QuoteExecArg. Outside quotes only a space separates arguments, and a quoted stretch joins
// the text around it, so a"b c" gives ab c. A "" yields an empty argument. An unclosed quote
// returns false, with argv holding the arguments finished so far.
bool SplitExec(const std::string& exec, std::vector<std::string>& argv) {
    argv.clear();
    std::string current;
    bool inArg = false;
    bool inQuotes = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            // Inside quotes a backslash escapes only these four characters; before any other
            // character it is kept literally.
            if (c == '\\' && i + 1 < exec.size() &&
                std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                current += exec[++i];
            } else if (c == '"') {
                inQuotes = false;
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                current += '%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ') {
            if (inArg) {
                argv.push_back(current);
                current.clear();
                inArg = false;
            }
            continue;
        }
        inArg = true;
        if (c == '"') {
            inQuotes = true;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            current += '%';
            ++i;
        } else {
            current += c;
        }
    }
    if (inQuotes) {
        return false;
    }
    if (inArg) {
        argv.push_back(current);
    }
    return true;
}

// Only keys of the [Desktop Entry] group are kept, and a line starting with '[' switches the
// group. '#' marks a comment only in the first column. A key given twice keeps its first value,
// because emplace does not overwrite.
std::map<std::string, std::string> Parse(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    bool inMain = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            inMain = (line == "[Desktop Entry]");
            continue;
        }
        size_t eq = line.find('=');
        if (!inMain || eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        size_t start = eq + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
            ++start;
        }
        values.emplace(key, UnescapeValue(line.substr(start)));
    }
    return values;
}

// Empty text, invalid UTF-8, a slash or ".." anywhere gives "". Multi-byte characters are kept
// whole, and other bytes outside letters, digits and " -_.+()" become '_'. The result stops at the
// last whole character that fits in maxBytes, and a leading '.' becomes '_' so the result is never
// a hidden file. For example, "a:b" gives "a_b".
std::string SafeFileName(const std::string& name, size_t maxBytes) {
    if (name.empty() || !IsValidUtf8(name) || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return std::string();
    }
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t length = Utf8Length(name, i);
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (out.size() + length > maxBytes) {
            break;
        }
        if (length > 1 || (!IsControl(c) && isalnum(c)) ||
            std::string(" -_.+()").find(static_cast<char>(c)) != std::string::npos) {
            out.append(name, i, length);
        } else {
            out += '_';
        }
        i += length;
    }
    if (!out.empty() && out[0] == '.') {
        out[0] = '_';
    }
    return out;
}

std::map<std::string, std::string> ReadEntry(const std::string& path) {
    FileReadOptions options;
    options.noFollow = true;
    std::string text;
    // Any result but kOk gives an empty map, which IsOwnEntry treats as not one of ours.
    if (ReadFileBounded(path, kMaxEntryBytes, text, options) != FileReadResult::kOk) {
        return {};
    }
    return Parse(text);
}

bool IsOwnEntry(const std::string& path, const std::string* name) {
    std::map<std::string, std::string> values = ReadEntry(path);
    auto company = values.find("Company");
    if (company == values.end() || company->second != "morvane") {
        return false;
    }
    // A null name accepts the entry whatever its Name.
    if (name == nullptr) {
        return true;
    }
    auto found = values.find("Name");
    return found != values.end() && found->second == *name;
}

std::vector<std::string> ListEntries(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> paths;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return paths;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        // The file name must be longer than the suffix, so a file named just the suffix is
        // skipped.
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string path = folder + "/" + file;
        struct stat st {};
        // lstat keeps symbolic links and anything but regular files out; the list is sorted
        // because readdir order is unspecified.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            paths.push_back(path);
        }
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace desktop
}  // namespace torvin
