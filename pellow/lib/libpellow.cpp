// The exported functions: plain C, no exception and no C++ type crosses them.
#include "libpellow.h"

#include <exception>

#include "LibeventUtil.h"
#include "MapControlClient.h"
#include "PellowLog.h"
#include "UsbPath.h"

#define PELLOW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
pellow::MapControlClient* as_map_control(void* client) {
    return static_cast<pellow::MapControlClient*>(client);
}
}  // namespace

PELLOW_EXPORT void* libpellow_map_control_open(const char* session_id,
                                               libpellow_map_info_fn map_info_cb, void* ctx) {
    pellow::log_init("map_control");
    if (session_id == nullptr || map_info_cb == nullptr) {
        PELLOW_LOGE("param invlaid, session_id=%p, map_info_cb=%p",
                    static_cast<const void*>(session_id), reinterpret_cast<void*>(map_info_cb));
        return nullptr;
    }
    pellow::libevent_setup();
    try {
        auto* client = new pellow::MapControlClient(session_id);
        client->set_map_info_cb(ctx, map_info_cb);
        return client;
    } catch (const std::exception& e) {
        PELLOW_LOGE("new MapControlClient failed, %s", e.what());
        return nullptr;
    }
}

PELLOW_EXPORT int libpellow_map_control_start(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param invalid, client=%p", client);
        return PELLOW_ERR_PARAM;
    }
    try {
        return as_map_control(client)->start();
    } catch (const std::exception& e) {
        PELLOW_LOGE("map control start failed, %s", e.what());
        return PELLOW_ERR_FAILED;
    }
}

PELLOW_EXPORT void libpellow_map_control_stop(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    as_map_control(client)->stop();
}

PELLOW_EXPORT void libpellow_map_control_close(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    delete as_map_control(client);
}

PELLOW_EXPORT int libpellow_map_device(void* client, uint64_t device_id, const char* session_id,
                                       int map) {
    if (client == nullptr || session_id == nullptr) {
        PELLOW_LOGE("param invalid, client=%p, session_id=%p", client,
                    static_cast<const void*>(session_id));
        return PELLOW_ERR_PARAM;
    }
    bool sent = false;
    try {
        sent = as_map_control(client)->map_device_control(device_id, session_id, map != 0);
    } catch (const std::exception&) {
        sent = false;
    }
    if (!sent) {
        PELLOW_LOGE("map device control failed, device_id=%lu, session_id=%s, map=%d",
                    static_cast<unsigned long>(device_id), session_id, map);
        return PELLOW_ERR_FAILED;
    }
    return PELLOW_OK;
}

PELLOW_EXPORT char* usbpath_num2_str_linux_fmt(uint64_t id) {
    return pellow::usbpath_to_text(id);
}

PELLOW_EXPORT void usbpath_free_str_buf(char* text) {
    pellow::usbpath_free_text(text);
}
