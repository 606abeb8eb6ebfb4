/*
 * Decodes the records that arrive from the remote engine and builds the ones this side sends. It
 * also maps format ids and names to host types. Each reader first goes through OperationBody,
 * which checks the bytes that really arrived and the record's own size field against the fixed
 * fields. Only then does it copy fields out. Outgoing records come from NewRecord as zeroed
 * head-plus-body arrays, and BodyOf points past the 8-byte head. Two tables map format names: one
 * for the names this side sends with its ids, one for the names it recognises in received lists.
 */
#include "ClipdrRecords.h"

#include <new>

#include <cstring>

namespace CLIPDR {

namespace {

// memcpy reads a u32 at any alignment, in host byte order with no swapping.
uint32_t Get32(const uint8_t* bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

struct NamedFormat {
    uint32_t formatId;
    const char* name;
};

// Ids this side gives its registered formats. The remote recognises them by
// name, so only the names must match what it registers.
constexpr NamedFormat kFixedNames[] = {
    {49371, "FileGroupDescriptorW"},
    {49372, "FileContents"},
    {49373, "Preferred DropEffect"},
    {49381, "Rich Text Format"},
    {49382, "HTML Format"},
    {49383, "PNG"},
    {49384, "JPG"},
    {49385, "GIF"},
    {49386, "Kingsoft Image Data"},
    {49387, "Kingsoft WPS 9.0 Format"},
    {49388, "XML Spreadsheet"},
    {49389, "WPS Drawing Shape Format"},
    {49390, "Art::GVML ClipFormat"},
};

struct NameToType {
    const char* name;
    uint32_t hostType;
};

// Received registered formats, in the order they are tried.
constexpr NameToType kReceivedNames[] = {
    {"Rich Text Format", MV_CLIP_FORMAT_RTF},
    {"HTML Format", MV_CLIP_FORMAT_HTML},
    {"PNG", MV_CLIP_FORMAT_PNG},
    {"JPG", MV_CLIP_FORMAT_JPG},
    {"GIF", MV_CLIP_FORMAT_GIF},
    {"FileGroupDescriptorW", MV_CLIP_FORMAT_FILE},
    {"FileContents", MV_CLIP_FORMAT_FILECONTENTS},
    {"Kingsoft Image Data", MV_CLIP_FORMAT_KINGSOFT_IMAGE},
    {"Kingsoft WPS 9.0 Format", MV_CLIP_FORMAT_KINGSOFT_WPS},
    {"XML Spreadsheet", MV_CLIP_FORMAT_XML_SPREADSHEET},
    {"WPS Drawing Shape Format", MV_CLIP_FORMAT_WPS_DRAWING},
    {"Art::GVML ClipFormat", MV_CLIP_FORMAT_GVML},
};

// Compares lengths first, then each byte with only 'A' to 'Z' folded. Other bytes must match
// exactly, so "html format" matches "HTML Format".
bool EqualNoCase(const std::string& left, const char* right) {
    size_t length = strlen(right);
    if (left.size() != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (AsciiLower(static_cast<unsigned char>(left[i])) !=
            AsciiLower(static_cast<unsigned char>(right[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The length is checked before the subtraction, so arrived cannot wrap. Example: length 20 gives
// 12 arrived bytes. A size field of 16 is then rejected even if it meets the minimum, while a size
// of 12 with a minimum of 12 returns the body.
const uint8_t* OperationBody(const Message* record, size_t length, uint32_t minimum) {
    if (record == nullptr || length < kOperationHead) {
        return nullptr;
    }
    size_t arrived = length - kOperationHead;
    if (record->size > arrived || record->size < minimum) {
        return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(record) + kOperationHead;
}

// OperationBody has already proved 1044 bytes exist, so the whole struct is copied. The detail may
// lack a NUL, which is why ErrorDetailText bounds it.
bool ReadErrorBody(const Message* record, size_t length, OperationErrorBody* out) {
    const uint8_t* body = OperationBody(record, length, kErrorBodySize);
    if (body == nullptr || record->type != OPERATION_ERROR) {
        return false;
    }
    memcpy(out, body, sizeof(*out));
    return true;
}

// Three u32 fields, in wire order, at offsets 0, 4 and 8.
bool ReadDataRequest(const Message* record, size_t length, DataRequestBody* out) {
    const uint8_t* body = OperationBody(record, length, kDataRequestBodySize);
    if (body == nullptr || record->type != OPERATION_DATA_REQUEST) {
        return false;
    }
    out->serialNum = Get32(body);
    out->key = Get32(body + 4);
    out->formatId = Get32(body + 8);
    return true;
}

bool ReadFormatList(const Message* record, size_t length, FormatList* out) {
    const uint8_t* body = OperationBody(record, length, kFormatListFixedSize);
    if (body == nullptr || record->type != OPERATION_FORMATLIST) {
        return false;
    }
    out->serialNum = Get32(body);
    out->itemCount = Get32(body + 4);
    out->items.clear();
    // Items are limited both by itemCount and by the whole items the body holds. Example: size 170
    // gives (170 - 8) / 76 = 2. With itemCount 5, two items are read; with itemCount 1, only one.
    uint32_t whole = (record->size - kFormatListFixedSize) / kFormatItemSize;
    uint32_t count = out->itemCount < whole ? out->itemCount : whole;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = body + kFormatListFixedSize + kFormatItemSize * i;
        FormatListItem entry;
        entry.formatId = Get32(item);
        entry.tymed = Get32(item + 4);
        entry.dwAspect = Get32(item + 8);
        // The name starts at byte 12, and 12 + 64 = 76, so strnlen never reads past the item even
        // without a NUL.
        const char* name = reinterpret_cast<const char*>(item + 12);
        entry.formatName.assign(name, strnlen(name, kFormatNameSize));
        out->items.push_back(std::move(entry));
    }
    return true;
}

std::string ErrorDetailText(const OperationErrorBody& body) {
    const char* text = reinterpret_cast<const char*>(body.detail);
    return std::string(text, strnlen(text, kErrorDetailSize));
}

// Response keys sit in the second u32, so 8 body bytes are enough. An error needs only 20 bytes to
// reach its key at offset 16, the key field of OperationErrorBody, so an error shorter than 1044
// bytes still finds its waiter.
bool ResponseKey(const Message* record, size_t length, uint32_t* key) {
    if (record == nullptr || length < kOperationHead) {
        return false;
    }
    if (record->type == OPERATION_DATA_RESPONSE || record->type == OPERATION_STREAM_RESPONSE) {
        const uint8_t* body = OperationBody(record, length, 8);
        if (body == nullptr) {
            return false;
        }
        *key = Get32(body + 4);
        return true;
    }
    if (record->type == OPERATION_ERROR) {
        const uint8_t* body = OperationBody(record, length, 20);
        if (body == nullptr) {
            return false;
        }
        *key = Get32(body + 16);
        return true;
    }
    return false;
}

// Only text and DIB are matched by id. Other formats are matched by name alone, since the remote
// side's registered ids need not equal this side's. The first name that matches in kReceivedNames
// wins.
uint32_t HostTypeOfFormat(uint32_t formatId, const std::string& formatName) {
    if (formatId == CF_UNICODETEXT) {
        return MV_CLIP_FORMAT_TEXT;
    }
    if (formatId == CF_DIB) {
        return MV_CLIP_FORMAT_DIB;
    }
    for (const NameToType& entry : kReceivedNames) {
        if (EqualNoCase(formatName, entry.name)) {
            return entry.hostType;
        }
    }
    return MV_CLIP_FORMAT_COUNT;
}

uint32_t HostTypeOfOwnFormat(uint32_t formatId) {
    switch (formatId) {
        case CF_UNICODETEXT:
            return MV_CLIP_FORMAT_TEXT;
        case CF_DIB:
            return MV_CLIP_FORMAT_DIB;
        case CF_BITMAP:
            return MV_CLIP_FORMAT_BITMAP;
        case CF_FILEGROUPDESCRIPTORW:
        case CF_FILECONTENTS:
        case CF_PREFERREDDROPEFFECT:
            return MV_CLIP_FORMAT_FILE;
        default:
            break;
    }
    // Covers CF_HOST_TYPE_BASE + 5 to + 16, i.e. 49379 to 49390. Example: 49382 - 49374 = 8, which
    // is MV_CLIP_FORMAT_HTML.
    if (formatId >= CF_HOST_TYPE_BASE + MV_CLIP_FORMAT_FILECONTENTS &&
        formatId <= CF_HOST_TYPE_BASE + MV_CLIP_FORMAT_GVML) {
        return formatId - CF_HOST_TYPE_BASE;
    }
    return MV_CLIP_FORMAT_COUNT;
}

// A linear search of kFixedNames. Ids outside it, such as CF_UNICODETEXT, return null.
const char* FixedFormatName(uint32_t formatId) {
    for (const NamedFormat& entry : kFixedNames) {
        if (entry.formatId == formatId) {
            return entry.name;
        }
    }
    return nullptr;
}

char* strlower(char* text) {
    if (text == nullptr) {
        return text;
    }
    for (char* c = text; *c != '\0'; ++c) {
        *c = static_cast<char>(AsciiLower(static_cast<unsigned char>(*c)));
    }
    return text;
}

// The trailing () zero-fills head and body alike. The size field counts the body only: an error
// record is 8 + 1044 = 1052 bytes with size 1044.
Message* NewRecord(uint32_t type, uint32_t bodySize) {
    uint8_t* bytes = new (std::nothrow) uint8_t[kOperationHead + bodySize]();
    if (bytes == nullptr) {
        return nullptr;
    }
    Message* record = reinterpret_cast<Message*>(bytes);
    record->type = type;
    record->size = bodySize;
    return record;
}

uint8_t* BodyOf(Message* record) {
    return reinterpret_cast<uint8_t*>(record) + kOperationHead;
}

// An error body, zero-filled, answering the request of that serial number
// and key.
OperationErrorBody ErrorBody(uint32_t type, uint32_t errClass, uint32_t errCode, uint32_t serialNum,
                             uint32_t key) {
    // The detail stays all zero unless it is written after the call.
    OperationErrorBody body;
    memset(&body, 0, sizeof(body));
    body.type = type;
    body.errClass = errClass;
    body.errCode = errCode;
    body.serialNum = serialNum;
    body.key = key;
    return body;
}

}  // namespace CLIPDR
