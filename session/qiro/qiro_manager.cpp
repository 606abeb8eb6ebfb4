// Holds the plug-in's one manager and runs its life cycle. A fresh init allocates the manager,
// copies the host's record into it and installs the host log callback and FFmpeg's log hook. It
// then builds the transport's settings, starts the transport and, when asked, creates a render
// process. Attach and detach make or drop the per-display presentations that sit on the
// transport's queues, and send_data feeds display 0's decoder. A full uninit tears down
// presentations, then the transport, then the render process, then the log. When
// is_reconnect_optimize is non-zero, a later init restarts the link on the existing manager, and
// uninit and detach only stop or unflag. That field is not copied from the host record and stays
// zero from calloc unless qiro_manager_conf sets it. The exported qiro_plugin_* functions forward
// to these.
#define QIRO_LOG_MODULE "qiro_manager"
#include "qiro_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "qiro_check.h"
#include "qiro_conf_file.h"
#include "qiro_decode.h"
#include "qiro_render_process.h"
#include "qiro_transport.h"

// The single live manager: null before the first init and again after a full uninit. Every entry
// point and qiro_throw_exception reads it directly, with no lock in this file.
qiro_manager* _g_manager = nullptr;

namespace {

// Caps the ad address copy at IP_LEN - 1 = 15 bytes, so the byte after it, zeroed by the memset,
// ends the text.
constexpr int IP_LEN = 16;

// Used when the host's record has no error callback. The code is ignored and only an info line is
// written, so a link error then neither reaches the host nor ends the process.
void qiro_default_exception(int32_t code) {
    (void)code;
    QIRO_LOG(QIRO_LOG_INFO, " ");
}

// The transport's link-error hook. The manager pointer it is handed is not used:
// qiro_throw_exception finds the manager through _g_manager.
void report_link_error(void* manager, int code) {
    (void)manager;
    qiro_throw_exception(code);
}

// Runs at every start, restarts included, so each start takes the host's current values and the
// flag file again. qiro_code_format keeps only the low byte of the host's 32-bit field; for
// example, 0x102 is stored as 2.
void set_manager_base(qiro_manager* manager, const QIRO_PLUGIN_CFG* config) {
    manager->qiro_link_mode = config->qiro_link_mode;
    manager->client_identity = config->client_identity;
    manager->qiro_server_ip = config->qiro_server_ip;
    manager->qiro_code_format = static_cast<uint8_t>(config->qiro_code_format & 0xff);
    manager->qiro_frame_rate = config->qiro_frame_rate;
    manager->qiro_average_bitrate = config->qiro_average_bitrate;
    manager->qiro_profile_level = config->qiro_profile_level;
    manager->screen_num = config->screen_num;
    manager->gpu_type = config->gpu_type;
    manager->log_call_back = config->log_call_back;
    // A manager that has passed through here always has an error callback.
    manager->error_call_back =
        config->error_call_back != nullptr ? config->error_call_back : &qiro_default_exception;
    // Published before this function's first log line, so these lines already go to the host; a
    // null callback sends them to the plug-in's file instead.
    g_qiro_host_log_callback = manager->log_call_back;
    QIRO_LOG(QIRO_LOG_INFO, "sizeof(QIRO_PLUGIN_CFG)[%d], screen_num[%d]",
             static_cast<int>(sizeof(QIRO_PLUGIN_CFG)), manager->screen_num);
    // Read after the host's values are copied, so whatever the flag file sets wins over the host's
    // value for the same field.
    qiro_manager_conf(manager, qiro_flag_file_path().c_str());
    QIRO_LOG(QIRO_LOG_INFO,
             "qiro_link_mode[%d], qiro_server_ip[%u], qiro_code_format[%d], qiro_frame_rate[%d], "
             "qiro_average_bitrate[%d], qiro_profile_level[%d], gpu_type[%d], "
             "is_reconnect_optimize[%d], is_queue_render[%d]",
             manager->qiro_link_mode, manager->qiro_server_ip, manager->qiro_code_format,
             manager->qiro_frame_rate, manager->qiro_average_bitrate, manager->qiro_profile_level,
             manager->gpu_type, manager->is_reconnect_optimize, manager->is_queue_render);
}

// The transport's settings from the manager and the record's link fields.
void set_manager_proxy(const qiro_manager* manager, const QIRO_PLUGIN_CFG* config,
                       qiro_transport_settings* settings) {
    settings->qiro_link_mode = manager->qiro_link_mode;
    settings->qiro_server_ip = manager->qiro_server_ip;
    // The host's text is copied at the transport's field width and its last byte is forced to NUL,
    // so an unterminated host field still yields a terminated string.
    memcpy(settings->host, config->server_host, sizeof(settings->host));
    settings->host[sizeof(settings->host) - 1] = '\0';
    // vdc_proxy is zeroed, then filled by raw byte offsets (0, 16, 145, 200) from the host's
    // separately packed blocks. These offsets must keep matching the layout of the transport's
    // vdc_proxy structure.
    memset(&settings->vdc_proxy, 0, sizeof(settings->vdc_proxy));
    auto* vdc = reinterpret_cast<uint8_t*>(&settings->vdc_proxy);
    memcpy(vdc + 0, config->vdc_proxy_block1, sizeof(config->vdc_proxy_block1));
    memcpy(vdc + 16, config->vdc_proxy_block2, sizeof(config->vdc_proxy_block2));
    memcpy(vdc + 145, config->vdc_proxy_host, sizeof(config->vdc_proxy_host));
    // The block copied at offset 145 may end without a terminator, so the last byte of proxy_host
    // is forced to NUL.
    settings->vdc_proxy.proxy_host[sizeof(settings->vdc_proxy.proxy_host) - 1] = '\0';
    settings->vdc_proxy.proxy_port = config->vdc_proxy_port;
    memcpy(vdc + 200, config->vdc_proxy_block3, sizeof(config->vdc_proxy_block3));
    settings->vdc_proxy.request_word = 10;
    settings->ad_dir_dect_time = config->ad_dir_dect_time;
    memset(&settings->ad_proxy, 0, sizeof(settings->ad_proxy));
    // strnlen is bounded by the 16-byte field, so unterminated text measures 16 and fails the
    // check. Even so, the copy below takes at most 15 bytes, leaving the memset's zero as the
    // terminator.
    const size_t ad_addr_len = strnlen(config->ad_addr, sizeof(config->ad_addr));
    QIRO_CHECK_TEXT(ad_addr_len <= IP_LEN - 1, "ad_addr_len <= IP_LEN - 1");
    memcpy(settings->ad_proxy.host, config->ad_addr, std::min<size_t>(ad_addr_len, IP_LEN - 1));
    settings->ad_proxy.port = config->ad_port;
    settings->is_print_fps = manager->is_print_fps;
    settings->is_print_fps_in_files = manager->is_print_fps_in_files;
    settings->is_print_between_fps = manager->is_print_between_fps;
    // The transport hands this pointer back as the first argument of report_link_error.
    settings->manager = const_cast<qiro_manager*>(manager);
    settings->report_link_error = &report_link_error;
    QIRO_LOG(QIRO_LOG_INFO, "ad_dir_dect_time[%d], ad_addr[%s], ad_port[%d]",
             settings->ad_dir_dect_time, settings->ad_proxy.host, settings->ad_proxy.port);
}

// FFmpeg's log callback is the whole process's: set once, whichever start
// comes first (codecs need no registration since FFmpeg 4).
void prepare_ffmpeg(qiro_ffmpeg_log_callback_t callback) {
    static std::once_flag once;
    // Only the first call in the process installs a callback. A later start that passes a
    // different FFmpeg callback does not replace it; it only logs prepared=1.
    static int prepared = 0;
    std::call_once(once, [callback] {
        av_log_set_callback(callback != nullptr ? callback : &qiro_ffmpeg_log_callback);
        prepared = 1;
    });
    QIRO_LOG(QIRO_LOG_INFO, "prepare_ffmpeg=%d", prepared);
}

// The reconnect path for a manager that already exists. The host's values are copied again and the
// settings rebuilt, then the transport is either created anew or restarted in place. Presentations
// and the render process are left as they are. Returns 0 or -1.
int32_t restart_link(const QIRO_PLUGIN_CFG* config) {
    set_manager_base(_g_manager, config);
    qiro_transport_settings settings = {};
    set_manager_proxy(_g_manager, config, &settings);
    int ret;
    if (_g_manager->transport == nullptr) {
        // An earlier start could not connect and its transport was released.
        _g_manager->transport = qiro_transport_init(&settings);
        QIRO_CHECK_TEXT(_g_manager->transport != nullptr, "_g_manager->transport");
        ret = qiro_transport_start(_g_manager->transport);
        if (ret != 0) {
            // The failed start released the transport, as on the fresh path, so only the pointer
            // is cleared; the next restart then creates a new one.
            _g_manager->transport = nullptr;
        }
    } else {
        // The presentations hold the transport's queues: a failed start keeps it.
        _g_manager->transport->settings = settings;
        ret = qiro_transport_restart(_g_manager->transport);
    }
    if (ret != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "qiro manager init failed!");
        return -1;
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro manager init success");
    return 0;
}

}  // namespace

