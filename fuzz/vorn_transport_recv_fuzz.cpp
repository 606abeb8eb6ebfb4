// Bytes from the stream server as a connected transport handle receives them
// and hands them on to the record layer, as corvel reads the stream: the
// bytes arrive over a real socket that the peer closes afterwards, in reads
// whose sizes the first bytes choose.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/vorn_crypto.h"
#include "vorn/vorn_transport.h"
#include "vorn_socket.h"

namespace {

int32_t NoSend(void*, const void*, uint32_t, int32_t) {
    return -1;
}

int32_t TransportRecv(void* opaque, void* buff, uint32_t len, int32_t) {
    auto* transport = static_cast<VornTransport*>(opaque);
    if (vorn_transport_check_recvable(transport, 0) < 0) {
        return -1;
    }
    int32_t got = vorn_transport_recv(transport, buff, len, 0);
    if (got > static_cast<int32_t>(len)) {
        abort();
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    while (written + 2 < size) {
        ssize_t n = write(pair[1], data + 2 + written, size - 2 - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    close(pair[1]);

    // A handle connected over the socket, as a won direct TCP link leaves it.
    VornTransport* transport = vorn_transport_init(nullptr, nullptr);
    VornSocket* sock = vorn_tcp_socket_init();
    sock->fd = pair[0];
    transport->sock = sock;
    transport->fd = pair[0];
    transport->current_mode = VORN_LINK_MODE_DIRECT;
    vorn_transport_set_blocking(pair[0], 0);

    sslevp_setting_info settings{};
    settings.enc_method = data[0] % 5 + 1;
    for (int i = 0; i < 32; ++i) {
        settings.key_material_a[i] = static_cast<uint8_t>(i);
        settings.key_material_b[i] = static_cast<uint8_t>(0xA0 + i);
    }
    sock_base base{transport, NoSend, TransportRecv, nullptr};
    vorn_crypto_instance* records = vorn_crypto_new(&settings, &base);
    if (records == nullptr || vorn_crypto_init(records) != 0) {
        abort();
    }
    const uint32_t room = data[1] == 0 ? 65536 : data[1];
    std::string buffer(room, '\0');
    size_t total = 0;
    for (;;) {
        int32_t got = vorn_crypto_read(records, &buffer[0], room);
        if (got < 0) {
            break;
        }
        total += static_cast<size_t>(got);
        if (total > written) {
            abort();
        }
    }
    vorn_crypto_destroy(records);
    vorn_transport_deinit(transport);
    return 0;
}
