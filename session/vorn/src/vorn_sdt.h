// SDT: libvorn's UDP link, a connection made with the SRT library. The
// descriptor of an SDT link is an SRT socket id, not a system descriptor.
#pragma once

#include <cstdint>

#include "vorn_socket.h"

// The proxy-handshake record an SRT build with proxy support reads (32 bytes).
struct SRT_PROXY_HS {
    uint32_t size;  // 32
    uint32_t kind;  // 3
    uint32_t wait;  // 2500
    uint32_t reserved;
    void* opaque;  // handed back to fill
    int (*fill)(void* opaque, char* buffer, int* length);
};

namespace vorn {

// The socket flags of an SRT build beyond the public ones (a stock library
// refuses them).
constexpr int kSrtFlagOptFlag = 101;
constexpr int kSrtFlagV2 = 102;
constexpr int kSrtFlagProxyHs = 100;
// The MSS range taken from the parameters.
constexpr int32_t kSdtMinMss = 512;
constexpr int32_t kSdtMaxMss = 1500;

// Whether an SDT socket can carry a send or receive (data needed for a send);
// false, logged, when not. Shared by the direct link and the AD proxy.
bool SdtIoUsable(VornSocket* sock, const void* data, uint32_t len, bool needData);

}  // namespace vorn

int32_t vorn_sdt_connect(const char* host, int32_t port, const ConnectParams* params,
                         const SRT_PROXY_HS* proxy_hs);
int32_t vorn_sdt_recv(int32_t sock, void* buff, uint32_t len);
int32_t vorn_sdt_send(int32_t sock, const void* data, uint32_t len);
int32_t vorn_sdt_recv_ex(int32_t sock, void* buff, uint32_t len, uint32_t timeout);
int32_t vorn_sdt_send_ex(int32_t sock, const void* data, uint32_t len, uint32_t timeout);
VornSocket* vorn_sdt_socket_init();
