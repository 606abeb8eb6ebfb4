// Resolves libvorn's transport functions by name from symbols already loaded in the process,
// unless a test override is set, which wins on every call. The first complete set found is cached
// under a mutex. Until every name resolves, each call tries the lookup again.
#define QIRO_LOG_MODULE "qiro_vorn"
#include "qiro_vorn.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "qiro_log.h"

namespace {

std::atomic<const qiro_vorn_api*> g_override{nullptr};

template <typename T>
bool bind(T* slot, const char* name) {
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "%s is not loaded in the host process", name);
        return false;
    }
    *slot = reinterpret_cast<T>(symbol);
    return true;
}

// The && chain stops at the first missing name, so each failed attempt logs one error line.
bool bind_all(qiro_vorn_api* api) {
    return bind(&api->transport_init, "vorn_transport_init") &&
           bind(&api->transport_connect, "vorn_transport_connect") &&
           bind(&api->transport_set_blocking, "vorn_transport_set_blocking") &&
           bind(&api->transport_get_data_len, "vorn_transport_get_data_len") &&
           bind(&api->transport_recv, "vorn_transport_recv") &&
           bind(&api->transport_send, "vorn_transport_send") &&
           bind(&api->transport_deinit, "vorn_transport_deinit");
}

}  // namespace

const qiro_vorn_api* qiro_vorn() {
    const qiro_vorn_api* override_api = g_override.load();
    if (override_api != nullptr) {
        return override_api;
    }
    // Bound until all are found: a host that loads libvorn late is served later.
    static std::mutex mutex;
    static qiro_vorn_api api;
    static bool bound = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!bound) {
        // Binding into a local copy keeps a partial set out of api, which changes only once all
        // seven names resolve.
        qiro_vorn_api candidate{};
        bound = bind_all(&candidate);
        if (bound) {
            api = candidate;
        }
    }
    // Null while any name is missing; the next call tries again.
    return bound ? &api : nullptr;
}

void qiro_vorn_override(const qiro_vorn_api* api) {
    g_override = api;
}
