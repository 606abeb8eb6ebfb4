/*
 * Drives the kernel's USB/IP stub through sysfs files under m_sysfs. get_device_info reads a
 * device's attributes, and bind_device moves the device to usbip-host. attach_device gives the
 * stub one end of a socket pair and starts a reader thread, which forwards everything the stub
 * writes through emit_data and emit_error; req_data writes into the same descriptor. detach_device
 * and release shut the descriptor down, join its reader and close it, and unbind_device hands the
 * device back. m_connections, guarded by m_mutex, maps each returned descriptor to its reader.
 */
#include "SysfsUsbip.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Morvane/WriteAll.h"

namespace pellow {
namespace usbip {
namespace {

// Only the first line is kept, without its newline. A missing file gives false, and an empty one
// gives an empty string.
bool read_text(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::getline(in, *out);
    return true;
}

bool read_number(const std::string& path, int base, unsigned long* out) {
    std::string text;
    if (!read_text(path, &text) || text.empty()) {
        return false;
    }
    char* end = nullptr;
    // errno is cleared first so an overflow (ERANGE) can be told apart, and end equal to the start
    // means no digits were read. "0951" in base 16 gives 0x951, and trailing text as in "12 x" is
    // accepted.
    errno = 0;
    *out = strtoul(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str();
}

int write_text(const std::string& path, const std::string& text) {
    // O_NOFOLLOW refuses a symbolic link as the last path part. The whole text goes in one write
    // call, and a short write becomes -EIO.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -errno;
    }
    ssize_t n = write(fd, text.data(), text.size());
    // errno is saved before close, which could overwrite it.
    int err = n < 0 ? -errno : 0;
    close(fd);
    if (err != 0) {
        return err;
    }
    return static_cast<size_t>(n) == text.size() ? 0 : -EIO;
}

// The kernel's speed names, in libusb's numbering.
uint32_t speed_value(const std::string& text) {
    // "480" gives 3; any other text, such as "2500", gives 0.
    if (text == "1.5")
        return 1;
    if (text == "12")
        return 2;
    if (text == "480")
        return 3;
    if (text == "5000")
        return 4;
    if (text == "10000" || text == "20000")
        return 5;
    return 0;
}

}  // namespace

SysfsBackend::SysfsBackend(std::string sysfs) : m_sysfs(std::move(sysfs)) {}

SysfsBackend::~SysfsBackend() {
    release();
}

bool SysfsBackend::valid_busid(const char* busid) {
    // "1-3.2" passes. "../x" and "1/x" fail, because the first character must be a digit and only
    // digits, '-' and '.' are allowed. The text may be at most 31 characters long.
    size_t len = strlen(busid);
    if (len == 0 || len > 31 || !isdigit(static_cast<unsigned char>(busid[0]))) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = busid[i];
        if (!isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::string SysfsBackend::device_dir(const char* busid) const {
    return m_sysfs + "/bus/usb/devices/" + busid;
}

int SysfsBackend::get_device_info(const char* busid, usbip_device_info* info) {
    if (!valid_busid(busid)) {
        return -EINVAL;
    }
    // Zeroing first makes every optional field that is not read equal 0.
    memset(info, 0, sizeof(*info));
    std::string dir = device_dir(busid);
    unsigned long v = 0;
    auto number = [&](const char* name, int base) -> bool {
        return read_number(dir + "/" + name, base, &v);
    };
    usbip_usb_device& d = info->udev;
    // busnum, devnum and speed are required, and a missing one returns -ENOENT.
    if (!number("busnum", 10)) {
        return -ENOENT;
    }
    d.busnum = static_cast<uint32_t>(v);
    if (!number("devnum", 10))
        return -ENOENT;
    d.devnum = static_cast<uint32_t>(v);
    std::string speed;
    if (!read_text(dir + "/speed", &speed))
        return -ENOENT;
    d.speed = speed_value(speed);
    struct Field {
        const char* name;
        int base;
        uint16_t* wide;
        uint8_t* narrow;
    } fields[] = {
        {"idVendor", 16, &d.idVendor, nullptr},
        {"idProduct", 16, &d.idProduct, nullptr},
        {"bcdDevice", 16, &d.bcdDevice, nullptr},
        {"bDeviceClass", 16, nullptr, &d.bDeviceClass},
        {"bDeviceSubClass", 16, nullptr, &d.bDeviceSubClass},
        {"bDeviceProtocol", 16, nullptr, &d.bDeviceProtocol},
        {"bConfigurationValue", 10, nullptr, &d.bConfigurationValue},
        {"bNumConfigurations", 10, nullptr, &d.bNumConfigurations},
        {"bNumInterfaces", 10, nullptr, &d.bNumInterfaces},
    };
    for (const Field& f : fields) {
        // v is reset before each read, so a failed read of a one-byte field stores 0 rather than
        // the previous field's value. Only the two-byte fields are required.
        v = 0;
        if (!number(f.name, f.base) && f.wide != nullptr) {
            return -ENOENT;
        }
        if (f.wide != nullptr) {
            *f.wide = static_cast<uint16_t>(v);
        } else {
            *f.narrow = static_cast<uint8_t>(v);
        }
    }
    snprintf(d.path, sizeof(d.path), "%s", dir.c_str());
    snprintf(d.busid, sizeof(d.busid), "%s", busid);
    // At most 64 interfaces are read. Each one lives in a directory named busid:config.index, such
    // as 1-3.2:1.0 for configuration 1, interface 0, and a missing file leaves its field 0.
    unsigned count = d.bNumInterfaces < 64 ? d.bNumInterfaces : 64;
    for (unsigned i = 0; i < count; ++i) {
        std::ostringstream idir;
        idir << dir << "/" << busid << ":" << unsigned(d.bConfigurationValue) << "." << i << "/";
        usbip_usb_interface& inf = info->uinf[i];
        if (read_number(idir.str() + "bInterfaceClass", 16, &v))
            inf.bInterfaceClass = uint8_t(v);
        if (read_number(idir.str() + "bInterfaceSubClass", 16, &v))
            inf.bInterfaceSubClass = uint8_t(v);
        if (read_number(idir.str() + "bInterfaceProtocol", 16, &v))
            inf.bInterfaceProtocol = uint8_t(v);
    }
    return 0;
}

int SysfsBackend::bind_device(const char* busid) {
    if (!valid_busid(busid)) {
        return -EINVAL;
    }
    // Fails with -ENODEV when the usbip-host driver directory is absent.
    std::string stub = m_sysfs + "/bus/usb/drivers/usbip-host";
    if (access(stub.c_str(), F_OK) != 0) {
        return -ENODEV;
    }
    // The bus id is added to match_busid first so the stub will accept it. Then any current driver
    // is unbound and the stub is bound. A failure after the first step deletes the match_busid
    // entry again.
    int ret = write_text(stub + "/match_busid", std::string("add ") + busid);
    if (ret < 0) {
        return ret;
    }
    std::string current = device_dir(busid) + "/driver";
    if (access(current.c_str(), F_OK) == 0) {
        ret = write_text(current + "/unbind", busid);
        if (ret < 0) {
            write_text(stub + "/match_busid", std::string("del ") + busid);
            return ret;
        }
    }
    ret = write_text(stub + "/bind", busid);
    if (ret < 0) {
        write_text(stub + "/match_busid", std::string("del ") + busid);
    }
    return ret;
}

int SysfsBackend::attach_device(const char* busid) {
    if (!valid_busid(busid)) {
        return -EINVAL;
    }
    // The stub reports 1 (available) before it takes a connection.
    unsigned long status = 0;
    if (!read_number(device_dir(busid) + "/usbip_status", 10, &status) || status != 1) {
        return -EBUSY;
    }
    int pair[2];
    // pair[1] is handed to the kernel by its number and closed here straight after; pair[0] is
    // what the caller relays and what req_data and detach_device take.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -errno;
    }
    int ret = write_text(device_dir(busid) + "/usbip_sockfd", std::to_string(pair[1]));
    close(pair[1]);
    if (ret < 0) {
        close(pair[0]);
        return ret;
    }
    // Status 2 confirms the stub took the socket; otherwise pair[0] is closed and -EIO is
    // returned.
    if (!read_number(device_dir(busid) + "/usbip_status", 10, &status) || status != 2) {
        close(pair[0]);
        return -EIO;
    }
    int fd = pair[0];
    auto connection = std::make_unique<Connection>();
    // The reader blocks in read and forwards each chunk of up to 4096 bytes. It retries on EINTR
    // and ends silently at end of stream, which shutdown causes.
    connection->reader = std::thread([fd] {
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                emit_data(fd, buf, static_cast<int>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A shut-down descriptor is a detach in progress, not an error.
            if (n < 0) {
                emit_error(fd, -errno);
            }
            return;
        }
    });
    // The connection is recorded only after the thread has started, and until then detach_device
    // on this fd returns -EBADF.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections[fd] = std::move(connection);
    return fd;
}

int SysfsBackend::req_data(int fd, const uint8_t* data, int length) {
    // A false result from SendAll becomes -errno.
    return morvane::SendAll(fd, data, static_cast<size_t>(length)) ? 0 : -errno;
}

int SysfsBackend::detach_device(int fd) {
    // The entry is taken out under the lock, but shutdown and join run outside it, so other calls
    // are not held up while the reader finishes. shutdown wakes the blocked read with end of
    // stream. close comes only after join, so the descriptor number cannot be reused while the
    // reader still reads it.
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(fd);
        if (it == m_connections.end()) {
            return -EBADF;
        }
        connection = std::move(it->second);
        m_connections.erase(it);
    }
    shutdown(fd, SHUT_RDWR);
    if (connection->reader.joinable()) {
        connection->reader.join();
    }
    close(fd);
    return 0;
}

int SysfsBackend::unbind_device(const char* busid) {
    if (!valid_busid(busid)) {
        return -EINVAL;
    }
    std::string stub = m_sysfs + "/bus/usb/drivers/usbip-host";
    // Both writes are attempted even if the first fails, so removing the match_busid entry is
    // still tried; the unbind error takes precedence.
    int ret = write_text(stub + "/unbind", busid);
    int del = write_text(stub + "/match_busid", std::string("del ") + busid);
    if (ret < 0) {
        return ret;
    }
    if (del < 0) {
        return del;
    }
    // Hand the device back to the driver the kernel would choose.
    return write_text(m_sysfs + "/bus/usb/drivers_probe", busid);
}

void SysfsBackend::release() {
    // The map is swapped out under the lock, and each connection is then torn down outside it in
    // the same order as detach_device.
    std::map<int, std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& entry : connections) {
        shutdown(entry.first, SHUT_RDWR);
        if (entry.second->reader.joinable()) {
            entry.second->reader.join();
        }
        close(entry.first);
    }
}

}  // namespace usbip
}  // namespace pellow
