// Local paths of the URIs a file manager puts on the clipboard: local files
// lose their scheme, network locations map into the folder where the
// desktop's virtual file system mounts them for this user; and the percent
// encoding of file lists in both directions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CLIPDR {

// The longest mapped path, in characters.
constexpr size_t kMaxMappedPath = 16384;

// The local path prefix of a URI prefix's row for this user, e.g.
// "/run/user/<uid>/gvfs/smb\:host\=" for "smb://".
struct NetPathRow {
    std::string uriPrefix;
    std::string localPrefix;
};
// The eleven rows, in the order they are tried, for the user uid.
std::vector<NetPathRow> NetPathRows(uid_t uid);

// Maps the URIs of a (percent-decoded) clipboard text of length bytes: the
// first row whose URI prefix begins the text or its second line is chosen,
// and every occurrence of that prefix becomes one path handed to found. A
// path longer than kMaxMappedPath is skipped with a log line. Returns the
// number of paths handed over.
size_t MapClipboardPaths(const char* text, size_t length, uid_t uid,
                         const std::function<void(const std::string& path)>& found);

// Percent-encodes every byte but ASCII letters, digits, '/', '.', ':' and
// the newline: a new array (delete[]), zero-terminated; *length gets its
// length without the zero.
unsigned char* urlencode(const unsigned char* text, uint64_t* length);
// Decodes %XY in place and zero-terminates; a '%' with fewer than two
// characters after it is kept as it is. Returns the decoded length.
size_t urldecode(unsigned char* text);

int32_t hexCharValue(unsigned char c);
uint8_t hexDigitChar(uint32_t value);

}  // namespace CLIPDR
