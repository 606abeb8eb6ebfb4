/*
 * Reads one sysfs attribute of a USB device. It stats the device node under /dev/bus/usb for the
 * given bus and address, takes that character device's major:minor numbers, and reads the matching
 * file under /sys/dev/char.
 */
#include "SysfsAttribute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PellowLog.h"

namespace pellow {

int get_sysfs_attribute(int bus, int address, const char* attribute, char* value, int len) {
    if (attribute == nullptr || value == nullptr || len < 0) {
        PELLOW_LOGE("params error, attribute or value is null");
        return -1;
    }
    char node[64];
    // Bus and address are zero-padded to three digits, so bus 1, address 5 gives
    // /dev/bus/usb/001/005.
    snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", bus, address);
    struct stat st {};
    if (stat(node, &st) != 0) {
        PELLOW_LOGE("stat error failed, filename:%s", node);
        return -1;
    }
    char path[512];
    snprintf(path, sizeof(path), "/sys/dev/char/%u:%u/%s", major(st.st_rdev), minor(st.st_rdev),
             attribute);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PELLOW_LOGE("open %s failed errno=%d", path, errno);
        return -1;
    }
    int stored = 0;
    // Reads in pieces of at most 4096 bytes until len is filled or end of file is reached: len
    // 10000 asks for 4096, 4096, then 1808. A len of zero reads nothing and returns 0.
    while (stored < len) {
        int piece = len - stored < 4096 ? len - stored : 4096;
        ssize_t n = read(fd, value + stored, static_cast<size_t>(piece));
        if (n < 0) {
            PELLOW_LOGI("read file fail");
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        stored += static_cast<int>(n);
    }
    close(fd);
    return stored;
}

}  // namespace pellow
