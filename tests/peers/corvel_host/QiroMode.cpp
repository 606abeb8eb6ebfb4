/*
 * Drives libqiro from the corvel test host. Create binds the library's five entry points. Each
 * command that Register adds builds a configuration record from the command's JSON, calls one
 * entry point and writes the return value as the result. The library's display, log and error
 * callbacks are plain functions with no context argument, so they reach the single Qiro object
 * through g_qiro, which Create sets. Attach stores each display's window and size under a mutex,
 * and the callbacks answer from that table, so a callback that runs before any attach answers with
 * zeros; every callback also writes an event.
 */
#include "QiroMode.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "TestSupport.h"
#include "XHarness.h"

namespace corvel {

namespace {

// libqiro's configuration record: offsets of its published table.
constexpr size_t kRecordSize = 664;
namespace offset {
// Record starts from an all-zero string, so any byte range not named here, such as 8 to 16 or 164
// to 544, stays zero.
constexpr size_t kWindow = 0;
constexpr size_t kClientIdentity = 16;
constexpr size_t kServerIp = 24;
// The host text gets 99 bytes, 28 to 126, so byte 127 always stays zero before kWidth at 128.
constexpr size_t kServerHost = 28;
constexpr size_t kWidth = 128;
constexpr size_t kHeight = 132;
constexpr size_t kCodeFormat = 136;
constexpr size_t kFrameRate = 140;
constexpr size_t kBitrate = 144;
constexpr size_t kProfileLevel = 148;
constexpr size_t kScreenNum = 152;
constexpr size_t kGpuType = 156;
constexpr size_t kLinkMode = 160;
constexpr size_t kAdDetectTime = 544;
// The address may fill all 16 bytes, up to kAdPort at 564.
constexpr size_t kAdAddr = 548;
constexpr size_t kAdPort = 564;
constexpr size_t kErrorCallback = 568;
constexpr size_t kLogCallback = 576;
constexpr size_t kFfmpegLogCallback = 584;
constexpr size_t kDisplayCallbacks = 592;
}  // namespace offset

// The library calls the callbacks below without a context pointer, so they reach the live mode
// through this pointer, which is read from whatever thread the library calls back on.
class Qiro;
std::atomic<Qiro*> g_qiro{nullptr};

// The member types match the mangled signatures that Create binds.
struct QiroApi {
    int (*init)(void* config);
    int (*uninit)();
    int (*attach)(void* config, unsigned char display_id);
    int (*deattach)(unsigned char display_id);
    int (*send_data)(void* data, int len);
};

class Qiro : public QiroMode {
public:
    Qiro(const QiroApi& api, EventSink events) : api_(api), events_(std::move(events)) {}
    ~Qiro() override { Shutdown(); }

