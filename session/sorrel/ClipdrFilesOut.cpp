// Files copied on the local desktop and pasted on the remote side: the
// list of every file and folder below the copied items, kept under the
// local clipboard's serial number, and their contents served slice by slice.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrConvert.h"
#include "ClipdrNetPath.h"
#include "ClipdrOperation.h"

namespace CLIPDR {

namespace {

// Most name bytes copied into one descriptor record; a 300-character ASCII name converts to 600
// bytes, gets flagged as long and is cut to 512.
constexpr uint32_t kNameBytes = 512;
// Folder names longer than this many bytes are reported as long, though they are still copied up
// to kNameBytes.
constexpr uint32_t kFolderNameBytes = 488;
constexpr uint32_t kNoticeEmptyList = 15;
constexpr uint32_t kNoticeLongName = 16;
constexpr uint32_t kRefusedByHost = 23;

// Whole record length, the fixed operation head plus the record's size field, which OperationBody
// checks the wanted body against.
size_t RecordLength(const Message* record) {
    return kOperationHead + static_cast<size_t>(record->size);
}

// Does nothing when no listener or no noticeClipStatus callback is registered, so status notices
// are best effort.
void NoticeStatus(uint32_t code) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->noticeClipStatus != nullptr) {
        listener->noticeClipStatus(code, MV_CLIP_FORMAT_FILE, nullptr);
    }
}

// Trailing slashes are dropped before taking the last component: "/a/b/" gives "b", "a" gives "a",
// and "/" gives an empty string.
std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Appends path and, for folders, everything below it to array; relative names are joined with
// backslashes under parentRel, and entries whose stat fails are logged and left out.
void CClipdrOperation::queryFileStat(const std::string& path, const std::string& parentRel,
                                     ClipFileArray* array) {
    if (path.empty() || array == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "query file stat but path or array is nul");
        return;
    }
    // Depth first without recursion: a link back to an ancestor only makes
    // the list long, and the item limit ends it.
    std::vector<std::pair<std::string, std::string>> pending = {{path, parentRel}};
    while (!pending.empty()) {
        std::pair<std::string, std::string> next = std::move(pending.back());
        pending.pop_back();
        ClipFileStat item;
        // stat follows links, so a link to a folder is listed and walked as a folder.
        if (stat(next.first.c_str(), &item.st) != 0) {
            int error = errno;
            SORREL_LOG(SORREL_LOG_WARN, "stat %s failed, errno %d reason %s", next.first.c_str(),
                       error, strerror(error));
            continue;
        }
        item.filePathAbs = next.first;
        // Top items get their base name and children get the parent's name plus a backslash, so
        // /home/u/docs/a.txt found under "docs" becomes "docs\a.txt".
        item.filePathRel =
            next.second.empty() ? BaseName(next.first) : next.second + "\\" + BaseName(next.first);
        const bool isDir = S_ISDIR(item.st.st_mode);
        const std::string rel = item.filePathRel;
        array->push_back(std::move(item));
        if (!isDir) {
            continue;
        }
        // Past kMaxFileItems, folders are still listed but no longer opened, so the walk stops
        // growing; the array can still end above the limit, which the caller checks.
        if (array->size() > kMaxFileItems) {
            SORREL_LOG(SORREL_LOG_WARN, "file array count is great than %u",
                       static_cast<unsigned>(kMaxFileItems));
            continue;
        }
        // A folder that cannot be opened stays in the list with no contents.
        DIR* dir = opendir(next.first.c_str());
        if (dir == nullptr) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> entries;
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                entries.emplace_back(next.first + "/" + entry->d_name, rel);
            }
        }
        closedir(dir);
        // Pushed in reverse so popping from the back visits them in readdir order, and each folder
        // is listed before everything inside it.
        pending.insert(pending.end(), entries.rbegin(), entries.rend());
    }
}

