// The AD proxy link: a 44-byte handshake naming the real target in a block
// sealed under the key store's work key, then the caller's bytes unchanged.
#pragma once

#include <cstdint>

#include "vorn_socket.h"

namespace vorn {

constexpr uint32_t kAdShakeLen = 44;
constexpr uint32_t kAdReplyLen = 16;
constexpr uint32_t kAdShakeTimeout = 2000;

}  // namespace vorn

VornSocket* vorn_ad_proxy_init(const VornAdProxyCfg* cfg);
VornSocket* vorn_sdt_ad_proxy_init(const VornAdProxyCfg* cfg);
// The SDT connect to the proxy with the socket's handshake message handed to
// the SRT build's proxy-handshake flag; an SRT socket id, or -1.
int32_t vorn_sdt_ad_connect(VornSocket* sock, const char* proxy_host, int32_t proxy_port,
                            const ConnectParams* params);
void vorn_ad_proxy_set_addr(VornSocket* sock, const VornAdProxyCfg* cfg, int32_t family);
int32_t get_ad_shake_data(uint8_t* out, uint32_t* len, uint32_t transport, const char* host,
                          uint32_t port);
const char* ad_handshake_status_text(int32_t status);

namespace vorn {

// The status of a 16-byte reply; false when it is short.
bool AdReplyStatus(const uint8_t* reply, uint32_t length, int32_t* status);

}  // namespace vorn
