/*
 * Runs the client's side of the shell channel: it builds outgoing shell messages in host order,
 * passes them to writer_, and dispatches incoming messages by header type. Four mutexes guard
 * separate state: reqMutex_ guards a pending application start (requesting_, startKey_), resMutex_
 * the per-resource process counts, winMutex_ the remote window list, and stateMutex_ the init flag
 * and single-process names. start_remote_application marks a start as pending and spawns a
 * watchdog thread that clears the mark after startLimit_ or when error_notify reports the matching
 * key. is_idle combines that mark with the two counts. Types the switch in handle_message does not
 * handle go to windowHandler_.
 */
#include "xf_shell_session.h"

#include <winpr/wlog.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "Torvin/LogStart.h"
#include "garvo/MvJsonRpc.h"
#include "nadrel/TaskBarIcon.h"
#include "xf_controller.h"
#include "xf_keyboard.h"
#include "xf_requests.h"
#include "xf_shell_msg.h"

#define TAG "com.freerdp.client.shell"

namespace {

// Body sizes in bytes of the messages built or read below. For error notify, 12 and 536 decide
// which fields are read.
constexpr size_t kVersionBody = 20;
constexpr size_t kWorkAreaBody = 16;
constexpr size_t kOptionBody = 48;
constexpr size_t kByteOrderBody = 20;
constexpr size_t kStartAppBody = 1252;
constexpr size_t kErrorNotifyShort = 12;
constexpr size_t kErrorNotifyFull = 536;
constexpr size_t kProcessEndBody = 8;
constexpr size_t kTextField = 260;

// Bits of the client option flags word; kOptionBase is set every time the option is sent.
constexpr UINT32 kOptionKeepTime = 0x01;
constexpr UINT32 kOptionBase = 0x18;
constexpr UINT32 kOptionBorderWindow = 0x40;

// Matched as substrings of the application name: a repeat start of any of these does not raise the
// process count.
const char* const kSingleProcessApps[] = {"iexplore.exe", "explorer.exe", "WINWORD.EXE",
                                          "EXCEL.EXE",    "msedge.exe",   "POWERPNT.EXE"};

// memcpy allows any offset, including an unaligned one; the value is written in host order.
template <typename T>
void Put(BYTE* body, size_t offset, T value) {
    std::memcpy(body + offset, &value, sizeof value);
}

// The read that mirrors Put, with the same alignment freedom and host order.
template <typename T>
T Get(const BYTE* body, size_t offset) {
    T value;
    std::memcpy(&value, body + offset, sizeof value);
    return value;
}

// Copies at most size-1 characters; the field stays NUL-padded.
void PutText(BYTE* field, size_t size, const std::string& text) {
    // Relies on the field being zeroed beforehand, as each buffer here is value-initialised, and
    // needs size of at least 1. A 300-character path in a 260-byte field keeps 259 characters, and
    // byte 259 stays zero.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// A fixed-width text field, cut at its first NUL or its last byte.
std::string GetText(const BYTE* field, size_t size) {
    // Searches only the first size-1 bytes, so a 260-byte field with no zero yields 259
    // characters. size must be at least 1.
    const BYTE* end = std::find(field, field + size - 1, BYTE{0});
    return std::string(reinterpret_cast<const char*>(field), end - field);
}

// Request id 0, with res_id sent as a decimal string; no reply is read.
void SendUkeyNotice(const char* method, const std::string& uksId, INT32 resid) {
    const std::string request = JsonRpcRequestText(method, 0, [&](MvJsonRpc& params) {
        params.Add("uks_id", uksId);
        params.Add("res_id", std::to_string(resid));
    });
    send_unixsocket_message(request, xf_hastor_socket_path(), nullptr);
}

}  // namespace

XfShellSession::XfShellSession(xf_context* xfc, xf_shell_settings* settings, xf_shell_writer writer,
                               std::chrono::milliseconds startLimit)
    : xfc_(xfc), settings_(settings), writer_(std::move(writer)), startLimit_(startLimit) {}

// Clears the pending mark first so the watchdog wakes at once. Joining first would wait up to
// startLimit_, and the thread, which captures this, must not outlive the object.
XfShellSession::~XfShellSession() {
    xf_shell_stop_request_ctrl();
    xf_shell_join_request_ctrl();
}

// Returns false when no writer was given; otherwise it returns whatever the writer reports.
bool XfShellSession::Send(const BYTE* message, size_t size) {
    if (!writer_) {
        WLog_ERR(TAG, "invalid context");
        return false;
    }
    return writer_(message, size);
}

void XfShellSession::send_vdclient_version(UINT16 version) {
    if (settings_ == nullptr) {
        WLog_ERR(TAG, "xfc is null");
        return;
    }
    // A 20-byte body holding two 16-bit values; the remaining 16 bytes stay zero.
    BYTE message[kShellHeaderSize + kVersionBody] = {};
    CMSG_MakeHeader(message, CMT_VDCLIENT_VERSION, 0, kVersionBody);
    BYTE* body = message + kShellHeaderSize;
    Put<UINT16>(body, 0, 6);
    Put<UINT16>(body, 2, version);
    if (!Send(message, sizeof message)) {
        WLog_ERR(TAG, "send vdclient version failed");
        return;
    }
    WLog_INFO(TAG, "send vdclient version %u", static_cast<unsigned>(version));
}

void XfShellSession::set_work_area() {
    if (settings_ == nullptr) {
        WLog_ERR(TAG, "xfc is null");
        return;
    }
    const xf_shell_settings& s = *settings_;
    // The body holds left, top, right and bottom. For x 0, y 40, width 1920 and height 1000, it is
    // 0, 40, 1920, 1040. The debug line below is logged even when the write fails.
    BYTE message[kShellHeaderSize + kWorkAreaBody] = {};
    CMSG_MakeHeader(message, CMT_SET_WORKAREA, 0, kWorkAreaBody);
    BYTE* body = message + kShellHeaderSize;
    Put<INT32>(body, 0, s.workX);
    Put<INT32>(body, 4, s.workY);
    Put<INT32>(body, 8, s.workX + s.workWidth);
    Put<INT32>(body, 12, s.workY + s.workHeight);
    if (!Send(message, sizeof message)) {
        WLog_ERR(TAG, "shell_virtual_channel_write failed");
    }
    WLog_DBG(TAG, "x=%d,y=%d,width=%d,height=%d", s.workX, s.workY, s.workWidth, s.workHeight);
}

void XfShellSession::set_ime_inputstring(const char* text, int length) {
    if (settings_ == nullptr) {
        WLog_ERR(TAG, "null xfc");
        return;
    }
    if (!writer_) {
        WLog_ERR(TAG, "null swCtx");
        return;
    }
    if (text == nullptr) {
        WLog_ERR(TAG, "null strBuffer");
        return;
    }
    if (length < 0) {
        WLog_ERR(TAG, "invalid strlen %d", length);
        return;
    }
    // The body is exactly length bytes with no terminator added, and a length of 0 sends the
    // header alone.
    std::vector<BYTE> message(kShellHeaderSize + static_cast<size_t>(length));
    CMSG_MakeHeader(message.data(), CMT_IME_SETINPUTSTR, 0, static_cast<UINT32>(length));
    std::memcpy(message.data() + kShellHeaderSize, text, static_cast<size_t>(length));
    if (!Send(message.data(), message.size())) {
        WLog_ERR(TAG, "shell_virtual_channel_write failed");
    }
}

void XfShellSession::logoff_session() {
    if (settings_ == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    // Header only, with a body length of 0.
    BYTE message[kShellHeaderSize] = {};
    CMSG_MakeHeader(message, CMT_LOGOFF_SESSION, 0, 0);
    if (!Send(message, sizeof message)) {
        WLog_ERR(TAG, "shell channel write failed");
        return;
    }
    WLog_INFO(TAG, "logoff_session write end");
}

void XfShellSession::start_remote_application(const std::shared_ptr<rapp_start_req>& request) {
    if (settings_ == nullptr || !request) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The low 32 bits of milliseconds since the epoch. It is stored before the message leaves, so
    // that error_notify can match the reply to this start.
    const UINT32 key = static_cast<UINT32>(now.count());
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        startKey_ = key;
    }
    // Body layout: resid at 0, key at 4, zero at 8, path at 12 (260 bytes), parameters at 272
    // (720), directory at 992 (260), ending at 992+260=1252.
    std::vector<BYTE> message(kShellHeaderSize + kStartAppBody);
    CMSG_MakeHeader(message.data(), CMT_START_APP, 0, kStartAppBody);
    BYTE* body = message.data() + kShellHeaderSize;
    Put<UINT32>(body, 0, static_cast<UINT32>(request->ResId));
    Put<UINT32>(body, 4, key);
    Put<UINT32>(body, 8, 0);
    PutText(body + 12, 260, request->AppPath);
    PutText(body + 272, 720, request->AppParam);
    PutText(body + 992, 260, request->AppDirectory);
    WLog_INFO(TAG, "psa->szAppPath:%s", GetText(body + 12, 260).c_str());
    WLog_INFO(TAG, "psa->szAppParam:%s", GetText(body + 272, 720).c_str());
    WLog_INFO(TAG, "psa->szAppDirectory:%s", GetText(body + 992, 260).c_str());
    // In progress before it leaves: the server's result may be handled on the
    // reader thread before this one runs again, and a start marked after its
    // result would keep the session busy for the whole limit.
    xf_shell_stop_request_ctrl();
    xf_shell_join_request_ctrl();
    WLog_INFO(TAG, "start request (%d) setRequesting ...", static_cast<int>(key));
    StartRequestCtrl();
    // When the write fails, the watchdog is cancelled so the session is not reported busy for the
    // whole limit.
    if (!Send(message.data(), message.size())) {
        WLog_ERR(TAG, "shell channel write failed");
        xf_shell_stop_request_ctrl();
        xf_shell_join_request_ctrl();
    }
}

// requesting_ is set before the thread exists, so is_idle reports busy at once. The predicate
// covers spurious wakeups and a stop that comes before the wait begins. After the deadline the
// flag is cleared anyway, so a start with no answer stops counting as busy after startLimit_.
void XfShellSession::StartRequestCtrl() {
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        requesting_ = true;
    }
    rappReqCtrl_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "rappReqCtrl");
        std::unique_lock<std::mutex> lock(reqMutex_);
        const auto deadline = std::chrono::steady_clock::now() + startLimit_;
        reqCond_.wait_until(lock, deadline, [this] { return !requesting_; });
        requesting_ = false;
    });
}