// Runs on the reporting thread. With no manager, the fatal line goes to the file sink and ends the
// process unless the level filter drops it; the return is reached only in that case.
void qiro_throw_exception(int32_t code) {
    qiro_manager* manager = _g_manager;
    QIRO_LOG(QIRO_LOG_INFO, " ");
    if (manager == nullptr || manager->error_call_back == nullptr) {
        QIRO_LOG(QIRO_LOG_FATAL, "link err exit");
        return;
    }
    manager->error_call_back(code);
}

// There are two paths. When a reconnect-mode manager exists, init restarts the link and skips the
// logger and the one-manager check. Otherwise it makes a new manager. If the transport start
// fails, the manager stays allocated with a null transport, and each later init without reconnect
// mode is refused until uninit frees it.
int32_t qiro_manager_init(const QIRO_PLUGIN_CFG* config) {
    if (_g_manager != nullptr && _g_manager->is_reconnect_optimize != 0) {
        QIRO_CHECK_OR_RETURN(config != nullptr, "config", -1);
        return restart_link(config);
    }
    // Opened before the config check, so that refusal is written to the file; 0 keeps a file that
    // is already open.
    init_logger(0);
    QIRO_CHECK_OR_RETURN(config != nullptr, "config", -1);
    // A second init without reconnect mode is refused, keeping the existing manager and its
    // transport.
    if (_g_manager != nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager = %p", static_cast<void*>(_g_manager));
        return -1;
    }
    _g_manager = static_cast<qiro_manager*>(calloc(1, sizeof(qiro_manager)));
    QIRO_CHECK(_g_manager);
    set_manager_base(_g_manager, config);
    prepare_ffmpeg(config->ffmpeg_log_call_back);
    qiro_transport_settings settings = {};
    set_manager_proxy(_g_manager, config, &settings);
    _g_manager->transport = qiro_transport_init(&settings);
    QIRO_CHECK_TEXT(_g_manager->transport != nullptr, "_g_manager->transport");
    QIRO_LOG(QIRO_LOG_INFO, "qiro_transport_start");
    if (qiro_transport_start(_g_manager->transport) != 0) {
        // The failed start released the transport.
        _g_manager->transport = nullptr;
        QIRO_LOG(QIRO_LOG_ERROR, "qiro manager init failed!");
        return -1;
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro manager init success");
    // A render process is made only here, on a fresh start, and only if is_queue_render was set by
    // then. restart_link never creates one.
    if (_g_manager->is_queue_render != 0) {
        _g_manager->render_process = qiro_render_process_init(_g_manager);
        QIRO_CHECK_TEXT(_g_manager->render_process != nullptr, "_g_manager->render_process");
    }
    return 0;
}

// In reconnect mode this only stops the transport, keeping the manager, the presentations and the
// transport object, so the next init takes the restart path. Otherwise everything is torn down,
// and it returns -1 at the first failing step. Slots already freed are nulled, so a second call
// resumes at the step that failed.
int32_t qiro_manager_uninit() {
    if (_g_manager == nullptr) {
        return -1;
    }
    if (_g_manager->is_reconnect_optimize != 0) {
        return _g_manager->transport != nullptr ? qiro_transport_stop(_g_manager->transport) : 0;
    }
    // Presentations go first, because they use the transport's queues.
    for (int i = 0; i < QIRO_DISPLAY_COUNT; ++i) {
        qiro_presentation* presentation = _g_manager->presentation[i];
        if (presentation == nullptr) {
            continue;
        }
        QIRO_LOG(QIRO_LOG_INFO, "_g_manager->presentation[%d] = %p", i,
                 static_cast<void*>(presentation));
        if (qiro_presentation_uninit(presentation) != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "qiro_presentation_uninit failed!");
            return -1;
        }
        _g_manager->presentation[i] = nullptr;
    }
    if (_g_manager->transport != nullptr) {
        if (qiro_transport_stop(_g_manager->transport) != 0) {
            QIRO_LOG(QIRO_LOG_ERROR, "qiro_transport_stop failed!");
            return -1;
        }
        qiro_transport_uninit(_g_manager->transport);
        _g_manager->transport = nullptr;
    }
    if (_g_manager->render_process != nullptr) {
        qiro_render_process_uninit(_g_manager->render_process);
        _g_manager->render_process = nullptr;
    }
    free(_g_manager);
    _g_manager = nullptr;
    // Cleared before the log is closed, so any later line goes to the plug-in's file sink rather
    // than to a host that may have stopped listening.
    g_qiro_host_log_callback = nullptr;
    log_cleanup();
    return 0;
}

