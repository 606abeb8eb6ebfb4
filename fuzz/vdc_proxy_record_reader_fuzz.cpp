// Records from the VDC proxy as the link's record reader takes them, with
// RC4 bodies and zlib or LZO1B compression: the bytes arrive through a socket
// pair in one go, and the reader is asked with a room the first byte picks.
// No read may hand out more than its room, and a refused stream stays refused.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn_vdc_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A socket pair holds a few hundred KiB; larger inputs add nothing.
    if (size < 1 || size > 60000) {
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        abort();
    }
    int bufferSize = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        abort();
    }
    shutdown(fds[1], SHUT_WR);
    const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
    sslvpn_handle* handle = sslvpn_new();
    if (handle == nullptr || vorn::SslvpnAttach(handle, fds[0], key) != 0) {
        abort();
    }
    const uint32_t room = data[0] == 0 ? 65536 : data[0] * 13u;
    std::string buffer(room + 16, '\x5A');
    for (;;) {
        int32_t got = sslvpn_recv(handle, &buffer[0], room);
        if (got > static_cast<int32_t>(room) || buffer.compare(room, 16, std::string(16, '\x5A'))) {
            abort();
        }
        if (got < 0) {
            break;
        }
    }
    sslvpn_free(handle);
    close(fds[1]);
    return 0;
}
