/*
 * Reads the session number from the command line, the tuning file into lomacy_conf, and turns
 * session fields into policy answers, a tunnel record and exit codes. The table kKeys drives
 * parse_lomacy_conf twice: once to set every default, then to let each present key override it
 * through conf_get_int and safe_strtol. The policy accessors test bit masks only, and the two
 * exit-code mappers are pure lookups with a fixed fallback. Only process_cmd_line and the two
 * globals hold state.
 */
#include "xf_config.h"

#include <getopt.h>
#include <winpr/wlog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Torvin/Number.h"
#include "Torvin/Util.h"
#include "xf_rdp_ext.h"

#define MSG_TAG "com.freerdp.client.client.message"
#define CONF_TAG "lomacy_conf"

int seqence_num = -1;
lomacy_conf g_lomacy_conf;

int process_cmd_line(int argc, char** argv) {
    static const option longOptions[] = {{"udsNum", required_argument, nullptr, 's'},
                                         {nullptr, 0, nullptr, 0}};
    optind = 0;  // a fresh scan, also when called again
    // With opterr zero getopt prints nothing itself; an unknown option comes back as '?' and is
    // only logged here.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "s:", longOptions, nullptr)) != -1) {
        if (opt != 's') {
            WLog_WARN(MSG_TAG, "unknown opt %d", opt);
            continue;
        }
        // hastor hands "-s N " as one argument: blanks may stand around N.
        std::string value = optarg != nullptr ? optarg : "";
        // Only trailing blanks are cut; an all-blank value becomes empty, because npos plus one is
        // zero.
        value.erase(value.find_last_not_of(" \t") + 1);
        long long number = 0;
        if (!torvin::ParseWholeDecimal(value, INT32_MIN, INT32_MAX, number)) {
            WLog_ERR(MSG_TAG, "invalid s parameter");
            continue;
        }
        // The parse bounds the number to INT32_MIN..INT32_MAX, so this narrowing cannot change it.
        seqence_num = static_cast<int>(number);
        WLog_GetRootBySN(seqence_num);
        WLog_INFO(MSG_TAG, "seqence_num:%d", seqence_num);
    }
    // A command line that explicitly passes -1 therefore fails just like one without -s.
    if (seqence_num == -1) {
        WLog_ERR(MSG_TAG, "get s parameter failed");
        return -1;
    }
    return 0;
}

namespace {

// One setting: its ini section and key, the lomacy_conf member it fills through a pointer to
// member, and the value it starts from.
struct ConfKey {
    const char* section;
    const char* key;
    UINT32 lomacy_conf::*field;
    UINT32 defaultValue;
};

const ConfKey kKeys[] = {
    {"debug", "enable_trace_borderwin", &lomacy_conf::enable_trace_borderwin, 0},
    {"debug", "enable_trace_rapp_msg", &lomacy_conf::enable_trace_rapp_msg, 0},
    {"debug", "enable_trace_x11event", &lomacy_conf::enable_trace_x11event, 0},
    {"debug", "enable_trace_x11event_motion", &lomacy_conf::enable_trace_x11event_motion, 0},
    {"debug", "enable_trace_cursor", &lomacy_conf::enable_trace_cursor, 0},
    {"debug", "enable_cost_borderwin", &lomacy_conf::enable_cost_borderwin, 0},
    {"debug", "enable_dump_bitmap", &lomacy_conf::enable_dump_bitmap, 0},
    {"debug", "enable_debug_ignore_end", &lomacy_conf::enable_debug_ignore_end, 0},
    {"border_window", "type", &lomacy_conf::border_window_type, 0},
    {"border_window", "border_width", &lomacy_conf::border_width, 4},
    {"border_window", "border_color", &lomacy_conf::border_color, 0xffbebebe},
    {"border_window", "enable_fixed_subtab", &lomacy_conf::enable_fixed_subtab, 1},
    {"border_window", "subtab_rect_type", &lomacy_conf::subtab_rect_type, 2},
    {"border_window", "x11_create_wait_time", &lomacy_conf::x11_create_wait_time, 0},
    {"border_window", "create_wait_time", &lomacy_conf::create_wait_time, 1000},
    {"border_window", "poschange_wait_time", &lomacy_conf::poschange_wait_time, 200},
    {"border_window", "lbrelease_wait_time", &lomacy_conf::lbrelease_wait_time, 5000},
    {"border_window", "drag_area_height", &lomacy_conf::drag_area_height, 100},
    {"border_window", "draw_border_type", &lomacy_conf::draw_border_type, 1},
    {"rapp", "wait_state_time", &lomacy_conf::wait_state_time, 500},
};

// strtol's base-0 reading with its checks; false leaves the value.
bool safe_strtol(const char* text, long* value, const char* section, const char* key) {
    char* end = nullptr;
    // strtol sets errno only on a range error, so it is cleared first to tell that case apart from
    // a stale value.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0) {
        WLog_WARN(CONF_TAG, "strtol fail, error %d(%s), val %ld, str %s", errno, strerror(errno), v,
                  text);
        WLog_WARN(CONF_TAG, "safe_strtoi fail, session %s, key %s, str %s", section, key, text);
        return false;
    }
    if (end == text) {
        WLog_WARN(CONF_TAG, "strtol fail, no digits were found, str %s", text);
        WLog_WARN(CONF_TAG, "safe_strtoi fail, session %s, key %s, str %s", section, key, text);
        return false;
    }
    // Trailing text is accepted with a note: "200ms" yields 200.
    if (*end != '\0') {
        WLog_INFO(CONF_TAG, "strtol ok, str %s, val %ld, but further characters after number: %s",
                  text, v, end);
    }
    *value = v;
    return true;
}

}  // namespace

