#include "vorn_ad_proxy.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "Torvin/Paths.h"
#include "vorn_log.h"
#include "vorn_proxy_fixed.h"
#include "vorn_safe_key.h"
#include "vorn_tcp.h"

using namespace vorn;

namespace {

constexpr size_t kAdHostMax = 47;

void PutU32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void KeyConfig(key_config_t* conf) {
    const std::string folder = "4b9e13c5d2a86f07/";
    snprintf(conf->key1_file, sizeof(conf->key1_file), "%s",
             torvin::paths::Etc(folder + "e1a4b7093f6c2d85").c_str());
    snprintf(conf->key2_file, sizeof(conf->key2_file), "%s",
             torvin::paths::Etc(folder + "9c06f2b84e3b6a58").c_str());
    snprintf(conf->key3_file, sizeof(conf->key3_file), "%s",
             torvin::paths::Etc(folder + "5f8d31ae70b2c964").c_str());
    snprintf(conf->work_key_file, sizeof(conf->work_key_file), "%s",
             torvin::paths::Etc(folder + "a7e94c1b6d053f28").c_str());
}

bool AddressUsable(const char* text, size_t size) {
    size_t length = strnlen(text, size);
    return length >= NET_IP_MIN_LEN && length <= kAdHostMax;
}

void SetAddress(VornAdSocket* sock, const char* host, uint32_t port) {
    size_t length = strnlen(host, kAdHostMax);
    memcpy(sock->proxy_host, host, length);
    sock->proxy_host[length] = '\0';
    sock->proxy_port = port;
    sock->base.fd = INVALID_SOCKET;
}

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

uint32_t AdDataLen(VornSocket*) {
    return 0;
}

void AdDisconnect(VornSocket* sock) {
    if (sock->fd != INVALID_SOCKET) {
        vorn_tcp_close(sock->fd);
        sock->fd = INVALID_SOCKET;
    }
}

void AdDestroy(VornSocket* sock) {
    AdDisconnect(sock);
    free(sock);
}

}  // namespace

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
    key_config_t conf{};
    KeyConfig(&conf);
    uint8_t work_key[KEY_LEN];
    uint8_t iv[16];
    if (safe_key_get_work_key(&conf, work_key, sizeof(work_key), iv) != 0) {
        VORN_LOGE("get work key failed.");
        OPENSSL_cleanse(work_key, sizeof(work_key));
        return -1;
    }
    const bool sdt = transport == VORN_PROTOCOL_SDT;
    out[0] = sdt ? 1 : 2;
    out[1] = sdt ? 1 : 0;
    out[2] = 0;
    out[3] = 12;
    PutU32(out + 4, static_cast<uint32_t>(time(nullptr)));
    PutU32(out + 8, kAdShakeLen);
    uint8_t body[32] = {};
    PutU32(body, fixed::kAdHandshakeWord1);
    // inet_addr's value is already in network order; an IPv6 text gives all ones.
    in_addr_t address = inet_addr(host);
    memcpy(body + 4, &address, 4);
    PutU32(body + 8, fixed::kAdHandshakeWord2);
    PutU32(body + 12, port);
    int32_t ret = aes_256_cbc_encrypt(work_key, body, sizeof(body), out + 12, iv);
    OPENSSL_cleanse(work_key, sizeof(work_key));
    OPENSSL_cleanse(body, sizeof(body));
    if (ret != 0) {
        VORN_LOGE("aes_256_cbc_encrypt failed. ret: %d.", ret);
        return -1;
    }
    *len = kAdShakeLen;
    if (sdt) {
        for (uint32_t at = 0; at < kAdShakeLen; at += 4) {
            std::swap(out[at], out[at + 3]);
            std::swap(out[at + 1], out[at + 2]);
        }
    }
    return 0;
}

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
    vorn_ad_proxy_set_addr(&sock->base, cfg, cfg->host_v6[0] != '\0' ? 2 : 1);
    return &sock->base;
}

// The AD proxy over SDT hands its handshake to the SRT build through that
// build's own proxy-handshake flag (vorn_sdt_connect takes the record); stock
// SRT has no such flag, so on it the link is refused with its reason.
VornSocket* vorn_sdt_ad_proxy_init(const VornAdProxyCfg* cfg) {
    (void)cfg;
    VORN_LOGE("ad proxy over sdt refused: this SRT build carries no proxy handshake");
    return nullptr;
}
