/*
 * Makes the sockets that reach the stream server through an AD proxy, over TCP or over SDT, each
 * as a VornSocket function table. Each init also picks the proxy address, preferring IPv6 when one
 * is configured. Connecting builds a handshake with get_ad_shake_data: a clear 12-byte header
 * followed by a body naming the real target's IPv4 address and port. The body is encrypted with
 * AES-256-CBC under a work key read through key files below the configuration folder. Over TCP the
 * handshake is sent once the link to the proxy is up, and the reply's status word decides success.
 * Over SDT the message is built first and handed to SRT's connection set-up through the
 * FillHandshake callback.
 */
#include "vorn_ad_proxy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "Morvane/PathRule.h"
#include "vorn_host.h"
#include "vorn_log.h"
#include "vorn_proxy_fixed.h"
#include "vorn_safe_key.h"
#include "vorn_sdt.h"
#include "vorn_tcp.h"

using namespace vorn;

namespace {

// Longest host text kept; one more byte holds the terminator, so host buffers written with this
// limit need 48 bytes.
constexpr size_t kAdHostMax = 47;

// Writes value big-endian, most significant byte first.
void PutU32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// A file under the installed configuration folder, below the process's root.
std::string EtcFile(const std::string& name) {
    return morvane::pathrule::RootFromEnvironment() + morvane::pathrule::kEtcDir + "/" + name;
}

// Fills the four key file paths the work key is read from; snprintf truncates any path longer than
// its field.
void KeyConfig(key_config_t* conf) {
    const std::string folder = "4b9e13c5d2a86f07/";
    snprintf(conf->key1_file, sizeof(conf->key1_file), "%s",
             EtcFile(folder + "e1a4b7093f6c2d85").c_str());
    snprintf(conf->key2_file, sizeof(conf->key2_file), "%s",
             EtcFile(folder + "9c06f2b84e3b6a58").c_str());
    snprintf(conf->key3_file, sizeof(conf->key3_file), "%s",
             EtcFile(folder + "5f8d31ae70b2c964").c_str());
    snprintf(conf->work_key_file, sizeof(conf->work_key_file), "%s",
             EtcFile(folder + "a7e94c1b6d053f28").c_str());
}

// Accepts an address text of 7 to 47 characters. strnlen stops at the field's end, so a 48-byte
// field with no terminator measures 48 and fails the upper bound.
bool AddressUsable(const char* text, size_t size) {
    size_t length = strnlen(text, size);
    return length >= NET_IP_MIN_LEN && length <= kAdHostMax;
}

// Copies at most 47 characters and terminates at that length. The fd is reset so the socket counts
// as unconnected.
void SetAddress(VornAdSocket* sock, const char* host, uint32_t port) {
    size_t length = strnlen(host, kAdHostMax);
    memcpy(sock->proxy_host, host, length);
    sock->proxy_host[length] = '\0';
    sock->proxy_port = port;
    sock->base.fd = INVALID_SOCKET;
}

// Opens TCP to the proxy, sends the handshake and reads the fixed-size reply; each step must move
// exactly the expected byte count. Any failure closes the fd and leaves base->fd invalid, and
// success returns the connected fd.
int32_t AdConnect(VornSocket* base, const ConnectParams* params) {
    if (!vorn::ConnectArgumentsUsable(base, params)) {
        return -1;
    }
    auto* sock = reinterpret_cast<VornAdSocket*>(base);
    int32_t fd = vorn_tcp_connect(sock->proxy_host, sock->proxy_port, params->timeout);
    if (fd == INVALID_SOCKET) {
        VORN_LOGE("create socket failed");
        return -1;
    }
    // base->fd is set before the handshake and reset again on every failure path, so after return
    // it holds a fd only on success.
    base->fd = fd;
    uint8_t message[kAdShakeLen];
    uint32_t length = sizeof(message);
    uint8_t reply[kAdReplyLen] = {};
    bool ok = false;
    if (get_ad_shake_data(message, &length, VORN_PROTOCOL_TCP, params->host, params->port) != 0) {
        VORN_LOGE("get ad_shake_data failed.");
    } else if (int32_t sent = vorn_tcp_send_ex(fd, message, length, kAdShakeTimeout);
               sent != static_cast<int32_t>(kAdShakeLen)) {
        VORN_LOGE("send ad shake data %d failed, less of msg data %d.", sent,
                  static_cast<int>(kAdShakeLen));
    } else if (int32_t got = vorn_tcp_recv_ex(fd, reply, sizeof(reply), kAdShakeTimeout);
               got != static_cast<int32_t>(kAdReplyLen)) {
        VORN_LOGE("receive ad shake data %d failed, less of msg data %ld.", got,
                  static_cast<long>(kAdReplyLen));
    } else {
        // A status of 0 means the proxy accepted the target; nonzero codes are logged with their
        // text. The reply buffer is exactly kAdReplyLen, so the status is always read.
        int32_t status = 0;
        AdReplyStatus(reply, sizeof(reply), &status);
        if (status != 0) {
            VORN_LOGE("ad handshake failed because of error = %s  code = %d",
                      ad_handshake_status_text(status), status);
        } else {
            ok = true;
        }
    }
    if (!ok) {
        vorn_tcp_close(fd);
        base->fd = INVALID_SOCKET;
        return -1;
    }
    VORN_LOGI("transport connect to ad proxy success.");
    return fd;
}

// Nothing is buffered inside this socket, so no bytes are ever reported pending.
uint32_t AdDataLen(VornSocket*) {
    return 0;
}

// Checking fd first makes a repeated disconnect do nothing.
void AdDisconnect(VornSocket* sock) {
    if (sock->fd != INVALID_SOCKET) {
        vorn_tcp_close(sock->fd);
        sock->fd = INVALID_SOCKET;
    }
}

// Disconnects first so no fd outlives the socket, then frees the allocation.
void AdDestroy(VornSocket* sock) {
    AdDisconnect(sock);
    free(sock);
}

}  // namespace

