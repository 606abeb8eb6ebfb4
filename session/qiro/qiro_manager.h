// The plug-in's one manager record, _g_manager, the host's configuration
// record and the entry points corvel binds by their (mangled) names.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>

#include "qiro_log.h"
#include "qiro_presentation.h"

struct _qiro_render_process;
struct qiro_transport;

#define QIRO_EXPORT __attribute__((visibility("default")))

typedef void (*qiro_error_callback_t)(int32_t code);
typedef void (*qiro_ffmpeg_log_callback_t)(void* context, int level, const char* format,
                                           va_list args);

// The host's record, the same for the start and every attach. Host byte order;
// texts are NUL-terminated within their width; gaps are the host's own.
#pragma pack(push, 1)
struct QIRO_PLUGIN_CFG {
    uint64_t window;
    void* device_handle;
    uint64_t client_identity;
    uint32_t qiro_server_ip;
    char server_host[100];
    uint32_t width;
    uint32_t height;
    uint32_t qiro_code_format;
    uint32_t qiro_frame_rate;
    uint32_t qiro_average_bitrate;
    uint32_t qiro_profile_level;
    uint32_t screen_num;
    uint32_t gpu_type;
    uint32_t qiro_link_mode;
    uint8_t vdc_proxy_block1[16];
    uint8_t reserved1[2];
    uint8_t vdc_proxy_block2[128];
    uint8_t reserved2[1];
    uint8_t vdc_proxy_block3[100];
    uint8_t reserved3[28];
    char vdc_proxy_host[48];
    uint8_t reserved4[53];
    uint32_t vdc_proxy_port;
    uint32_t ad_dir_dect_time;
    char ad_addr[16];
    uint32_t ad_port;
    qiro_error_callback_t error_call_back;
    qiro_log_callback_t log_call_back;
    qiro_ffmpeg_log_callback_t ffmpeg_log_call_back;
    qiro_get_win_id_t get_win_id;
    qiro_create_primary_surface_t create_primary_surface;
    qiro_display_callback_t attach_cursor_surface;
    qiro_display_callback_t destroy_primary_surface;
    qiro_notify_reinit_t notify_ReinitGuestDisplay;
    qiro_get_monitor_w_h_t get_monitor_w_h;
    qiro_get_support_max_w_h_t get_support_max_w_h;
    qiro_set_3d_vm_confirmed_t set_3d_vm_confirmed;
    qiro_update_screen_t update_screen;
};
#pragma pack(pop)
static_assert(sizeof(QIRO_PLUGIN_CFG) == 664, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, width) == 128, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, qiro_link_mode) == 160, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, vdc_proxy_block2) == 182, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, vdc_proxy_block3) == 311, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, vdc_proxy_host) == 439, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, vdc_proxy_port) == 540, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, error_call_back) == 568, "host record layout");
static_assert(offsetof(QIRO_PLUGIN_CFG, get_win_id) == 592, "host record layout");

struct qiro_manager {
    uint32_t qiro_link_mode;
    uint64_t client_identity;
    uint32_t qiro_server_ip;
    uint8_t qiro_code_format;
    uint32_t qiro_frame_rate;
    uint32_t qiro_average_bitrate;
    uint32_t qiro_profile_level;
    uint32_t screen_num;
    uint32_t gpu_type;
    uint32_t is_reconnect_optimize;
    uint32_t is_queue_render;
    uint32_t is_print_fps;
    uint32_t is_print_between_fps;
    uint32_t is_print_fps_in_files;
    // Present only when is_queue_render was set at creation.
    _qiro_render_process* render_process;
    qiro_transport* transport;
    qiro_presentation* presentation[2];
    // Raised when a display's failed samples are reported: every display's
    // decoder starts its count anew (each on its own thread, at its next sample).
    std::atomic<uint32_t> error_reset;
    qiro_log_callback_t log_call_back;
    qiro_error_callback_t error_call_back;
};

extern qiro_manager* _g_manager;

int32_t qiro_manager_init(const QIRO_PLUGIN_CFG* config);
int32_t qiro_manager_uninit();
int32_t qiro_manager_attach_display(const QIRO_PLUGIN_CFG* config, uint8_t display_id);
int32_t qiro_manager_deattach_display(uint8_t display_id);
int32_t qiro_manager_send_data(const void* data, int len);
// Reports an error to the host's callback, on the reporting thread.
void qiro_throw_exception(int32_t code);

// The entry points; the host binds them by their C++ names.
QIRO_EXPORT int qiro_plugin_init(void* config);
QIRO_EXPORT int qiro_plugin_uninit();
QIRO_EXPORT int qiro_plugin_attach_display(void* config, unsigned char display_id);
QIRO_EXPORT int qiro_plugin_deattach_display(unsigned char display_id);
QIRO_EXPORT int qiro_plugin_send_data(void* data, int len);