void conf_get_int(wIniFile* ini, const char* section, const char* key, UINT32* value) {
    const char* text = IniFile_GetKeyValueString(ini, section, key);
    long number = 0;
    if (text == nullptr || !safe_strtol(text, &number, section, key)) {
        return;
    }
    // The long is cut to 32 bits, so "-1" is stored as 0xffffffff and "0xffbebebe" keeps its full
    // value.
    const UINT32 cut = static_cast<UINT32>(number);
    if (cut != *value) {
        WLog_INFO(CONF_TAG, "conf %s:%s, change from %d to %d", section, key,
                  static_cast<int>(*value), static_cast<int>(cut));
        *value = cut;
    }
}

int parse_lomacy_conf(const char* path, lomacy_conf* conf) {
    // Defaults are set before the file is opened, so every failure path below still leaves a
    // complete configuration.
    for (const ConfKey& k : kKeys) {
        conf->*k.field = k.defaultValue;
    }
    wIniFile* ini = IniFile_New();
    if (ini == nullptr) {
        WLog_ERR(CONF_TAG, "IniFile_New() failed!");
        return -1;
    }
    if (IniFile_ReadFile(ini, path) < 0) {
        WLog_ERR(CONF_TAG, "failed to parse ini file: %s", path);
        IniFile_Free(ini);
        return -1;
    }
    // Keys absent from the file, or not starting with a number, keep the default just set.
    for (const ConfKey& k : kKeys) {
        conf_get_int(ini, k.section, k.key, &(conf->*k.field));
    }
    WLog_INFO(CONF_TAG, "parse conf ok, path %s", path);
    IniFile_Free(ini);
    return 0;
}

void show_lomacy_conf(const lomacy_conf* c) {
    WLog_INFO(CONF_TAG,
              "[debug] enable_trace_borderwin=%u enable_trace_rapp_msg=%u "
              "enable_trace_x11event=%u enable_trace_x11event_motion=%u enable_trace_cursor=%u "
              "enable_cost_borderwin=%u enable_dump_bitmap=%u",
              c->enable_trace_borderwin, c->enable_trace_rapp_msg, c->enable_trace_x11event,
              c->enable_trace_x11event_motion, c->enable_trace_cursor, c->enable_cost_borderwin,
              c->enable_dump_bitmap);
    WLog_INFO(CONF_TAG,
              "[border_window] type=%u border_width=%u border_color=0x%x enable_fixed_subtab=%u "
              "subtab_rect_type=%u x11_create_wait_time=%u create_wait_time=%u "
              "poschange_wait_time=%u lbrelease_wait_time=%u drag_area_height=%u "
              "draw_border_type=%u",
              c->border_window_type, c->border_width, c->border_color, c->enable_fixed_subtab,
              c->subtab_rect_type, c->x11_create_wait_time, c->create_wait_time,
              c->poschange_wait_time, c->lbrelease_wait_time, c->drag_area_height,
              c->draw_border_type);
    WLog_INFO(CONF_TAG, "[rapp] wait_state_time=%u", c->wait_state_time);
}

bool is_clipboard_enabled(UINT32 mapClipboard) {
    // Bit 0 is the master switch; the two direction checks below each require it as well.
    return (mapClipboard & 0x1) != 0;
}

bool is_allow_copy_from_server(UINT32 mapClipboard) {
    // Bits 0 and 1 both set: 3 or 7 allow, 2 does not, because bit 0 is clear.
    return (mapClipboard & 0x3) == 0x3;
}

bool is_allow_copy_to_server(UINT32 mapClipboard) {
    // Bits 0 and 2 both set: 5 allows, 4 does not.
    return (mapClipboard & 0x5) == 0x5;
}

bool is_local_ime(UINT32) {
    return false;
}

bool is_diskmap_enabled(UINT32 mapDisk) {
    return (mapDisk & 0x1) != 0;
}

bool is_diskmap_read_only(UINT32 mapDisk) {
    // Bit 0 set and bit 1 clear: 1 gives read-only, 3 does not.
    return (mapDisk & 0x3) == 0x1;
}