// Builds the descriptor list for the remote from the shared file clipboard text and keeps the
// walked array under the current serial number, so later stream requests can address files by
// index; the calloc'd block goes to the caller through *data.
uint32_t CClipdrOperation::getFileDiscriptorw(uint8_t** data, uint32_t* size,
                                              const DataRequestBody& request) {
    *data = nullptr;
    SorrelListener* listener = g_sorrel_listener.load();
    // Serial 0 is used when the host gives no serial callback.
    const uint32_t serial = listener != nullptr && listener->getClipSerialNum != nullptr
                                ? listener->getClipSerialNum()
                                : 0;
    uint8_t* shared = nullptr;
    uint32_t length = 0;
    uint32_t result = getShareClipboardData(MV_CLIP_FORMAT_FILE, &shared, &length);
    if (result != SORREL_OK) {
        return result;
    }
    // A terminator is added so urldecode gets a C string; its result is passed on as the text's
    // length.
    std::vector<unsigned char> text(shared, shared + length);
    text.push_back(0);
    const size_t decoded = urldecode(text.data());

    // One list per serial: a repeated query for the same serial clears and rebuilds it instead of
    // appending.
    auto found = mFileArryMap.find(serial);
    if (found == mFileArryMap.end()) {
        SORREL_LOG(SORREL_LOG_INFO, "first query now add file arry seq %u 0x%x", serial, serial);
        found = mFileArryMap.emplace(serial, ClipFileArray()).first;
    } else {
        SORREL_LOG(SORREL_LOG_INFO, "again query now free pre file arry seq %u 0x%x", serial,
                   serial);
        found->second.clear();
    }
    ClipFileArray& array = found->second;
    MapClipboardPaths(reinterpret_cast<const char*>(text.data()), decoded, getuid(),
                      [&](const std::string& path) { queryFileStat(path, "", &array); });
    // An empty walk notifies the host and fails, leaving the empty list in the map.
    if (array.empty()) {
        SORREL_LOG(SORREL_LOG_WARN, "file count is 0");
        NoticeStatus(kNoticeEmptyList);
        return SORREL_NULL_ARGUMENT;
    }
    // Too many items: the remote gets an operation error and a clipboard clear, and the call
    // returns SORREL_OK with *data still null.
    if (array.size() > kMaxFileItems) {
        SORREL_LOG(SORREL_LOG_WARN, "file count is rather than %u",
                   static_cast<unsigned>(kMaxFileItems));
        OperationErrorBody notice =
            ErrorBody(OPERATION_DATA_REQUEST, 3, 0, request.serialNum, request.key);
        notice.detail[0] = 1;
        SendOperationErr(&notice);
        SendClearClipboard();
        return SORREL_OK;
    }
    // A 4-byte count followed by one fixed-size record per item; 3 items take 4 + 3 *
    // kFileDescriptorSize bytes, zeroed so unset fields stay 0.
    const size_t blockSize = 4 + array.size() * kFileDescriptorSize;
    uint8_t* block = static_cast<uint8_t*>(calloc(blockSize, 1));
    if (block == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "alloc mem failed,size:%lu",
                   static_cast<unsigned long>(blockSize));
        return 9;
    }
    Put32(block, static_cast<uint32_t>(array.size()));
    bool longName = false;
    for (size_t i = 0; i < array.size(); ++i) {
        const ClipFileStat& item = array[i];
        uint8_t* record = block + 4 + i * kFileDescriptorSize;
        const bool isDir = S_ISDIR(item.st.st_mode);
        // Folders always report size 0; the size is stored as high then low 32-bit halves.
        const uint64_t fileSize = isDir ? 0 : static_cast<uint64_t>(item.st.st_size);
        Put32(record, 0x4044);
        Put32(record + 36, isDir ? 0x10 : 0x20);
        Put32(record + 64, static_cast<uint32_t>(fileSize >> 32));
        Put32(record + 68, static_cast<uint32_t>(fileSize));
        // Names go as UTF-16LE, like all text of this channel.
        const std::string& name = item.filePathRel;
        // Two output bytes per input byte plus room for a terminator.
        const uint32_t capacity = static_cast<uint32_t>((name.size() + 2) * 2);
        std::vector<uint8_t> units(capacity);
        uint32_t unitsLength = 0;
        TextToUnits(reinterpret_cast<const uint8_t*>(name.data()),
                    static_cast<uint32_t>(name.size()), units.data(), capacity, &unitsLength);
        // The last two bytes TextToUnits counts are left out of the copied name.
        uint32_t bytes = unitsLength >= 2 ? unitsLength - 2 : 0;
        if (bytes > kNameBytes || (isDir && bytes > kFolderNameBytes)) {
            SORREL_LOG(SORREL_LOG_WARN, "file too len:%u, unicode len:%u",
                       static_cast<unsigned>(name.size()), bytes);
            longName = true;
        }
        // Only names longer than kNameBytes are cut; long folder names between 488 and 512 bytes
        // are flagged but copied whole.
        if (bytes > kNameBytes) {
            SORREL_LOG(SORREL_LOG_ERROR, "file outlen:%u depth is more than %u", bytes, kNameBytes);
            bytes = kNameBytes;
        }
        memcpy(record + 72, units.data(), bytes);
    }
    // The host is told once per list, however many names were long.
    if (longName) {
        NoticeStatus(kNoticeLongName);
    }
    *data = block;
    *size = static_cast<uint32_t>(blockSize);
    return SORREL_OK;
}