// Texts for the negative status codes of an AD handshake reply; any other value, positive ones
// included, reads as unknown.
const char* ad_handshake_status_text(int32_t status) {
    switch (status) {
        case -1:
            return "proxy version not match";
        case -2:
            return "proxy protocol not match";
        case -3:
            return "decrypt data failed";
        case -4:
            return "hanshake version not match";
        case -5:
            return "handshake negotiation not match";
        case -6:
            return "the service ip is not in the node pool";
        default:
            return "unknown";
    }
}

namespace vorn {

// The status is the big-endian signed word at bytes 12 to 15 of the reply. A reply shorter than
// kAdReplyLen returns false and leaves *status untouched.
bool AdReplyStatus(const uint8_t* reply, uint32_t length, int32_t* status) {
    if (length < kAdReplyLen) {
        return false;
    }
    *status = static_cast<int32_t>(static_cast<uint32_t>(reply[12]) << 24 |
                                   static_cast<uint32_t>(reply[13]) << 16 |
                                   static_cast<uint32_t>(reply[14]) << 8 | reply[15]);
    return true;
}

}  // namespace vorn

// Needs a host of at least 7 characters and at least kAdShakeLen bytes of room. On success it
// writes the message and sets *len to kAdShakeLen.
int32_t get_ad_shake_data(uint8_t* out, uint32_t* len, uint32_t transport, const char* host,
                          uint32_t port) {
    if (out == nullptr || len == nullptr || host == nullptr) {
        VORN_LOGE("invalid parameter, data: %p, data_len: %p, ip: %p.", static_cast<void*>(out),
                  static_cast<void*>(len), static_cast<const void*>(host));
        return -1;
    }
    if (strlen(host) < NET_IP_MIN_LEN) {
        VORN_LOGE("invalid parameter, strlen(ip): %lu.", static_cast<unsigned long>(strlen(host)));
        return -1;
    }
    if (*len < kAdShakeLen) {
        VORN_LOGE("invalid parameter, data_len: %u", *len);
        return -1;
    }
    // The work key and IV come from the key files, and the key is wiped on both the failure and
    // the success path.
    key_config_t conf{};
    KeyConfig(&conf);
    uint8_t work_key[KEY_LEN];
    uint8_t iv[16];
    if (safe_key_get_work_key(&conf, work_key, sizeof(work_key), iv) != 0) {
        VORN_LOGE("get work key failed.");
        explicit_bzero(work_key, sizeof(work_key));
        return -1;
    }
    // Header bytes are 2,0,0,12 for TCP and 1,1,0,12 for SDT, then the time in seconds and the
    // whole message length, both big-endian.
    const bool sdt = transport == VORN_PROTOCOL_SDT;
    out[0] = sdt ? 1 : 2;
    out[1] = sdt ? 1 : 0;
    out[2] = 0;
    out[3] = 12;
    PutU32(out + 4, static_cast<uint32_t>(time(nullptr)));
    PutU32(out + 8, kAdShakeLen);
    // Plain body: the first fixed word, the target IPv4 address, the second fixed word and the
    // port, then 16 zero bytes. It is encrypted into the bytes behind the header and then wiped.
    uint8_t body[32] = {};
    PutU32(body, fixed::kAdHandshakeWord1);
    // inet_addr's value is already in network order; an IPv6 text gives all ones.
    in_addr_t address = inet_addr(host);
    memcpy(body + 4, &address, 4);
    PutU32(body + 8, fixed::kAdHandshakeWord2);
    PutU32(body + 12, port);
    int32_t ret = aes_256_cbc_encrypt(work_key, body, sizeof(body), out + 12, iv);
    explicit_bzero(work_key, sizeof(work_key));
    explicit_bzero(body, sizeof(body));
    if (ret != 0) {
        VORN_LOGE("aes_256_cbc_encrypt failed. ret: %d.", ret);
        return -1;
    }
    *len = kAdShakeLen;
    // SDT reverses the bytes of every 4-byte group of the whole message, header and ciphertext
    // alike, so its words read little-endian. For example, the header 01 01 00 0C becomes 0C 00 01
    // 01.
    if (sdt) {
        for (uint32_t at = 0; at < kAdShakeLen; at += 4) {
            std::swap(out[at], out[at + 3]);
            std::swap(out[at + 1], out[at + 2]);
        }
    }
    return 0;
}

