/* libpellow's C interface: the map-control client of fennig. The redirection
 * client of lomacy (libpellow_redir_*) waits for the virtual channel and the
 * USB/IP layer. */
#ifndef LIBPELLOW_H
#define LIBPELLOW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*libpellow_map_info_fn)(void* ctx, const char* json, size_t len);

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