// Only displays 0 and 1 exist. screen_num is taken from this record on every attach, even one that
// is then refused. In reconnect mode, an existing presentation is reused: it takes the new size,
// is marked attached and is sent a register message on its in_queue. Without reconnect mode, an
// occupied slot is an error.
int32_t qiro_manager_attach_display(const QIRO_PLUGIN_CFG* config, uint8_t display_id) {
    QIRO_CHECK_OR_RETURN(display_id < 2, "display_id < 2", -1);
    QIRO_CHECK_OR_RETURN(config != nullptr, "config", -1);
    if (_g_manager == nullptr) {
        QIRO_LOG(QIRO_LOG_WARN, "_g_manager[%p], return", static_cast<void*>(_g_manager));
        return -1;
    }
    _g_manager->screen_num = config->screen_num;
    QIRO_LOG(QIRO_LOG_INFO, "qiro_presentation_init. display_id[%d],w*h:%d*%d, screen_num[%d]",
             display_id, config->width, config->height, _g_manager->screen_num);
    qiro_presentation* existing = _g_manager->presentation[display_id];
    if (existing != nullptr && _g_manager->is_reconnect_optimize != 0) {
        existing->qiro_width = config->width;
        existing->qiro_height = config->height;
        existing->is_attched = 1;
        send_to_presentation_register(existing->in_queue);
        return 0;
    }
    if (existing != nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager->presentation[%d] = %p", display_id,
                 static_cast<void*>(existing));
        return -1;
    }
    if (_g_manager->transport == nullptr) {
        // The last start could not connect: there are no queues to attach to.
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager->presentation qiro_presentation_init failed!");
        return -1;
    }
    // The new presentation enters its slot only after it was made successfully, so a failure
    // leaves the slot empty for a retry.
    qiro_presentation* presentation = qiro_presentation_init(_g_manager, config, display_id);
    if (presentation == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager->presentation qiro_presentation_init failed!");
        return -1;
    }
    presentation->is_attched = 1;
    _g_manager->presentation[display_id] = presentation;
    return 0;
}

