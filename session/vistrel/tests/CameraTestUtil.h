// What the camera tests share: a client on the played camera whose sent
// messages are recorded, and the log switched on under a private root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/FakeCamera.h"
#include "TestSupport.h"
#include "camera_device.h"
#include "camera_log.h"
#include "uvc_cli.h"
#include "Torvin/Paths.h"

namespace vistreltest {

struct SentMessage {
    uint32_t type;
    uint32_t id;
    std::vector<uint8_t> body;
    // When the client handed it over, monotonic milliseconds.
    uint64_t at_ms = 0;
};

inline uint32_t Get32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
}

inline std::vector<uint8_t> Message(uint32_t type, uint32_t id,
                                    const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> out(12);
    uint32_t fields[3] = {type, static_cast<uint32_t>(body.size()), id};
    for (int f = 0; f < 3; ++f) {
        for (int i = 0; i < 4; ++i) {
            out[4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
        }
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body of a resolution message for a format and frame.
inline std::vector<uint8_t> ProbeBody(uint8_t format, uint8_t frame, uint32_t interval = 333333) {
    std::vector<uint8_t> body(40);
    body[2] = format;
    body[3] = frame;
    for (int i = 0; i < 4; ++i) {
        body[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
    }
    return body;
}

// A camera policy in force for one test; the defaults come back after it.
class ScopedPolicy {
public:
    explicit ScopedPolicy(uint32_t compress_format, uint32_t avc_enable = 0, uint32_t avc_rate = 20,
                          uint32_t avc_bitrate = 10) {
        camera_global_config cfg{0, compress_format, 20,         80, 90, avc_enable,
                                 0, avc_rate,        avc_bitrate};
        ok_ = camera_set_clnt_global_config(&cfg) == 0;
    }
    ~ScopedPolicy() {
        camera_global_config defaults{0, 1, 20, 80, 90, 0, 0, 20, 10};
        camera_set_clnt_global_config(&defaults);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// The log of the library switched on, under a private root, for one test.
class CameraLogOn {
public:
    CameraLogOn() {
        root_.MakeDir("/run/tupal");
        root_.MakeDir("/var/log/morvane/hastor");
        root_.WriteFile("/run/tupal/debug_camera", "");
        camera_log_set_switch_owner(geteuid());
        camera_log_destroy();
        camera_log_init();
    }
    ~CameraLogOn() {
        camera_log_destroy();
        camera_log_set_switch_owner(0);
    }
    const testsupport::TempRoot& root() const { return root_; }
    std::string Log() const {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/vistrel.log");
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

private:
    testsupport::TempRoot root_;
};

// A client on the played camera; every message it sends is recorded.
class ClientHarness {
public:
    explicit ClientHarness(uint32_t quirk_flags = 0, const usb_video_camera_config* quirk = nullptr)
        : quirk_flags_(quirk_flags), quirk_(quirk) {}
    ~ClientHarness() { Close(); }

    FakeCamera camera;

    bool Open() {
        ctx_ = uvc_cli_init_backend(camera.context(), &FakeCamera::kBackend);
        if (ctx_ == nullptr) {
            return false;
        }
        uvc_cli_callbacks cbs{reinterpret_cast<uint64_t>(this), &ClientHarness::Write};
        uvc_cli_set_callbacks(ctx_, &cbs);
        return uvc_cli_open(ctx_, camera.device(), quirk_, quirk_flags_) == 0;
    }
    void Close() {
        if (ctx_ != nullptr) {
            uvc_cli_close(ctx_);
            uvc_cli_deinit(ctx_);
            ctx_ = nullptr;
        }
    }
    uvc_cli_ctx* ctx() { return ctx_; }

    void Feed(const std::vector<uint8_t>& bytes, size_t piece = 0) {
        if (piece == 0) {
            piece = bytes.size();
        }
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            uvc_cli_on_data(ctx_, bytes.data() + at, static_cast<int32_t>(n));
        }
    }
    void Send(uint32_t type, uint32_t id, const std::vector<uint8_t>& body = {}) {
        Feed(Message(type, id, body));
    }

    std::vector<SentMessage> Sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    size_t Count(uint32_t type) const {
        size_t n = 0;
        for (const SentMessage& m : Sent()) {
            n += m.type == type ? 1 : 0;
        }
        return n;
    }
    // Waits for the first message of the type (and id) sent at or after
    // position from; its position, or -1.
    int WaitFor(uint32_t type, uint32_t id = 0, size_t from = 0) const {
        int found = -1;
        testsupport::WaitUntil(
            [&] {
                std::vector<SentMessage> sent = Sent();
                for (size_t i = from; i < sent.size(); ++i) {
                    if (sent[i].type == type && sent[i].id == id) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            30000);
        return found;
    }
    // Sends a liveness check and waits for its answer: everything posted
    // before it has been dealt with.
    bool Settle(uint32_t id) {
        Send(118, id);
        return WaitFor(119, id) >= 0;
    }
    void Ready() { Send(104, 0, {0, 0, 0, 0}); }

private:
    static void Write(uint64_t user, const uint8_t* msg, uint32_t length) {
        ClientHarness* self = reinterpret_cast<ClientHarness*>(user);
        SentMessage m{Get32(msg), Get32(msg + 8), std::vector<uint8_t>(msg + 12, msg + length),
                      get_current_time()};
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (Get32(msg + 4) == length - 12) {
            self->sent_.push_back(std::move(m));
        }
    }

    uint32_t quirk_flags_;
    const usb_video_camera_config* quirk_;
    uvc_cli_ctx* ctx_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<SentMessage> sent_;
};

}  // namespace vistreltest
