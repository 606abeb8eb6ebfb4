/*
 * Gathers the facts this machine is identified by: the host name, the non-loopback interface
 * names, each running interface's MAC and IPv4 address, the mount table, a disk's serial from its
 * ATA identity record, a partition's PARTUUID from blkid, the architecture and the OS release.
 * SystemHardwareSource asks the live system for each of these. FixedInterfaces replaces only the
 * two interface calls with a list parsed from an environment variable. MachineHardwareSource picks
 * the fixed list only when a path root is set and the variable exists.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HardwareIdentity.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"

namespace wardeck {

namespace {

// The mount table is read up to this many bytes (1 MiB).
constexpr size_t kMaxMountTable = 1024 * 1024;
// The buffer handed to HDIO_GET_IDENTITY is this many bytes, and the serial starts this many bytes
// into it.
constexpr size_t kIdentityRecord = 512;
constexpr size_t kSerialOffset = 20;

// A device name from the mount table reaches blkid only as one argument, and
// only when it names something under /dev.
bool PlainDevicePath(const std::string& device) {
    // The path must start with "/dev/" and must not contain "..", so "/dev/../etc/passwd" is
    // refused.
    if (device.compare(0, 5, "/dev/") != 0 || device.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : device) {
        // Control bytes, space and DEL are rejected, so "/dev/sda 1" is refused.
        if (c < 0x21 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SystemHardwareSource::NodeName(std::string& name) {
    struct utsname info;
    if (uname(&info) != 0) {
        return false;
    }
    name = info.nodename;
    return true;
}

bool SystemHardwareSource::InterfaceNames(std::vector<std::string>& names) {
    struct ifaddrs* list = nullptr;
    int ret = getifaddrs(&list);
    if (ret != 0) {
        MV_LOGE("getifaddrs is fail, ret %d, error %d(%s)", ret, errno, strerror(errno));
        return false;
    }
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs gives one entry per address, so an interface can appear several times. Names
        // are appended, and the vector is not cleared first.
        if (entry->ifa_name != nullptr && strcmp(entry->ifa_name, "lo") != 0) {
            names.push_back(entry->ifa_name);
        }
    }
    freeifaddrs(list);
    return true;
}

// Returns 0 only when both the MAC and the IP are filled. mac can be set even when the IP lookup
// then fails and -1 is returned.
int SystemHardwareSource::InterfaceAddress(const std::string& name, std::string& mac,
                                           std::string& ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MV_LOGE("socket failed, error %d(%s)", errno, strerror(errno));
        return -1;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // The memset plus the IFNAMSIZ-1 limit keep the name terminated; a longer name is cut short.
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int result = -1;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        MV_LOGE("ioctl SIOCGIFFLAGS fail, ifa_name %s, error %d(%s)", name.c_str(), errno,
                strerror(errno));
    } else if ((request.ifr_flags & IFF_RUNNING) == 0) {
        // Not running: passed over without a line.
    } else if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
        MV_LOGE("ioctl SIOCGIFHWADDR fail, ifa_name %s, error %d(%s)", name.c_str(), errno,
                strerror(errno));
    } else {
        const unsigned char* hw = reinterpret_cast<unsigned char*>(request.ifr_hwaddr.sa_data);
        char text[32];
        // The first six bytes of the hardware address are formatted, for example
        // "00:1a:2b:3c:4d:5e".
        snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
                 hw[4], hw[5]);
        mac = text;
        char address[INET_ADDRSTRLEN] = {0};
        // This ioctl reuses the request, whose address union held the hardware address; the MAC
        // was already copied out above.
        if (ioctl(fd, SIOCGIFADDR, &request) != 0) {
            MV_LOGE("ioctl SIOCGIFADDR fail, ifa_name %s, error %d(%s)", name.c_str(), errno,
                    strerror(errno));
        } else if (inet_ntop(AF_INET,
                             &reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr)->sin_addr,
                             address, sizeof(address)) == nullptr) {
            MV_LOGE("convert to network ip failed");
        } else {
            ip = address;
            result = 0;
        }
    }
    close(fd);
    return result;
}

bool SystemHardwareSource::MountTable(std::string& text) {
    torvin::FileReadOptions options;
    options.truncate = true;
    return torvin::ReadFileBounded(torvin::paths::System("/etc/mtab"), kMaxMountTable, text,
                                   options) == torvin::FileReadResult::kOk;
}

HardwareSource::DiskResult SystemHardwareSource::DiskSerial(const std::string& device,
                                                            std::string& serial) {
    int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return DiskResult::kOpenFailed;
    }
    unsigned char identity[kIdentityRecord] = {0};
    int ret = ioctl(fd, HDIO_GET_IDENTITY, identity);
    // The descriptor is closed before ret is checked, so it is released on both paths.
    close(fd);
    if (ret != 0) {
        return DiskResult::kIdentityFailed;
    }
    // The serial field is blank-padded, not terminated: the text runs on to
    // the first zero byte, never past the record.
    const char* begin = reinterpret_cast<const char*>(identity) + kSerialOffset;
    serial.assign(begin, strnlen(begin, kIdentityRecord - kSerialOffset));
    return DiskResult::kOk;
}

bool SystemHardwareSource::PartUuid(const std::string& device, std::string& line) {
    if (!PlainDevicePath(device)) {
        MV_LOGE("refuse device [%s]", device.c_str());
        return false;
    }
    torvin::CommandResult result =
        torvin::Runner().Run({"blkid", "-s", "PARTUUID", "-o", "value", device}, true);
    if (!result.started || result.exitCode != 0) {
        MV_LOGE("blkid fail, status %d", result.exitCode);
        return false;
    }
    size_t end = result.output.find('\n');
    // The trailing newline is kept when there is one: output "ab12-01\n" gives "ab12-01\n". Empty
    // output fails below.
    line = end == std::string::npos ? result.output : result.output.substr(0, end + 1);
    if (line.empty()) {
        MV_LOGE("fgets fail, no PARTUUID of %s", device.c_str());
        return false;
    }
    return true;
}

std::string SystemHardwareSource::Machine() {
    struct utsname info;
    if (uname(&info) != 0) {
        // An empty string means uname failed.
        return "";
    }
    return info.machine;
}

std::string SystemHardwareSource::OsRelease() {
    return torvin::ReadOsRelease();
}

namespace {

class FixedInterfaces : public SystemHardwareSource {
public:
    explicit FixedInterfaces(const std::string& list) {
        std::vector<std::string> items;
        ECStringUtil::Split(list, ";", items);
        for (const std::string& item : items) {
            size_t equal = item.find('=');
            // The slash is searched for only after the '=', so a '/' inside the name does not
            // split the entry.
            size_t slash = item.find('/', equal == std::string::npos ? 0 : equal);
            // An entry with no '=', or no '/' after it, is skipped silently.
            if (equal == std::string::npos || slash == std::string::npos) {
                continue;
            }
            interfaces_.push_back({item.substr(0, equal), item.substr(equal + 1, slash - equal - 1),
                                   item.substr(slash + 1)});
        }
    }
    bool InterfaceNames(std::vector<std::string>& names) override {
        for (const Interface& entry : interfaces_) {
            names.push_back(entry.name);
        }
        return true;
    }
    int InterfaceAddress(const std::string& name, std::string& mac, std::string& ip) override {
        for (const Interface& entry : interfaces_) {
            // The first entry with this name and a non-empty ip wins. An entry like "eth1=aa/" is
            // still listed by InterfaceNames but gets -1 here.
            if (entry.name == name && !entry.ip.empty()) {
                mac = entry.mac;
                ip = entry.ip;
                return 0;
            }
        }
        return -1;
    }

private:
    struct Interface {
        std::string name, mac, ip;
    };
    std::vector<Interface> interfaces_;
};

}  // namespace

std::shared_ptr<HardwareSource> MachineHardwareSource() {
    const char* list = getenv("MORVANE_WARDECK_INTERFACES");
    // The variable is honoured only when a path root is set; otherwise the live system is always
    // queried.
    if (!torvin::paths::Root().empty() && list != nullptr) {
        return std::make_shared<FixedInterfaces>(list);
    }
    return std::make_shared<SystemHardwareSource>();
}

}  // namespace wardeck
