// The exported functions: plain C, no exception and no C++ type crosses them.
#include "libpellow.h"

#include <exception>

#include "LibeventUtil.h"
#include "MapControlClient.h"
#include "PellowLog.h"
#include "Policies.h"
#include "RedirClient.h"
#include "UsbPath.h"

// C linkage and default visibility keep these names exported even when the rest of the library is
// built with hidden visibility.
#define PELLOW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The handle is cast back with no check, so each handle must go only to the functions of the open
// call that made it.
pellow::MapControlClient* as_map_control(void* client) {
    return static_cast<pellow::MapControlClient*>(client);
}
pellow::RedirClient* as_redir(void* client) {
    return static_cast<pellow::RedirClient*>(client);
}
}  // namespace

// Logging is set up before the argument check so that a rejection can be logged. Any exception,
// policy parsing included, becomes a null return, since none may cross the C boundary.
PELLOW_EXPORT void* libpellow_redir_open(const char* session_id, uint32_t protocols,
                                         char* policies) {
    pellow::log_init("redir");
    if (session_id == nullptr || policies == nullptr) {
        PELLOW_LOGE("param invalid session_id=%p, policies=%p",
                    static_cast<const void*>(session_id), static_cast<void*>(policies));
        return nullptr;
    }
    pellow::libevent_setup();
    try {
        rapidjson::Document document;
        pellow::parse_policies(policies, document);
        return new pellow::RedirClient(session_id, protocols, document);
    } catch (const std::exception& e) {
        PELLOW_LOGE("new RedirClient failed, %s", e.what());
        return nullptr;
    }
}

// Only USB/IP channels with channel_type 1 are accepted. The write function, with ctx handed back
// to it, is how the channel sends data out through the caller. Returns PELLOW_OK, a parameter or
// allocation error, or the negative code from add_channel.
PELLOW_EXPORT int libpellow_redir_add_channel(void* client, uint64_t id, uint32_t protocol,
                                              uint32_t channel_type, uint64_t speed_supports,
                                              void* ctx, libpellow_write_fn write) {
    if (client == nullptr || write == nullptr) {
        PELLOW_LOGE("param invalid, client=%p, write=%p", client, reinterpret_cast<void*>(write));
        return PELLOW_ERR_PARAM;
    }
    if (protocol != PELLOW_REDIR_PROTOCOL_USBIP) {
        PELLOW_LOGE("invliad protocol(%u)", protocol);
        return PELLOW_ERR_PARAM;
    }
    auto* redir = as_redir(client);
    std::shared_ptr<pellow::UsbipChannel> channel;
    try {
        channel = std::make_shared<pellow::UsbipChannel>(id, speed_supports, redir->get_manager(),
                                                         redir->get_dispatch());
    } catch (const std::exception& e) {
        PELLOW_LOGE("allocate UsbipChannel failed (%s), id=%lu, speed_supports=0x%lx", e.what(),
                    static_cast<unsigned long>(id), static_cast<unsigned long>(speed_supports));
        return PELLOW_ERR_NO_MEMORY;
    }
    if (channel_type != 1) {
        PELLOW_LOGE("invlaid channel_type(%u)", channel_type);
        return PELLOW_ERR_PARAM;
    }
    channel->register_wirte(ctx, write);
    // Holds a failure code until add_channel answers; an exception from add_channel is reported as
    // PELLOW_ERR_NO_MEMORY.
    int ret = PELLOW_ERR_FAILED;
    try {
        ret = redir->add_channel(channel);
    } catch (const std::exception& e) {
        PELLOW_LOGE("add channel failed, %s", e.what());
        return PELLOW_ERR_NO_MEMORY;
    }
    if (ret < 0) {
        PELLOW_LOGE("add channel failed, %d", ret);
        return ret;
    }
    return PELLOW_OK;
}

PELLOW_EXPORT int libpellow_redir_start(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param invalid, client=%p", client);
        return PELLOW_ERR_PARAM;
    }
    try {
        return as_redir(client)->start();
    } catch (const std::exception& e) {
        PELLOW_LOGE("redir start failed, %s", e.what());
        return PELLOW_ERR_FAILED;
    }
}

PELLOW_EXPORT void libpellow_redir_stop(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    as_redir(client)->stop();
}

PELLOW_EXPORT void libpellow_redir_close(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    delete as_redir(client);
}

// The channel is looked up by id; any nonzero connected counts as connected.
PELLOW_EXPORT int libpellow_redir_set_channel_connect(void* client, uint64_t id, int connected) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return PELLOW_ERR_PARAM;
    }
    std::shared_ptr<pellow::Channel> channel = as_redir(client)->get_channel(id);
    if (!channel) {
        PELLOW_LOGE("get channel failed, channel not found, id=%lu",
                    static_cast<unsigned long>(id));
        return PELLOW_ERR_NOT_FOUND;
    }
    if (connected != 0) {
        channel->on_connected();
    } else {
        channel->on_disconnected();
    }
    return PELLOW_OK;
}

// Negative lengths are refused and zero is passed on. The manager handles the data on the calling
// thread.
PELLOW_EXPORT void libpellow_redir_distribute_server_data(void* client, const char* data,
                                                          int data_length) {
    if (client == nullptr || data == nullptr || data_length < 0) {
        PELLOW_LOGE("param invalid, client=%p, data=%p, data_length=%d", client,
                    static_cast<const void*>(data), data_length);
        return;
    }
    as_redir(client)->get_manager()->handle_data(reinterpret_cast<const uint8_t*>(data),
                                                 data_length);
}

// The null check on the callback comes first, and the client is not running yet, so the
// set_map_info_cb that follows cannot fail and its result needs no check.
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

// Stopping ends the client's loop thread, so this must not be called from that thread, such as
// from inside the map info callback.
PELLOW_EXPORT void libpellow_map_control_stop(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    as_map_control(client)->stop();
}

// The destructor stops the client first, so close alone is enough; calling stop before it does no
// harm.
PELLOW_EXPORT void libpellow_map_control_close(void* client) {
    if (client == nullptr) {
        PELLOW_LOGE("param client can't be null");
        return;
    }
    delete as_map_control(client);
}

// Any nonzero map orders a map and zero an unmap. PELLOW_OK means only that the order was written;
// pellowd's result is not reported back.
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

// The text is allocated with calloc and must be released through usbpath_free_str_buf, which frees
// it with free.
PELLOW_EXPORT char* usbpath_num2_str_linux_fmt(uint64_t id) {
    return pellow::usbpath_to_text(id);
}

PELLOW_EXPORT void usbpath_free_str_buf(char* text) {
    pellow::usbpath_free_text(text);
}