// True while a start awaits its result or its deadline.
bool XfShellSession::xf_shell_is_open_resource() {
    std::lock_guard<std::mutex> lock(reqMutex_);
    return requesting_;
}

// The flag changes under the lock before the notify, so the waiting predicate cannot miss it.
void XfShellSession::xf_shell_stop_request_ctrl() {
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        requesting_ = false;
    }
    reqCond_.notify_all();
}

void XfShellSession::xf_shell_join_request_ctrl() {
    // Joins only a thread that was started and not yet joined, so calling this twice is harmless.
    if (rappReqCtrl_.joinable()) {
        WLog_INFO(TAG, "wait for StartAppReqCtrl exit...");
        rappReqCtrl_.join();
    }
}

// Each count is taken under its own lock, one after another, so the result can combine different
// moments. For example, 0 resources, 1 window and no pending start gives false.
bool XfShellSession::is_idle() {
    size_t resCount = 0;
    size_t winCount = 0;
    bool opening = false;
    {
        std::lock_guard<std::mutex> lock(resMutex_);
        resCount = runningAppResSet_.size();
    }
    {
        std::lock_guard<std::mutex> lock(winMutex_);
        winCount = remoteWindowVector_.size();
    }
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        opening = requesting_;
    }
    WLog_DBG(TAG, "res_count: %u, win_count: %u, is opening res: %d",
             static_cast<unsigned>(resCount), static_cast<unsigned>(winCount), opening ? 1 : 0);
    return resCount == 0 && winCount == 0 && !opening;
}

