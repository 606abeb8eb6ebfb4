/*
 * Routes the C usbip_* calls to one process-wide Backend: the one given to use_backend, or else a
 * SysfsBackend created on first use. It also holds the context and callbacks that backends reach
 * through emit_data and emit_error. usbip_init registers them, and usbip_release clears them after
 * the backend has released its connections.
 */
#include "Usbip.h"

#include <mutex>

#include "SysfsUsbip.h"

namespace pellow {
namespace usbip {
namespace {

struct State {
    std::mutex mutex;
    Backend* backend = nullptr;
    void* ctx = nullptr;
    usbip_data_cb data_cb = nullptr;
    usbip_error_cb error_cb = nullptr;
};

State& state() {
    static State s;
    return s;
}

Backend* backend() {
    static SysfsBackend sysfs;
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().backend != nullptr ? state().backend : &sysfs;
}

}  // namespace

void use_backend(Backend* b) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().backend = b;
}

// The callback and context are copied under the mutex and called outside it, so a callback may
// itself call usbip functions that take the mutex. After usbip_release the callbacks are null and
// data is dropped.
void emit_data(int fd, const uint8_t* data, int length) {
    usbip_data_cb cb;
    void* ctx;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        cb = state().data_cb;
        ctx = state().ctx;
    }
    if (cb != nullptr) {
        cb(ctx, fd, data, length);
    }
}

void emit_error(int fd, int error) {
    usbip_error_cb cb;
    void* ctx;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        cb = state().error_cb;
        ctx = state().ctx;
    }
    if (cb != nullptr) {
        cb(ctx, fd, error);
    }
}

}  // namespace usbip
}  // namespace pellow

using pellow::usbip::backend;
using pellow::usbip::state;

extern "C" {

// Both callbacks are required. They are stored before the backend's init and stay stored if init
// fails.
int usbip_init(void* ctx, usbip_data_cb data_cb, usbip_error_cb error_cb) {
    if (data_cb == nullptr || error_cb == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().ctx = ctx;
        state().data_cb = data_cb;
        state().error_cb = error_cb;
    }
    return backend()->init();
}

void usbip_release(void) {
    // SysfsBackend's release joins its readers, so none is still emitting when the callbacks are
    // cleared.
    backend()->release();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().ctx = nullptr;
    state().data_cb = nullptr;
    state().error_cb = nullptr;
}

int usbip_get_device_info(const char* busid, usbip_device_info* info) {
    if (busid == nullptr || info == nullptr) {
        return -1;
    }
    return backend()->get_device_info(busid, info);
}

int usbip_bind_device(const char* busid) {
    return busid == nullptr ? -1 : backend()->bind_device(busid);
}

// The host argument is ignored.
int usbip_attach_device(const char* /*host: local devices only*/, const char* busid) {
    return busid == nullptr ? -1 : backend()->attach_device(busid);
}

int usbip_req_data(int fd, const uint8_t* data, int length) {
    // Bad arguments give -1, while SysfsBackend's own errors are negative errno values.
    if (fd < 0 || data == nullptr || length < 0) {
        return -1;
    }
    return backend()->req_data(fd, data, length);
}

int usbip_detach_device(int fd) {
    return fd < 0 ? -1 : backend()->detach_device(fd);
}

int usbip_unbind_device(const char* busid) {
    return busid == nullptr ? -1 : backend()->unbind_device(busid);
}
}