// Refuses only when neither address is 7 to 47 characters long, emptying proxy_host. Otherwise
// family 2 picks the IPv6 host and port, and any other family picks the IPv4 ones.
void vorn_ad_proxy_set_addr(VornSocket* base, const VornAdProxyCfg* cfg, int32_t family) {
    if (base == nullptr || cfg == nullptr) {
        VORN_LOGE("invalid param, cfg pointer is %p, sock pointer is %p",
                  static_cast<const void*>(cfg), static_cast<void*>(base));
        return;
    }
    auto* sock = reinterpret_cast<VornAdSocket*>(base);
    const bool v4 = AddressUsable(cfg->host, sizeof(cfg->host));
    const bool v6 = AddressUsable(cfg->host_v6, sizeof(cfg->host_v6));
    if (!v4 && !v6) {
        VORN_LOGE("invalid param, host:%.*s, host_v6: %.*s", static_cast<int>(sizeof(cfg->host)),
                  cfg->host, static_cast<int>(sizeof(cfg->host_v6)), cfg->host_v6);
        sock->proxy_host[0] = '\0';
        return;
    }
    if (family == 2) {
        SetAddress(sock, cfg->host_v6, cfg->port_v6);
    } else {
        SetAddress(sock, cfg->host, cfg->port);
    }
}

VornSocket* vorn_ad_proxy_init(const VornAdProxyCfg* cfg) {
    if (cfg == nullptr) {
        VORN_LOGE("invalid param, cfg == null");
        return nullptr;
    }
    auto* sock = static_cast<VornAdSocket*>(calloc(1, sizeof(VornAdSocket)));
    if (sock == nullptr) {
        VORN_LOGE("malloc sock failed.");
        return nullptr;
    }
    sock->base.fd = INVALID_SOCKET;
    sock->base.connect = AdConnect;
    sock->base.send = vorn::PlainSocketSend;
    sock->base.recv = vorn::PlainSocketRecv;
    sock->base.get_data_len = AdDataLen;
    sock->base.disconnect = AdDisconnect;
    sock->base.destroy = AdDestroy;
    // calloc zeroes the rest. Family 2 is asked for whenever an IPv6 host is configured, so IPv6
    // wins over IPv4, and data then moves through the plain socket send and receive helpers.
    vorn_ad_proxy_set_addr(&sock->base, cfg, cfg->host_v6[0] != '\0' ? 2 : 1);
    return &sock->base;
}

