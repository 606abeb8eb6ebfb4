/*
 * Parses a FILEGROUPDESCRIPTORW block into ClipFileInfo entries. Each descriptor's UTF-16 name is
 * cut at its terminator, converted to UTF-8 with '/' separators and checked by SafeRelativeName.
 * Only then are its attributes and size taken.
 */
#include "ClipdrFileList.h"

#include <cstdlib>

#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrConvert.h"
#include "ClipdrOperation.h"
#include "ClipdrRecvDir.h"

namespace CLIPDR {

namespace {

// Offset of cFileName in a descriptor, and its length in units.
constexpr uint32_t kNameOffset = 72;
constexpr uint32_t kNameUnits = 260;

}  // namespace

uint32_t ReadRemoteFileList(const uint8_t* data, uint32_t size, std::vector<ClipFileInfo>* out,
                            uint64_t* total) {
    out->clear();
    *total = 0;
    if (data == nullptr || size < 4) {
        SORREL_LOG(SORREL_LOG_INFO, "recv file data is nul");
        return FILE_LIST_EMPTY;
    }
    const uint32_t count = Get32(data);
    // The count is checked before anything is read, so an oversized list is refused even when its
    // block is short.
    if (count > kMaxFileItems) {
        SORREL_LOG(SORREL_LOG_INFO, "copy file count is %u rather than %u", count,
                   static_cast<unsigned>(kMaxFileItems));
        return FILE_LIST_TOO_LONG;
    }
    // Only whole descriptors are read: a block shorter than its count says
    // ends the list where it ends.
    const uint32_t held = (size - 4) / kFileDescriptorSize;
    // Example: a count of 5 in a block holding 3 whole descriptors reads 3 entries.
    const uint32_t items = count < held ? count : held;
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* record = data + 4 + static_cast<size_t>(i) * kFileDescriptorSize;
        uint32_t units = 0;
        // The name ends at the first zero unit or after all 260 units, so an unterminated name
        // never reads past its descriptor.
        while (units < kNameUnits &&
               (record[kNameOffset + 2 * units] != 0 || record[kNameOffset + 2 * units + 1] != 0)) {
            ++units;
        }
        uint32_t length = 0;
        uint8_t* text = UnitsToText(record + kNameOffset, units * 2, &length);
        if (text == nullptr) {
            out->clear();
            return FILE_LIST_EMPTY;
        }
        std::string name(reinterpret_cast<char*>(text), length);
        free(text);
        name = name.substr(0, name.find('\0'));
        for (char& c : name) {
            if (c == '\\') {
                c = '/';
            }
        }
        // One unsafe name drops every entry read so far, so a partial list is never used.
        if (!SafeRelativeName(name)) {
            SORREL_LOG(SORREL_LOG_ERROR, "refused a file list with an unsafe name at entry %u", i);
            out->clear();
            *total = 0;
            return FILE_LIST_EMPTY;
        }
        ClipFileInfo info;
        info.fileName = name;
        // Bit 0x10 of the attributes marks a directory. The size is stored with its high word at
        // offset 64 and its low word at 68.
        info.isDir = (Get32(record + 36) & 0x10) != 0 ? 1 : 0;
        info.fileSize = static_cast<uint64_t>(Get32(record + 64)) << 32 | Get32(record + 68);
        info.offset = 0;
        *total = *total + info.fileSize < *total ? UINT64_MAX : *total + info.fileSize;
        out->push_back(std::move(info));
    }
    if (out->empty()) {
        SORREL_LOG(SORREL_LOG_WARN, "recv file is 0");
        return FILE_LIST_EMPTY;
    }
    SORREL_LOG(SORREL_LOG_INFO, "will copy file , total size is %llu, files:%u",
               static_cast<unsigned long long>(*total), static_cast<unsigned>(out->size()));
    return FILE_LIST_OK;
}

}  // namespace CLIPDR
