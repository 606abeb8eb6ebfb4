// Collects timing statistics for one measured place. _profile_begin and _profile_end bracket each
// unit, recording its duration and the gap since the previous begin. _profile_check_output, called
// after units, closes a window once more than 1000 ms have passed since it opened, turning it into
// one line in the file shared by all profiles of its type or into log lines, and then restarts its
// counters. _profile_init opens the files and _profile_uinit closes one when the last profile of
// its type leaves, both counted under one mutex. Every entry point but init returns at once on a
// null profile, so a disabled profile costs nothing.
#define QIRO_LOG_MODULE "qiro_profile"
#include "qiro_profile.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qiro_check.h"
#include "qiro_log.h"
#include "zentak/os_timer.h"

namespace {

// The log label and the own-log file name of one profile type.
struct ProfileKind {
    const char* name;
    const char* file;
};

// Indexed by profile_type, in the order of qiro_profile_type.
const ProfileKind kKinds[] = {
    {"qiro_network", "qiro_network_log"},
    {"qiro_decode", "qiro_decode_log"},
    {"qiro_render_load", "qiro_render_load_log"},
    {"qiro_render", "qiro_render_log"},
};
constexpr uint32_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// One file per type for the whole process, open while any profile of the
// type still writes to it (both displays' decode profiles share one).
struct SharedFile {
    FILE* stream = nullptr;
    int users = 0;
};
// Guards g_files, since profiles of one type on different threads share a stream and its user
// count.
std::mutex g_files_mutex;
SharedFile g_files[kKindCount];

std::atomic<uint64_t (*)()> g_clock{nullptr};

const ProfileKind& kind_of(const profile_data* profile) {
    // An out-of-range type takes the first entry's label; such a profile never writes a file, see
    // writes_file.
    return kKinds[profile->profile_type < kKindCount ? profile->profile_type : 0];
}

bool writes_file(const profile_data* profile) {
    // Only profiles asked to write files and with a valid type touch g_files, so indexing g_files
    // by profile_type stays in range on those paths.
    return profile->debug_test_table != 0 && profile->profile_type < kKindCount;
}

// Adds one measured time to a window's total, shortest and longest.
void note_time(uint64_t time, uint64_t* total, uint64_t* shortest, uint64_t* longest) {
    *total += time;
    // Minimums start at 1000, so in a window whose times all exceed 1000 ms the reported shortest
    // stays 1000.
    if (time < *shortest) {
        *shortest = time;
    }
    if (time > *longest) {
        *longest = time;
    }
}

// Only per-window counters reset; previous_start, window_count and the summed totals carry over,
// so the gap across a window boundary is still counted.
void clear_window(profile_data* profile, uint64_t now) {
    profile->unit_max = 0;
    profile->unit_min = 1000;
    profile->unit_total = 0;
    profile->between_max = 0;
    profile->between_min = 1000;
    profile->between_total = 0;
    profile->units = 0;
    profile->window_start = now;
}

void write_file_line(profile_data* profile, uint32_t id, uint64_t average) {
    std::lock_guard<std::mutex> lock(g_files_mutex);
    FILE* stream = g_files[profile->profile_type].stream;
    // The stream is null when opening failed; such profiles still count as users and simply write
    // nothing.
    if (stream == nullptr) {
        return;
    }
    fprintf(stream, "ID[%d]: %lu, %lu, %lu, %lu, %u\n", static_cast<int>(id),
            static_cast<unsigned long>(average), static_cast<unsigned long>(profile->unit_max),
            static_cast<unsigned long>(profile->unit_min),
            static_cast<unsigned long>(profile->unit_total), static_cast<unsigned>(profile->units));
    // Flushed per line so the file holds every closed window even if the process ends without
    // closing it.
    fflush(stream);
}

void log_window(profile_data* profile, uint32_t id, uint64_t average) {
    const char* name = kind_of(profile).name;
    profile->window_count += 1;
    // Running sums across windows, narrowed to 32 bits, feed the overall average below.
    profile->summed_total += static_cast<uint32_t>(profile->unit_total);
    profile->summed_units += static_cast<uint32_t>(profile->units);
    QIRO_LOG(QIRO_LOG_INFO,
             "%s[%d]: average(%llu ms) max(%llu ms) min(%llu ms) total(%llu ms) frames(%d)", name,
             static_cast<int>(id), static_cast<unsigned long long>(average),
             static_cast<unsigned long long>(profile->unit_max),
             static_cast<unsigned long long>(profile->unit_min),
             static_cast<unsigned long long>(profile->unit_total),
             static_cast<int>(profile->units));
    if (profile->is_print_between_fps != 0) {
        uint64_t between = profile->units != 0 ? profile->between_total / profile->units : 0;
        QIRO_LOG(QIRO_LOG_INFO,
                 "between frames time: average(%llu ms) max(%llu ms) min(%llu ms) total(%llu ms)",
                 static_cast<unsigned long long>(between),
                 static_cast<unsigned long long>(profile->between_max),
                 static_cast<unsigned long long>(profile->between_min),
                 static_cast<unsigned long long>(profile->between_total));
    }
    // The 60th logged window adds an overall line and restarts the sums: for example 1200 ms
    // summed over 600 units prints an average of 2 ms.
    if (profile->window_count > 59) {
        int overall = profile->summed_units != 0
                          ? static_cast<int>(profile->summed_total / profile->summed_units)
                          : 0;
        QIRO_LOG(QIRO_LOG_INFO, "----%s[%d]: total average(%d ms), total_frames(%d)----\n", name,
                 static_cast<int>(id), overall, static_cast<int>(profile->summed_units));
        profile->summed_total = 0;
        profile->summed_units = 0;
        profile->window_count = 0;
    }
}

}  // namespace

