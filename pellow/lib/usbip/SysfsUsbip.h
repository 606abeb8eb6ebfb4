// The kernel's USB/IP through its sysfs files: a device is bound to the
// usbip-host stub and handed one end of a stream socket through its
// usbip_sockfd file; the other end is the descriptor the caller relays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Usbip.h"

namespace pellow {
namespace usbip {

class SysfsBackend : public Backend {
public:
    explicit SysfsBackend(std::string sysfs = "/sys");
    ~SysfsBackend() override;
    void release() override;
    int get_device_info(const char* busid, usbip_device_info* info) override;
    int bind_device(const char* busid) override;
    int attach_device(const char* busid) override;
    int req_data(int fd, const uint8_t* data, int length) override;
    int detach_device(int fd) override;
    int unbind_device(const char* busid) override;

    // Only the kernel's own bus-id form ("1-3.2") ever reaches a path.
    static bool valid_busid(const char* busid);

private:
    struct Connection {
        std::thread reader;
    };
    std::string device_dir(const char* busid) const;
    std::string m_sysfs;
    std::mutex m_mutex;
    std::map<int, std::unique_ptr<Connection>> m_connections;
};

}  // namespace usbip
}  // namespace pellow