// Serves one slice of a listed file: the request's serial picks the list and its index picks the
// file; any failure ends in an operation error to the remote carrying the request's serial and
// key.
uint32_t CClipdrOperation::HandleOperationStreamContentRequest(Message* record) {
    const uint8_t* body = OperationBody(record, RecordLength(record), kStreamRequestBody);
    if (body == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "stream request too short");
        return SORREL_NULL_ARGUMENT;
    }
    const uint32_t serialNum = Get32(body);
    const uint32_t key = Get32(body + 4);
    const uint32_t formatId = Get32(body + 8);
    const uint32_t index = Get32(body + 12);
    const uint32_t asked = Get32(body + 16);
    // The offset arrives as low then high 32-bit halves.
    const uint64_t offset = Get32(body + 20) | static_cast<uint64_t>(Get32(body + 24)) << 32;
    // Policy is checked before any lookup, so a refused request never touches the file list.
    if (CheckRule(MV_CLIP_FORMAT_FILE) == 0) {
        SORREL_LOG(SORREL_LOG_WARN, "copy policy refuses file contents to the desktop");
        return RefuseRequest(OPERATION_STREAM_REQUEST, serialNum, key, kRefusedByHost);
    }
    uint32_t errClass = 0;
    uint32_t errCode = 0;
    uint32_t result = SORREL_OK;
    // The serial must match one stored by getFileDiscriptorw and not yet freed; otherwise error
    // code 5 is sent.
    auto found = mFileArryMap.find(serialNum);
    if (found == mFileArryMap.end()) {
        SORREL_LOG(SORREL_LOG_ERROR, "filearry not find");
        errCode = 5;
        result = 5;
    } else if (index >= found->second.size()) {
        SORREL_LOG(SORREL_LOG_ERROR, "file not find file");
        errCode = 5;
        result = 5;
    } else {
        const ClipFileStat& item = found->second[index];
        // The remote side names the size; this side reads no more than its
        // bound in one answer.
        const uint32_t want = asked < kMaxStreamSlice ? asked : kMaxStreamSlice;
        // At least one byte keeps data() valid; a zero-length ask reads nothing and sends an empty
        // slice.
        std::vector<uint8_t> buffer(want == 0 ? 1 : want);
        int fd = open(item.filePathAbs.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = -1;
        if (fd < 0) {
            errCode = static_cast<uint32_t>(errno);
            SORREL_LOG(SORREL_LOG_WARN, "open file %s failed %u now response err",
                       item.filePathRel.c_str(), errCode);
        } else if (offset > static_cast<uint64_t>(INT64_MAX) ||
                   lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            // An offset above INT64_MAX cannot fit off_t and is reported as EINVAL instead of
            // being passed to lseek.
            errCode = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
            SORREL_LOG(SORREL_LOG_WARN, "lseek file %s failed %u:%s now response err",
                       item.filePathRel.c_str(), errCode, strerror(static_cast<int>(errCode)));
        } else if ((got = read(fd, buffer.data(), want)) < 0) {
            errCode = static_cast<uint32_t>(errno);
            SORREL_LOG(SORREL_LOG_WARN, "ReadFile %s failed %u now response err.size:%u",
                       item.filePathRel.c_str(), errCode, want);
        }
        if (fd >= 0) {
            close(fd);
        }
        // got stays -1 on an open, seek or read failure, so all three answer with class 1 and the
        // saved errno.
        if (got < 0) {
            errClass = 1;
            result = 10;
        } else {
            result = ResponseStreamRequest(formatId, serialNum, key, index,
                                           static_cast<uint32_t>(got), buffer.data());
            if (result != SORREL_OK) {
                SORREL_LOG(SORREL_LOG_ERROR, "response stream request failed %u", result);
            }
        }
    }
    // This also covers a slice that was read but could not be sent.
    if (result != SORREL_OK) {
        OperationErrorBody error =
            ErrorBody(OPERATION_STREAM_REQUEST, errClass, errCode, serialNum, key);
        SendOperationErr(&error);
    }
    return result;
}

// Sends the head fields, then n data bytes, as one stream response record.
uint32_t CClipdrOperation::ResponseStreamRequest(uint32_t formatId, uint32_t serialNum,
                                                 uint32_t key, uint32_t index, uint32_t n,
                                                 const uint8_t* data) {
    Message* record = NewRecord(OPERATION_STREAM_RESPONSE, kStreamResponseHead + n);
    if (record == nullptr) {
        return SORREL_NO_MESSAGE_MEMORY;
    }
    uint8_t* body = BodyOf(record);
    Put32(body, serialNum);
    Put32(body + 4, key);
    Put32(body + 8, formatId);
    Put32(body + 12, index);
    Put32(body + 16, n);
    // A zero-length slice sends the head alone.
    if (n > 0) {
        memcpy(body + kStreamResponseHead, data, n);
    }
    // The record is released whatever Send returns; results 0 and 1 both count as success.
    uint32_t result = Send(record);
    ReleaseRecord(record);
    if (result != 0 && result != 1) {
        SORREL_LOG(SORREL_LOG_ERROR, "send operation failed %u", result);
        return result;
    }
    return SORREL_OK;
}

// Drops the file list of a serial the remote has finished with; a short body or an unknown serial
// is logged and still returns SORREL_OK.
uint32_t CClipdrOperation::HandleOperationFreeResource(Message* record) {
    const uint8_t* body = OperationBody(record, RecordLength(record), 4);
    if (body == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "free resource too short");
        return SORREL_OK;
    }
    const uint32_t serialNum = Get32(body);
    auto found = mFileArryMap.find(serialNum);
    if (found == mFileArryMap.end()) {
        SORREL_LOG(SORREL_LOG_INFO, "not find file arry seq %u maybe not file transfer", serialNum);
        return SORREL_OK;
    }
    SORREL_LOG(SORREL_LOG_INFO, "now remove free seq %u filearry", serialNum);
    mFileArryMap.erase(found);
    return SORREL_OK;
}

}  // namespace CLIPDR
