// Shell messages between lomacy and the server's shell agent: a 10-byte
// header (type, window handle, body length) and a body whose listed fields
// travel big-endian. Messages are built and read in host order and converted
// as a whole just before they are written and right after they arrive.
#pragma once

#include <winpr/wtypes.h>

#include <cstddef>

#pragma pack(push, 1)
struct CMSG_HEADER {
    UINT16 type;
    UINT32 hwnd;
    UINT32 length;  // body bytes after the header
};
#pragma pack(pop)
static_assert(sizeof(CMSG_HEADER) == 10, "the header is 10 bytes on the wire");

constexpr size_t kShellHeaderSize = sizeof(CMSG_HEADER);

// Server to client.
enum : UINT16 {
    CMT_INIT_READY = 0x00,
    CMT_SHELL_CONFIG_OK = 0x02,
    CMT_SHELL_CONFIG_FAILED = 0x03,
    CMT_WINDOWMSG_BEGIN = 0x10,
    CMT_APPWINDOW_CREATE = 0x11,
    CMT_APPWINDOW_SET_TITLE = 0x12,
    CMT_APPWINDOW_SET_ICON = 0x13,
    CMT_APPWINDOW_DESTROY = 0x14,
    CMT_APPWINDOW_MINMAX = 0x15,
    CMT_APPWINDOW_DESTROY_RESULT = 0x16,
    CMT_APPWINDOW_SET_STYLE = 0x17,
    CMT_APPWINDOW_TOPMOSTCHANGED = 0x18,
    CMT_APPWINDOW_SWITCH = 0x19,
    CMT_WINDOW_HIDE = 0x20,
    CMT_WINDOW_POSCHANGE_RECT = 0x21,
    CMT_WINDOW_POSCHANGE_RGN = 0x22,
    CMT_TOPWIN_CREATE = 0x23,
    CMT_TOPWIN_ZORDERCHANGE = 0x24,
    CMT_TOPWIN_ACTIVATED = 0x25,
    CMT_TOPWIN_MOVESIZESTART = 0x26,
    CMT_TOPWIN_MOVESIZEEND = 0x27,
    CMT_WINDOW_POSCHANGE_RGN_EX = 0x28,
    CMT_WINDOWMSG_END = 0x2F,
    CMT_TRAY_NOTIFY = 0x30,
    CMT_SHOW_KBD = 0x31,
    CMT_ERROR_NOTIFY = 0x40,
    CMT_PROCESS_END = 0x41,
    CMT_BUBBLE_MSG = 0x42,
    CMT_LOG_PRINT = 0x43,
    CMT_DESKTOP_CHANGE = 0x50,
    CMT_SHELL_HEARTBEAT = 0x60,
    CMT_HBTIMEOUT_CHANGED = 0x61,
    CMT_HBTIMEOUT_CHANGE = 0x62,
    CMT_IME_CARETPOSCHANGE = 0x70,
    CMT_IME_CONTEXTCHANGE = 0x71,
    CMT_IME_CONTEXTCHANGEEX = 0x72,
    CMT_PRINT_JOB_ADD = 0x80,
    CMT_PRINT_JOB_STATECHANGE = 0x81,
    CMT_PRINT_SETOPTION = 0x82,
    CMT_PRINT_FILE_BEGIN = 0x83,
    CMT_PRINT_FILE_DATA = 0x84,
    CMT_PRINT_FILE_END = 0x85,
    CMT_PRIV_DISK_MAP_RESULT = 0x90,
    CMT_LOGON_STATE = 0xA0,
    CMT_LOGON_ERROR = 0xA1,
    CMT_LOGON_LOG = 0xA2,
    CMT_SERVER_VERSION = 0xB0,
    CMT_DISCONNECT_VDCLIENT = 0xB1,
    CMT_WINDOW_TITLEBAR = 0xC0,
    CMT_WINDOW_MIN_MAX_SIZE = 0xC1,
    CMT_BORDERWIN_MOVESIZE_START = 0xC2,
    CMT_BORDERWIN_MOVESIZE_END = 0xC3,
    CMT_BORDERWIN_MOVESIZE_INIT = 0xC4,
    CMT_BORDERWIN_POS_OK = 0xC5,
    CMT_WINDOW_BORDER_SIZE = 0xC6,
};

// Client to server.
enum : UINT16 {
    CMT_START_APP = 0xF000,
    CMT_SET_WORKAREA = 0xF001,
    CMT_STOP_RAPP = 0xF002,
    CMT_VDCLIENT_VERSION = 0xF003,
    CMT_CLOSE_DESKTOP = 0xF004,
    CMT_LOGOFF_SESSION = 0xF00F,
    CMT_SEND_WINDOWMSG = 0xF010,
    CMT_SEND_TRAYMSG = 0xF011,
    CMT_RCLICK_TASKBUTTON = 0xF012,
    CMT_CLIENT_WINDOW_MOVE = 0xF013,
    CMT_CLIENT_GET_ALL_POSCHANGE = 0xF014,
    CMT_CLIENT_LOSTFOCUS = 0xF020,
    CMT_SHELLWINDOW_HSROLL = 0xF021,
    CMT_SHELLWINDOW_DESTORY = 0xF022,
    CMT_SHELLWINDOW_TOPMOST = 0xF023,
    CMT_SHELLWINDOW_KILL = 0xF024,
    CMT_CLIENT_HEARTBEAT = 0xF030,
    CMT_CLIENT_SET_OPTION = 0xF041,
    CMT_SESSION_CONFIG_OK = 0xF04F,
    CMT_IME_SETINPUTSTR = 0xF051,
    CMT_IME_SPECIALKEY = 0xF052,
    CMT_PRINT_PAGEOPTION = 0xF061,
    CMT_PRINT_JOB_CANCEL = 0xF062,
    CMT_NEW_PRINTJOB_RECIEVED = 0xF063,
    CMT_KEYBOARD_MSG = 0xF064,
    CMT_LOGON_INFO = 0xF070,
    CMT_HOST_BYTE_ORDER = 0xEEEE,
    CMT_NETWORK_BYTE_ORDER = 0xFFFF,
};

// The names the send and receive traces use; "unknow" for any other value.
const char* CMSG_ClientTypeName(UINT16 type);
const char* CMSG_ServerTypeName(UINT16 type);

// Writes the three header fields in host order at the start of message.
void CMSG_MakeHeader(BYTE* message, UINT16 type, UINT32 hwnd, UINT32 length);

// Converts a whole message of `size` bytes (header and body) in place, the
// header first, then the body fields of its type; a field is converted only
// when it lies inside both the header's length and the bytes at hand. Each
// returns message, or null (with nothing converted) when fewer than 10 bytes
// are at hand or the header's length reaches beyond them.
BYTE* RdpMsg_HostToNetwork(BYTE* message, size_t size);
BYTE* RdpMsg_NetworkToHost(BYTE* message, size_t size);
// Either of the two for a machine of the given byte order (the two above
// use this machine's), so that both kinds can be checked on either.
BYTE* RdpMsg_Convert(BYTE* message, size_t size, bool toNetwork, bool hostBigEndian);
