/*
 * Converts shell messages between host and network byte order in place, and names message types
 * for traces. RdpMsg_Convert reads the type and length in the order the header currently has,
 * swaps the three header fields, then asks BodyFields for the body layout of that type (for some
 * types, of that length too) and swaps each listed 2- or 4-byte field that fits inside the body.
 * Bytes not listed, such as text and byte arrays, are left as they are. The two wrappers at the
 * end pass this machine's byte order, fixed at compile time. RdpMsg_Convert takes the order as a
 * parameter.
 */
#include "xf_shell_msg.h"

#include <cstring>
#include <initializer_list>

namespace {

// One body integer: its byte offset from the start of the body and its width.
struct Field {
    UINT16 offset;
    UINT8 width;  // 2 or 4
};

// A view of one constant layout array. A count of zero means no body field is touched.
struct Fields {
    const Field* begin;
    size_t count;
};

// Exists only to give kNothing a non-null begin. Its count of zero keeps this entry from ever
// being read.
constexpr Field kNone[] = {{0, 0}};
constexpr Field kU32At0[] = {{0, 4}};
constexpr Field kU16At0[] = {{0, 2}};
constexpr Field kTwoU16[] = {{0, 2}, {2, 2}};
constexpr Field kU32x2[] = {{0, 4}, {4, 4}};
constexpr Field kU32x3[] = {{0, 4}, {4, 4}, {8, 4}};
constexpr Field kU32x4[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}};
constexpr Field kU32x5[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}};
constexpr Field kU32x6[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}};
constexpr Field kU32x7[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}};
// Seven leading words, then one at 156. The bytes from 28 to 155 are not converted.
constexpr Field kAppWindowCreate[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4},
                                      {16, 4}, {20, 4}, {24, 4}, {156, 4}};
constexpr Field kU32x8[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}};
constexpr Field kU32x9[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4},
                            {20, 4}, {24, 4}, {28, 4}, {32, 4}};
// The fields after the first start at odd offsets, so byte 4 and the bytes from 17 to 144 keep
// their order.
constexpr Field kTrayNotify[] = {{0, 4}, {5, 4}, {9, 4}, {13, 4}, {145, 4}};
// Mixed widths: one 4-byte field, then 2-byte fields, with another 4-byte field at 8.
constexpr Field kPrintFileBegin[] = {{0, 4},  {4, 2},  {6, 2},  {8, 4},  {12, 2},
                                     {14, 2}, {16, 2}, {18, 2}, {20, 2}, {22, 2}};
constexpr Field kU16x6[] = {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}};

// Deduces the count from the array, so a table and its length cannot drift apart.
template <size_t N>
constexpr Fields Of(const Field (&fields)[N]) {
    return Fields{fields, N};
}

constexpr Fields kNothing{kNone, 0};

// The body fields of a type that travel big-endian; some types have a
// layout per body length.
Fields BodyFields(UINT16 type, UINT32 length) {
    // For 0x21 and 0xF013, a 20-byte body gets five words and a 24-byte body six. For 0x40, 12
    // bytes gets three and 536 gets four. Any other length for these types, and any unlisted type,
    // converts only the header.
    switch (type) {
        case 0x13:
        case 0x15:
        case 0x18:
        case 0x43:
        case 0x50:
        case 0x71:
        case 0x72:
        case 0xF002:
        case 0xF021:
            return Of(kU32At0);
        case 0x42:
        case 0xB0:
        case 0xF052:
            return Of(kU16At0);
        case 0xF003:
            return Of(kTwoU16);
        case 0x16:
        case 0x41:
        case 0x70:
        case 0x85:
        case 0xF012:
        case 0xF020:
            return Of(kU32x2);
        case 0x31:
        case 0x81:
        case 0xF000:
        case 0xF010:
            return Of(kU32x3);
        case 0x80:
        case 0xC1:
        case 0xC6:
        case 0xF001:
        case 0xF041:
            return Of(kU32x4);
        case 0xF011:
            return Of(kU32x5);
        case 0x22:
            return Of(kU32x6);
        case 0x28:
        case 0xC0:
            return Of(kU32x7);
        case 0x11:
            return Of(kAppWindowCreate);
        case 0xC2:
            return Of(kU32x8);
        case 0x23:
            return Of(kU32x9);
        case 0x30:
            return Of(kTrayNotify);
        case 0x83:
            return Of(kPrintFileBegin);
        case 0xF061:
            return Of(kU16x6);
        case 0x21:
        case 0xF013:
            return length == 20 ? Of(kU32x5) : length == 24 ? Of(kU32x6) : kNothing;
        case 0x40:
            return length == 12 ? Of(kU32x3) : length == 536 ? Of(kU32x4) : kNothing;
        default:
            return kNothing;
    }
}