bool XfShellSession::get_server_init_state() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return serverInit_;
}

// Leaves a pending start untouched.
void XfShellSession::clear_app_info_recorder() {
    {
        std::lock_guard<std::mutex> lock(resMutex_);
        runningAppResSet_.clear();
    }
    std::lock_guard<std::mutex> lock(winMutex_);
    remoteWindowVector_.clear();
}

void XfShellSession::remote_window_push_back(UINT32 hwnd) {
    std::lock_guard<std::mutex> lock(winMutex_);
    // Duplicates are kept, and remote_window_remove erases only the first matching entry.
    remoteWindowVector_.push_back(hwnd);
}

void XfShellSession::remote_window_remove(UINT32 hwnd) {
    std::lock_guard<std::mutex> lock(winMutex_);
    auto it = std::find(remoteWindowVector_.begin(), remoteWindowVector_.end(), hwnd);
    if (it != remoteWindowVector_.end()) {
        remoteWindowVector_.erase(it);
    }
}

bool XfShellSession::send_window_msg(UINT32 hwnd, UINT32 message, UINT32 wParam, UINT32 lParam) {
    // A 12-byte body: the message number, then wParam, then lParam.
    BYTE buffer[kShellHeaderSize + 12] = {};
    CMSG_MakeHeader(buffer, CMT_SEND_WINDOWMSG, hwnd, 12);
    BYTE* body = buffer + kShellHeaderSize;
    Put<UINT32>(body, 0, message);
    Put<UINT32>(body, 4, wParam);
    Put<UINT32>(body, 8, lParam);
    return Send(buffer, sizeof buffer);
}