// is_attched is cleared first in every case. In reconnect mode the presentation stays in its slot,
// for the next attach to reuse. If qiro_presentation_uninit fails, the presentation also stays in
// its slot, unattached.
int32_t qiro_manager_deattach_display(uint8_t display_id) {
    QIRO_CHECK_OR_RETURN(display_id < 2, "display_id < 2", -1);
    if (_g_manager == nullptr) {
        QIRO_LOG(QIRO_LOG_WARN, "_g_manager[%p], return", static_cast<void*>(_g_manager));
        return -1;
    }
    QIRO_LOG(QIRO_LOG_INFO, "qiro_presentation_uinit. display_id[%d]", display_id);
    qiro_presentation* presentation = _g_manager->presentation[display_id];
    if (presentation == nullptr) {
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager->presentation[%d] = %p", display_id, nullptr);
        return -1;
    }
    presentation->is_attched = 0;
    if (_g_manager->is_reconnect_optimize != 0) {
        return 0;
    }
    if (qiro_presentation_uninit(presentation) != 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "_g_manager->presentation qiro_presentation_uninit failed!");
        return -1;
    }
    _g_manager->presentation[display_id] = nullptr;
    return 0;
}

// Data always goes to display 0's decoder, never display 1's. len is cast to unsigned only after
// it has been checked to be positive, so a negative length cannot wrap into a huge one.
int32_t qiro_manager_send_data(const void* data, int len) {
    if (_g_manager == nullptr || _g_manager->presentation[0] == nullptr ||
        _g_manager->presentation[0]->decode == nullptr || data == nullptr || len <= 0) {
        QIRO_LOG(QIRO_LOG_ERROR, "no decoder of display 0 for %d bytes", len);
        return -1;
    }
    return qiro_video_codec_decode_444(_g_manager->presentation[0]->decode,
                                       static_cast<const uint8_t*>(data),
                                       static_cast<uint32_t>(len));
}

// The host's pointer is cast with no size check, so it must point to a full QIRO_PLUGIN_CFG of the
// packed 664-byte layout.
int qiro_plugin_init(void* config) {
    return qiro_manager_init(static_cast<const QIRO_PLUGIN_CFG*>(config));
}

int qiro_plugin_uninit() {
    return qiro_manager_uninit();
}

int qiro_plugin_attach_display(void* config, unsigned char display_id) {
    return qiro_manager_attach_display(static_cast<const QIRO_PLUGIN_CFG*>(config), display_id);
}

int qiro_plugin_deattach_display(unsigned char display_id) {
    return qiro_manager_deattach_display(display_id);
}

int qiro_plugin_send_data(void* data, int len) {
    return qiro_manager_send_data(data, len);
}