namespace {

// The AD proxy over SDT: the handshake message travels inside SRT's own
// connection set-up, handed over through the proxy-handshake flag of the SRT
// build the host process has loaded. A stock SRT has no such flag: the
// connect is then refused with that reason logged.
struct VornSdtAdSocket {
    // Leads the struct, so SdtAdConnect's reinterpret_cast from the VornSocket pointer reaches the
    // whole socket, and the TCP address setup works on it unchanged.
    VornAdSocket ad;
    // The target the handshake names, up to 47 characters plus the terminator.
    char target_host[48];
    uint32_t target_port;
    // Built by SdtAdConnect before the SRT connect and copied out by FillHandshake during it;
    // wiped on destroy.
    uint8_t handshake_msg[kAdShakeLen];
};

// Called during SRT's connection set-up with the socket as opaque. It fills the offered buffer
// with the prepared message and reports its length, or returns -1 when the offered room is
// smaller.
int FillHandshake(void* opaque, char* data, int* length) {
    if (opaque == nullptr || data == nullptr || length == nullptr) {
        VORN_LOGE("proxy arg err data =%p  lent = %p opaque = %p", static_cast<void*>(data),
                  static_cast<void*>(length), opaque);
        return -1;
    }
    auto* sock = static_cast<VornSdtAdSocket*>(opaque);
    if (*length < static_cast<int>(sizeof(sock->handshake_msg))) {
        VORN_LOGE("invalid params, len(%u) < sizeof(adSock->handshake_msg)(%lu).",
                  static_cast<unsigned>(*length),
                  static_cast<unsigned long>(sizeof(sock->handshake_msg)));
        return -1;
    }
    memcpy(data, sock->handshake_msg, sizeof(sock->handshake_msg));
    *length = static_cast<int>(sizeof(sock->handshake_msg));
    return 0;
}

// The handshake must be built before vorn_sdt_ad_connect, because FillHandshake reads it while
// that connect runs. The SRT socket id then serves as the fd.
int32_t SdtAdConnect(VornSocket* base, const ConnectParams* params) {
    if (!vorn::ConnectArgumentsUsable(base, params)) {
        return -1;
    }
    auto* sock = reinterpret_cast<VornSdtAdSocket*>(base);
    const size_t length = strnlen(params->host, kAdHostMax);
    memcpy(sock->target_host, params->host, length);
    sock->target_host[length] = '\0';
    sock->target_port = params->port;
    uint32_t message_len = sizeof(sock->handshake_msg);
    if (get_ad_shake_data(sock->handshake_msg, &message_len, VORN_PROTOCOL_SDT, sock->target_host,
                          sock->target_port) != 0) {
        VORN_LOGE("get ad_shake_data failed.");
        return -1;
    }
    int32_t id = vorn_sdt_ad_connect(base, sock->ad.proxy_host,
                                     static_cast<int32_t>(sock->ad.proxy_port), params);
    if (id == -1) {
        VORN_LOGE("ad connect failed. ");
        VORN_LOGE("create socket failed");
        return -1;
    }
    base->fd = id;
    VORN_LOGI("transport connect to sdt ad proxy success.");
    return id;
}

// Both directions answer -1 without calling SRT when vorn::SdtIoUsable refuses the socket and
// buffer.
int32_t SdtAdSend(VornSocket* sock, const void* data, uint32_t len, uint32_t timeout) {
    return vorn::SdtIoUsable(sock, data, len, true) ? vorn_sdt_send_ex(sock->fd, data, len, timeout)
                                                    : -1;
}

int32_t SdtAdRecv(VornSocket* sock, void* buff, uint32_t len, uint32_t timeout) {
    return vorn::SdtIoUsable(sock, buff, len, false)
               ? vorn_sdt_recv_ex(sock->fd, buff, len, timeout)
               : -1;
}

// Closes through the host process's SRT and resets fd to -1; null or unconnected sockets are
// skipped.
void SdtAdDisconnect(VornSocket* sock) {
    if (sock != nullptr && sock->fd != -1) {
        vorn::host().srt_close(sock->fd);
        sock->fd = -1;
    }
}

// The handshake message is wiped before the memory is freed.
void SdtAdDestroy(VornSocket* sock) {
    SdtAdDisconnect(sock);
    if (sock != nullptr) {
        explicit_bzero(reinterpret_cast<VornSdtAdSocket*>(sock)->handshake_msg, kAdShakeLen);
    }
    free(sock);
}

}  // namespace

// Rejects a non-positive proxy port. The proxy-handshake record carries this socket as
// FillHandshake's opaque argument, so the socket must stay alive for the whole connect.
int32_t vorn_sdt_ad_connect(VornSocket* sock, const char* proxy_host, int32_t proxy_port,
                            const ConnectParams* params) {
    if (sock == nullptr || proxy_host == nullptr || proxy_port <= 0 || params == nullptr) {
        VORN_LOGE("invalid params, sock:%p params:%p.", static_cast<void*>(sock),
                  static_cast<const void*>(params));
        return -1;
    }
    SRT_PROXY_HS record{32, 3, 2500, 0, sock, FillHandshake};
    return vorn_sdt_connect(proxy_host, proxy_port, params, &record);
}

// Same address setup as the TCP variant, but with SRT-backed connect, send, receive and close.
// vorn_ad_proxy_set_addr sees the embedded VornAdSocket through base.
VornSocket* vorn_sdt_ad_proxy_init(const VornAdProxyCfg* cfg) {
    if (cfg == nullptr) {
        VORN_LOGE("invalid param, cfg == null");
        return nullptr;
    }
    auto* sock = static_cast<VornSdtAdSocket*>(calloc(1, sizeof(VornSdtAdSocket)));
    if (sock == nullptr) {
        VORN_LOGE("malloc sock failed.");
        return nullptr;
    }
    VornSocket* base = &sock->ad.base;
    base->fd = INVALID_SOCKET;
    base->connect = SdtAdConnect;
    base->send = SdtAdSend;
    base->recv = SdtAdRecv;
    base->get_data_len = AdDataLen;
    base->disconnect = SdtAdDisconnect;
    base->destroy = SdtAdDestroy;
    vorn_ad_proxy_set_addr(base, cfg, cfg->host_v6[0] != '\0' ? 2 : 1);
    return base;
}
