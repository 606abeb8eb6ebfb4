// Our layer over the kernel's USB/IP: binding a device to the USB/IP stub,
// attaching it on a connection of its own, and relaying that connection's
// bytes. The calls are plain C; what actually does the work is a backend,
// the kernel's sysfs files by default and a stand-in in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// What usbip_get_device_info reports: the device record, host byte order,
// then up to 64 interface records.
struct usbip_usb_interface {
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t padding;
};

struct usbip_usb_device {
    char path[256];
    char busid[32];
    uint32_t busnum;
    uint32_t devnum;
    uint32_t speed;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces;
};

struct usbip_device_info {
    usbip_usb_device udev;
    usbip_usb_interface uinf[64];
};

typedef void (*usbip_data_cb)(void* ctx, int fd, const uint8_t* data, int length);
typedef void (*usbip_error_cb)(void* ctx, int fd, int error);

int usbip_init(void* ctx, usbip_data_cb data_cb, usbip_error_cb error_cb);
void usbip_release(void);
int usbip_get_device_info(const char* busid, usbip_device_info* info);
int usbip_bind_device(const char* busid);
int usbip_attach_device(const char* host, const char* busid);
int usbip_req_data(int fd, const uint8_t* data, int length);
int usbip_detach_device(int fd);
int usbip_unbind_device(const char* busid);
}

static_assert(sizeof(usbip_usb_device) == 312, "USB/IP device record");
static_assert(sizeof(usbip_device_info) == 568, "USB/IP device information");

namespace pellow {
namespace usbip {

// The work behind the C calls. Output of an attached device is handed to
// emit_data / emit_error, which reach the callbacks given to usbip_init.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int init() { return 0; }
    virtual void release() {}
    virtual int get_device_info(const char* busid, usbip_device_info* info) = 0;
    virtual int bind_device(const char* busid) = 0;
    virtual int attach_device(const char* busid) = 0;
    virtual int req_data(int fd, const uint8_t* data, int length) = 0;
    virtual int detach_device(int fd) = 0;
    virtual int unbind_device(const char* busid) = 0;
};

// Replaces the backend (nullptr: the sysfs one); the caller keeps ownership.
// Called before usbip_init.
void use_backend(Backend* backend);
void emit_data(int fd, const uint8_t* data, int length);
void emit_error(int fd, int error);

}  // namespace usbip
}  // namespace pellow
