/*
 * Connects a USB camera to a uvc_cli context and holds the client's camera policy for the process.
 * camera_set_clnt_global_config checks and stores the policy in g_policy.
 * camera_get_clnt_global_config returns it, and uvc_get_device_flow_optimize_cfg starts from it
 * before taking four AVC values from the device's vendor:product section of a file under the
 * environment's root. camera_device_create converts the server config into quirk fields, then
 * initializes and opens a uvc_cli context on the selected backend and returns a heap cell that
 * holds it. camera_channel_read_data feeds channel bytes into that context, and
 * camera_device_destroy closes and frees it. The two is-UVC functions scan configuration 0 for a
 * video-streaming interface.
 */
#include "camera_device.h"

#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Morvane/PathRule.h"
#include "camera_log.h"
#include "uvc_cli_msg.h"

namespace {

// Starting value of g_policy, kept until camera_set_clnt_global_config accepts a config.
constexpr camera_global_config kDefaultPolicy = {FRAME_FMT_IDX_YUYV, 1, 20, 80, 90, 0, 0, 20, 10};
// Replacement AVC rate and bitrate, used when AVC is enabled with either value out of range.
constexpr uint32_t kDefaultAvcRate = 20;
constexpr uint32_t kDefaultAvcBitrate = 10;
constexpr size_t kLineMax = 1023;
// At most 1 MiB of the flow file is parsed; the rest is ignored.
constexpr size_t kFlowFileMax = 1 << 20;

camera_global_config g_policy = kDefaultPolicy;
// Null selects g_libuvc_backend, as camera_backend shows.
std::atomic<const uvc_cli_backend*> g_backend{nullptr};

const uvc_cli_backend* camera_backend() {
    const uvc_cli_backend* backend = g_backend.load();
    return backend != nullptr ? backend : &g_libuvc_backend;
}

// The frame format index, below 4, picks the row and the compress format index, below 7, picks the
// column; a nonzero entry allows the pair.
const uint8_t kFormatTable[4][7] = {
    {1, 1, 1, 1, 0, 1, 1},
    {0, 0, 0, 0, 1, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const char* begin, const char* end) {
    while (begin < end && is_blank(*begin)) {
        ++begin;
    }
    while (end > begin && is_blank(end[-1])) {
        --end;
    }
    return std::string(begin, end);
}

std::string flow_file_path() {
    return morvane::pathrule::RootFromEnvironment() + "/etc/tupal/camera_flow_optimize_cfg.ini";
}

// A file value that no policy allows is an error of the file: the camera
// keeps the plain policy.
bool flow_values_valid(long mode, long hw, long fps, long clarity) {
    // Accepted ranges are camera_mode and hw_enable 0 or 1, camera_fps 1 to 30 and camera_clarity
    // 1 to 40. For example, camera_fps 45 logs an error and the caller keeps g_policy's values.
    if (mode < 0 || mode > 1 || hw < 0 || hw > 1 || fps < 1 || fps > 30 || clarity < 1 ||
        clarity > 40) {
        CAM_ERROR(
            "camera flow optimize cfg out of range, camera_mode %ld hw_enable %ld camera_fps %ld "
            "camera_clarity %ld, use global config",
            mode, hw, fps, clarity);
        return false;
    }
    return true;
}

bool is_tis_non_uvc(uint16_t vendor, uint16_t product) {
    // Vendor 0x199e with a product from 0x8201 to 0x8208 is reported as not UVC, before any
    // interface is looked at.
    if (vendor == 0x199e && product >= 0x8201 && product <= 0x8208) {
        CAM_INFO("this device is TIS cameras, not uvc device");
        return true;
    }
    return false;
}

}  // namespace

const char* camera_compress_format_name(uint32_t format) {
    static const char* const names[] = {"raw",   "jpeg", "gray",  "binarization",
                                        "mjpeg", "avc",  "avc_hw"};
    // Indexes the seven names; any value from 7 up is unknown.
    return format < 7 ? names[format] : "unknown";
}

const char* camera_frame_format_name(uint32_t format) {
    if (format == FRAME_FMT_IDX_YUYV) {
        return "FRAME_FMT_IDX_YUYV";
    }
    if (format == FRAME_FMT_IDX_MJPEG) {
        return "FRAME_FMT_IDX_MJPEG";
    }
    // Other values up to 4 read as unsupported, and larger ones as invalid.
    return format <= 4 ? "UNSUPPORTED FORMAT" : "INVALID";
}

// Returns the table entry for the pair, or 0 after a log line when either index is out of range;
// nonzero means the pair is allowed.
int check_frame_compress_format(uint32_t frame_format, uint32_t compress_format) {
    if (frame_format >= 4) {
        CAM_ERROR("frame_fmt_idx:%d out of range", static_cast<int>(frame_format));
        return 0;
    }
    if (compress_format >= 7) {
        CAM_ERROR("compress_fmt:%d out of range", static_cast<int>(compress_format));
        return 0;
    }
    return kFormatTable[frame_format][compress_format];
}

void dump_usb_video_camera_config(const char* prefix, const usb_video_camera_config* cfg) {
    if (prefix == nullptr || cfg == nullptr) {
        CAM_INFO("dump_usb_video_camera_config param invalid, prefix:%p, cfg:%p",
                 static_cast<const void*>(prefix), static_cast<const void*>(cfg));
        return;
    }
    CAM_INFO(
        "%s, flag:0x%x, format:%u, width:%u, height:%u, fullreset:%u, partrest_front:0x%x, "
        "partreset_back:0x%x, startacc:%u, change_id:%u, reqproxy=%u",
        prefix, cfg->flag, cfg->format, cfg->width, cfg->height, cfg->fullreset,
        cfg->partrest_front, cfg->partreset_back, cfg->startacc, cfg->change_id, cfg->reqproxy);
}

// Requires non-null in and out. Each field that in sets is copied to out and sets its own bit in
// out->flag, and an unset field leaves both at zero.
int camera_srv_cfg_convert(const camera_srv_cfg* in, usb_video_camera_config* out) {
    *out = {};
    // An unconfigured server gives an all-zero out with no flag bits and still succeeds.
    if (in->configured == 0) {
        CAM_INFO("camera not configed, use default config.");
        return 0;
    }
    // Only formats 1 and 2 are carried over; any other value is dropped without an error.
    if (in->format == 1 || in->format == 2) {
        out->flag |= 0x02;
        out->format = in->format;
    }
    // Width and height go together. Both set are kept, but one alone returns -1 and leaves the
    // bits already set in out; for example, 640 by 0 fails.
    if (in->width != 0 && in->height != 0) {
        out->flag |= 0x01;
        out->width = in->width;
        out->height = in->height;
    } else if (in->width != 0 || in->height != 0) {
        CAM_ERROR("invalid resolution, width:%u, height:%u", in->width, in->height);
        return -1;
    }
    // fullreset may be 0 to 3, and 0 leaves its bit clear; the partial-reset pair below follows
    // the same both-or-neither rule as the resolution.
    if (in->fullreset > 3) {
        CAM_ERROR("invalid fullreset:%u", in->fullreset);
        return -1;
    }
    if (in->fullreset != 0) {
        out->flag |= 0x04;
        out->fullreset = in->fullreset;
    }
    if (in->partrest_front != 0 && in->partreset_back != 0) {
        out->flag |= 0x08;
        out->partrest_front = in->partrest_front;
        out->partreset_back = in->partreset_back;
    } else if (in->partrest_front != 0 || in->partreset_back != 0) {
        CAM_ERROR("invalid partreset value, left:%u, right:%u", in->partrest_front,
                  in->partreset_back);
        return -1;
    }
    if (in->startacc != 0) {
        out->flag |= 0x10;
        out->startacc = in->startacc;
    }
    if (in->change_id != 0) {
        out->flag |= 0x20;
        out->change_id = in->change_id;
    }
    if (in->reqproxy != 0) {
        out->flag |= 0x40;
        out->reqproxy = in->reqproxy;
    }
    dump_usb_video_camera_config("camera mapping server config convert", out);
    return 0;
}

camera_global_config camera_get_clnt_global_config() {
    return g_policy;
}

// Reads the text line by line. A line that starts with '[' and ends, after trailing blanks, with
// ']' is a header, and it opens the section only when its inside equals section exactly. In an
// open section, the first line with '=' whose trimmed name matches key gives the value. Returns -1
// for null arguments, a missing key or an empty value. Other values convert with strtol in base
// 10, so "25fps" gives 25 and a non-numeric value gives 0.
long camera_config_text_get(const char* text, size_t length, const char* section, const char* key) {
    if (text == nullptr || section == nullptr || key == nullptr) {
        return -1;
    }
    const size_t key_len = strlen(key);
    bool open = false;
    size_t at = 0;
    while (at < length) {
        // One read of at most 1023 characters, up to and with its line feed.
        size_t end = at;
        while (end < length && end - at < kLineMax && text[end] != '\n') {
            ++end;
        }
        // A line of 1023 or more characters is cut without its line feed, so the rest is read as a
        // further line.
        if (end < length && end - at < kLineMax && text[end] == '\n') {
            ++end;
        }
        const char* begin = text + at;
        const char* stop = text + end;
        at = end;
        // Only trailing blanks are stripped here, so a header must begin in the first column.
        while (stop > begin && is_blank(stop[-1])) {
            --stop;
        }
        if (stop > begin && *begin == '[' && stop[-1] == ']') {
            open = !open && stop - begin >= 2 && std::string(begin + 1, stop - 1) == section;
            continue;
        }
        if (!open) {
            continue;
        }
        const char* equals = static_cast<const char*>(memchr(begin, '=', stop - begin));
        if (equals == nullptr) {
            continue;
        }
        std::string name = trim(begin, equals);
        if (name.compare(0, key_len, key) != 0) {
            continue;
        }
        std::string value = trim(equals + 1, stop);
        if (value.size() > kLineMax) {
            value.resize(kLineMax);
        }
        if (value.empty()) {
            return -1;
        }
        return strtol(value.c_str(), nullptr, 10);
    }
    return -1;
}

// O_NOFOLLOW makes the open fail when the last path step is a symbolic link, and that failure
// reads as -1, the same as a missing key.
long camera_config_file_get(const char* path, const char* section, const char* key) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The loop stops once 1 MiB is reached, but the last read can pass that by up to 4095 bytes,
    // which the resize below cuts off.
    while (text.size() < kFlowFileMax && (n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (text.size() > kFlowFileMax) {
        text.resize(kFlowFileMax);
    }
    return camera_config_text_get(text.data(), text.size(), section, key);
}

// Starts from g_policy and overrides the four AVC fields only when all four keys are found in the
// device's section and pass flow_values_valid; otherwise out stays g_policy. The section is
// vendor:product in four lowercase hex digits each: 0x1234 and 0xab give 1234:00ab, which fits the
// 16-byte buffer.
void camera_flow_optimize_cfg_for(uint16_t vendor, uint16_t product, camera_global_config* out) {
    *out = g_policy;
    const std::string path = flow_file_path();
    // A missing file is not an error; out keeps g_policy.
    if (access(path.c_str(), F_OK) != 0) {
        return;
    }
    char section[16];
    snprintf(section, sizeof(section), "%04x:%04x", vendor, product);
    // Each key opens and reads the file again.
    long mode = camera_config_file_get(path.c_str(), section, "camera_mode");
    long hw = camera_config_file_get(path.c_str(), section, "hw_enable");
    long fps = camera_config_file_get(path.c_str(), section, "camera_fps");
    long clarity = camera_config_file_get(path.c_str(), section, "camera_clarity");
    if (mode == -1 || hw == -1 || fps == -1 || clarity == -1 ||
        !flow_values_valid(mode, hw, fps, clarity)) {
        return;
    }
    out->avc_enable = static_cast<uint32_t>(mode);
    out->avc_hw = static_cast<uint32_t>(hw);
    out->avc_rate = static_cast<uint32_t>(fps);
    out->avc_bitrate = static_cast<uint32_t>(clarity);
    CAM_DEBUG(
        "camera get flow optimize cfg success! avc_enable %d avc_hw %d avc_rate %d "
        "avc_bitrate %d",
        static_cast<int>(mode), static_cast<int>(hw), static_cast<int>(fps),
        static_cast<int>(clarity));
}

// Returns 1 when any alternate setting of any interface is either class 0xff subclass 2 on vendor
// 0x199e products 0x8101 or 0x8102, or class 14 subclass 2, which the log names UVC_CC_VIDEO and
// UVC_SC_VIDEOSTREAMING. Both loops stop at the first match, and a null config gives 0.
int uvc_cli_is_uvc_config(uint16_t vendor, uint16_t product,
                          const libusb_config_descriptor* config) {
    if (is_tis_non_uvc(vendor, product)) {
        return 0;
    }
    bool found = false;
    for (int i = 0; config != nullptr && !found && i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; !found && a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = iface.altsetting[a];
            if (vendor == 0x199e && (product == 0x8101 || product == 0x8102) &&
                setting.bInterfaceClass == 0xff && setting.bInterfaceSubClass == 2) {
                CAM_INFO("pvid=%04x:%04x device is a Imaging Source camera", vendor, product);
                found = true;
            } else if (setting.bInterfaceClass == 14 && setting.bInterfaceSubClass == 2) {
                CAM_INFO(
                    "pvid=%04x:%04x find camera interface %d altsetting %d, UVC_CC_VIDEO "
                    "UVC_SC_VIDEOSTREAMING",
                    vendor, product, i, a);
                found = true;
            }
        }
    }
    CAM_INFO("camera interface %s", found ? "found" : "not found");
    return found ? 1 : 0;
}

extern "C" {

// Passing null returns to g_libuvc_backend for later creates and device-id lookups.
void camera_use_backend(const uvc_cli_backend* backend) {
    g_backend.store(backend);
}

// The handle is a calloc'd cell that holds the uvc_cli_ctx pointer, set only after uvc_cli_open
// succeeds; each failure path frees what was made so far and returns null. The server config is
// converted before any context exists, so a bad config costs only the cell.
void* camera_device_create(libusb_context* usb_ctx, libusb_device* udev,
                           const camera_srv_cfg* srv_cfg, camera_write_func write_func,
                           uint64_t user, int32_t quirk_flags) {
    if (usb_ctx == nullptr || udev == nullptr || srv_cfg == nullptr || write_func == nullptr) {
        CAM_ERROR("invalid parame, uctx=%p udev=%p srv_cfg=%p write_func=%p",
                  static_cast<void*>(usb_ctx), static_cast<void*>(udev),
                  static_cast<const void*>(srv_cfg), reinterpret_cast<void*>(write_func));
        return nullptr;
    }
    const uvc_cli_backend* backend = camera_backend();
    uint16_t vendor = 0;
    uint16_t product = 0;
    backend->device_ids(udev, &vendor, &product);
    CAM_INFO("create camera device, pvid=%04x:%04x", vendor, product);
    auto** cell = static_cast<uvc_cli_ctx**>(calloc(1, sizeof(uvc_cli_ctx*)));
    if (cell == nullptr) {
        CAM_ERROR("allocate camera device failed, %d bytes", static_cast<int>(sizeof(void*)));
        return nullptr;
    }
    usb_video_camera_config quirk{};
    if (camera_srv_cfg_convert(srv_cfg, &quirk) != 0) {
        CAM_ERROR("camera_srv_cfg_convert failed");
        free(cell);
        return nullptr;
    }
    // The libuvc backend goes through plain uvc_cli_init, and any other backend is handed to
    // uvc_cli_init_backend.
    uvc_cli_ctx* ctx = backend == &g_libuvc_backend ? uvc_cli_init(usb_ctx, 0)
                                                    : uvc_cli_init_backend(usb_ctx, backend);
    if (ctx == nullptr) {
        CAM_ERROR("uvc_cli_init failed");
        free(cell);
        return nullptr;
    }
    uvc_cli_callbacks cbs{user, write_func};
    uvc_cli_set_callbacks(ctx, &cbs);
    int ret = uvc_cli_open(ctx, udev, &quirk, static_cast<uint32_t>(quirk_flags));
    if (ret < 0) {
        CAM_ERROR("uvc_cli_open failed, ret=%d pvid=%04x:%04x", ret, vendor, product);
        // The context was initialized but not opened, so only deinit runs here.
        uvc_cli_deinit(ctx);
        free(cell);
        return nullptr;
    }
    *cell = ctx;
    return cell;
}

// Accepts null or a handle from camera_device_create. An open context is closed before deinit,
// then the cell is freed, so the handle must not be used again.
void camera_device_destroy(void* handle) {
    CAM_INFO("camera_device_destroy");
    if (handle == nullptr) {
        return;
    }
    auto** cell = static_cast<uvc_cli_ctx**>(handle);
    if (*cell != nullptr) {
        uvc_cli_close(*cell);
        uvc_cli_deinit(*cell);
    }
    free(cell);
}

// A null handle or context is ignored without a log line. Null, empty or negative data is logged
// and dropped; otherwise the bytes go to uvc_cli_on_data.
void camera_channel_read_data(void* handle, const uint8_t* data, int32_t length) {
    if (handle == nullptr || *static_cast<uvc_cli_ctx**>(handle) == nullptr) {
        return;
    }
    if (data == nullptr || length <= 0) {
        CAM_ERROR("camera read_data invalid params, data:%p len:%d.",
                  static_cast<const void*>(data), length);
        return;
    }
    uvc_cli_on_data(*static_cast<uvc_cli_ctx**>(handle), data, length);
}

// Checks in order and returns -1 at the first failure, with g_policy unchanged: send rate 1 to 30,
// binarization and encode quality 1 to 90, then an allowed frame/compress pair.
int camera_set_clnt_global_config(camera_global_config* cfg) {
    if (cfg == nullptr) {
        CAM_ERROR("cfg is NULL, use default config");
        return -1;
    }
    if (cfg->image_send_rate == 0 || cfg->image_send_rate > 30) {
        CAM_ERROR("image_send_rate %u invalid, use default config", cfg->image_send_rate);
        return -1;
    }
    if (cfg->binarization == 0 || cfg->binarization > 90) {
        CAM_ERROR("binarization:%u invalid, use default config", cfg->binarization);
        return -1;
    }
    if (cfg->encode_quanlity == 0 || cfg->encode_quanlity > 90) {
        CAM_ERROR("encode_quanlity:%u invalid, use default config", cfg->encode_quanlity);
        return -1;
    }
    if (!check_frame_compress_format(cfg->frame_format, cfg->compress_format)) {
        CAM_ERROR(
            "the combine of frame format and compress format is not supported, "
            "frame_format:%u(%s), compress_format:%u(%s), use default config",
            cfg->frame_format, camera_frame_format_name(cfg->frame_format), cfg->compress_format,
            camera_compress_format_name(cfg->compress_format));
        return -1;
    }
    // With AVC enabled, a rate outside 1 to 30 or a bitrate outside 1 to 40 resets both, in the
    // caller's cfg, to 20 and 10, and the config is still accepted. For example, rate 25 with
    // bitrate 50 becomes 20 and 10.
    if (cfg->avc_enable == 1 && (cfg->avc_rate < 1 || cfg->avc_rate > 30 || cfg->avc_bitrate < 1 ||
                                 cfg->avc_bitrate > 40)) {
        cfg->avc_rate = kDefaultAvcRate;
        cfg->avc_bitrate = kDefaultAvcBitrate;
    }
    // Later camera_get_clnt_global_config calls and per-device flow settings start from this copy.
    g_policy = *cfg;
    CAM_INFO(
        "client global config format:%d rate:%d quanlity:%d binarization:%d avc_enable:%d "
        "avc_rate:%d avc_bitrate:%d.",
        static_cast<int>(cfg->compress_format), static_cast<int>(cfg->image_send_rate),
        static_cast<int>(cfg->encode_quanlity), static_cast<int>(cfg->binarization),
        static_cast<int>(cfg->avc_enable), static_cast<int>(cfg->avc_rate),
        static_cast<int>(cfg->avc_bitrate));
    return 0;
}

void uvc_get_device_flow_optimize_cfg(libusb_device* udev, camera_global_config* out) {
    if (udev == nullptr || out == nullptr) {
        CAM_ERROR("invalid param, udev=%p out=%p", static_cast<void*>(udev),
                  static_cast<void*>(out));
        return;
    }
    uint16_t vendor = 0;
    uint16_t product = 0;
    camera_backend()->device_ids(udev, &vendor, &product);
    camera_flow_optimize_cfg_for(vendor, product, out);
}

// Reads the device descriptor and configuration 0 itself, rejects the listed non-UVC ids early,
// and frees the configuration after the interface scan; any libusb failure gives 0.
int uvc_cli_is_uvc_camera(libusb_device* udev) {
    libusb_device_descriptor desc{};
    if (udev == nullptr || libusb_get_device_descriptor(udev, &desc) != 0) {
        return 0;
    }
    if (is_tis_non_uvc(desc.idVendor, desc.idProduct)) {
        return 0;
    }
    libusb_config_descriptor* config = nullptr;
    int ret = libusb_get_config_descriptor(udev, 0, &config);
    if (ret != 0) {
        CAM_ERROR("libusb get configure descriptor failed:%d(%s)", ret, libusb_error_name(ret));
        return 0;
    }
    int found = uvc_cli_is_uvc_config(desc.idVendor, desc.idProduct, config);
    libusb_free_config_descriptor(config);
    return found;
}

}  // extern "C"
