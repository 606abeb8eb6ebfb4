/*
 * Bridges a local USB device to a remote host over USB/IP. attach binds and attaches the device
 * through the usbip calls, registers the channel with the virtual-channel manager and with a
 * shared UsbipDispatch keyed by the usbip fd, then sends a connect request; detach undoes the same
 * steps and sends a disconnect request. Data flows both ways: on_read forwards what the channel
 * receives into usbip_req_data, and the dispatch callbacks route usbip results back to the channel
 * that owns the fd, which sends them on. Attach and detach outcomes are reported through the
 * registered device-change callback.
 */
#include "UsbipChannel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "PellowLog.h"
#include "UsbPath.h"

// Prefixes each channel log line with the channel id and the current usbip fd.
#define CHANNEL_LOG(level, fmt, ...)                                               \
    level("[this id=%lu, usbip_fd=%d] " fmt, static_cast<unsigned long>(get_id()), \
          m_usbip_fd.load(), ##__VA_ARGS__)

namespace pellow {

// Writes the device record at fixed offsets, with multi-byte numbers in big-endian order. The path
// goes at 0 and the busid at 256. Busnum, devnum and speed are 32-bit values at 288, 292 and 296.
// Vendor, product and bcdDevice are 16-bit values at 300, 302 and 304. Six single bytes follow at
// 306. Only the first interface's class, subclass and protocol are written, at 312 to 314.
// Everything else stays zero.
void build_connect_body(const usbip_device_info& info, uint8_t body[kConnectBodySize]) {
    const usbip_usb_device& d = info.udev;
    memset(body, 0, kConnectBodySize);
    memcpy(body, d.path, sizeof(d.path));
    memcpy(body + 256, d.busid, sizeof(d.busid));
    put_be32(body + 288, d.busnum);
    put_be32(body + 292, d.devnum);
    put_be32(body + 296, d.speed);
    put_be16(body + 300, d.idVendor);
    put_be16(body + 302, d.idProduct);
    put_be16(body + 304, d.bcdDevice);
    const uint8_t single[6] = {d.bDeviceClass,        d.bDeviceSubClass,    d.bDeviceProtocol,
                               d.bConfigurationValue, d.bNumConfigurations, d.bNumInterfaces};
    memcpy(body + 306, single, sizeof(single));
    body[312] = info.uinf[0].bInterfaceClass;
    body[313] = info.uinf[0].bInterfaceSubClass;
    body[314] = info.uinf[0].bInterfaceProtocol;
}

void UsbipDispatch::dispatch_data_cb(void* ctx, int fd, const uint8_t* data, int length) {
    auto* dispatch = static_cast<UsbipDispatch*>(ctx);
    if (dispatch == nullptr || data == nullptr || length < 0) {
        PELLOW_LOGE("param invliad, dispatch=%p data=%p, length=%d", ctx,
                    static_cast<const void*>(data), length);
        return;
    }
    if (length == 0) {
        return;
    }
    // The lock is held while the channel sends, so unregister_channel waits until a delivery in
    // progress has finished.
    std::lock_guard<std::mutex> lock(dispatch->m_mutex);
    auto it = dispatch->m_channels.find(fd);
    if (it == dispatch->m_channels.end()) {
        PELLOW_LOGE("distribute usbip data(urb result) failed, channel not found, fd=%d", fd);
        return;
    }
    it->second->handle_usbip_data(data, length);
}

void UsbipDispatch::dispatch_error_cb(void* ctx, int fd, int error) {
    auto* dispatch = static_cast<UsbipDispatch*>(ctx);
    if (dispatch == nullptr) {
        PELLOW_LOGE("dispatch can't be null");
        return;
    }
    std::lock_guard<std::mutex> lock(dispatch->m_mutex);
    auto it = dispatch->m_channels.find(fd);
    if (it == dispatch->m_channels.end()) {
        PELLOW_LOGE("distribute usbip error(urb result) failed, channel not found, fd=%d, error=%d",
                    fd, error);
        return;
    }
    // The error is only handed to the channel, which logs it; nothing is detached here.
    it->second->handle_usbip_err(error);
}

void UsbipDispatch::register_channel(int fd, const std::shared_ptr<UsbipChannel>& channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.emplace(fd, channel);
}

void UsbipDispatch::unregister_channel(int fd, const std::shared_ptr<UsbipChannel>& channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_channels.find(fd);
    // Erases only when the fd still maps to this channel, so unregistering with an old fd cannot
    // remove a newer channel registered under the same number. Likewise, emplace in
    // register_channel leaves an existing fd entry in place.
    if (it != m_channels.end() && it->second == channel) {
        m_channels.erase(it);
    }
}

UsbipChannel::UsbipChannel(uint64_t id, uint64_t usb_speed_support,
                           std::shared_ptr<VirtualChannelManager> manager,
                           std::shared_ptr<UsbipDispatch> dispatch)
    : VirtualChannel(id, usb_speed_support, std::move(manager)), m_dispatch(std::move(dispatch)) {}

UsbipChannel::~UsbipChannel() {
    PELLOW_LOGT("~UsbipChannel, id=%lu", static_cast<unsigned long>(get_id()));
    // Frees the busid text produced by the last attach.
    usbpath_free_text(m_busid);
}

void UsbipChannel::report(uint64_t device_id, bool map, int result) {
    if (m_change_cb != nullptr) {
        m_change_cb(m_change_ctx, device_id, map, result);
    }
}

void UsbipChannel::settle() {
    // Blocks the calling thread for m_settle_ms. It is used between detaching the usbip fd and
    // unbinding the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_settle_ms));
}

bool UsbipChannel::attach(const std::shared_ptr<UsbDevice>& device) {
    // m_attach_mutex serializes attach and detach on this channel, so the steps of one never
    // interleave with the other.
    std::lock_guard<std::mutex> attach_lock(m_attach_mutex);
    // A null device returns false without calling the change callback.
    if (!device) {
        PELLOW_LOGE("param invalid, device can't be null");
        return false;
    }
    const uint64_t id = device->get_id();
    const auto& desc = device->get_dev_desc();
    {
        std::lock_guard<std::mutex> lock(m_device_mutex);
        // m_device is set before any usbip call, so a concurrent attach is refused as busy while
        // this one runs. Every failure path below resets it.
        if (m_device) {
            CHANNEL_LOG(PELLOW_LOGE,
                        "device(id=0x%lx) attach failed, other device(id=0x%lx) already attached",
                        static_cast<unsigned long>(id),
                        static_cast<unsigned long>(m_device->get_id()));
            report(id, true, PELLOW_ERR_FAILED);
            return false;
        }
        CHANNEL_LOG(PELLOW_LOGI, "start DEVICE_ATTACH, device_id=0x%lx, pvid=%04x:%04x",
                    static_cast<unsigned long>(id), desc.idVendor, desc.idProduct);
        m_device = device;
    }
    // Every USB/IP call below runs without the device lock: readers of the
    // device never wait on the kernel.
    bool bound = false;
    // The do/while(false) lets each failing step break out to the shared cleanup. bound records
    // whether an unbind is owed.
    do {
        usbpath_free_text(m_busid);
        m_busid = usbpath_to_text(id);
        if (m_busid == nullptr) {
            CHANNEL_LOG(PELLOW_LOGE,
                        "usbpath number(0x%lx) to stinrg(linux fmt) failed, allocate memory failed",
                        static_cast<unsigned long>(id));
            CHANNEL_LOG(PELLOW_LOGE, "update busid failed");
            break;
        }
        CHANNEL_LOG(PELLOW_LOGD, "usbpath(0x%lx) busid=(%s)", static_cast<unsigned long>(id),
                    m_busid);
        if (usbip_get_device_info(m_busid, &m_info) != 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip get device info failed, busid=%s", m_busid);
            CHANNEL_LOG(PELLOW_LOGE, "update devinfo failed");
            break;
        }
        // Keeps the low 8 bits of the bus and device numbers: bus 3, device 7 gives 0x030007.
        m_vchannel_id = (m_info.udev.busnum & 0xFF) << 16 | (m_info.udev.devnum & 0xFF);
        int ret = usbip_bind_device(m_busid);
        if (ret < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip bind device failed, busid=%s, ret=%d", m_busid, ret);
            break;
        }
        bound = true;
        int fd = usbip_attach_device(nullptr, m_busid);
        if (fd < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip attach device failed, busid=%s, ret=%d", m_busid, fd);
            break;
        }
        m_usbip_fd = fd;
        auto self = shared_from_this();
        // If the manager refuses the channel, the dispatch is never registered, and control falls
        // through to detach the usbip fd.
        if (m_manager->register_channel(self) != 0) {
            PELLOW_LOGE("register to vchannel manager failed");
        } else {
            m_dispatch->register_channel(fd, self);
            uint8_t body[kConnectBodySize];
            build_connect_body(m_info, body);
            ret = send_data(USB_OP_REQ_CONN, 0, body, static_cast<int>(kConnectBodySize));
            if (ret == static_cast<int>(kConnectBodySize)) {
                CHANNEL_LOG(PELLOW_LOGI, "end DEVICE_ATTACHED, device_id=0x%lx, pvid=%04x:%04x",
                            static_cast<unsigned long>(id), desc.idVendor, desc.idProduct);
                report(id, true, 0);
                return true;
            }
            // The remote host never learns of a device it was not told of,
            // so the attach is undone rather than left hanging.
            CHANNEL_LOG(PELLOW_LOGE, "send USB_OP_REQ_CONN failed, ret=%d", ret);
            m_dispatch->unregister_channel(fd, self);
            m_manager->unregister_channel(self);
        }
        // Reached after a failed registration or a failed connect send; the fd is detached and
        // reset before the unbind that follows the loop.
        ret = usbip_detach_device(fd);
        if (ret < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip detach device failed, fd=%d, ret=%d", fd, ret);
        }
        m_usbip_fd = -1;
        settle();
    } while (false);
    if (bound) {
        int ret = usbip_unbind_device(m_busid);
        if (ret < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip unbind device failed, busid=%s, ret=%d", m_busid, ret);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_device_mutex);
        m_device.reset();
    }
    // Each attach that got past the busy check and failed reports PELLOW_ERR_FAILED exactly once,
    // here.
    report(id, true, PELLOW_ERR_FAILED);
    return false;
}

bool UsbipChannel::detach(uint64_t device_id) {
    std::lock_guard<std::mutex> attach_lock(m_attach_mutex);
    std::shared_ptr<UsbDevice> device = get_device();
    // With no device held, the detach is reported as a success for the given device_id, so
    // on_disconnected's detach(0) reports id 0.
    if (!device) {
        report(device_id, false, 0);
        return true;
    }
    const uint64_t id = device->get_id();
    // fd is read once, so the same value is detached and unregistered even though m_usbip_fd is
    // cleared later.
    const int fd = m_usbip_fd;
    CHANNEL_LOG(PELLOW_LOGI, "start DEVICE_DETACH, device_id=0x%lx, pvid=%04x:%04x",
                static_cast<unsigned long>(id), device->get_dev_desc().idVendor,
                device->get_dev_desc().idProduct);
    if (fd >= 0) {
        int ret = usbip_detach_device(fd);
        if (ret < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip detach device failed, fd=%d, ret=%d", fd, ret);
        }
    }
    settle();
    // A refused unbind is only logged: the remote host is told to drop the
    // device and this channel lets it go below, so from here on nobody carries
    // it. Reporting a failure would make pellowd count it as still mapped to a
    // channel that no longer holds it.
    int ret = usbip_unbind_device(m_busid);
    if (ret < 0) {
        CHANNEL_LOG(PELLOW_LOGE, "usbip unbind failed, busid=%s, ret=%d", m_busid, ret);
    }
    uint8_t reason[4];
    put_be32(reason, kDisconnectReason);
    // The disconnect request is sent whether or not the usbip detach and unbind succeeded.
    ret = send_data(USB_OP_REQ_DISCONN, 0, reason, sizeof(reason));
    if (ret != static_cast<int>(sizeof(reason))) {
        CHANNEL_LOG(PELLOW_LOGE, "send USB_OP_REQ_DISCONN failed, ret=%d", ret);
    }
    auto self = shared_from_this();
    m_manager->unregister_channel(self);
    // An fd of -1 was never registered with the dispatch, so nothing is erased in that case.
    m_dispatch->unregister_channel(fd, self);
    m_usbip_fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_device_mutex);
        m_device.reset();
    }
    CHANNEL_LOG(PELLOW_LOGI, "end DEVICE_DETACH");
    // The report carries the held device's id, not the device_id argument.
    report(id, false, 0);
    return true;
}

void UsbipChannel::on_read() {
    int n;
    // Drains the channel: every chunk recv_data returns is forwarded to the current usbip fd. A
    // failed forward is only logged, and the loop goes on.
    while ((n = recv_data(m_chunk, sizeof(m_chunk))) > 0) {
        int fd = m_usbip_fd;
        if (usbip_req_data(fd, m_chunk, n) < 0) {
            CHANNEL_LOG(PELLOW_LOGE, "usbip_req_data failed, fd=%d, length=%d", fd, n);
        }
    }
}

int UsbipChannel::handle_usbip_data(const uint8_t* data, int length) {
    if (data == nullptr || length < 0) {
        PELLOW_LOGE("param invalid, data=%p, length=%d", static_cast<const void*>(data), length);
        return PELLOW_ERR_PARAM;
    }
    int ret = send_data(USB_OP_REQ_DATA, 0, data, length);
    if (ret != length) {
        CHANNEL_LOG(PELLOW_LOGE, "send USB_OP_REQ_DATA failed, length=%d ret=%d", length, ret);
        // A short send becomes PELLOW_ERR_FAILED; a negative send result is passed through.
        return ret < 0 ? ret : PELLOW_ERR_FAILED;
    }
    return 0;
}

void UsbipChannel::handle_usbip_err(int error) {
    std::shared_ptr<UsbDevice> device = get_device();
    if (!device) {
        PELLOW_LOGE("handle usbip err=%d, but device=null", error);
        return;
    }
    CHANNEL_LOG(PELLOW_LOGE, "handle usbip err %d, device_id=0x%lx, pvid=%04x:%04x", error,
                static_cast<unsigned long>(device->get_id()), device->get_dev_desc().idVendor,
                device->get_dev_desc().idProduct);
}

void UsbipChannel::on_connected() {
    CHANNEL_LOG(PELLOW_LOGI, "connected");
    Channel::on_connected();
}

void UsbipChannel::on_disconnected() {
    CHANNEL_LOG(PELLOW_LOGE, "disconnected");
    Channel::on_disconnected();
    // Lets go of whatever device is held once the remote side is gone.
    detach(0);
}

void UsbipChannel::register_device_change_cb(void* ctx, on_device_change_fn fn) {
    // A null callback is refused and the previous callback stays. ctx and fn are stored without a
    // lock.
    if (fn == nullptr) {
        PELLOW_LOGE("invalid param, dev_change_cb can't be null");
        return;
    }
    m_change_ctx = ctx;
    m_change_cb = fn;
}

bool UsbipChannel::is_attached() {
    std::lock_guard<std::mutex> lock(m_device_mutex);
    return m_device != nullptr;
}

std::shared_ptr<UsbDevice> UsbipChannel::get_device() {
    std::lock_guard<std::mutex> lock(m_device_mutex);
    // Returns a copy of the pointer, so a caller keeps the device alive even after attach or
    // detach resets m_device.
    return m_device;
}

}  // namespace pellow
