// lomacy's start-up configuration: the session number from the command line,
// the tuning file lomacy.conf, the policy accessors of the session's
// configuration fields, and the exit codes of a session.
#pragma once

#include <winpr/ini.h>
#include <winpr/wtypes.h>

#include <cstddef>

// The session's sequence number; -1 until the command line gave one.
extern int seqence_num;

// Reads -s N, -sN, --udsNum N or --udsNum=N (blanks around N allowed; a later
// occurrence wins) into seqence_num and binds the session log to it. 0 when
// a number was given, -1 otherwise; a value that is no whole number is
// refused and leaves seqence_num as it was.
int process_cmd_line(int argc, char** argv);

// The twenty tuning settings of lomacy.conf, in the file's order.
struct lomacy_conf {
    UINT32 enable_trace_borderwin;
    UINT32 enable_trace_rapp_msg;
    UINT32 enable_trace_x11event;
    UINT32 enable_trace_x11event_motion;
    UINT32 enable_trace_cursor;
    UINT32 enable_cost_borderwin;
    UINT32 enable_dump_bitmap;
    UINT32 enable_debug_ignore_end;
    UINT32 border_window_type;
    UINT32 border_width;
    UINT32 border_color;
    UINT32 enable_fixed_subtab;
    UINT32 subtab_rect_type;
    UINT32 x11_create_wait_time;
    UINT32 create_wait_time;
    UINT32 poschange_wait_time;
    UINT32 lbrelease_wait_time;
    UINT32 drag_area_height;
    UINT32 draw_border_type;
    UINT32 wait_state_time;
};

// The process's settings, read by main before the client context exists and
// read-only afterwards.
extern lomacy_conf g_lomacy_conf;

// Sets the defaults, then reads the file; 0 when it was read, -1 when not
// (the defaults stand).
int parse_lomacy_conf(const char* path, lomacy_conf* conf);
void show_lomacy_conf(const lomacy_conf* conf);
// One key into one setting: strtol's base 0 (0x.. hexadecimal, 0.. octal);
// an absent key or text without a leading number leaves the value.
void conf_get_int(wIniFile* ini, const char* section, const char* key, UINT32* value);

bool is_clipboard_enabled(UINT32 mapClipboard);
bool is_allow_copy_from_server(UINT32 mapClipboard);
bool is_allow_copy_to_server(UINT32 mapClipboard);
bool is_local_ime(UINT32 imeMode);
bool is_diskmap_enabled(UINT32 mapDisk);
bool is_diskmap_read_only(UINT32 mapDisk);

// The first 128 characters of text as 64 bytes (a character that is no
// hexadecimal digit counts 0; a text shorter than 128 characters is read to
// its end, the rest counting 0). Always TRUE.
BOOL xf_hex_decode(BYTE out[64], const char* text);

// The 192-byte tunnel record the secure-tunnel connection reads, from the
// session's fields (`twfid` the 32-byte cookie field, `vdcHost` the host
// field whose address the record carries, so it must outlive the record).
// False, with "sslvpn config arguments error.", when sslctx has fewer than
// 128 characters. The record holds secrets and is never logged.
constexpr size_t kTunnelRecordSize = 192;
bool ssl_vpn_info_init(BYTE record[kTunnelRecordSize], const char* sslctx, const char twfid[32],
                       const char* vdiUser, const char* vdcHost, UINT32 vdcPort);

// The process exit code for the client thread's exit code.
int xf_exit_code_from_disconnect_reason(UINT32 reason);
// The client thread's exit code for a failed connection's last error.
int xf_exit_code_from_last_error(UINT32 lastError);
