// The plug-in's one manager record, _g_manager.
#pragma once

#include <cstdint>

struct _qiro_render_process;

struct qiro_manager {
    uint64_t client_identity;
    uint8_t qiro_code_format;
    uint32_t screen_num;
    uint32_t is_queue_render;
    // The host's error callback; the host record's other fields wait for the plug-in's entry
    // points.
    void (*error_call_back)(int32_t code);
    // Present only when is_queue_render was set at creation.
    _qiro_render_process* render_process;
    // The settings, the transport and the presentations join with the plug-in's entry points.
};
