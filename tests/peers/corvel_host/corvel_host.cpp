// A stand-in of corvel, the desktop-session program, for the tests of the
// libraries it loads. It loads them in corvel's order (what a library binds
// from its host first, globally where names resolve across libraries), takes
// one JSON command a line per exported function on a control socket of its
// own, and writes every load, log record and callback it sees as one JSON
// line to an event file that the tests wait on.
//
// Usage: corvel_host --control SOCKET --events FILE --vorn LIB [--qiro LIB]
//                    [--crypto SONAME] [--vistrel LIB [--jpeg SONAME]]
//                    [--sorrel LIB --sorrel-channel SOCKET]
// With libqiro it binds the plug-in's entry points and answers its display
// callbacks (QiroMode.h). With libvistrel it also plays the camera side of corvel on the played
// camera of libvistrel's tests (which stands behind the library's capture
// backend table): the camera policy, devices whose channel is a socket to a
// camera service peer, and the messages each device writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "vistrel/FakeCamera.h"
#include "HostRecords.h"
#include "QiroMode.h"
#include "SorrelMode.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/ProcessSignal.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The event file: one JSON object a line, flushed at once.
class EventFile {
public:
    // Opens in append mode, so earlier lines in the file stay. The glibc "e" flag makes the
    // descriptor close-on-exec, so spawned camera peers do not inherit it.
    bool Open(const std::string& path) {
        file_ = fopen(path.c_str(), "ae");
        return file_ != nullptr;
    }
    // Builds the whole line before taking the lock, and holds the mutex only to print and flush.
    // Lines from the camera pump threads and the command thread therefore never interleave. The
    // flush lets a waiting test see each line as soon as it is written. main opens the file before
    // the first Event is written.
    void Write(const std::function<void(Writer&)>& fill) {
        rapidjson::StringBuffer buffer;
        Writer writer(buffer);
        writer.StartObject();
        fill(writer);
        writer.EndObject();
        std::lock_guard<std::mutex> lock(mutex_);
        fprintf(file_, "%s\n", buffer.GetString());
        fflush(file_);
    }

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
};

EventFile g_events;

// Every line starts with the "event" key, and more may append further keys to the same object. For
// example, Event("ready") writes {"event":"ready"}, while Load adds library, ok and global keys.
void Event(const char* event, const std::function<void(Writer&)>& more = nullptr) {
    g_events.Write([&](Writer& w) {
        w.Key("event");
        w.String(event);
        if (more) {
            more(w);
        }
    });
}

// libvorn's log callback. The formatted text is cut to the 4096-byte buffer, as vsnprintf
// truncates, and the level is passed through unchanged.
void VornLog(int32_t level, const char* format, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    Event("log", [&](Writer& w) {
        w.Key("library");
        w.String("vorn");
        w.Key("level");
        w.Int(level);
        w.Key("text");
        w.String(text);
    });
}

// Calls dlopen and takes the dlerror text at once, before anything else runs. Each attempt then
// becomes one "loaded" line carrying the library's label, whether it opened and whether it was
// opened with RTLD_GLOBAL; the error is added only on failure. The handle, or null, goes back to
// the caller, which decides whether to stop.
void* Load(const char* library, const std::string& path, int flags) {
    void* handle = dlopen(path.c_str(), flags);
    const char* error = handle == nullptr ? dlerror() : nullptr;
    Event("loaded", [&](Writer& w) {
        w.Key("library");
        w.String(library);
        w.Key("ok");
        w.Bool(handle != nullptr);
        w.Key("global");
        w.Bool((flags & RTLD_GLOBAL) != 0);
        if (error != nullptr) {
            w.Key("error");
            w.String(error);
        }
    });
    return handle;
}

// Hands BindExport a captureless forwarder to Event as its reporting function. Any events it
// writes therefore go to the same event file.
template <typename T>
bool Bind(void* library, const char* name, T& function) {
    return corvel::BindExport(
        library, name, function,
        [](const char* event, const std::function<void(Writer&)>& more) { Event(event, more); });
}

