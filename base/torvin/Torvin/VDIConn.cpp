#include "Torvin/VDIConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Torvin/LogFile.h"

int formatInetIpStr(const struct addrinfo* entry, char* out, size_t outLength) {
    if (entry == nullptr || out == nullptr || outLength == 0) {
        MV_LOGE("formatInetStr parameter error, currAddrInfo is null: %d, addr is null: %d, "
                "addr_len=%zu",
                entry == nullptr, out == nullptr, outLength);
        return -1;
    }
    const char* printed = nullptr;
    int family = -1;
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        printed = inet_ntop(AF_INET, &in4->sin_addr, out, static_cast<socklen_t>(outLength));
        family = 0;
    } else if (entry->ai_family == AF_INET6 && entry->ai_addr != nullptr) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        printed = inet_ntop(AF_INET6, &in6->sin6_addr, out, static_cast<socklen_t>(outLength));
        family = 1;
    }
    if (printed == nullptr) {
        MV_LOGI("inet_ntop failed, return value is NULL, errno=%d, reason=%s.", errno,
                strerror(errno));
        return -1;
    }
    return family;
}

int resolveHost(const char* host, char* out, size_t outLength) {
    if (host == nullptr || *host == '\0' || out == nullptr || outLength == 0) {
        MV_LOGE("resolve_host parameter error, host is null: %d, host_len=%zu, addr is null: %d, "
                "addr_len=%zu",
                host == nullptr, host ? strlen(host) : 0, out == nullptr, outLength);
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        MV_LOGE("getaddrinfo error for host: %s: %s", host, gai_strerror(rc));
        return -1;
    }
    int result = -1;
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        result = formatInetIpStr(entry, out, outLength);
        if (result != -1) {
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}
