#include "xf_shell_chunks.h"

#include <winpr/wtsapi.h>

#include <algorithm>
#include <new>

namespace {
constexpr UINT32 kInitialRoom = 64 * 1024;
}  // namespace

ShellChunkReader::Result ShellChunkReader::Add(const BYTE* data, UINT32 dataLength,
                                               UINT32 totalLength, UINT32 dataFlags,
                                               std::vector<BYTE>* message) {
    if (dataFlags & (CHANNEL_FLAG_SUSPEND | CHANNEL_FLAG_RESUME)) {
        return kIgnored;
    }
    if (dataFlags & CHANNEL_FLAG_FIRST) {
        // A new message replaces one left incomplete.
        Reset();
        // Room grows with what arrives, not with what the total announces.
        data_.reserve(std::min<UINT32>(totalLength, kInitialRoom));
        total_ = totalLength;
        pending_ = true;
    } else if (!pending_) {
        return kDropped;
    }
    if (dataLength > total_ - data_.size()) {
        // More than announced: the message cannot come out whole.
        Reset();
        return kReadError;
    }
    try {
        data_.insert(data_.end(), data, data + dataLength);
    } catch (const std::bad_alloc&) {
        Reset();
        return kNoMemory;
    }
    if (!(dataFlags & CHANNEL_FLAG_LAST)) {
        return kMore;
    }
    if (data_.size() != total_) {
        Reset();
        return kReadError;
    }
    message->swap(data_);
    Reset();
    return kMessage;
}

void ShellChunkReader::Reset() {
    std::vector<BYTE>().swap(data_);
    total_ = 0;
    pending_ = false;
}
