/*
 * Turns a clipboard text of URIs into local paths and converts file lists to and from percent
 * encoding. MapClipboardPaths builds the table for the user from NetPathRows and picks one row by
 * the text's first or second line. It then scans the whole text for that row's URI prefix and
 * hands each mapped path to the callback. The search helpers stay within the length they are
 * given, so the text there need not end in a zero byte, while urlencode and urldecode work on
 * zero-terminated strings.
 */
#include "ClipdrNetPath.h"

#include <cstring>
#include <new>
#include <vector>

#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// The network schemes that follow the file and admin rows; the rows are tried in this order.
constexpr const char* kSchemes[] = {"ftp", "ftps", "sftp", "ssh", "smb",
                                    "nfs", "afp",  "dav",  "davs"};

// The text's second line: what follows its first newline, or null.
const char* SecondLine(const char* text, size_t length, size_t* rest) {
    // Searches only within length. Example: "a\nb" of length 3 yields "b" with *rest set to 1;
    // when there is no newline, *rest is left untouched.
    const char* newline = static_cast<const char*>(memchr(text, '\n', length));
    if (newline == nullptr) {
        return nullptr;
    }
    *rest = length - static_cast<size_t>(newline + 1 - text);
    return newline + 1;
}

bool StartsWith(const char* text, size_t length, const std::string& prefix) {
    // A text shorter than the prefix never matches, so memcmp never reads past length.
    return length >= prefix.size() && memcmp(text, prefix.data(), prefix.size()) == 0;
}

const char* Find(const char* text, size_t length, const std::string& what) {
    const size_t n = what.size();
    // The n <= length test comes first, so length - n cannot wrap when the pattern is longer than
    // the text.
    for (size_t at = 0; n <= length && at <= length - n; ++at) {
        if (memcmp(text + at, what.data(), n) == 0) {
            return text + at;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<NetPathRow> NetPathRows(uid_t uid) {
    // The virtual file system mounts shares under the runtime folder of the
    // user it runs for: this user's, not a fixed id's.
    std::vector<NetPathRow> rows = {{"file:///", "/"}, {"admin:///", "/"}};
    for (const char* scheme : kSchemes) {
        rows.push_back(
            NetPathRow{std::string(scheme) + "://",
                       "/run/user/" + std::to_string(uid) + "/gvfs/" + scheme + "\\:host\\="});
    }
    return rows;
}

size_t MapClipboardPaths(const char* text, size_t length, uid_t uid,
                         const std::function<void(const std::string& path)>& found) {
    if (text == nullptr || length == 0) {
        return 0;
    }
    const std::vector<NetPathRow> rows = NetPathRows(uid);
    const size_t count = rows.size();
    size_t secondLength = 0;
    const char* second = SecondLine(text, length, &secondLength);
    const NetPathRow* chosen = nullptr;
    size_t index = 0;
    // Rows are tried in order, and for each row the first line before the second, so an earlier
    // row wins over a later one that matches the first line.
    for (; index < count; ++index) {
        if (StartsWith(text, length, rows[index].uriPrefix)) {
            SORREL_LOG(SORREL_LOG_INFO, "buf header is file");
            chosen = &rows[index];
            break;
        }
        if (second != nullptr && StartsWith(second, secondLength, rows[index].uriPrefix)) {
            chosen = &rows[index];
            break;
        }
        SORREL_LOG(SORREL_LOG_TRACE, "nextLine: %u bytes", static_cast<unsigned>(secondLength));
    }
    if (chosen == nullptr) {
        return 0;
    }
    const size_t prefixLength = chosen->uriPrefix.size();
    size_t lines = 0;
    const char* at = text;
    const char* end = text + length;
    // Each search starts just after the previous prefix, so a prefix in the middle of a line also
    // yields a path.
    while (const char* hit = Find(at, static_cast<size_t>(end - at), chosen->uriPrefix)) {
        const char* from = hit + prefixLength;
        const char* newline =
            static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(end - from)));
        const char* stop = newline != nullptr ? newline : end;
        if (stop > from && (stop[-1] == '\r' || stop[-1] == '\n')) {
            --stop;
        }
        at = from;
        const size_t size = chosen->localPrefix.size() + static_cast<size_t>(stop - from);
        // The size is checked before the string is built, and a skipped path is not counted in the
        // result.
        if (size > kMaxMappedPath) {
            // Skipped rather than cut: a cut path would name another file.
            SORREL_LOG(SORREL_LOG_ERROR, "mapped path of %u characters skipped",
                       static_cast<unsigned>(size));
            continue;
        }
        std::string path = chosen->localPrefix + std::string(from, stop);
        ++lines;
        SORREL_LOG(SORREL_LOG_TRACE, "strlen(fileStr):%u, lines=%u, i=%u",
                   static_cast<unsigned>(path.size()), static_cast<unsigned>(lines),
                   static_cast<unsigned>(index));
        found(path);
    }
    return lines;
}

int32_t hexCharValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

uint8_t hexDigitChar(uint32_t value) {
    if (value <= 9) {
        return static_cast<uint8_t>('0' + value);
    }
    if (value <= 15) {
        // Digits above 9 are upper case. Any value above 15 gives 255, which urlencode never
        // produces because it passes only nibbles.
        return static_cast<uint8_t>('A' + value - 10);
    }
    return 255;
}

unsigned char* urlencode(const unsigned char* text, uint64_t* length) {
    // The input ends at its first zero byte; nothing after it is encoded.
    const size_t inLength = strlen(reinterpret_cast<const char*>(text));
    // Each byte grows to at most three, plus the terminator: 10 input bytes get room for 31.
    const size_t room = inLength * 3 + 1;
    unsigned char* out = new (std::nothrow) unsigned char[room];
    if (out == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory to encode %u bytes",
                   static_cast<unsigned>(inLength));
        return nullptr;
    }
    size_t n = 0;
    for (size_t i = 0; i < inLength; ++i) {
        unsigned char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == ':' || c == '\n') {
            out[n++] = c;
        } else {
            // Example: a space, 0x20, becomes "%20", from high nibble 2 and low nibble 0.
            out[n++] = '%';
            out[n++] = hexDigitChar(c >> 4);
            out[n++] = hexDigitChar(c & 15);
        }
    }
    out[n] = 0;
    SORREL_LOG(SORREL_LOG_TRACE, "resSize:%u, len:%u, resLen:%u", static_cast<unsigned>(room),
               static_cast<unsigned>(inLength), static_cast<unsigned>(n));
    *length = n;
    return out;
}

size_t urldecode(unsigned char* text) {
    const size_t length = strlen(reinterpret_cast<char*>(text));
    // Decoding in place works because out never passes i: each %XY reads three bytes and writes
    // one. Example: "a%2Fb" becomes "a/b" and 3 is returned.
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        // A '%' needs two characters after it; at the end it stays as it is.
        if (text[i] == '%' && length - i >= 3) {
            int value = 16 * hexCharValue(text[i + 1]) + hexCharValue(text[i + 2]);
            text[out++] = static_cast<unsigned char>(value & 0xFF);
            i += 2;
        } else {
            text[out++] = text[i];
        }
    }
    text[out] = 0;
    SORREL_LOG(SORREL_LOG_INFO, "res_len:%u, len:%u", static_cast<unsigned>(out),
               static_cast<unsigned>(length));
    return out;
}

}  // namespace CLIPDR
