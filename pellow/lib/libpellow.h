/* libpellow's C interface: the redirection client of lomacy, which carries
 * devices over the session's USB virtual channel, and the map-control client
 * of fennig. */
#ifndef LIBPELLOW_H
#define LIBPELLOW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*libpellow_map_info_fn)(void* ctx, const char* json, size_t len);
typedef int (*libpellow_write_fn)(void* ctx, uint8_t* data, int len);

void* libpellow_redir_open(const char* session_id, uint32_t protocols, char* policies);
int libpellow_redir_add_channel(void* client, uint64_t id, uint32_t protocol, uint32_t channel_type,
                                uint64_t speed_supports, void* ctx, libpellow_write_fn write);
int libpellow_redir_start(void* client);
void libpellow_redir_stop(void* client);
void libpellow_redir_close(void* client);
int libpellow_redir_set_channel_connect(void* client, uint64_t id, int connected);
void libpellow_redir_distribute_server_data(void* client, const char* data, int data_length);

void* libpellow_map_control_open(const char* session_id, libpellow_map_info_fn map_info_cb,
                                 void* ctx);
int libpellow_map_control_start(void* client);
void libpellow_map_control_stop(void* client);
void libpellow_map_control_close(void* client);
int libpellow_map_device(void* client, uint64_t device_id, const char* session_id, int map);

/* The bus-id text of a device id ("1-3.2"); free it with usbpath_free_str_buf. */
char* usbpath_num2_str_linux_fmt(uint64_t id);
void usbpath_free_str_buf(char* text);

#ifdef __cplusplus
}
#endif

#endif