BOOL xf_hex_decode(BYTE out[64], const char* text) {
    // Never past the text's end, whatever its length.
    const size_t available = text != nullptr ? strnlen(text, 128) : 0;
    for (size_t i = 0; i < 64; i++) {
        // Positions past the available text read as '0': for "ab" out[0] is 0xab and the other 63
        // bytes are 0.
        const char high = 2 * i < available ? text[2 * i] : '0';
        const char low = 2 * i + 1 < available ? text[2 * i + 1] : '0';
        out[i] = static_cast<BYTE>((FromHex(static_cast<unsigned char>(high)) << 4) |
                                   FromHex(static_cast<unsigned char>(low)));
    }
    return TRUE;
}

bool ssl_vpn_info_init(BYTE record[kTunnelRecordSize], const char* sslctx, const char twfid[32],
                       const char* vdiUser, const char* vdcHost, UINT32 vdcPort) {
    // sslctx must supply all 128 hex characters the 64-byte key needs; shorter text is refused
    // before anything is written.
    if (sslctx == nullptr || strnlen(sslctx, 128) < 128 || twfid == nullptr || vdiUser == nullptr ||
        vdcHost == nullptr) {
        WLog_ERR(MSG_TAG, "sslvpn config arguments error.");
        return false;
    }
    // The record is zeroed first, so unwritten gaps and the tail of a short user name read as
    // zero.
    memset(record, 0, kTunnelRecordSize);
    memcpy(record, twfid, 16);
    memcpy(record + 16, twfid, 16);
    memcpy(record + 48, twfid, 16);
    memcpy(record + 32, twfid + 16, 16);
    BYTE key[64];
    xf_hex_decode(key, sslctx);
    const size_t userLength = strnlen(vdiUser, 100);
    // The name is capped at 100 bytes, so it spans at most 76..175 and never reaches the proxy
    // type at 176.
    memcpy(record + 76, vdiUser, userLength);
    // These two copies come after the cookie copies at offsets 0 and 32, so those two 16-byte
    // fields end up holding the key's last 16 bytes.
    memcpy(record, key + 48, 16);
    memcpy(record + 32, key + 48, 16);
    // The decoded key is wiped once its bytes have been copied into the record.
    memset(key, 0, sizeof key);
    WLog_INFO(MSG_TAG, "sslvpn config arguments success.");
    const uintptr_t host = reinterpret_cast<uintptr_t>(vdcHost);
    // The host's pointer value fills offsets 64..71 on a 64-bit build, and the port follows at
    // 72..75, just before the user field at 76.
    memcpy(record + 64, &host, sizeof host);
    memcpy(record + 72, &vdcPort, sizeof vdcPort);
    const UINT32 proxyType = 10;
    memcpy(record + 176, &proxyType, sizeof proxyType);
    WLog_INFO(MSG_TAG, "hostname=%s", vdcHost);
    WLog_INFO(MSG_TAG, "port=%d", static_cast<int>(vdcPort));
    WLog_INFO(MSG_TAG, "username=%.*s", static_cast<int>(userLength), vdiUser);
    WLog_INFO(MSG_TAG, "proxy_type=%d", static_cast<int>(proxyType));
    WLog_INFO(MSG_TAG, "sslvpn config arguments success.");
    return true;
}

int xf_exit_code_from_disconnect_reason(UINT32 reason) {
    // Zero and 128..159 pass through unchanged; these ranges are checked in this order.
    if (reason == 0 || (reason >= 128 && reason <= 159)) {
        return static_cast<int>(reason);
    }
    if (reason >= 256 && reason <= 266) {
        // 256..266 map to negative codes: 256 gives -16 and 266 gives -6.
        return static_cast<int>(reason) - 272;
    }
    if (reason >= 4297 && reason <= 4499) {
        return 32;
    }
    // 1..12 pass through as well; anything else, such as 13..127 or 267, falls to 255.
    if (reason >= 1 && reason <= 12) {
        return static_cast<int>(reason);
    }
    return 255;
}

int xf_exit_code_from_last_error(UINT32 lastError) {
    static const struct {
        UINT32 error;
        int code;
    } kTable[] = {
        {0x20009, 132}, {0x2000C, 133}, {0x20014, 134}, {0x20018, 135}, {0x20001, 136},
        {0x20002, 137}, {0x20003, 138}, {0x20004, 139}, {0x20005, 140}, {0x20006, 141},
        {0x20007, 142}, {0x20008, 143}, {0x2000A, 144}, {0x2000B, 145}, {0x2000D, 147},
        {0x2000E, 148}, {0x20013, 149}, {0x20011, 150}, {0x20012, 151}, {0x2000F, 152},
        {0x20010, 153}, {0x20015, 154}, {0x20016, 155}, {0x20017, 156}, {0x20019, 157},
        {0x2001A, 158}, {0x2001B, 159},
    };
    // A linear scan over the 27 rows; each listed error maps to one code between 132 and 159.
    for (const auto& row : kTable) {
        if (row.error == lastError) {
            return row.code;
        }
    }
    // Any error without a row, zero included, gives 131.
    return 131;
}