bool XfShellSession::send_client_window_move(UINT32 hwnd, INT32 left, INT32 top, INT32 right,
                                             INT32 bottom, UINT32 showCommand) {
    // A 24-byte body: the rectangle at 4 to 16 and showCommand at 20, with the first four bytes
    // left zero.
    BYTE buffer[kShellHeaderSize + 24] = {};
    CMSG_MakeHeader(buffer, CMT_CLIENT_WINDOW_MOVE, hwnd, 24);
    BYTE* body = buffer + kShellHeaderSize;
    Put<INT32>(body, 4, left);
    Put<INT32>(body, 8, top);
    Put<INT32>(body, 12, right);
    Put<INT32>(body, 16, bottom);
    Put<UINT32>(body, 20, showCommand);
    return Send(buffer, sizeof buffer);
}

UINT32 XfShellSession::current_start_key() {
    std::lock_guard<std::mutex> lock(reqMutex_);
    return startKey_;
}

int XfShellSession::running_count(INT32 resid) {
    std::lock_guard<std::mutex> lock(resMutex_);
    auto it = runningAppResSet_.find(resid);
    // Returns -1 for an unknown resource, which is different from a count of 0.
    return it == runningAppResSet_.end() ? -1 : it->second;
}

std::vector<std::string> XfShellSession::single_process_names() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Returns a copy, so callers do not hold stateMutex_.
    return singleProcessNames_;
}

