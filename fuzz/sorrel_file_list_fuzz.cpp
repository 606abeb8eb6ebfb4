// Reads an arbitrary block as the list of files the remote side offers.
// Whatever arrives, nothing is read past the block, at most 10000 entries
// come out, and every name is one that stays inside the receiving folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ClipdrFileList.h"
#include "ClipdrRecvDir.h"
#include "SorrelFuzzSupport.h"

using sorrelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 22) {
        return 0;
    }
    uint8_t* copy = static_cast<uint8_t*>(malloc(size + 1));
    if (size > 0) {
        memcpy(copy, data, size);
    }
    std::vector<CLIPDR::ClipFileInfo> entries;
    uint64_t total = 0;
    uint32_t result =
        CLIPDR::ReadRemoteFileList(copy, static_cast<uint32_t>(size), &entries, &total);
    Check(result == 0 || result == 10 || result == 18);
    Check(result == 0 || entries.empty());
    Check(entries.size() <= 10000);
    for (const CLIPDR::ClipFileInfo& entry : entries) {
        Check(CLIPDR::SafeRelativeName(entry.fileName) && entry.offset == 0);
    }
    free(copy);
    return 0;
}