    void Register(std::map<std::string, Command>& table) override {
        // Start: host, frame_rate, code_format, screen_num, link_mode, client_identity,
        // bitrate, gpu_type, ad_addr, ad_port, ad_time; "no_callbacks" leaves the
        // error and log callbacks null; max_width/max_height answer get_support_max_w_h.
        table["qiro_plugin_init"] = [this](const rapidjson::Value& v, Writer& w) {
            // The record is rebuilt for each command and lives only until this lambda returns.
            std::string record = Record(v);
            // The maximums are set before init is called, so a get_support_max_w_h callback made
            // during the call already answers with them. Absent keys give 4096 × 2160.
            maxWidth_ = static_cast<uint32_t>(Int(v, "max_width", 4096));
            maxHeight_ = static_cast<uint32_t>(Int(v, "max_height", 2160));
            Result(w, api_.init(&record[0]));
        };
        table["qiro_plugin_uninit"] = [this](const rapidjson::Value&, Writer& w) {
            // With queued rendering the driver is loaded on the render thread,
            // after the callbacks that pin it may have run.
            testsupport::PinDriModules();
            Result(w, api_.uninit());
        };
        // Attach: display, window, width, height, screen_num; "missing" names a
        // display callback left null.
        table["qiro_plugin_attach_display"] = [this](const rapidjson::Value& v, Writer& w) {
            const int display = static_cast<int>(Int(v, "display"));
            std::string record = Record(v);
            // Only displays 0 and 1 have a slot. Any other value still goes to attach, cast to one
            // byte, so -1 becomes 255, and its callbacks then answer window 0 and size 0 × 0.
            if (display >= 0 && display < 2) {
                // The values are stored under the lock before attach runs, so callbacks made
                // during attach see this display's window and size.
                std::lock_guard<std::mutex> lock(mutex_);
                windows_[display] = static_cast<uint64_t>(Int(v, "window"));
                sizes_[display][0] = static_cast<uint32_t>(Int(v, "width"));
                sizes_[display][1] = static_cast<uint32_t>(Int(v, "height"));
            }
            Result(w, api_.attach(&record[0], static_cast<unsigned char>(display)));
        };
        table["qiro_plugin_deattach_display"] = [this](const rapidjson::Value& v, Writer& w) {
            testsupport::PinDriModules();
            Result(w, api_.deattach(static_cast<unsigned char>(Int(v, "display"))));
        };
        table["qiro_plugin_send_data"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string data = testsupport::BytesOfHex(Str(v, "hex"));
            // An empty or absent hex string passes a null pointer with length 0.
            Result(w, api_.send_data(data.empty() ? nullptr : &data[0],
                                     static_cast<int>(data.size())));
        };
    }

    // Shutdown does no work, so destroying the mode leaves the library as the last command left
    // it.
    void Shutdown() override {}

    // Each argument is widened to int64, so one event shape serves every callback; an empty list
    // gives an empty args array.
    void Callback(const char* name, std::initializer_list<int64_t> args) {
        events_("callback", [&](Writer& w) {
            w.Key("name");
            w.String(name);
            w.Key("args");
            w.StartArray();
            for (int64_t a : args) {
                w.Int64(a);
            }
            w.EndArray();
        });
    }
    // A null function name is written as an empty string.
    void Log(int level, const char* function, const char* text) {
        events_("log", [&](Writer& w) {
            w.Key("library");
            w.String("qiro");
            w.Key("level");
            w.Int(level);
            w.Key("function");
            w.String(function != nullptr ? function : "");
            w.Key("text");
            w.String(text);
        });
    }
    void Error(int code) {
        events_("error", [&](Writer& w) {
            w.Key("code");
            w.Int(code);
        });
    }
    // Returns 0 for a display with no slot or one that was never attached.
    uint64_t Window(int display) {
        std::lock_guard<std::mutex> lock(mutex_);
        return display < 2 ? windows_[display] : 0;
    }
    void Size(int display, uint32_t* width, uint32_t* height) {
        std::lock_guard<std::mutex> lock(mutex_);
        *width = display < 2 ? sizes_[display][0] : 0;
        *height = display < 2 ? sizes_[display][1] : 0;
    }
    // Written by the init command and read by GetSupportMaxWH when the library calls it.
    uint32_t maxWidth_ = 4096;
    uint32_t maxHeight_ = 2160;

private:
    // A missing key, or a value that is not a 64-bit integer, gives the fallback. For example, the
    // string "30" for frame_rate yields the default 30, not the string's value.
    static int64_t Int(const rapidjson::Value& v, const char* key, int64_t fallback = 0) {
        return v.HasMember(key) && v[key].IsInt64() ? v[key].GetInt64() : fallback;
    }
    static std::string Str(const rapidjson::Value& v, const char* key) {
        return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "";
    }
    static void Result(Writer& w, int64_t value) {
        w.Key("result");
        w.Int64(value);
    }
    // Copies the value's own bytes in host byte order: a function pointer goes in as its 8-byte
    // address, a uint32_t as 4 bytes.
    template <typename T>
    static void Put(std::string& record, size_t at, T value) {
        memcpy(&record[at], &value, sizeof(value));
    }
    // Copies at most width bytes and adds no terminator. The rest of the field keeps the zeros the
    // record started with.
    static void PutText(std::string& record, size_t at, size_t width, const std::string& text) {
        memcpy(&record[at], text.data(), std::min(text.size(), width));
    }
    std::string Record(const rapidjson::Value& v);