bool XfShellSession::handle_message(const BYTE* message, size_t size) {
    if (message == nullptr || size < kShellHeaderSize) {
        WLog_ERR(TAG, "shell message of %zu bytes has no header", size);
        return false;
    }
    CMSG_HEADER header;
    // memcpy avoids reading a packed, possibly unaligned header in place. The header must already
    // be in host order.
    std::memcpy(&header, message, sizeof header);
    // Bytes beyond the announced length are ignored, but fewer are refused: size 30 with length 25
    // returns false.
    if (header.length > size - kShellHeaderSize) {
        WLog_ERR(TAG, "shell message 0x%x announces %" PRIu32 " bytes, %zu arrived",
                 static_cast<unsigned>(header.type), header.length, size - kShellHeaderSize);
        return false;
    }
    const BYTE* body = message + kShellHeaderSize;
    switch (header.type) {
        case CMT_INIT_READY:
            server_init_ready();
            return true;
        case CMT_SHELL_CONFIG_OK:
            server_config_ok();
            return true;
        case CMT_SHELL_CONFIG_FAILED:
            server_config_failed();
            return true;
        case CMT_ERROR_NOTIFY:
            error_notify(body, header.length);
            return true;
        case CMT_PROCESS_END:
            rapp_proc_end(body, header.length);
            return true;
        case CMT_APPWINDOW_TOPMOSTCHANGED:
            WLog_INFO(TAG, "enter server_window_top_most_changed");
            WLog_INFO(TAG, "hwnd=0x%X", header.hwnd);
            return true;
        case CMT_BUBBLE_MSG:
            // The text follows a 2-byte field. The guard keeps the size passed to GetText at 1 or
            // more.
            if (header.length > 2) {
                WLog_DBG(TAG, "bubble message:%s", GetText(body + 2, header.length - 2).c_str());
            }
            return true;
        case CMT_LOG_PRINT:
            if (header.length > 4) {
                WLog_DBG(TAG, "server log:%s", GetText(body + 4, header.length - 4).c_str());
            }
            return true;
        case CMT_PRIV_DISK_MAP_RESULT:
            WLog_INFO(TAG, "disk map result:%d", static_cast<int>(header.hwnd));
            return true;
        case CMT_DESKTOP_CHANGE:
            WLog_INFO(TAG, "enter on_remote_desktop_changge");
            return true;
        case CMT_DISCONNECT_VDCLIENT:
            WLog_INFO(TAG, "enter on_desktop_shutdown");
            return true;
        case CMT_TRAY_NOTIFY:
        case CMT_IME_CONTEXTCHANGE:
        case CMT_IME_CONTEXTCHANGEEX:
            return true;
        case CMT_IME_CARETPOSCHANGE:
            WLog_DBG(TAG, "enter server_set_ime_compos for get ime position");
            // The caret needs two 4-byte coordinates, at offsets 0 and 4.
            if (header.length < 8) {
                WLog_ERR(TAG, "caret position of %" PRIu32 " bytes refused", header.length);
                return false;
            }
            xf_xim_set_caret(xfc_, Get<INT32>(body, 0), Get<INT32>(body, 4));
            return true;
        case CMT_SHELL_HEARTBEAT:
            WLog_WARN(TAG, "Not support shell heartbeat");
            return true;
        default:
            // An empty handler, or one that returns false, makes the type count as unknown.
            if (windowHandler_ && windowHandler_(header.type, header.hwnd, body, header.length)) {
                return true;
            }
            WLog_ERR(TAG, "unknow message type %#X", static_cast<unsigned>(header.type));
            return false;
    }
}