uint64_t profile_now_ms() {
    uint64_t (*clock)() = g_clock.load();
    if (clock != nullptr) {
        return clock();
    }
    // The timer's value is divided by 1000 to give milliseconds.
    return static_cast<uint64_t>(tos::Timer::get_realtime()) / 1000;
}

void qiro_profile_set_clock(uint64_t (*clock)()) {
    g_clock = clock;
}

profile_data* _profile_init(uint32_t print, uint32_t in_files, uint32_t between, uint32_t type) {
    // Any value but 1 disables the profile; callers may pass the null on to every other entry
    // point.
    if (print != 1) {
        return nullptr;
    }
    // calloc leaves previous_start and window_start at 0, which begin and check_output read as not
    // started yet.
    auto* profile = static_cast<profile_data*>(calloc(1, sizeof(profile_data)));
    QIRO_CHECK_TEXT(profile != nullptr, "profile_data != NULL");
    profile->unit_min = 1000;
    profile->between_min = 1000;
    profile->profile_type = type;
    profile->is_print_between_fps = between;
    profile->debug_test_table = in_files;
    QIRO_LOG(QIRO_LOG_INFO,
             "profile_data=%p, is_print_fps[%d], debug_test_table[%d], is_print_between_fps[%d], "
             "profile_type[%d]",
             static_cast<void*>(profile), static_cast<int>(print), static_cast<int>(in_files),
             static_cast<int>(between), static_cast<int>(type));
    if (writes_file(profile)) {
        std::lock_guard<std::mutex> lock(g_files_mutex);
        SharedFile& shared = g_files[type];
        // The first profile of a type opens the file and later ones share it; a failed open leaves
        // the stream null, so a later init tries again.
        if (shared.stream == nullptr) {
            std::string path;
            std::string why;
            shared.stream = qiro_open_own_log(kKinds[type].file, &path, &why);
            if (shared.stream == nullptr) {
                fprintf(stderr, "Failed to open log file %s\n%s\n", path.c_str(), why.c_str());
            }
        }
        // Counted even when opening failed, so uinit's decrement stays matched.
        shared.users += 1;
    }
    return profile;
}

void _profile_uinit(profile_data* profile) {
    QIRO_LOG(QIRO_LOG_INFO, "profile_data=%p", static_cast<void*>(profile));
    if (profile == nullptr) {
        return;
    }
    if (writes_file(profile)) {
        std::lock_guard<std::mutex> lock(g_files_mutex);
        SharedFile& shared = g_files[profile->profile_type];
        shared.users -= 1;
        // The last user closes the file; users is reset to 0 so a count pushed below zero cannot
        // carry into the next open.
        if (shared.users <= 0 && shared.stream != nullptr) {
            fclose(shared.stream);
            shared.stream = nullptr;
            shared.users = 0;
        }
    }
    free(profile);
}

void _profile_begin(profile_data* profile) {
    if (profile == nullptr) {
        return;
    }
    uint64_t now = profile_now_ms();
    profile->unit_start = now;
    profile->units += 1;
    // A zero previous_start marks the first begin, which has no gap; a clock that stepped back
    // gives a gap of 0 instead of a wrapped value.
    if (profile->previous_start != 0) {
        uint64_t gap = now >= profile->previous_start ? now - profile->previous_start : 0;
        note_time(gap, &profile->between_total, &profile->between_min, &profile->between_max);
    }
    profile->previous_start = now;
}

void _profile_end(profile_data* profile) {
    if (profile == nullptr) {
        return;
    }
    uint64_t now = profile_now_ms();
    profile->unit_end = now;
    // Measured from the latest begin; a backward clock step counts as 0.
    uint64_t duration = now >= profile->unit_start ? now - profile->unit_start : 0;
    note_time(duration, &profile->unit_total, &profile->unit_min, &profile->unit_max);
}

void _profile_check_output(profile_data* profile, uint32_t id) {
    if (profile == nullptr) {
        return;
    }
    profile->display_id = id;
    uint64_t now = profile_now_ms();
    // The first call only opens the first window.
    if (profile->window_start == 0) {
        profile->window_start = now;
        return;
    }
    // Outputs only when more than 1000 ms have passed: with window_start 5000, now 6001 outputs
    // and now 6000 waits; a backward clock step waits too.
    if (now <= profile->window_start || now - profile->window_start <= 1000) {
        return;
    }
    // For example 300 ms total over 30 units gives 10 ms; a window with no units gives 0.
    uint64_t average = profile->units != 0 ? profile->unit_total / profile->units : 0;
    // File and log are alternatives: a profile writing a file never logs windows or keeps the
    // 60-window sums.
    if (writes_file(profile)) {
        write_file_line(profile, id, average);
    } else {
        log_window(profile, id, average);
    }
    clear_window(profile, now);
}
