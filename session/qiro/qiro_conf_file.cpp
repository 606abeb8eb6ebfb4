// Reads numbered options from the plug-in's INI flag file into the log level, the manager and each
// display's presentation. config_file_get opens the file and passes the stream to
// config_stream_get, which scans the file line by line, tracks whether it is inside the wanted
// section, and copies the trimmed value of the first matching key. qiro_conf_uint turns a found
// value into a uint32, capped at UINT32_MAX, and leaves the target as it was for missing, zero,
// negative or non-numeric values. qiro_manager_conf and qiro_display_conf run it over fixed key
// lists; each display key ends in the display id.
#define QIRO_LOG_MODULE "qiro_conf_file"
#include "qiro_conf_file.h"

#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Morvane/PathRule.h"
#include "qiro_log.h"
#include "qiro_manager.h"
#include "qiro_presentation.h"

namespace {

// The characters stripped from both ends of keys and values, and from the end of each line.
bool is_trimmed(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// The part of [begin, end) without trimmed characters at either end.
void trim(const char** begin, const char** end) {
    while (*begin < *end && is_trimmed(**begin)) {
        ++*begin;
    }
    while (*end > *begin && is_trimmed(*(*end - 1))) {
        --*end;
    }
}

}  // namespace

int config_file_get(const char* file, const char* section, const char* key, char* value, int size) {
    if (value == nullptr || size < 1) {
        return 0;
    }
    // Emptied before the other checks, so a caller with a usable buffer sees an empty string
    // whenever 0 comes back.
    value[0] = '\0';
    if (file == nullptr) {
        return 0;
    }
    // The "e" mode flag is glibc's close-on-exec, so the descriptor is not inherited by child
    // processes.
    FILE* stream = fopen(file, "re");
    if (stream == nullptr) {
        return 0;
    }
    const int found = config_stream_get(stream, section, key, value, size);
    fclose(stream);
    return found;
}

int config_stream_get(FILE* stream, const char* section, const char* key, char* value, int size) {
    if (value == nullptr || size < 1) {
        return 0;
    }
    value[0] = '\0';
    if (stream == nullptr || section == nullptr || key == nullptr) {
        return 0;
    }
    const size_t key_length = strlen(key);
    bool inside = false;
    char line[1024];
    int found = 0;
    // A line longer than 1023 characters is read in pieces, and each piece is parsed as a line of
    // its own.
    while (fgets(line, sizeof(line), stream) != nullptr) {
        const char* begin = line;
        const char* end = line + strlen(line);
        // Only the end is trimmed here, so an indented '#' or '[' line is not treated as a comment
        // or header; it is parsed as a key line.
        while (end > begin && is_trimmed(*(end - 1))) {
            --end;
        }
        if (begin == end || *begin == '#') {
            continue;
        }
        if (*begin == '[' && *(end - 1) == ']' && end - begin >= 2) {
            size_t name_length = static_cast<size_t>(end - begin - 2);
            // A header seen while inside always leaves the section; a header seen outside enters
            // it only on an exact name match, e.g. "[a]" gives name_length 1.
            inside = !inside && name_length == strlen(section) &&
                     strncmp(begin + 1, section, name_length) == 0;
            continue;
        }
        const char* equals = static_cast<const char*>(memchr(begin, '=', end - begin));
        if (!inside || equals == nullptr) {
            continue;
        }
        const char* key_begin = begin;
        const char* key_end = equals;
        trim(&key_begin, &key_end);
        // This is a prefix match: with key "frame_rate", a line "frame_rate1 = 5" also matches.
        if (key_begin == key_end || static_cast<size_t>(key_end - key_begin) < key_length ||
            strncmp(key_begin, key, key_length) != 0) {
            continue;
        }
        const char* value_begin = equals + 1;
        const char* value_end = end;
        trim(&value_begin, &value_end);
        size_t length = static_cast<size_t>(value_end - value_begin);
        // With size 1024 and a 2000-character value, 1023 characters and a NUL are stored and 2000
        // is returned.
        size_t copied = length < static_cast<size_t>(size - 1) ? length : size - 1;
        memcpy(value, value_begin, copied);
        value[copied] = '\0';
        // An empty value ("key =") returns 0, the same as not found, yet the search still stops
        // here.
        found = static_cast<int>(length);
        break;
    }
    return found;
}

// Joins the root taken from the environment, the etc directory and the file name.
std::string qiro_flag_file_path() {
    return morvane::pathrule::RootFromEnvironment() + morvane::pathrule::kEtcDir +
           "/qiro_file_flags.ini";
}

void qiro_conf_log_level(const char* flag_file) {
    char value[1024];
    int ret = config_file_get(flag_file, "log_level", "log_level_flag", value, sizeof(value));
    if (ret > 0) {
        long long number = strtoll(value, nullptr, 10);
        // Out-of-range numbers are clamped, e.g. "99999999999" becomes INT_MAX; text that is not a
        // number parses as 0 and is ignored.
        int flag = number > INT_MAX   ? INT_MAX
                   : number < INT_MIN ? INT_MIN
                                      : static_cast<int>(number);
        QIRO_LOG(QIRO_LOG_INFO, "log_level_flag[%d]", flag);
        if (flag > 0) {
            g_log_level_flag = flag;
        }
    }
    QIRO_LOG(QIRO_LOG_INFO, "g_log_level_flag[%d], ret[%d]", g_log_level_flag.load(), ret);
}

int qiro_conf_uint(const char* flag_file, const char* section, const char* key, const char* name,
                   uint32_t* target) {
    char value[1024];
    const int ret = config_file_get(flag_file, section, key, value, sizeof(value));
    if (ret > 0) {
        const long long number = strtoll(value, nullptr, 10);
        // Values of 0 or below leave the default, and "5000000000" is stored as UINT32_MAX.
        if (number > 0) {
            *target = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
        }
    }
    QIRO_LOG(QIRO_LOG_INFO, "%s[%d], ret[%d]", name, static_cast<int>(*target), ret);
    return ret;
}

void qiro_manager_conf(qiro_manager* manager, const char* flag_file) {
    qiro_conf_log_level(flag_file);
    qiro_conf_uint(flag_file, "qiro_debug_link_mode", "link_mode", "qiro_link_mode",
                   &manager->qiro_link_mode);
    // The field is 8 bits wide, so the value is read through a uint32 temporary and cut to its low
    // byte: 300 is stored as 44.
    uint32_t format = manager->qiro_code_format;
    qiro_conf_uint(flag_file, "qiro_encode_format", "encode_format", "qiro_code_format", &format);
    manager->qiro_code_format = static_cast<uint8_t>(format & 0xff);
    qiro_conf_uint(flag_file, "qiro_frame_rate", "frame_rate", "qiro_frame_rate",
                   &manager->qiro_frame_rate);
    qiro_conf_uint(flag_file, "qiro_average_bitrate", "bitrate", "qiro_average_bitrate",
                   &manager->qiro_average_bitrate);
    qiro_conf_uint(flag_file, "qiro_is_queue_render", "is_queue_render", "qiro_is_queue_render",
                   &manager->is_queue_render);
    qiro_conf_uint(flag_file, "qiro_optimize", "is_reconnect_optimize", "qiro_reconnect_optimize",
                   &manager->is_reconnect_optimize);
    qiro_conf_uint(flag_file, "qiro_debug_print_fps", "is_print_fps", "is_print_fps",
                   &manager->is_print_fps);
    // Three keys share the section "qiro_debug_print_fps"; each lookup rescans the file from the
    // start.
    qiro_conf_uint(flag_file, "qiro_debug_print_fps", "is_print_between_fps",
                   "is_print_between_fps", &manager->is_print_between_fps);
    qiro_conf_uint(flag_file, "qiro_debug_print_fps", "is_print_fps_in_files",
                   "is_print_fps_in_files", &manager->is_print_fps_in_files);
}

void qiro_display_conf(_qiro_presentation* presentation, const char* flag_file) {
    struct display_key {
        const char* section;
        const char* name;
        uint32_t* target;
    };
    const display_key keys[] = {
        {"qiro_encode_format", "encode_format", &presentation->qiro_code_format},
        {"qiro_frame_rate", "frame_rate", &presentation->qiro_frame_rate},
        {"qiro_average_bitrate", "bitrate", &presentation->qiro_average_bitrate},
        {"qiro_is_queue_render", "is_queue_render", &presentation->is_queue_render},
        {"qiro_debug_print_fps", "is_print_fps", &presentation->is_print_fps},
        {"qiro_debug_print_fps", "is_print_between_fps", &presentation->is_print_between_fps},
        {"qiro_debug_print_fps", "is_print_fps_in_files", &presentation->is_print_fps_in_files},
        {"qiro_use_pbo", "use_pbo", &presentation->use_pbo},
        {"qiro_use_pbo", "pbo_position_after", &presentation->pbo_position_after},
        {"qiro_multi_threads_soft_decode", "multi_frame_or_slice",
         &presentation->multi_frame_or_slice},
        {"qiro_debug_use_nv12_gl", "is_use_nv12_gl", &presentation->is_use_nv12_gl},
        {"qiro_nomultdoubleVaapi", "debug_no_help_thread_vaapi",
         &presentation->debug_no_help_thread_vaapi},
        {"qiro_debug_dump", "debug_dump_h264", &presentation->debug_dump_h264},
        {"qiro_debug_dump", "debug_dump_h264_samle", &presentation->debug_dump_h264_samle},
        {"qiro_debug_dump", "debug_dump_yuv", &presentation->debug_dump_yuv},
    };
    for (const display_key& k : keys) {
        char key[64];
        // For display 0, "frame_rate" becomes "frame_rate0"; this suffixed key is what the file
        // must contain.
        const int n = snprintf(key, sizeof(key), "%s%d", k.name,
                               static_cast<int>(presentation->qiro_display_id));
        // On a failed or truncated format, the key is skipped and its target is left unchanged.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(key)) {
            QIRO_LOG(QIRO_LOG_ERROR, "ret[%d], errno[%d] msg:%s", n, errno, strerror(errno));
            continue;
        }
        // The suffixed key also serves as the name in the log line.
        qiro_conf_uint(flag_file, k.section, key, key, k.target);
    }
}
