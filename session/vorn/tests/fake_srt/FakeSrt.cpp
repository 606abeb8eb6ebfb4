/*
 * Replaces the SRT calls libvorn makes with C-linkage functions that log each call as a text line
 * in Calls() and answer from TheScript(). Every call except the two error getters takes g_mutex,
 * so the log, the script and the last error change under one lock. Reset restores the script, the
 * log, the connect address and the error, but not the id counter, so socket ids keep rising from 7
 * across tests.
 */
#include "FakeSrt.h"

#include <srt/srt.h>

#include "vorn_sdt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace fakesrt {
namespace {

std::mutex g_mutex;
int g_lastError = 0;
SRTSOCKET g_next = 7;

// Writes two lowercase hex digits per byte in memory order, so an int of 1 on a little-endian
// machine gives "01000000". The array two has 3 bytes to leave room for snprintf's NUL.
std::string Hex(const void* data, int length) {
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    char two[3];
    for (int i = 0; i < length; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Appends without locking; each caller already holds g_mutex.
void Note(const std::string& call) {
    Calls().push_back(call);
}

}  // namespace

Script& TheScript() {
    static Script script;
    return script;
}

std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

std::string& ConnectedTo() {
    static std::string address;
    return address;
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    TheScript() = Script();
    Calls().clear();
    ConnectedTo().clear();
    g_lastError = 0;
}

}  // namespace fakesrt

using fakesrt::Note;

extern "C" {

SRTSOCKET srt_create_socket(void) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    SRTSOCKET id = fakesrt::g_next++;
    Note("create " + std::to_string(id));
    return id;
}

int srt_setsockflag(SRTSOCKET u, SRT_SOCKOPT opt, const void* optval, int optlen) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("flag " + std::to_string(u) + " " + std::to_string(static_cast<int>(opt)) + " " +
         fakesrt::Hex(optval, optlen));
    // A refused option fails before anything else, so a refused proxy-handshake flag never runs
    // the fill callback.
    if (static_cast<int>(opt) == fakesrt::TheScript().refusedFlag) {
        fakesrt::g_lastError = SRT_EINVPARAM;
        return -1;
    }
    // The build with proxy support asks for the handshake data through the
    // record's callback before it connects.
    if (static_cast<int>(opt) == vorn::kSrtFlagProxyHs && optlen == sizeof(SRT_PROXY_HS)) {
        const auto* record = static_cast<const SRT_PROXY_HS*>(optval);
        char data[64] = {};
        int length = sizeof(data);
        // The callback gets a zeroed 64-byte buffer and its size, and sets length to the bytes it
        // wrote. Only a 0 return is logged, as 2*length hex digits: 88 for 44 bytes.
        if (record->fill != nullptr && record->fill(record->opaque, data, &length) == 0) {
            Note("handshake " + fakesrt::Hex(data, length));
        }
    }
    return 0;
}

int srt_setsockopt(SRTSOCKET u, int level, SRT_SOCKOPT optname, const void* optval, int optlen) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("opt " + std::to_string(u) + " " + std::to_string(level) + " " +
         std::to_string(static_cast<int>(optname)) + " " + fakesrt::Hex(optval, optlen));
    return 0;
}

int srt_connect(SRTSOCKET u, const struct sockaddr* address, int length) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("connect " + std::to_string(u));
    char host[INET6_ADDRSTRLEN] = {};
    if (address != nullptr && address->sa_family == AF_INET &&
        length >= static_cast<int>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
        fakesrt::ConnectedTo() = std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    } else if (address != nullptr && address->sa_family == AF_INET6 &&
               length >= static_cast<int>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
        fakesrt::ConnectedTo() =
            "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    // The error is set only for a -1 answer; any other answer leaves the previous error.
    if (fakesrt::TheScript().connectResult == -1) {
        fakesrt::g_lastError = fakesrt::TheScript().connectError;
    }
    return fakesrt::TheScript().connectResult;
}

int srt_close(SRTSOCKET u) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("close " + std::to_string(u));
    return 0;
}

// With nothing scripted, the call succeeds in full: it returns len and leaves the last error
// unchanged. Otherwise the front answer is consumed, and its error code is stored even when it is
// 0.
static int Take(std::deque<std::pair<int, int>>& answers, int len) {
    if (answers.empty()) {
        return len;
    }
    std::pair<int, int> answer = answers.front();
    answers.pop_front();
    fakesrt::g_lastError = answer.second;
    return answer.first;
}

int srt_send(SRTSOCKET u, const char*, int len) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("send " + std::to_string(u) + " " + std::to_string(len));
    return Take(fakesrt::TheScript().send, len);
}

int srt_recv(SRTSOCKET u, char* buf, int len) {
    std::lock_guard<std::mutex> lock(fakesrt::g_mutex);
    Note("recv " + std::to_string(u) + " " + std::to_string(len));
    int result = Take(fakesrt::TheScript().recv, len);
    // Fills only the reported count with 'r', so the receiver gets known bytes.
    if (result > 0) {
        memset(buf, 'r', static_cast<size_t>(result));
    }
    return result;
}

const char* srt_getlasterror_str(void) {
    return "fake srt error";
}

// errno_loc always gets 0; only the SRT error code is returned.
int srt_getlasterror(int* errno_loc) {
    if (errno_loc != nullptr) {
        *errno_loc = 0;
    }
    return fakesrt::g_lastError;
}

}  // extern "C"
