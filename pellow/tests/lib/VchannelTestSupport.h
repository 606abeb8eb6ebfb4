// What the virtual-channel tests share: frames written out by hand, and the
// caller's write function that records every frame the library sends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "PellowLog.h"
#include "TestSupport.h"
#include "VirtualChannel.h"

namespace pellowtest {

inline std::string VcHeader(uint16_t version, uint16_t opcode, uint32_t device, uint32_t length,
                            uint32_t status) {
    std::string h;
    auto put16 = [&](uint16_t v) { h += char(v >> 8), h += char(v & 0xff); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v >> 16)), put16(uint16_t(v & 0xffff)); };
    put16(version);
    put16(opcode);
    put32(device);
    put32(length);
    put32(status);
    return h;
}

// Records frames; a non-zero fail is what the write function then returns.
struct Sink {
    std::mutex mutex;
    std::vector<std::string> frames;
    int fail = 0;
    static int Write(void* ctx, uint8_t* data, int len) {
        auto* self = static_cast<Sink*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->fail != 0) {
            return self->fail;
        }
        self->frames.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        return 0;
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

// One whole frame from the remote host.
inline void Feed(pellow::VirtualChannelManager& manager, const std::string& frame) {
    manager.handle_data(reinterpret_cast<const uint8_t*>(frame.data()),
                        static_cast<int>(frame.size()));
}

// The redirection library's log of this user (under the root's folders).
inline std::string RedirLog(const testsupport::TempRoot&) {
    return testsupport::ReadFile(pellow::log_file_for("redir", geteuid()));
}

}  // namespace pellowtest