// Answers the server's ready message in a fixed order: version, work area, client options, byte
// order, then config-ok.
void XfShellSession::server_init_ready() {
    WLog_INFO(TAG, "enter server_init_ready");
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        serverInit_ = true;
    }
    if (settings_ != nullptr && settings_->logCallback != nullptr) {
        torvin::StartLogThrough(settings_->logCallback, LOG_LEVEL_INFO);
    }
    const char* home = getenv("HOME");
    TaskbarIcon::GetInstance()->SetHomePath(home != nullptr ? home : "");
    TaskbarIcon::GetInstance()->SetDesktopFilePattern("com.morvane.vdi.ws.");
    send_vdclient_version(1);
    set_work_area();

    if (settings_ != nullptr) {
        xf_shell_settings& s = *settings_;
        BYTE option[kShellHeaderSize + kOptionBody] = {};
        CMSG_MakeHeader(option, CMT_CLIENT_SET_OPTION, 0, kOptionBody);
        BYTE* body = option + kShellHeaderSize;
        UINT32 flags = kOptionBase;
        // The keep-time bit and value are sent only when both the policy and the time are nonzero.
        // A zero policy also resets session_keeptime in the shared settings, and a nonzero policy
        // with a zero time changes nothing.
        if (s.account_policy != 0 && s.session_keeptime != 0) {
            flags |= kOptionKeepTime;
            Put<UINT32>(body, 4, s.session_keeptime);
        } else if (s.account_policy == 0) {
            s.session_keeptime = 0;
        }
        Put<UINT32>(body, 12, s.SvpnId);
        std::memcpy(body + 16, s.Twfid, sizeof s.Twfid);
        if (s.useBorderWin) {
            flags |= kOptionBorderWindow;
            WLog_INFO(TAG, "client support border window");
        } else {
            WLog_WARN(TAG, "client donot support border window");
        }
        // The flags are written last, once every bit has been decided.
        Put<UINT32>(body, 0, flags);
        if (!Send(option, sizeof option)) {
            WLog_ERR(TAG, "shell_virtual_channel_write failed");
        }
        // The option carries the session cookie; clear the copy on the stack.
        std::memset(body + 16, 0, sizeof s.Twfid);
    }

    BYTE order[kShellHeaderSize + kByteOrderBody] = {};
    CMSG_MakeHeader(order, CMT_NETWORK_BYTE_ORDER, 0, kByteOrderBody);
    // Two fixed bytes in an otherwise zero 20-byte body.
    order[kShellHeaderSize + 1] = 0x06;
    order[kShellHeaderSize + 18] = 0x02;
    if (!Send(order, sizeof order)) {
        WLog_ERR(TAG, "shell_virtual_channel_write failed");
    }

    BYTE configOk[kShellHeaderSize] = {};
    CMSG_MakeHeader(configOk, CMT_SESSION_CONFIG_OK, 0, 0);
    if (Send(configOk, sizeof configOk)) {
        WLog_DBG(TAG, "App will be open in next shell config ok");
    } else {
        WLog_ERR(TAG, "shell_virtual_channel_write failed");
    }

    std::lock_guard<std::mutex> lock(stateMutex_);
    // Appends the six names each time this runs rather than replacing them.
    for (const char* name : kSingleProcessApps) {
        singleProcessNames_.emplace_back(name);
    }
}

void XfShellSession::server_config_ok() {
    WLog_INFO(TAG, "enter server_config_ok");
    if (!xf_controller_mgr_on_serv_inited()) {
        WLog_ERR(TAG, "xf_controller_mgr_on_serv_inited call failed!");
    }
}

void XfShellSession::server_config_failed() {
    WLog_INFO(TAG, "enter server_config_failed");
    // An empty message with err_code -1 goes to fennig.
    send_tray_winserversbc_report("", -1);
}

