// A device channel that carries one local device over USB/IP: it binds and
// attaches the device, announces it on the virtual channel and relays the
// USB/IP byte stream both ways; the dispatcher routes the USB/IP layer's
// output to the channel that owns the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Usbip.h"
#include "UsbDevice.h"
#include "VirtualChannel.h"

namespace pellow {

typedef void (*on_device_change_fn)(void* ctx, uint64_t device_id, bool map, int result);

constexpr size_t kConnectBodySize = 380;
constexpr uint32_t kDisconnectReason = 1;

// The announcement of an attached device: the USB/IP device record and its
// first interface, numbers big-endian, then 64 zero bytes.
void build_connect_body(const usbip_device_info& info, uint8_t body[kConnectBodySize]);

class UsbipChannel;

class UsbipDispatch {
public:
    // The USB/IP layer's callbacks; ctx is the dispatcher.
    static void dispatch_data_cb(void* ctx, int fd, const uint8_t* data, int length);
    static void dispatch_error_cb(void* ctx, int fd, int error);
    void register_channel(int fd, const std::shared_ptr<UsbipChannel>& channel);
    void unregister_channel(int fd, const std::shared_ptr<UsbipChannel>& channel);

private:
    std::mutex m_mutex;
    std::unordered_map<int, std::shared_ptr<UsbipChannel>> m_channels;
};

class UsbipChannel : public VirtualChannel, public std::enable_shared_from_this<UsbipChannel> {
public:
    UsbipChannel(uint64_t id, uint64_t usb_speed_support,
                 std::shared_ptr<VirtualChannelManager> manager,
                 std::shared_ptr<UsbipDispatch> dispatch);
    ~UsbipChannel() override;

    bool attach(const std::shared_ptr<UsbDevice>& device);
    bool detach(uint64_t device_id);
    void on_connected() override;
    void on_disconnected() override;
    void on_read() override;
    uint32_t get_vchannel_device_id() override { return m_vchannel_id; }
    int handle_usbip_data(const uint8_t* data, int length);
    void handle_usbip_err(int error);
    void register_device_change_cb(void* ctx, on_device_change_fn fn);
    bool is_attached();
    std::shared_ptr<UsbDevice> get_device();
    int get_usbip_fd() const { return m_usbip_fd; }
    // The pause between ending a USB/IP connection and unbinding the device.
    void set_settle_ms(int ms) { m_settle_ms = ms; }

private:
    void report(uint64_t device_id, bool map, int result);
    void settle();
    std::shared_ptr<UsbipDispatch> m_dispatch;
    std::shared_ptr<UsbDevice> m_device;
    std::mutex m_device_mutex;
    std::mutex m_attach_mutex;
    uint8_t m_chunk[4096];
    char* m_busid = nullptr;
    usbip_device_info m_info{};
    std::atomic<int> m_usbip_fd{-1};
    std::atomic<uint32_t> m_vchannel_id{0};
    void* m_change_ctx = nullptr;
    on_device_change_fn m_change_cb = nullptr;
    int m_settle_ms = 100;
};

}  // namespace pellow
