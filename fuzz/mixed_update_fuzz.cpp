// Mixed updates as the server sends them to one decoder manager, end to end:
// min-deflate blocks, the update kinds, region records, GLZ images, JPEG
// tiles, cache instructions and refreshes collected over several updates.
//
// Byte 0 chooses the manager: bits 0-1 the thread count (1, 2, 4, 1), bit 2
// host memory for the region cache instead of the heap, bit 3 the dirty-rect
// flag, bit 4 whether the updates that follow are min-deflate blocks already
// (else each is wrapped in a stored block here, so that the fuzzer works on
// the update format itself). Then updates, each behind a u32 little-endian
// length.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "plz/decoder/cache_manager.h"
#include "plz/decoder/mix264.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr uint8_t kStoredBlock = 0x72;
constexpr size_t kBlockHeader = 9;

void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// One manager per configuration for the whole run, reset before each input
// as a new session finds it: making one starts its worker threads and takes
// the 8 MiB min-deflate history, which would cost far more than the updates.
struct Surface {
    std::vector<uint8_t> pool;
    cache_manager* manager = nullptr;
    ~Surface() { destroy_cache_manager(manager); }
};

cache_manager* SurfaceFor(uint8_t mode) {
    static const int kThreads[] = {1, 2, 4, 1};
    static Surface surfaces[3][2][2];
    const int threads = kThreads[mode & 3];
    const bool host = (mode & 4) != 0;
    const bool dirty = (mode & 8) != 0;
    Surface& surface = surfaces[threads / 2][host][dirty];
    if (surface.manager == nullptr) {
        surface.pool.resize(host ? 64 * 1024 : 0);
        cache_manager_config config{kWidth,
                                    kHeight,
                                    threads,
                                    dirty ? 1u : 0u,
                                    host ? reinterpret_cast<uintptr_t>(surface.pool.data()) : 0,
                                    host ? static_cast<uint32_t>(surface.pool.size()) : 32u * 1024};
        if (init_cache_manager(&surface.manager, &config) != 0) {
            abort();
        }
    } else {
        // What the last input left in the host's memory must not decide
        // this one.
        std::fill(surface.pool.begin(), surface.pool.end(), 0);
        surface.manager->reset();
    }
    return surface.manager;
}

}  // namespace

// The kept managers' worker threads are alive whenever the fuzzer looks for
// leaks, and the leak checker's record of loaded modules' thread-local blocks
// can hold a bogus range with this C library, which crashes the checker (as
// in the test runs). Left off, those blocks are still found through each
// thread's own TLS.
// An input frees at most some hundred kilobytes, so 16 MiB of quarantine
// still holds what the last dozens of inputs freed: a use after free is
// caught as before. The default 256 MiB makes most allocations land on pages
// not touched for seconds, and the page faults cost more than the decoding.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As the host does: libjpeg is loaded into the process before the
    // decoder needs it.
    static void* const libjpeg = dlopen("libjpeg.so.62", RTLD_NOW | RTLD_GLOBAL);
    if (libjpeg == nullptr) {
        abort();
    }
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    cache_manager* manager = SurfaceFor(mode);
    // Exactly the frame's bytes, so that a write past it is seen.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[kWidth * kHeight * 4]());
    std::vector<QRect> rects(MIX264_SLOT_RECTS_MAX);
    size_t at = 1;
    for (int updates = 0; updates < 16 && size - at >= 4; ++updates) {
        uint32_t length;
        std::memcpy(&length, data + at, 4);
        at += 4;
        length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
        std::vector<uint8_t> block;
        if (mode & 16) {
            block.assign(data + at, data + at + length);
        } else {
            block.resize(kBlockHeader + length);
            block[0] = kStoredBlock;
            store_le32(&block[1], static_cast<uint32_t>(kBlockHeader + length));
            store_le32(&block[5], length);
            std::copy(data + at, data + at + length, block.begin() + kBlockHeader);
        }
        at += length;
        slot_info info{rects.data(), 0, 0};
        int present = 0;
        if (updates % 3 == 1) {
            mix264_do_slider_intialize(manager, block.data(), static_cast<int32_t>(block.size()));
            mix264_do_slider_slotinfo(manager, nullptr, &info);
            if (info.count < 0 || info.count > MIX264_SLOT_RECTS_MAX) {
                abort();
            }
        }
        const int result =
            mix264_do_slider_cache(manager, block.data(), static_cast<int32_t>(block.size()),
                                   frame.get(), &info, &present);
        if (result < -2 || result > 0 || info.count < 0 || info.count > MIX264_SLOT_RECTS_MAX) {
            abort();
        }
        mix264_do_slider_finalize(manager);
    }
    return 0;
}
