// Min-deflate blocks as the server sends them, back to back through one
// stream state: every read, match and stored tail must stay inside the
// block, the destination and the history.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plz/common/min_deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static md_state_decompress_woc* state = nullptr;
    static std::vector<uint8_t> out(1 << 22);
    if (md_init() != 0 || md_decompress_state_init(&state) != 0) {
        abort();
    }
    size_t at = 0;
    while (size - at >= MD_HEADER_SIZE) {
        const uint8_t* block = data + at;
        const size_t left = size - at;
        const int64_t n = md_decompress_woc(block, left, out.data(), out.size(), state);
        if (n > static_cast<int64_t>(out.size())) {
            abort();
        }
        const size_t total = md_block_size(block);
        if (total < MD_HEADER_SIZE || total > left) {
            break;
        }
        at += total;
    }
    return 0;
}
