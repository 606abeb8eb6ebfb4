// Plain TCP sockets of libvorn: a connect with a time-out over every resolved
// address, waits for readiness, single calls that answer 0 when they would
// block, and timed loops over them.
#pragma once

#include <cstdint>

namespace vorn {

// Mode bits of TcpSelect.
constexpr uint32_t kSelectConnect = 1;
constexpr uint32_t kSelectRead = 2;
constexpr uint32_t kSelectWrite = 4;

}  // namespace vorn

int32_t vorn_tcp_connect(const char* host, uint32_t port, uint32_t timeout);
int32_t vorn_tcp_select(int32_t fd, uint32_t type, uint32_t timeout);
int32_t vorn_tcp_send(int32_t fd, const void* data, uint32_t len);
int32_t vorn_tcp_recv(int32_t fd, void* buff, uint32_t len);
int32_t vorn_tcp_send_ex(int32_t fd, const void* data, uint32_t len, uint32_t timeout);
int32_t vorn_tcp_recv_ex(int32_t fd, void* buff, uint32_t len, uint32_t timeout);
void vorn_tcp_close(int32_t fd);
int32_t vorn_tcp_set_no_delay(int32_t fd, uint32_t delay);
int32_t vorn_tcp_set_blocking(int32_t fd, int32_t blocking);
void vorn_tcp_set_keepalive(int32_t fd);
int32_t vorn_tcp_get_local_port(int32_t fd);
