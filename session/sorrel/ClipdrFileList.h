// The list of files the remote side offers (FILEGROUPDESCRIPTORW), read
// before anything of it is copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLIPDR {

// One entry of a received list.
struct ClipFileInfo {
    std::string fileName;  // UTF-8, '/' between parts, relative to the receiving folder
    uint64_t fileSize;
    uint64_t offset;  // bytes received so far
    uint32_t isDir;
};

// Outcomes of reading a list.
enum FileListResult : uint32_t {
    FILE_LIST_OK = 0,
    FILE_LIST_EMPTY = 10,     // no data, or no entry
    FILE_LIST_TOO_LONG = 18,  // more than 10000 entries
};

// Reads the whole descriptors the block holds, up to its count. A list of
// more than 10000 entries, or with a name that is absolute, holds "." or
// ".." parts, empty parts or control characters, is refused whole: no entry
// of it is copied. *total gets the sum of the sizes (saturated).
uint32_t ReadRemoteFileList(const uint8_t* data, uint32_t size, std::vector<ClipFileInfo>* out,
                            uint64_t* total);

}  // namespace CLIPDR