void XfShellSession::error_notify(const BYTE* body, size_t length) {
    if (length < kErrorNotifyShort) {
        WLog_ERR(TAG, "error notify of %zu bytes dropped", length);
        return;
    }
    // Body layout: resid at 0, key at 4, errorid at 8, instance flag at 12, text at 16 (260
    // bytes), application name at 276 (260), ending at 536. Any length from 12 to 535 is read as
    // the short form.
    const INT32 resid = Get<INT32>(body, 0);
    const UINT32 key = Get<UINT32>(body, 4);
    const UINT32 errorid = Get<UINT32>(body, 8);
    // The short form carries no instance flag, text or application name.
    const bool full = length >= kErrorNotifyFull;
    const UINT32 singleinstance = full ? Get<UINT32>(body, 12) : 0;
    const std::string text = full ? GetText(body + 16, kTextField) : std::string();
    const std::string appName = full ? GetText(body + 276, kTextField) : std::string();
    WLog_INFO(TAG,
              "enter error_notify key=%d, errorid=%d, resid=%d singleinstance=%d, szAppName=%s",
              static_cast<int>(key), static_cast<int>(errorid), static_cast<int>(resid),
              static_cast<int>(singleinstance), appName.c_str());

    bool ours = false;
    {
        std::lock_guard<std::mutex> lock(reqMutex_);
        // Only the key of the latest start ends its wait. Notifying and reporting happen after the
        // lock is released.
        if (key == startKey_) {
            ours = true;
            requesting_ = false;
        }
    }
    if (ours) {
        reqCond_.notify_all();
        send_tray_end_progress(xfc_);
    }
    // A nonzero error is reported with its text and err_code 0, and the process is not counted.
    if (errorid != 0) {
        send_tray_winserversbc_report(text.c_str(), 0);
        return;
    }

    // The first start of a resid sets its count to 1 and sends the add notice. A later start adds
    // one only when it is not single-instance, has a name, and the name contains none of the
    // listed executables. For example, a path ending in EXCEL.EXE stays at 1, while another name
    // goes to 2.
    enum { kNone, kFirst, kAnother } outcome = kNone;
    {
        std::lock_guard<std::mutex> lock(resMutex_);
        auto it = runningAppResSet_.find(resid);
        if (it == runningAppResSet_.end()) {
            runningAppResSet_[resid] = 1;
            outcome = kFirst;
        } else if (singleinstance == 0 && !appName.empty() &&
                   std::none_of(
                       std::begin(kSingleProcessApps), std::end(kSingleProcessApps),
                       [&](const char* name) { return appName.find(name) != std::string::npos; })) {
            ++it->second;
            outcome = kAnother;
        }
    }
    if (outcome == kNone) {
        WLog_DBG(TAG, "ref_none");
    } else if (outcome == kFirst) {
        WLog_INFO(TAG, "send_ukey_app_add_message: %d ...", static_cast<int>(resid));
        SendUkeyNotice("vdi_ukey_app_add", settings_ != nullptr ? settings_->uksId : "", resid);
    }
    // running_count takes resMutex_ again, which is possible only because the block above has
    // released it.
    WLog_INFO(TAG, "curent res:%d proc count: %d", static_cast<int>(resid), running_count(resid));
}

void XfShellSession::rapp_proc_end(const BYTE* body, size_t length) {
    if (length < kProcessEndBody) {
        WLog_ERR(TAG, "process end of %zu bytes dropped", length);
        return;
    }
    const INT32 pid = Get<INT32>(body, 0);
    const INT32 resid = Get<INT32>(body, 4);
    // Resource ids below 1 are ignored without a log line.
    if (resid < 1) {
        return;
    }
    WLog_INFO(TAG, "pid: %d, nAppResId: %d", static_cast<int>(pid), static_cast<int>(resid));
    int left = 0;
    {
        std::lock_guard<std::mutex> lock(resMutex_);
        auto it = runningAppResSet_.find(resid);
        if (it == runningAppResSet_.end()) {
            WLog_ERR(TAG, "can't found the app: %d", static_cast<int>(resid));
            return;
        }
        // The entry is erased when its count reaches zero, and only then is the delete notice
        // sent. A count of 2 becomes 1 and returns, while 1 becomes 0 and sends it.
        left = --it->second;
        if (left <= 0) {
            runningAppResSet_.erase(it);
        }
    }
    if (left > 0) {
        WLog_INFO(TAG, "nAppResId: %d, proc count: %d", static_cast<int>(resid), left);
        return;
    }
    WLog_INFO(TAG, "send_ukey_app_del_message: %d ...", static_cast<int>(resid));
    SendUkeyNotice("vdi_ukey_app_del", settings_ != nullptr ? settings_->uksId : "", resid);
}
