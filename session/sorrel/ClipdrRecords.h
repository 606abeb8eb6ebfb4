// The operation records exchanged with the remote desktop's clipboard
// engine, and the readers of the ones that arrive. Every reader checks the
// bytes that arrived against the record's own size field and its fixed
// fields before it takes anything out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ClipdrCommon/ClipdrInterface.h"

namespace CLIPDR {

enum OperationType : uint32_t {
    OPERATION_ERROR = 2,
    OPERATION_FORMATLIST = 3,
    OPERATION_DATA_REQUEST = 4,
    OPERATION_DATA_RESPONSE = 5,
    OPERATION_STREAM_REQUEST = 6,
    OPERATION_STREAM_RESPONSE = 7,
    OPERATION_FREE_RESOURCE = 8,
    OPERATION_CLEAR_CLIPBOARD = 9,
};

constexpr uint32_t kOperationHead = 8;
constexpr uint32_t kErrorBodySize = 1044;
constexpr uint32_t kErrorDetailSize = 1024;
constexpr uint32_t kDataRequestBodySize = 12;
constexpr uint32_t kDataResponseFixedSize = 16;
constexpr uint32_t kStreamRequestBody = 28;
constexpr uint32_t kStreamResponseHead = 20;
constexpr uint32_t kFormatListFixedSize = 8;
constexpr uint32_t kFormatItemSize = 76;
constexpr uint32_t kFormatNameSize = 64;

// The body of an OPERATION_ERROR, as it goes on the wire.
struct OperationErrorBody {
    uint32_t type;
    uint32_t errClass;
    uint32_t errCode;
    uint32_t serialNum;
    uint32_t key;
    uint8_t detail[kErrorDetailSize];
};
static_assert(sizeof(OperationErrorBody) == kErrorBodySize, "error body layout");

// The data-request body.
struct DataRequestBody {
    uint32_t serialNum;
    uint32_t key;
    uint32_t formatId;
};

// Host clipboard types.
enum HostClipFormat : uint32_t {
    MV_CLIP_FORMAT_NONE = 0,
    MV_CLIP_FORMAT_TEXT = 1,
    MV_CLIP_FORMAT_DIB = 2,
    MV_CLIP_FORMAT_BITMAP = 3,
    MV_CLIP_FORMAT_FILE = 4,
    MV_CLIP_FORMAT_FILECONTENTS = 5,
    MV_CLIP_FORMAT_FILELIST = 6,
    MV_CLIP_FORMAT_RTF = 7,
    MV_CLIP_FORMAT_HTML = 8,
    MV_CLIP_FORMAT_PNG = 9,
    MV_CLIP_FORMAT_JPG = 10,
    MV_CLIP_FORMAT_GIF = 11,
    MV_CLIP_FORMAT_KINGSOFT_IMAGE = 12,
    MV_CLIP_FORMAT_KINGSOFT_WPS = 13,
    MV_CLIP_FORMAT_XML_SPREADSHEET = 14,
    MV_CLIP_FORMAT_WPS_DRAWING = 15,
    MV_CLIP_FORMAT_GVML = 16,
    MV_CLIP_FORMAT_COUNT = 17,
};

// Windows clipboard format ids this side uses.
enum WindowsClipFormat : uint32_t {
    CF_BITMAP = 2,
    CF_DIB = 8,
    CF_UNICODETEXT = 13,
    CF_FILEGROUPDESCRIPTORW = 49371,
    CF_FILECONTENTS = 49372,
    CF_PREFERREDDROPEFFECT = 49373,
    CF_HOST_TYPE_BASE = 49374,  // host types 5 to 16 go as this plus the type
};

// One item of a format list.
struct FormatListItem {
    uint32_t formatId = 0;
    uint32_t tymed = 0;
    uint32_t dwAspect = 0;
    std::string formatName;  // up to its first NUL or 64 bytes
};

struct FormatList {
    uint32_t serialNum = 0;
    uint32_t itemCount = 0;             // as the sender wrote it
    std::vector<FormatListItem> items;  // the whole items the record holds, up to itemCount
};

// A zeroed record of the type with room for its body (delete[] its bytes),
// or null; its body.
Message* NewRecord(uint32_t type, uint32_t bodySize);
uint8_t* BodyOf(Message* record);
// An error body, zero-filled, answering the request of that serial number
// and key.
OperationErrorBody ErrorBody(uint32_t type, uint32_t errClass, uint32_t errCode, uint32_t serialNum,
                             uint32_t key);

// The body of a received record whose head says it holds at least minimum
// bytes, or null. length is what arrived, head included.
const uint8_t* OperationBody(const Message* record, size_t length, uint32_t minimum);

// Readers of received records; false when the record is too short for its
// fixed fields (or not of the type).
bool ReadErrorBody(const Message* record, size_t length, OperationErrorBody* out);
bool ReadDataRequest(const Message* record, size_t length, DataRequestBody* out);
bool ReadFormatList(const Message* record, size_t length, FormatList* out);
// The detail of an error as text: up to its first NUL or its 1024 bytes.
std::string ErrorDetailText(const OperationErrorBody& body);
// The key a data or stream response or an error carries; false for another type or a
// record too short to hold it.
bool ResponseKey(const Message* record, size_t length, uint32_t* key);

// The host type a received format stands for (by id, then by name without
// regard to ASCII letter case), or MV_CLIP_FORMAT_COUNT when it is not used.
uint32_t HostTypeOfFormat(uint32_t formatId, const std::string& formatName);
// The host type of one of this side's own format ids, or MV_CLIP_FORMAT_COUNT.
uint32_t HostTypeOfOwnFormat(uint32_t formatId);
// The fixed name of a registered id this side sends, or null.
const char* FixedFormatName(uint32_t formatId);

// ASCII lower case of one character: 'A' to 'Z' move by 32, every other
// value stays. Kept apart from the C library's function of that job, which
// the library neither replaces nor exports.
inline int AsciiLower(int c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
// Lower-cases a NUL-terminated text in place; returns it.
char* strlower(char* text);

}  // namespace CLIPDR
