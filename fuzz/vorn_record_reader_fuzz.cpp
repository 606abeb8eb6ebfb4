// Records of the stream server as the record layer reads them, in every
// cipher mode: the first byte picks the mode, the second how the bytes are
// cut into transport answers (with "nothing now" answers between pieces) and
// how large the reader's buffer is. No read may hand out more than it was
// given room for, nor bytes of a refused record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "vorn/vorn_crypto.h"

namespace {

struct Pieces {
    std::deque<std::string> queue;
};

int32_t NoSend(void*, const void*, uint32_t, int32_t) {
    return -1;
}

int32_t Recv(void* opaque, void* buff, uint32_t len, int32_t) {
    auto* pieces = static_cast<Pieces*>(opaque);
    if (pieces->queue.empty()) {
        return -1;
    }
    std::string& piece = pieces->queue.front();
    if (piece.empty()) {
        pieces->queue.pop_front();
        return 0;
    }
    uint32_t n = len < piece.size() ? len : static_cast<uint32_t>(piece.size());
    memcpy(buff, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) {
        pieces->queue.pop_front();
    }
    return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    sslevp_setting_info settings{};
    settings.enc_method = data[0] % 5 + 1;
    for (int i = 0; i < 32; ++i) {
        settings.key_material_a[i] = static_cast<uint8_t>(i);
        settings.key_material_b[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const size_t piece = (data[1] & 0x0F) == 0 ? size : (data[1] & 0x0F) * 3;
    const uint32_t room = (data[1] >> 4) == 0 ? 65536 : (data[1] >> 4) * 7;
    Pieces pieces;
    for (size_t at = 2; at < size; at += piece) {
        pieces.queue.emplace_back(reinterpret_cast<const char*>(data + at),
                                  piece < size - at ? piece : size - at);
        pieces.queue.emplace_back();
    }
    sock_base base{&pieces, NoSend, Recv, nullptr};
    vorn_crypto_instance* handle = vorn_crypto_new(&settings, &base);
    if (handle == nullptr || vorn_crypto_init(handle) != 0) {
        abort();
    }
    std::string buffer(room + 16, '\x5A');
    for (;;) {
        int32_t got = vorn_crypto_read(handle, &buffer[0], room);
        if (got > static_cast<int32_t>(room) || buffer.compare(room, 16, std::string(16, '\x5A'))) {
            abort();
        }
        if (got < 0) {
            // A refused stream stays refused.
            if (vorn_crypto_read(handle, &buffer[0], room) != -1) {
                abort();
            }
            break;
        }
    }
    vorn_crypto_destroy(handle);
    return 0;
}