// Fields are read and written with an explicit byte order, so that the
// conversion is the same on a little- and a big-endian machine: on a
// big-endian one host order already is network order and nothing moves.
UINT32 Load(const BYTE* p, size_t width, bool bigEndian) {
    // Builds the value most significant byte first. For bytes 12 34 of width 2, big-endian reads
    // p[0] first and gives 0x1234, while little-endian reads p[1] first and gives 0x3412.
    UINT32 v = 0;
    for (size_t i = 0; i < width; i++) {
        const size_t at = bigEndian ? i : width - 1 - i;
        v = (v << 8) | p[at];
    }
    return v;
}

// Emits the low byte first. In big-endian order it goes to the last position, so 0x1234 of width 2
// becomes p[0]=0x12, p[1]=0x34.
void Store(BYTE* p, size_t width, UINT32 v, bool bigEndian) {
    for (size_t i = 0; i < width; i++) {
        const size_t at = bigEndian ? width - 1 - i : i;
        p[at] = static_cast<BYTE>(v >> (8 * i));
    }
}

// The source order is the host's when going to the network and big-endian when coming back; the
// target is the other one. On a little-endian host, bytes 34 12 load as 0x1234 and are stored as
// 12 34. When both orders match, the same bytes are rewritten.
void ConvertField(BYTE* p, size_t width, bool toNetwork, bool hostBigEndian) {
    const bool from = toNetwork ? hostBigEndian : true;
    const bool to = toNetwork ? true : hostBigEndian;
    Store(p, width, Load(p, width, from), to);
}

// Uses the byte-order macros predefined by GCC and Clang.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

}  // namespace

BYTE* RdpMsg_Convert(BYTE* message, size_t size, bool toNetwork, bool hostBigEndian) {
    // Fewer than 10 bytes cannot hold the header, so nothing is touched.
    if (message == nullptr || size < kShellHeaderSize) {
        return nullptr;
    }
    // The type and length as they stand now choose the body layout.
    const bool current = toNetwork ? hostBigEndian : true;
    // Both values must be read before the header is converted below, since converting it changes
    // how they would decode.
    const UINT16 type = static_cast<UINT16>(Load(message, 2, current));
    const UINT32 length = Load(message + 6, 4, current);
    // size is at least 10 here, so the subtraction cannot wrap. Because this check comes before
    // any write, a null return leaves the buffer exactly as given; for example, size 30 with
    // length 21 is refused.
    if (length > size - kShellHeaderSize) {
        return nullptr;
    }
    ConvertField(message, 2, toNetwork, hostBigEndian);
    ConvertField(message + 2, 4, toNetwork, hostBigEndian);
    ConvertField(message + 6, 4, toNetwork, hostBigEndian);
    Fields fields = BodyFields(type, length);
    BYTE* body = message + kShellHeaderSize;
    for (size_t i = 0; i < fields.count; i++) {
        const Field& f = fields.begin[i];
        // A field must end within the announced length. The field at 156 of kAppWindowCreate is
        // converted only when length is at least 160, and since length is at most size minus 10,
        // each write stays inside the buffer.
        if (static_cast<size_t>(f.offset) + f.width <= length) {
            ConvertField(body + f.offset, f.width, toNetwork, hostBigEndian);
        }
    }
    return message;
}

