// Frame-time statistics of one measured place (network receive, decoding,
// rendering): unit durations and the gaps between unit starts, printed once
// a second to the log or written to the place's own file.
#pragma once

#include <cstdint>

enum qiro_profile_type {
    QIRO_PROFILE_NETWORK = 0,
    QIRO_PROFILE_DECODE = 1,
    QIRO_PROFILE_RENDER_LOAD = 2,
    QIRO_PROFILE_RENDER = 3,
};

struct profile_data {
    uint32_t display_id;
    uint32_t debug_test_table;
    uint32_t profile_type;
    uint32_t is_print_between_fps;
    uint32_t window_count;
    uint64_t previous_start;
    uint64_t between_max;
    uint64_t between_min;
    uint64_t between_total;
    uint32_t summed_total;
    uint32_t summed_units;
    uint64_t units;
    uint64_t unit_start;
    uint64_t unit_end;
    uint64_t unit_max;
    uint64_t unit_min;
    uint64_t unit_total;
    uint64_t window_start;
};

// Null when print is not 1.
profile_data* _profile_init(uint32_t print, uint32_t in_files, uint32_t between, uint32_t type);
void _profile_uinit(profile_data* profile);
void _profile_begin(profile_data* profile);
void _profile_end(profile_data* profile);
void _profile_check_output(profile_data* profile, uint32_t id);

// Wall-clock milliseconds; tests put their own clock in place (null: the real one).
uint64_t profile_now_ms();
void qiro_profile_set_clock(uint64_t (*clock)());
