/*
 * Holds one channel's id, redirection protocol, speed mask and mapped device. set_device admits a
 * device only when the virtual is_support accepts its speed.
 */
#include "Channel.h"

#include "PellowLog.h"
#include "PellowProtocol.h"

namespace pellow {

Channel::Channel(uint64_t id, uint32_t redir_protocol, uint64_t usb_speed_support)
    : m_id(id), m_redir_protocol(redir_protocol), m_usb_speed_support(usb_speed_support) {}

bool Channel::is_support(std::shared_ptr<UsbDevice>& device) {
    if (!device) {
        PELLOW_LOGE("param invliad, device can't be null");
        return false;
    }
    uint32_t speed = device->get_speed();
    // Bit n of the mask admits speed n, so mask 0x6 admits speeds 1 and 2. Speeds of 64 and above
    // are refused before the shift, because shifting a 64-bit value that far is undefined.
    return speed < 64 && (m_usb_speed_support & (uint64_t{1} << speed)) != 0;
}

bool Channel::set_device(std::shared_ptr<UsbDevice> device) {
    if (!device) {
        // An empty pointer always succeeds and frees the channel.
        m_device.reset();
        return true;
    }
    // This is a virtual call, so the UsbipChannel override applies.
    if (!is_support(device)) {
        PELLOW_LOGE("channel(id=%lu) does not support device(id=0x%lx)",
                    static_cast<unsigned long>(m_id), static_cast<unsigned long>(device->get_id()));
        return false;
    }
    m_device = device;
    return true;
}

UsbipChannel::UsbipChannel(uint64_t id, uint64_t usb_speed_support)
    : Channel(id, PELLOW_REDIR_PROTOCOL_USBIP, usb_speed_support) {}

bool UsbipChannel::is_support(std::shared_ptr<UsbDevice>& device) {
    if (!device) {
        PELLOW_LOGE("param invliad, device can't be null");
        return false;
    }
    return Channel::is_support(device);
}

}  // namespace pellow