    QiroApi api_;
    EventSink events_;
    std::mutex mutex_;
    uint64_t windows_[2] = {0, 0};
    uint32_t sizes_[2][2] = {{0, 0}, {0, 0}};
};

// Returns whatever Create stored last.
Qiro* Mode() {
    return g_qiro.load();
}

void ErrorCallback(int32_t code) {
    Mode()->Error(code);
}

// The file and line arguments are dropped, and vsnprintf cuts messages longer than 2047
// characters.
void LogCallback(int level, const char*, const char* function, int, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Mode()->Log(level, function, text);
}

// FFmpeg's messages stay out of the event file.
void FfmpegLog(void*, int, const char*, va_list) {}

// The event is written before the window is looked up.
uint64_t GetWinId(uint8_t display) {
    Mode()->Callback("get_win_id", {display});
    return Mode()->Window(display);
}
void CreatePrimarySurface(uint8_t display, uint32_t width, uint32_t height) {
    Mode()->Callback("create_primary_surface", {display, width, height});
}
void AttachCursorSurface(uint8_t display) {
    // The plug-in's GL is set up by now: its driver stays for the exit check.
    testsupport::PinDriModules();
    Mode()->Callback("attach_cursor_surface", {display});
}
void DestroyPrimarySurface(uint8_t display) {
    Mode()->Callback("destroy_primary_surface", {display});
}
void NotifyReinit(int32_t a, int32_t b) {
    Mode()->Callback("notify_ReinitGuestDisplay", {a, b});
}
// Fills width and height from the last attach of that display and always reports success.
int32_t GetMonitorWH(uint8_t display, uint32_t* width, uint32_t* height) {
    Mode()->Size(display, width, height);
    Mode()->Callback("get_monitor_w_h", {display});
    return 0;
}
// Answers with the maximums from the init command. The width and height the library passes in
// appear only in the event.
int32_t GetSupportMaxWH(uint8_t display, uint32_t* maxWidth, uint32_t* maxHeight, uint32_t width,
                        uint32_t height) {
    *maxWidth = Mode()->maxWidth_;
    *maxHeight = Mode()->maxHeight_;
    Mode()->Callback("get_support_max_w_h", {display, width, height});
    return 0;
}
void Set3dVmConfirmed() {
    Mode()->Callback("set_3d_vm_confirmed", {});
}
void UpdateScreen(uint8_t display, uint32_t width, uint32_t height) {
    Mode()->Callback("update_screen", {display, width, height});
}

// Indexed the same way as the callbacks array in Record: a name here and the function at the same
// index share one slot.
const char* const kDisplayCallbackNames[9] = {"get_win_id",
                                              "create_primary_surface",
                                              "attach_cursor_surface",
                                              "destroy_primary_surface",
                                              "notify_ReinitGuestDisplay",
                                              "get_monitor_w_h",
                                              "get_support_max_w_h",
                                              "set_3d_vm_confirmed",
                                              "update_screen"};

std::string Qiro::Record(const rapidjson::Value& v) {
    // Any field not written, and any callback left out, reads as zero or null.
    std::string record(kRecordSize, '\0');
    Put<uint64_t>(record, offset::kWindow, static_cast<uint64_t>(Int(v, "window")));
    Put<uint64_t>(record, offset::kClientIdentity,
                  static_cast<uint64_t>(Int(v, "client_identity")));
    // This value is the same on every call, whatever the command holds.
    Put<uint32_t>(record, offset::kServerIp, 0x7f000001);
    PutText(record, offset::kServerHost, 99, Str(v, "host"));
    Put<uint32_t>(record, offset::kWidth, static_cast<uint32_t>(Int(v, "width")));
    Put<uint32_t>(record, offset::kHeight, static_cast<uint32_t>(Int(v, "height")));
    // Absent keys take these defaults: code_format 2, frame_rate 30, bitrate 8000, screen_num 1,
    // link_mode 1 and ad_time 3000. The other fields default to 0.
    Put<uint32_t>(record, offset::kCodeFormat, static_cast<uint32_t>(Int(v, "code_format", 2)));
    Put<uint32_t>(record, offset::kFrameRate, static_cast<uint32_t>(Int(v, "frame_rate", 30)));
    Put<uint32_t>(record, offset::kBitrate, static_cast<uint32_t>(Int(v, "bitrate", 8000)));
    Put<uint32_t>(record, offset::kProfileLevel, static_cast<uint32_t>(Int(v, "profile_level")));
    Put<uint32_t>(record, offset::kScreenNum, static_cast<uint32_t>(Int(v, "screen_num", 1)));
    Put<uint32_t>(record, offset::kGpuType, static_cast<uint32_t>(Int(v, "gpu_type")));
    Put<uint32_t>(record, offset::kLinkMode, static_cast<uint32_t>(Int(v, "link_mode", 1)));
    Put<uint32_t>(record, offset::kAdDetectTime, static_cast<uint32_t>(Int(v, "ad_time", 3000)));
    PutText(record, offset::kAdAddr, 16, Str(v, "ad_addr"));
    Put<uint32_t>(record, offset::kAdPort, static_cast<uint32_t>(Int(v, "ad_port")));
    // Only the presence of the key counts, whatever its value.
    if (!v.HasMember("no_callbacks")) {
        Put(record, offset::kErrorCallback, &ErrorCallback);
        Put(record, offset::kLogCallback, &LogCallback);
    }
    // The FFmpeg log slot is filled on every call, with or without no_callbacks.
    Put(record, offset::kFfmpegLogCallback, &FfmpegLog);
    void* callbacks[9] = {reinterpret_cast<void*>(&GetWinId),
                          reinterpret_cast<void*>(&CreatePrimarySurface),
                          reinterpret_cast<void*>(&AttachCursorSurface),
                          reinterpret_cast<void*>(&DestroyPrimarySurface),
                          reinterpret_cast<void*>(&NotifyReinit),
                          reinterpret_cast<void*>(&GetMonitorWH),
                          reinterpret_cast<void*>(&GetSupportMaxWH),
                          reinterpret_cast<void*>(&Set3dVmConfirmed),
                          reinterpret_cast<void*>(&UpdateScreen)};
    const std::string missing = Str(v, "missing");
    // Slot i sits at 592 + 8 × i. With missing set to get_support_max_w_h, i = 6, so the slot at
    // 640 stays null and the other eight are filled. A name that matches none of them leaves all
    // nine filled.
    for (int i = 0; i < 9; ++i) {
        if (missing != kDisplayCallbackNames[i]) {
            Put(record, offset::kDisplayCallbacks + 8 * i, callbacks[i]);
        }
    }
    return record;
}

}  // namespace

std::unique_ptr<QiroMode> QiroMode::Create(void* library, EventSink events) {
    QiroApi api{};
    bool ok = true;
    // ok is and-ed for every export, so each missing name is reported as its own event before
    // Create gives up.
    auto bind = [&](const char* name, auto& function) {
        ok &= BindExport(library, name, function, events);
    };
    // The C++ names of int f(void*), int f(), int f(void*, unsigned char),
    // int f(unsigned char) and int f(void*, int).
    bind("_Z16qiro_plugin_initPv", api.init);
    bind("_Z18qiro_plugin_uninitv", api.uninit);
    bind("_Z26qiro_plugin_attach_displayPvh", api.attach);
    bind("_Z28qiro_plugin_deattach_displayh", api.deattach);
    bind("_Z21qiro_plugin_send_dataPvi", api.send_data);
    // When any export is missing there is no mode, and g_qiro keeps its earlier value.
    if (!ok) {
        return nullptr;
    }
    auto mode = std::make_unique<Qiro>(api, std::move(events));
    // Set before the mode is returned, so callbacks made during the first command find it.
    g_qiro = mode.get();
    return mode;
}

}  // namespace corvel
