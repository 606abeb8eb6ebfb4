// What the fuzz targets of the USB daemon's socket share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "PellowProtocol.h"

namespace pellowfuzz {

// The frame that runs past the end of the bytes (its announced body is longer
// than what follows its header) is announced one byte longer than what is
// left instead. The reader waits for the rest just the same, but no longer
// grows its buffer to the megabytes a header may announce and zeroes them for
// every input, which took most of each run. Frames before it, and a header
// over the limit, stay as they are. pellow_frame_fuzz leaves some inputs
// whole, so that the growth toward the limit is still fuzzed.
inline void ShortenUnfinishedFrame(std::string& bytes, size_t at = 0) {
    while (at <= bytes.size() && bytes.size() - at >= sizeof(pellow_json_msg_header)) {
        uint32_t length = 0;
        std::memcpy(&length, &bytes[at], sizeof(length));
        if (length > PELLOW_HEADER_LENGTH_MAX) {
            return;
        }
        const size_t rest = bytes.size() - at - sizeof(pellow_json_msg_header);
        if (length > rest) {
            const uint32_t shorter = static_cast<uint32_t>(rest + 1);
            std::memcpy(&bytes[at], &shorter, sizeof(shorter));
            return;
        }
        at += sizeof(pellow_json_msg_header) + length;
    }
}

}  // namespace pellowfuzz