namespace {

// Pairs a type value with its enumerator spelling for traces.
struct Name {
    UINT16 type;
    const char* name;
};

// Expands to the value and its own spelling, so the table cannot name a value wrongly.
#define NAME(x) \
    { x, #x }
// Message types the server sends, looked up by CMSG_ServerTypeName.
const Name kServerNames[] = {
    NAME(CMT_INIT_READY),
    NAME(CMT_SHELL_CONFIG_OK),
    NAME(CMT_SHELL_CONFIG_FAILED),
    NAME(CMT_WINDOWMSG_BEGIN),
    NAME(CMT_APPWINDOW_CREATE),
    NAME(CMT_APPWINDOW_SET_TITLE),
    NAME(CMT_APPWINDOW_SET_ICON),
    NAME(CMT_APPWINDOW_DESTROY),
    NAME(CMT_APPWINDOW_MINMAX),
    NAME(CMT_APPWINDOW_DESTROY_RESULT),
    NAME(CMT_APPWINDOW_SET_STYLE),
    NAME(CMT_APPWINDOW_TOPMOSTCHANGED),
    NAME(CMT_APPWINDOW_SWITCH),
    NAME(CMT_WINDOW_HIDE),
    NAME(CMT_WINDOW_POSCHANGE_RECT),
    NAME(CMT_WINDOW_POSCHANGE_RGN),
    NAME(CMT_TOPWIN_CREATE),
    NAME(CMT_TOPWIN_ZORDERCHANGE),
    NAME(CMT_TOPWIN_ACTIVATED),
    NAME(CMT_TOPWIN_MOVESIZESTART),
    NAME(CMT_TOPWIN_MOVESIZEEND),
    NAME(CMT_WINDOW_POSCHANGE_RGN_EX),
    NAME(CMT_WINDOWMSG_END),
    NAME(CMT_TRAY_NOTIFY),
    NAME(CMT_SHOW_KBD),
    NAME(CMT_ERROR_NOTIFY),
    NAME(CMT_PROCESS_END),
    NAME(CMT_BUBBLE_MSG),
    NAME(CMT_LOG_PRINT),
    NAME(CMT_DESKTOP_CHANGE),
    NAME(CMT_SHELL_HEARTBEAT),
    NAME(CMT_HBTIMEOUT_CHANGED),
    NAME(CMT_HBTIMEOUT_CHANGE),
    NAME(CMT_IME_CARETPOSCHANGE),
    NAME(CMT_IME_CONTEXTCHANGE),
    NAME(CMT_IME_CONTEXTCHANGEEX),
    NAME(CMT_PRINT_JOB_ADD),
    NAME(CMT_PRINT_JOB_STATECHANGE),
    NAME(CMT_PRINT_SETOPTION),
    NAME(CMT_PRINT_FILE_BEGIN),
    NAME(CMT_PRINT_FILE_DATA),
    NAME(CMT_PRINT_FILE_END),
    NAME(CMT_PRIV_DISK_MAP_RESULT),
    NAME(CMT_LOGON_STATE),
    NAME(CMT_LOGON_ERROR),
    NAME(CMT_LOGON_LOG),
    NAME(CMT_SERVER_VERSION),
    NAME(CMT_DISCONNECT_VDCLIENT),
    NAME(CMT_WINDOW_TITLEBAR),
    NAME(CMT_WINDOW_MIN_MAX_SIZE),
    NAME(CMT_BORDERWIN_MOVESIZE_START),
    NAME(CMT_BORDERWIN_MOVESIZE_END),
    NAME(CMT_BORDERWIN_MOVESIZE_INIT),
    NAME(CMT_BORDERWIN_POS_OK),
    NAME(CMT_WINDOW_BORDER_SIZE),
};
// Message types the client sends, looked up by CMSG_ClientTypeName.
const Name kClientNames[] = {
    NAME(CMT_START_APP),
    NAME(CMT_SET_WORKAREA),
    NAME(CMT_STOP_RAPP),
    NAME(CMT_VDCLIENT_VERSION),
    NAME(CMT_CLOSE_DESKTOP),
    NAME(CMT_LOGOFF_SESSION),
    NAME(CMT_SEND_WINDOWMSG),
    NAME(CMT_SEND_TRAYMSG),
    NAME(CMT_RCLICK_TASKBUTTON),
    NAME(CMT_CLIENT_WINDOW_MOVE),
    NAME(CMT_CLIENT_GET_ALL_POSCHANGE),
    NAME(CMT_CLIENT_LOSTFOCUS),
    NAME(CMT_SHELLWINDOW_HSROLL),
    NAME(CMT_SHELLWINDOW_DESTORY),
    NAME(CMT_SHELLWINDOW_TOPMOST),
    NAME(CMT_SHELLWINDOW_KILL),
    NAME(CMT_CLIENT_HEARTBEAT),
    NAME(CMT_CLIENT_SET_OPTION),
    NAME(CMT_SESSION_CONFIG_OK),
    NAME(CMT_IME_SETINPUTSTR),
    NAME(CMT_IME_SPECIALKEY),
    NAME(CMT_PRINT_PAGEOPTION),
    NAME(CMT_PRINT_JOB_CANCEL),
    NAME(CMT_NEW_PRINTJOB_RECIEVED),
    NAME(CMT_KEYBOARD_MSG),
    NAME(CMT_LOGON_INFO),
    NAME(CMT_NETWORK_BYTE_ORDER),
};
#undef NAME

// Linear scan that returns the first match; any value not in the table gets "unknow".
template <size_t N>
const char* Find(const Name (&names)[N], UINT16 type) {
    for (const Name& n : names) {
        if (n.type == type) {
            return n.name;
        }
    }
    return "unknow";
}

}  // namespace

const char* CMSG_ClientTypeName(UINT16 type) {
    return Find(kClientNames, type);
}

const char* CMSG_ServerTypeName(UINT16 type) {
    return Find(kServerNames, type);
}

// Copies through memcpy, so message needs no alignment but must have at least 10 bytes. The fields
// are left in host order and the body is not touched.
void CMSG_MakeHeader(BYTE* message, UINT16 type, UINT32 hwnd, UINT32 length) {
    memcpy(message, &type, sizeof type);
    memcpy(message + 2, &hwnd, sizeof hwnd);
    memcpy(message + 6, &length, sizeof length);
}

// This machine's order, to the network, just before a message is written.
BYTE* RdpMsg_HostToNetwork(BYTE* message, size_t size) {
    return RdpMsg_Convert(message, size, true, kHostBigEndian);
}

// The network order back to this machine's, right after a message arrives.
BYTE* RdpMsg_NetworkToHost(BYTE* message, size_t size) {
    return RdpMsg_Convert(message, size, false, kHostBigEndian);
}
