// pellowd's view of one device channel of a redirection client: it can hold
// one mapped device.
#pragma once

#include <cstdint>
#include <memory>

#include "UsbDevice.h"

namespace pellow {

class Channel {
public:
    Channel(uint64_t id, uint32_t redir_protocol, uint64_t usb_speed_support);
    virtual ~Channel() = default;
    virtual bool is_support(std::shared_ptr<UsbDevice>& device);
    // An empty pointer frees the channel.
    bool set_device(std::shared_ptr<UsbDevice> device);
    std::shared_ptr<UsbDevice> get_device() const { return m_device; }
    uint64_t get_id() const { return m_id; }
    uint32_t get_redir_protocol() const { return m_redir_protocol; }
    uint64_t get_usb_speed_support() const { return m_usb_speed_support; }

private:
    std::shared_ptr<UsbDevice> m_device;
    uint64_t m_id;
    uint32_t m_redir_protocol;
    uint64_t m_usb_speed_support;
};

class UsbipChannel : public Channel {
public:
    UsbipChannel(uint64_t id, uint64_t usb_speed_support);
    bool is_support(std::shared_ptr<UsbDevice>& device) override;
};

}  // namespace pellow