// Uses &= rather than &&, so every export is still tried after one fails. The result is false if
// any single name failed to bind.
bool BindVorn(void* lib, corvel::VornApi& api) {
    bool ok = true;
    ok &= Bind(lib, "vorn_transport_init", api.transport_init);
    ok &= Bind(lib, "vorn_transport_connect", api.transport_connect);
    ok &= Bind(lib, "vorn_transport_connect_pre", api.transport_connect_pre);
    ok &= Bind(lib, "vorn_transport_check_recvable", api.transport_check_recvable);
    ok &= Bind(lib, "vorn_transport_send", api.transport_send);
    ok &= Bind(lib, "vorn_transport_recv", api.transport_recv);
    ok &= Bind(lib, "vorn_transport_get_data_len", api.transport_get_data_len);
    ok &= Bind(lib, "vorn_transport_get_fd", api.transport_get_fd);
    ok &= Bind(lib, "vorn_transport_get_current_mode", api.transport_get_current_mode);
    ok &= Bind(lib, "vorn_transport_get_current_protocol_type",
               api.transport_get_current_protocol_type);
    ok &= Bind(lib, "vorn_transport_get_local_port", api.transport_get_local_port);
    ok &= Bind(lib, "vorn_transport_disconnect", api.transport_disconnect);
    ok &= Bind(lib, "vorn_transport_deinit", api.transport_deinit);
    ok &= Bind(lib, "vorn_transport_set_no_delay", api.transport_set_no_delay);
    ok &= Bind(lib, "vorn_transport_set_blocking", api.transport_set_blocking);
    ok &= Bind(lib, "vorn_transport_select", api.transport_select);
    ok &= Bind(lib, "vorn_transport_sock_connect", api.transport_sock_connect);
    ok &= Bind(lib, "vorn_transport_sock_send", api.transport_sock_send);
    ok &= Bind(lib, "vorn_transport_sock_recv", api.transport_sock_recv);
    ok &= Bind(lib, "vorn_transport_log_set", api.transport_log_set);
    ok &= Bind(lib, "vorn_crypto_new", api.crypto_new);
    ok &= Bind(lib, "vorn_crypto_init", api.crypto_init);
    ok &= Bind(lib, "vorn_crypto_write", api.crypto_write);
    ok &= Bind(lib, "vorn_crypto_writev", api.crypto_writev);
    ok &= Bind(lib, "vorn_crypto_read", api.crypto_read);
    ok &= Bind(lib, "vorn_crypto_destroy", api.crypto_destroy);
    ok &= Bind(lib, "get_algorithm_name", api.algorithm_name);
    return ok;
}

// Where a record layer's bytes come from and go to.
struct Channel {
    // Set for every channel; used only in live mode to reach transport_send and transport_recv.
    corvel::VornApi* api = nullptr;
    void* transport = nullptr;  // live: a connected transport handle
    std::string recorded;       // recorded: the bytes of a file, in pieces
    // Most bytes one Recv answer may hand out in recorded mode.
    size_t piece = 0;
    bool gap = false;  // a "nothing now" answer between two pieces
    std::string sent;  // recorded: what the layer sent

    // Live mode forwards to the transport with a timeout of 0. Recorded mode keeps the bytes in
    // sent and always reports the whole length as written.
    static int32_t Send(void* opaque, const void* data, uint32_t len, int32_t) {
        auto* self = static_cast<Channel*>(opaque);
        if (self->transport != nullptr) {
            return self->api->transport_send(self->transport, data, len, 0);
        }
        self->sent.append(static_cast<const char*>(data), len);
        return static_cast<int32_t>(len);
    }
    // Recorded mode alternates a piece with a 0 answer. With recorded "ABCDE", piece 2 and len 10,
    // the calls return AB, 0, CD, 0, E, then -1: the emptiness check comes before the gap check. A
    // channel whose recorded text is empty from the start answers -1 at once.
    static int32_t Recv(void* opaque, void* buff, uint32_t len, int32_t) {
        auto* self = static_cast<Channel*>(opaque);
        if (self->transport != nullptr) {
            return self->api->transport_recv(self->transport, buff, len, 10);
        }
        if (self->recorded.empty()) {
            return -1;
        }
        if (self->gap) {
            self->gap = false;
            return 0;
        }
        // The smallest of the caller's room, the piece size and what is left.
        size_t n = std::min<size_t>({len, self->piece, self->recorded.size()});
        memcpy(buff, self->recorded.data(), n);
        self->recorded.erase(0, n);
        self->gap = true;
        return static_cast<int32_t>(n);
    }
};

// The camera side: libvistrel's exports, and per device the played camera,
// the channel to its camera service peer and the thread that feeds the
// channel's bytes in.
struct CameraApi {
    // Each export is bound by CameraHost::Load; all stay null until then.
    void* (*device_create)(void*, void*, const corvel::CameraSrvCfg*,
                           void (*)(uint64_t, const uint8_t*, uint32_t), uint64_t,
                           int32_t) = nullptr;
    void (*device_destroy)(void*) = nullptr;
    void (*read_data)(void*, const uint8_t*, int32_t) = nullptr;
    int (*set_global_config)(corvel::CameraGlobalConfig*) = nullptr;
    void (*use_backend)(const uvc_cli_backend*) = nullptr;
    // Points at the library's exported int rather than a function; SetDebug writes through it.
    int* debug_enable = nullptr;
};

struct CameraDevice {
    // The played camera whose context and device are handed to device_create.
    vistreltest::FakeCamera camera;
    // From device_create; null once the device has been destroyed.
    void* handle = nullptr;
    // The host's end of the socketpair: CameraWrite sends on it and the pump reads from it.
    int channel = -1;
    // Read end of the pipe bound to the peer's standard output, read by WaitLine.
    int peer_out = -1;
    // The peer's pid, or -1 when it failed to start or has been reaped.
    pid_t peer = -1;
    std::thread pump;
    // The partial line WaitLine has read so far, kept between calls.
    std::string line;
};

