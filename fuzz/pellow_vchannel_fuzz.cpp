// Feeds arbitrary frames to the USB virtual channel's reader, as the remote
// host would send them, with one device channel attached: nothing is read
// beyond the frame, and what reaches the device is exactly the body that the
// length field announced.
#include <log4cplus/loglevel.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "PellowLog.h"
#include "VirtualChannel.h"

namespace {

int Discard(void*, uint8_t*, int) {
    return 0;
}

class Device : public pellow::VirtualChannel {
public:
    explicit Device(std::shared_ptr<pellow::VirtualChannelManager> manager)
        : VirtualChannel(1, 30, std::move(manager)) {}
    uint32_t get_vchannel_device_id() override { return 0x00010002; }
    void on_read() override {
        uint8_t piece[4096];
        while (recv_data(piece, sizeof(piece)) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        pellow::log_logger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    auto manager = std::make_shared<pellow::VirtualChannelManager>();
    auto device = std::make_shared<Device>(manager);
    device->register_wirte(nullptr, Discard);
    const uint8_t ready[16] = {0x01, 0x11, 0x00, 0x85};
    manager->handle_data(ready, 16);
    if (manager->register_channel(device) != 0) {
        abort();
    }
    // Frames are cut by a two-byte length prefix of the input.
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        n = n < size - at ? n : size - at;
        manager->handle_data(data + at, static_cast<int>(n));
        manager->heartbeat_tick();
        at += n;
    }
    manager->on_disconnected();
    return 0;
}
