// The local end of the session's USB virtual channel: the 16-byte big-endian
// frame, one device channel's framing and send buffer, and the manager that
// routes incoming frames by device and runs the keep-alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "LibeventUtil.h"
#include "PellowProtocol.h"

namespace pellow {

// handle_data acts on USB_OP_REP_CONN, USB_OP_REP_KA, USB_OP_REP_DATA and USB_OP_VCHANNEL_READY,
// ignores both disconnect codes and logs any other code; the shown code itself sends only
// USB_OP_REQ_KA.
enum pellow_vchannel_opcode : uint16_t {
    USB_OP_REP_CONN = 0x01,
    USB_OP_REP_KA = 0x03,
    USB_OP_REP_DISCONN = 0x04,
    USB_OP_REQ_CONN = 0x81,
    USB_OP_REQ_DATA = 0x02,
    USB_OP_REP_DATA = 0x82,
    USB_OP_REQ_KA = 0x83,
    USB_OP_REQ_DISCONN = 0x84,
    USB_OP_VCHANNEL_READY = 0x85,
};

// Header layout: version at offset 0, opcode at 2, device id at 4, payload length at 8 and status
// at 12.
constexpr size_t kVchannelHeaderSize = 16;
// Written into every outgoing frame; the version of an incoming frame is not compared with it.
constexpr uint16_t kVchannelVersion = 0x0111;
// Counter units added per keep-alive turn, and the count at which a channel expires: 60 / 3 gives
// 20 unanswered turns.
constexpr uint32_t kHeartbeatStep = 3;
constexpr uint32_t kHeartbeatLimit = 60;

// The channel's numbers are big-endian.
inline void put_be16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* at, uint32_t v) {
    // Most significant byte first. Example: 0x01020304 is written as the bytes 01 02 03 04.
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}
inline uint16_t be16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
// Each byte is widened to 32 bits before shifting, so the top byte's shift by 24 stays unsigned.
inline uint32_t be32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

class VirtualChannelManager;

// A byte channel: incoming bytes are lent through put_data and read back by on_read with
// recv_data, and outgoing bytes go to a registered writer callback.
class Channel {
public:
    Channel(uint64_t id, uint64_t usb_speed_support);
    virtual ~Channel() = default;
    virtual bool is_connected() { return m_connected; }
    virtual int try_connect() { return 0; }
    virtual void on_connected() { m_connected = true; }
    virtual void on_disconnected() { m_connected = false; }
    virtual int recv_data(uint8_t* dst, int len);
    virtual int send_data(const uint8_t* data, int len);
    virtual void on_read() {}
    void put_data(const uint8_t* data, int len);
    void register_wirte(void* ctx, libpellow_write_fn fn);
    uint64_t get_id() const { return m_id; }
    uint64_t get_usb_speed_support() const { return m_usb_speed_support; }

private:
    uint32_t m_redir_protocol = PELLOW_REDIR_PROTOCOL_USBIP;
    uint64_t m_usb_speed_support;
    uint32_t m_channel_type = 1;
    uint64_t m_id;
    std::atomic<bool> m_connected{false};
    // These three describe the buffer lent by put_data and are valid only while on_read runs.
    const uint8_t* m_data = nullptr;
    int m_total = 0;
    uint32_t m_residue_len = 0;
    void* m_write_ctx = nullptr;
    libpellow_write_fn m_write = nullptr;
};

// Adds the 16-byte frame, a per-channel send buffer and a keep-alive counter. Subclasses supply
// the device id, which is both written into each frame and used as the manager's key.
class VirtualChannel : public Channel {
public:
    VirtualChannel(uint64_t id, uint64_t usb_speed_support,
                   std::shared_ptr<VirtualChannelManager> manager);
    bool is_connected() override;
    int try_connect() override;
    using Channel::send_data;
    int send_data(uint16_t opcode, uint32_t status, const uint8_t* data, int len);
    virtual uint32_t get_vchannel_device_id() = 0;
    void send_heartbeat();
    void reset_last_heartbeat() { m_heartbeat = 0; }
    void increase_last_heartbeat(uint32_t n) { m_heartbeat += n; }
    // Reaching the limit exactly already counts as expired.
    bool heartbeat_expired(uint32_t limit) const { return m_heartbeat >= limit; }

protected:
    std::shared_ptr<VirtualChannelManager> m_manager;

private:
    std::vector<uint8_t> m_send_buffer;
    std::mutex m_send_mutex;
    std::atomic<uint32_t> m_heartbeat{0};
};

// Holds channels by device id. Its m_connected flag, set by the ready frame, is what every
// VirtualChannel reports as its own connection state.
class VirtualChannelManager {
public:
    ~VirtualChannelManager();
    int register_channel(std::shared_ptr<VirtualChannel> channel);
    void unregister_channel(const std::shared_ptr<VirtualChannel>& channel);
    std::shared_ptr<VirtualChannel> get_channel(uint32_t id);
    void handle_data(const uint8_t* data, int len);
    void dispatch_data(uint32_t id, const uint8_t* data, uint32_t len);
    void on_connected();
    void on_disconnected();
    bool is_connected() const { return m_connected; }
    int start_heartbeat(event_base* base, int interval_ms = 3000);
    void stop_hearbeat();
    // One keep-alive turn; the timer calls it every interval.
    void heartbeat_tick();

private:
    static void heartbeat_timer_cb(evutil_socket_t, short, void* arg);
    std::shared_ptr<libevent_util::Timer> m_heartbeat_timer;
    std::unordered_map<uint32_t, std::shared_ptr<VirtualChannel>> m_channels;
    std::recursive_mutex m_table_mutex;
    std::mutex m_connected_mutex;
    std::atomic<bool> m_connected{false};
};

}  // namespace pellow