// Steady clock, so only differences between at_ms values carry meaning.
uint64_t MonotonicMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Little-endian read of four bytes: 01 02 00 00 gives 513. b[3] is widened before the shift by 24
// so that a high top byte does not overflow a signed int.
uint32_t Le32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
}

// corvel's write function: the message goes to the device's channel whole;
// its type, length and time go to the event file.
void CameraWrite(uint64_t user, const uint8_t* msg, uint32_t length) {
    // The device's channel descriptor travels in the user value given to device_create.
    int fd = static_cast<int>(user);
    size_t done = 0;
    // Repeats send until the whole message is out. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE. On error the loop stops, but the event still reports the full length.
    while (done < length) {
        ssize_t n = send(fd, msg + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    Event("camera_write", [&](Writer& w) {
        w.Key("type");
        // type is the first four bytes and compress is bytes 12 to 15, both little-endian.
        // Messages too short for a field report 0 there.
        w.Uint(length >= 4 ? Le32(msg) : 0);
        w.Key("length");
        w.Uint(length);
        w.Key("compress");
        w.Uint(length >= 16 ? Le32(msg + 12) : 0);
        w.Key("at_ms");
        w.Uint64(MonotonicMs());
    });
}

class CameraHost {
public:
    // Installs the played-camera backend only when every export bound. uvc_cli_priv is bound into
    // FakeCamera's static priv_of.
    bool Load(void* lib) {
        bool ok = true;
        ok &= Bind(lib, "camera_device_create", api_.device_create);
        ok &= Bind(lib, "camera_device_destroy", api_.device_destroy);
        ok &= Bind(lib, "camera_channel_read_data", api_.read_data);
        ok &= Bind(lib, "camera_set_clnt_global_config", api_.set_global_config);
        ok &= Bind(lib, "camera_use_backend", api_.use_backend);
        ok &= Bind(lib, "s_debug_enable", api_.debug_enable);
        ok &= Bind(lib, "uvc_cli_priv", vistreltest::FakeCamera::priv_of);
        if (ok) {
            api_.use_backend(&vistreltest::FakeCamera::kBackend);
        }
        return ok;
    }
    // Tests only device_create; main exits when Load fails, so a partly bound table is never used
    // by commands.
    bool loaded() const { return api_.device_create != nullptr; }

    int SetPolicy(const corvel::CameraGlobalConfig& in) {
        // A copy, because set_global_config takes a non-const pointer.
        corvel::CameraGlobalConfig cfg = in;
        return api_.set_global_config(&cfg);
    }
    void SetDebug(int on) { *api_.debug_enable = on; }

    // Starts the peer on one end of a new channel and creates the device on
    // the other; the device's id, or -1.
    int Create(std::vector<std::string> peer, const corvel::CameraSrvCfg& cfg) {
        auto device = std::make_unique<CameraDevice>();
        int pair[2];
        int out[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return -1;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(pair[0]);
            close(pair[1]);
            return -1;
        }
        // Both socketpair ends are close-on-exec. The duplicate at descriptor 10 or above is not,
        // so it is the only channel end that crosses into the peer, whose number is passed as
        // --channel-fd.
        int child_fd = fcntl(pair[1], F_DUPFD, 10);  // without close-on-exec
        peer.push_back("--channel-fd");
        peer.push_back(std::to_string(child_fd));
        std::vector<char*> argv;
        for (std::string& arg : peer) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The peer's standard output becomes the pipe's write end; dup2 leaves the new descriptor
        // 1 without close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // An empty peer list is refused before argv[0], which would be null, reaches posix_spawnp.
        bool started = !peer.empty() && posix_spawnp(&device->peer, argv[0], &actions, nullptr,
                                                     argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies of the peer's ends, so end-of-file on the channel and on
        // peer_out depends only on the peer.
        close(pair[1]);
        close(child_fd);
        close(out[1]);
        device->channel = pair[0];
        device->peer_out = out[0];
        // Finish closes the channel and pipe that were already stored on the device.
        if (!started) {
            device->peer = -1;
            Finish(*device);
            return -1;
        }
        CameraDevice* raw = device.get();
        // The channel descriptor is the user value, so each message the device writes through
        // CameraWrite reaches this device's peer.
        raw->handle = api_.device_create(raw->camera.context(), raw->camera.device(), &cfg,
                                         CameraWrite, static_cast<uint64_t>(raw->channel), 0);
        if (raw->handle == nullptr) {
            Finish(*raw);
            return -1;
        }
        // Feeds each chunk the peer sends into read_data. The thread ends when recv returns 0 or
        // an error, which Finish causes by shutting the channel down.
        raw->pump = std::thread([this, raw] {
            uint8_t buffer[4096];
            for (;;) {
                ssize_t n = recv(raw->channel, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    return;
                }
                api_.read_data(raw->handle, buffer, static_cast<int32_t>(n));
            }
        });
        // Ids start at 1 and are never reused within a run.
        int id = ++next_;
        devices_[id] = std::move(device);
        return id;
    }

    // Reads the peer's output until the line; 0 when it came.
    int WaitLine(int id, const std::string& line) {
        CameraDevice* device = Find(id);
        char c;
        while (device != nullptr && read(device->peer_out, &c, 1) == 1) {
            if (c != '\n') {
                device->line += c;
                continue;
            }
            bool match = device->line == line;
            device->line.clear();
            if (match) {
                return 0;
            }
        }
        return -1;
    }

    // Destroys the device (it sends its unmapping), then waits for its peer;
    // the peer's exit status, or -1.
    int Destroy(int id, int wait_ms) {
        CameraDevice* device = Find(id);
        if (device == nullptr) {
            return -1;
        }
        api_.device_destroy(device->handle);
        device->handle = nullptr;
        int status = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (device->peer > 0) {
            int raw = 0;
            if (waitpid(device->peer, &raw, WNOHANG) == device->peer) {
                // An exit code, or 128 for a peer ended by a signal. If the deadline passes first,
                // status stays -1 and Finish kills the peer.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
                device->peer = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Finish(*device);
        devices_.erase(id);
        return status;
    }

    // A wait of 0 gives each peer one waitpid try before Finish kills it. begin() is taken afresh
    // because Destroy erases the entry.
    void Shutdown() {
        while (!devices_.empty()) {
            Destroy(devices_.begin()->first, 0);
        }
    }

private:
    CameraDevice* Find(int id) {
        auto it = devices_.find(id);
        return it != devices_.end() ? it->second.get() : nullptr;
    }
    // Safe on a partly built device, since each step checks its own field. The handle is destroyed
    // before the channel shuts down. shutdown wakes the pump's recv with 0 so the join can return.
    // The channel is closed only after the join, so the pump never reads a closed descriptor
    // number.
    void Finish(CameraDevice& device) {
        if (device.handle != nullptr) {
            api_.device_destroy(device.handle);
            device.handle = nullptr;
        }
        if (device.channel >= 0) {
            shutdown(device.channel, SHUT_RDWR);
        }
        if (device.pump.joinable()) {
            device.pump.join();
        }
        if (device.peer > 0) {
            torvin::SignalChild(device.peer, SIGKILL);
            waitpid(device.peer, nullptr, 0);
            device.peer = -1;
        }
        for (int* fd : {&device.channel, &device.peer_out}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    CameraApi api_;
    std::map<int, std::unique_ptr<CameraDevice>> devices_;
    // Last id handed out by Create.
    int next_ = 0;
};

// Global because the camera commands are captureless lambdas.
CameraHost g_camera;

struct Records {
    void* instance = nullptr;
    // Held by pointer so the address given to crypto_new as its opaque value stays fixed when
    // Records moves into records_.
    std::unique_ptr<Channel> channel;
};

class Host {
public:
    explicit Host(corvel::VornApi& vorn) : vorn_(vorn) { BuildTable(); }

    // Answers one command; the reply is one JSON object.
    std::string Handle(const std::string& text, bool* quit) {
        // A "call" event is written before dispatch, including for calls with no entry. "quit" is
        // tested before the table, so a registered command of that name never runs.
        // {"call":"quit"} replies {"result":0} and sets *quit.
        rapidjson::Document request;
        rapidjson::StringBuffer buffer;
        Writer reply(buffer);
        reply.StartObject();
        if (request.Parse(text.c_str()).HasParseError() || !request.IsObject() ||
            !request.HasMember("call") || !request["call"].IsString()) {
            reply.Key("error");
            reply.String("bad command");
        } else {
            std::string call = request["call"].GetString();
            Event("call", [&](Writer& w) {
                w.Key("call");
                w.String(call.c_str());
            });
            auto it = table_.find(call);
            if (call == "quit") {
                *quit = true;
                reply.Key("result");
                reply.Int(0);
            } else if (it == table_.end()) {
                reply.Key("error");
                reply.String("unknown call");
            } else {
                it->second(request, reply);
            }
        }
        reply.EndObject();
        return buffer.GetString();
    }

    // Lets the sorrel and qiro modes add their commands before the command loop starts.
    std::map<std::string, corvel::Command>& Table() { return table_; }

    // Record layers go first, while the transports their live channels send through still exist.
    void Shutdown() {
        for (auto& entry : records_) {
            vorn_.crypto_destroy(entry.second.instance);
        }
        for (auto& entry : transports_) {
            vorn_.transport_deinit(entry.second);
        }
    }

private:
    using Command = std::function<void(const rapidjson::Value&, Writer&)>;

    // A missing or non-integer value gives the fallback: {"port":"80"} reads as 0.
    static int64_t Int(const rapidjson::Value& v, const char* key, int64_t fallback = 0) {
        return v.HasMember(key) && v[key].IsInt64() ? v[key].GetInt64() : fallback;
    }
    // Missing or non-string gives an empty string.
    static std::string Str(const rapidjson::Value& v, const char* key) {
        return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "";
    }
    static void Result(Writer& w, int64_t result) {
        w.Key("result");
        w.Int64(result);
    }
    // An unknown handle gives nullptr, which is still passed on to libvorn. Transports and record
    // layers draw ids from the one next_ counter, so a number names at most one of them.
    void* Transport(const rapidjson::Value& v) {
        auto it = transports_.find(static_cast<int>(Int(v, "handle", -1)));
        return it != transports_.end() ? it->second : nullptr;
    }
    Records* RecordLayer(const rapidjson::Value& v) {
        auto it = records_.find(static_cast<int>(Int(v, "handle", -1)));
        return it != records_.end() ? &it->second : nullptr;
    }

    static corvel::LinkCfg LinkFrom(const rapidjson::Value& v) {
        // Every field not named in the command stays zero.
        corvel::LinkCfg cfg{};
        cfg.protocol_type = static_cast<uint32_t>(Int(v, "protocol_type"));
        cfg.sdt_opt_flag = static_cast<uint8_t>(Int(v, "sdt_opt_flag"));
        cfg.sdt_v2_enable = static_cast<uint8_t>(Int(v, "sdt_v2_enable"));
        cfg.sdt_mss = static_cast<int32_t>(Int(v, "sdt_mss"));
        cfg.link_mode = static_cast<uint32_t>(Int(v, "link_mode"));
        cfg.connect_timeout = static_cast<uint32_t>(Int(v, "connect_timeout"));
        cfg.direct_sdt_enable = static_cast<uint8_t>(Int(v, "direct_sdt_enable"));
        cfg.ad_sdt_enable = static_cast<uint8_t>(Int(v, "ad_sdt_enable"));
        return cfg;
    }

    void BuildTable() {
        // Keys left out take the fallbacks written below; the reply is -1 when libvistrel was not
        // loaded.
        table_["camera_set_clnt_global_config"] = [](const rapidjson::Value& v, Writer& w) {
            corvel::CameraGlobalConfig cfg{};
            cfg.frame_format = static_cast<uint32_t>(Int(v, "frame_format"));
            cfg.compress_format = static_cast<uint32_t>(Int(v, "compress_format", 1));
            cfg.image_send_rate = static_cast<uint32_t>(Int(v, "image_send_rate", 20));
            cfg.encode_quanlity = static_cast<uint32_t>(Int(v, "encode_quanlity", 80));
            cfg.binarization = static_cast<uint32_t>(Int(v, "binarization", 90));
            cfg.avc_enable = static_cast<uint32_t>(Int(v, "avc_enable"));
            cfg.avc_hw = static_cast<uint32_t>(Int(v, "avc_hw"));
            cfg.avc_rate = static_cast<uint32_t>(Int(v, "avc_rate", 20));
            cfg.avc_bitrate = static_cast<uint32_t>(Int(v, "avc_bitrate", 10));
            Result(w, g_camera.loaded() ? g_camera.SetPolicy(cfg) : -1);
        };
        table_["camera_debug"] = [](const rapidjson::Value& v, Writer& w) {
            if (g_camera.loaded()) {
                g_camera.SetDebug(static_cast<int>(Int(v, "on")));
            }
            Result(w, g_camera.loaded() ? 0 : -1);
        };
        table_["camera_device_create"] = [](const rapidjson::Value& v, Writer& w) {
            std::vector<std::string> peer;
            if (v.HasMember("peer") && v["peer"].IsArray()) {
                for (const auto& arg : v["peer"].GetArray()) {
                    // Non-string entries become empty arguments.
                    peer.push_back(arg.IsString() ? arg.GetString() : "");
                }
            }
            corvel::CameraSrvCfg cfg{};
            cfg.configured = static_cast<uint8_t>(Int(v, "configured"));
            cfg.format = static_cast<uint32_t>(Int(v, "format"));
            cfg.width = static_cast<uint32_t>(Int(v, "width"));
            cfg.height = static_cast<uint32_t>(Int(v, "height"));
            Result(w, g_camera.loaded() ? g_camera.Create(peer, cfg) : -1);
        };
        table_["camera_wait_line"] = [](const rapidjson::Value& v, Writer& w) {
            Result(w, g_camera.WaitLine(static_cast<int>(Int(v, "handle", -1)), Str(v, "line")));
        };
        table_["camera_device_destroy"] = [](const rapidjson::Value& v, Writer& w) {
            Result(w, g_camera.Destroy(static_cast<int>(Int(v, "handle", -1)),
                                       static_cast<int>(Int(v, "wait_ms", 30000))));
        };
        // "callback": false installs a null callback; any other value, or none, installs VornLog.
        table_["vorn_transport_log_set"] = [this](const rapidjson::Value& v, Writer& w) {
            vorn_.transport_log_set(
                static_cast<int32_t>(Int(v, "level", 1)),
                v.HasMember("callback") && v["callback"].IsFalse() ? nullptr : VornLog);
            Result(w, 0);
        };
        table_["vorn_transport_init"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::AdProxyCfg ad{};
            bool withAd = v.HasMember("ad") && v["ad"].IsObject();
            if (withAd) {
                // snprintf copies the host text truncated to the field and always terminated. A
                // proxy section missing from the command is passed as a null pointer.
                snprintf(ad.host, sizeof(ad.host), "%s", Str(v["ad"], "host").c_str());
                ad.port = static_cast<uint32_t>(Int(v["ad"], "port"));
                snprintf(ad.host_v6, sizeof(ad.host_v6), "%s", Str(v["ad"], "host_v6").c_str());
                ad.port_v6 = static_cast<uint32_t>(Int(v["ad"], "port_v6"));
            }
            corvel::VdcProxyCfg vdc{};
            bool withVdc = v.HasMember("vdc") && v["vdc"].IsObject();
            if (withVdc) {
                snprintf(vdc.proxy_host, sizeof(vdc.proxy_host), "%s",
                         Str(v["vdc"], "proxy_host").c_str());
                vdc.proxy_port = static_cast<uint32_t>(Int(v["vdc"], "proxy_port"));
            }
            void* handle = vorn_.transport_init(withVdc ? &vdc : nullptr, withAd ? &ad : nullptr);
            int id = handle != nullptr ? ++next_ : -1;
            if (handle != nullptr) {
                transports_[id] = handle;
            }
            Result(w, id);
        };
        table_["vorn_transport_connect_pre"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::LinkCfg cfg = LinkFrom(v);
            // The reply carries the count and that many entries from types.
            uint32_t types[7];
            uint32_t count = vorn_.transport_connect_pre(&cfg, types, 7);
            Result(w, count);
            w.Key("types");
            w.StartArray();
            for (uint32_t i = 0; i < count; ++i) {
                w.Uint(types[i]);
            }
            w.EndArray();
        };
        table_["vorn_transport_connect"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::LinkCfg cfg = LinkFrom(v);
            std::string host = Str(v, "host");
            Result(w, vorn_.transport_connect(Transport(v), &cfg, host.c_str(),
                                              static_cast<uint32_t>(Int(v, "port"))));
        };
        // Turns a VornApi member that is a function pointer into a command. (vorn_.*function)
        // picks the pointer for the call, and the result is widened to int64.
        auto getter = [this](auto function) {
            return [this, function](const rapidjson::Value& v, Writer& w) {
                Result(w, static_cast<int64_t>((vorn_.*function)(Transport(v))));
            };
        };
        table_["vorn_transport_get_fd"] = getter(&corvel::VornApi::transport_get_fd);
        table_["vorn_transport_get_current_mode"] =
            getter(&corvel::VornApi::transport_get_current_mode);
        table_["vorn_transport_get_current_protocol_type"] =
            getter(&corvel::VornApi::transport_get_current_protocol_type);
        table_["vorn_transport_get_local_port"] =
            getter(&corvel::VornApi::transport_get_local_port);
        table_["vorn_transport_get_data_len"] = getter(&corvel::VornApi::transport_get_data_len);
        table_["vorn_transport_check_recvable"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, vorn_.transport_check_recvable(Transport(v),
                                                     static_cast<uint32_t>(Int(v, "timeout"))));
        };
        table_["vorn_transport_send"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string data = testsupport::BytesOfHex(Str(v, "data_hex"));
            Result(w, vorn_.transport_send(Transport(v), data.data(), data.size(),
                                           static_cast<uint32_t>(Int(v, "timeout"))));
        };
        table_["vorn_transport_recv"] = [this](const rapidjson::Value& v, Writer& w) {
            // A buffer of "length" bytes, 1 when not given. data_hex holds only the bytes received
            // and is empty on 0 or an error.
            std::string buffer(static_cast<size_t>(Int(v, "length", 1)), '\0');
            int32_t got = vorn_.transport_recv(Transport(v), &buffer[0], buffer.size(),
                                               static_cast<uint32_t>(Int(v, "timeout")));
            Result(w, got);
            w.Key("data_hex");
            w.String(testsupport::HexText(buffer.substr(0, got > 0 ? got : 0)).c_str());
        };
        table_["vorn_transport_set_blocking"] = [this](const rapidjson::Value& v, Writer& w) {
            // Takes a raw descriptor, such as one from vorn_transport_get_fd, not a transport
            // handle.
            Result(w, vorn_.transport_set_blocking(static_cast<int32_t>(Int(v, "fd", -1)),
                                                   static_cast<int32_t>(Int(v, "flag"))));
        };
        table_["vorn_transport_set_no_delay"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, vorn_.transport_set_no_delay(static_cast<int32_t>(Int(v, "fd", -1)),
                                                   static_cast<int32_t>(Int(v, "flag"))));
        };
        table_["vorn_transport_disconnect"] = [this](const rapidjson::Value& v, Writer& w) {
            vorn_.transport_disconnect(Transport(v));
            Result(w, 0);
        };
        table_["vorn_transport_deinit"] = [this](const rapidjson::Value& v, Writer& w) {
            // The id is dropped before deinit so no later command reaches the handle. An unknown
            // id deinits nullptr.
            void* transport = Transport(v);
            transports_.erase(static_cast<int>(Int(v, "handle", -1)));
            vorn_.transport_deinit(transport);
            Result(w, 0);
        };
        table_["vorn_transport_sock_connect"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string host = Str(v, "host");
            // An absent host is passed as null rather than as an empty string. A connected
            // descriptor is closed at once, so the reply is only 0 or -1.
            int32_t fd = vorn_.transport_sock_connect(v.HasMember("host") ? host.c_str() : nullptr,
                                                      static_cast<uint32_t>(Int(v, "port")),
                                                      static_cast<uint32_t>(Int(v, "timeout")));
            if (fd >= 0) {
                close(fd);
            }
            Result(w, fd >= 0 ? 0 : -1);
        };
        table_["get_algorithm_name"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, 0);
            w.Key("name");
            w.String(vorn_.algorithm_name(static_cast<uint32_t>(Int(v, "method"))));
        };
        table_["vorn_crypto_new"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::SettingInfo settings{};
            settings.enc_method = static_cast<uint32_t>(Int(v, "method"));
            std::string a = testsupport::BytesOfHex(Str(v, "key_a"));
            std::string b = testsupport::BytesOfHex(Str(v, "key_b"));
            // At most 32 bytes of each key are copied; shorter keys leave the rest of the zeroed
            // settings as zero.
            memcpy(settings.key_material_a, a.data(), std::min(a.size(), size_t{32}));
            memcpy(settings.key_material_b, b.data(), std::min(b.size(), size_t{32}));
            Records records;
            records.channel = std::make_unique<Channel>();
            records.channel->api = &vorn_;
            // A "transport" member selects live mode. An unknown transport id leaves transport
            // null, so the channel falls into recorded mode with nothing recorded and every Recv
            // answers -1.
            if (v.HasMember("transport")) {
                auto it = transports_.find(static_cast<int>(Int(v, "transport", -1)));
                records.channel->transport = it != transports_.end() ? it->second : nullptr;
            } else {
                // A missing file reads as empty too. piece falls back to 1 << 20 bytes.
                std::ifstream in(Str(v, "file"), std::ios::binary);
                std::stringstream all;
                all << in.rdbuf();
                records.channel->recorded = all.str();
                records.channel->piece = static_cast<size_t>(Int(v, "piece", 1 << 20));
            }
            corvel::SockBase base{records.channel.get(), Channel::Send, Channel::Recv, nullptr};
            records.instance = vorn_.crypto_new(&settings, &base);
            // On failure the instance, possibly null, is destroyed and the channel is freed when
            // records leaves scope; no id is used.
            if (records.instance == nullptr || vorn_.crypto_init(records.instance) != 0) {
                vorn_.crypto_destroy(records.instance);
                Result(w, -1);
                return;
            }
            int id = ++next_;
            records_[id] = std::move(records);
            Result(w, id);
        };
        table_["vorn_crypto_write"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            std::string data = testsupport::BytesOfHex(Str(v, "data_hex"));
            // -1 for an unknown handle.
            Result(w, records != nullptr
                          ? vorn_.crypto_write(records->instance, data.data(), data.size())
                          : -1);
        };
        // Reads one record's bytes: repeats the read while it answers 0 and
        // the data waits, up to wait_ms, as corvel's stream thread does.
        table_["vorn_crypto_read"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            std::string buffer(static_cast<size_t>(Int(v, "length", 65536)), '\0');
            int32_t got = -1;
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(Int(v, "wait_ms", 10000));
            // An unknown handle skips the loop and replies -1. Live channels wait on
            // transport_check_recvable between tries. Recorded channels retry at once, and since
            // their gap answers 0, the next try gets the next piece.
            while (records != nullptr) {
                got = vorn_.crypto_read(records->instance, &buffer[0], buffer.size());
                if (got != 0 || std::chrono::steady_clock::now() > deadline) {
                    break;
                }
                if (records->channel->transport != nullptr) {
                    vorn_.transport_check_recvable(records->channel->transport, 100);
                }
            }
            Result(w, got);
            w.Key("data_hex");
            w.String(testsupport::HexText(buffer.substr(0, got > 0 ? got : 0)).c_str());
        };
        table_["vorn_crypto_destroy"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            if (records != nullptr) {
                // The instance is destroyed before its Records entry, and with it the channel it
                // reads through, is erased.
                vorn_.crypto_destroy(records->instance);
                records_.erase(static_cast<int>(Int(v, "handle", -1)));
            }
            Result(w, 0);
        };
    }

    corvel::VornApi& vorn_;
    // Built by BuildTable, then extended through Table by the modes.
    std::map<std::string, Command> table_;
    // Command ids to libvorn transport handles, erased on deinit.
    std::map<int, void*> transports_;
    std::map<int, Records> records_;
    int next_ = 0;
};

// Scans for name followed by a value, and the first occurrence wins. A name given as the last
// argument has no value and is ignored. For example, "--vorn a --vorn b" gives a.
std::string Option(int argc, char** argv, const std::string& name, const char* fallback = "") {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string control = Option(argc, argv, "--control");
    const std::string events = Option(argc, argv, "--events");
    const std::string vornPath = Option(argc, argv, "--vorn");
    const std::string qiroPath = Option(argc, argv, "--qiro");
    // Missing required options or an event file that will not open give exit code 2. Every later
    // load or bind failure gives 1.
    if (control.empty() || events.empty() || vornPath.empty() || !g_events.Open(events)) {
        fprintf(stderr, "usage: corvel_host --control SOCKET --events FILE --vorn LIB\n");
        return 2;
    }
    // corvel's order: what libvorn binds from its host first (libtorvin, which
    // this host links, among it), then libvorn
    // globally (libqiro takes its transport functions from the process), then
    // the plug-in.
    if (Load("crypto", Option(argc, argv, "--crypto", "libcrypto.so.3"), RTLD_NOW | RTLD_GLOBAL) ==
            nullptr ||
        Load("srt", Option(argc, argv, "--srt", "libsrt.so.1.5"), RTLD_NOW | RTLD_GLOBAL) ==
            nullptr ||
        Load("z", Option(argc, argv, "--z", "libz.so.1"), RTLD_NOW | RTLD_GLOBAL) == nullptr ||
        Load("lzo2", Option(argc, argv, "--lzo2", "liblzo2.so.2"), RTLD_NOW | RTLD_GLOBAL) ==
            nullptr) {
        return 1;
    }
    // Loaded with RTLD_GLOBAL so later libraries resolve its transport functions from the process.
    void* vornLib = Load("vorn", vornPath, RTLD_NOW | RTLD_GLOBAL);
    corvel::VornApi vorn{};
    if (vornLib == nullptr || !BindVorn(vornLib, vorn)) {
        return 1;
    }
    std::unique_ptr<corvel::QiroMode> qiro;
    if (!qiroPath.empty()) {
        void* qiroLib = Load("qiro", qiroPath, RTLD_NOW | RTLD_LOCAL);
        if (qiroLib == nullptr) {
            return 1;
        }
        qiro = corvel::QiroMode::Create(
            qiroLib, [](const char* event, const auto& more) { Event(event, more); });
        if (!qiro) {
            return 1;
        }
    }
    const std::string vistrelPath = Option(argc, argv, "--vistrel");
    if (!vistrelPath.empty()) {
        // corvel loads libjpeg-turbo globally before it creates a camera device.
        void* vistrelLib = nullptr;
        // Assigned inside the condition, so vistrel is loaded only once jpeg has been, and bound
        // only once vistrel has.
        if (Load("jpeg", Option(argc, argv, "--jpeg", "libjpeg.so.62"), RTLD_NOW | RTLD_GLOBAL) ==
                nullptr ||
            (vistrelLib = Load("vistrel", vistrelPath, RTLD_NOW | RTLD_LOCAL)) == nullptr ||
            !g_camera.Load(vistrelLib)) {
            return 1;
        }
    }
    // Installs the log callback at level 0 before any command arrives.
    vorn.transport_log_set(0, VornLog);
    // libsorrel comes after libtorvin, which this host links, as in corvel.
    std::unique_ptr<corvel::SorrelMode> sorrel;
    const std::string sorrelPath = Option(argc, argv, "--sorrel");
    if (!sorrelPath.empty()) {
        void* sorrelLib = Load("sorrel", sorrelPath, RTLD_NOW | RTLD_LOCAL);
        if (sorrelLib == nullptr) {
            return 1;
        }
        sorrel = corvel::SorrelMode::Create(
            sorrelLib, Option(argc, argv, "--sorrel-channel"),
            [](const char* event, const auto& more) { Event(event, more); });
        if (!sorrel) {
            return 1;
        }
    }

    // The socket listens before "ready" is written, so a test that sees "ready" can connect at
    // once.
    torvin::LocalListener listener;
    if (!listener.Listen(control)) {
        return 1;
    }
    Event("ready");
    Host host(vorn);
    if (sorrel) {
        sorrel->Register(host.Table());
    }
    if (qiro) {
        qiro->Register(host.Table());
    }
    bool quit = false;
    // One connection is served at a time. Accept gives up after 1000 and the loop tries again, so
    // the host waits until a client sends quit.
    while (!quit) {
        torvin::LocalConnection connection;
        if (listener.Accept(connection, 1000) != torvin::SocketStatus::kOk) {
            continue;
        }
        std::string message;
        while (!quit && connection.ReadJson(message) == torvin::SocketStatus::kOk) {
            // Each reply is one line; a failed send drops the connection and the host goes back to
            // accepting.
            if (!connection.SendAll(host.Handle(message, &quit) + "\n")) {
                break;
            }
        }
    }
    // Camera peers go first, then the modes, then the record layers and transports. The socket
    // path is then removed, and "stopped" is the last line written.
    g_camera.Shutdown();
    if (sorrel) {
        sorrel->Shutdown();
    }
    if (qiro) {
        qiro->Shutdown();
    }
    host.Shutdown();
    listener.Close();
    unlink(control.c_str());
    Event("stopped");
    return 0;
}
