// The one bounded read of a small file (a pin list, a certificate, a system
// description): a regular file only, never more than a cap, read until the
// end rather than trusting one read() or the size fstat gave. What a caller
// adds (no links, the user's own private file, wiping a secret) is asked for
// in the options.
#pragma once

#include <cstddef>
#include <string>

namespace torvin {

struct FileReadOptions {
    bool noFollow = false;     // refuse a link as the last part of the path
    bool privateFile = false;  // only a file of this user that others cannot write
    bool ownerOnly = false;    // only a file of this user that no one else may read or write
    bool truncate = false;     // keep the first maxBytes of a larger file, not refuse it
    bool secret = false;       // wipe what was read before giving up on the file
};

enum class FileReadResult {
    kOk,
    kOpenFailed,  // errno tells why (ENOENT for a missing file)
    kRefused,     // not a regular file, not private as asked, or larger than the cap
    kReadFailed,  // errno tells why
};

// The content of the file at path into text (text is left unchanged unless
// the result is kOk).
FileReadResult ReadFileBounded(const std::string& path, size_t maxBytes, std::string& text,
                               const FileReadOptions& options = FileReadOptions());

// The first 64 KiB of the system's /etc/os-release (under the tree's root);
// empty when it cannot be read.
std::string ReadOsRelease();

}  // namespace torvin
