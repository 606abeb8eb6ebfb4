// The shell session: the handshake that answers the shell agent's init-ready
// message, application starts with their two-minute progress window, the
// result and process-end notices with the per-resource process counts, and
// the idle test built on them. Handlers take host-order messages as the
// shell reader hands them over.
// The client context supplies the settings and the writer (MvC2Svc).
#pragma once

#include <winpr/wtypes.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Torvin/LogFile.h"

struct rapp_start_req;
struct xf_context;

// What the session reads of the client context.
struct xf_shell_settings {
    INT32 workX = 0;
    INT32 workY = 0;
    INT32 workWidth = 0;
    INT32 workHeight = 0;
    UINT32 SvpnId = 0;
    char Twfid[32] = {};
    UINT32 ImeMode = 0;
    UINT32 account_policy = 0;
    UINT32 session_keeptime = 0;  // cleared by the handshake without an account policy
    std::string uksId;
    bool useBorderWin = false;
    // The session log routine the base libraries log into once the shell
    // is up; none leaves their log where it is.
    ECLogCallback logCallback = nullptr;
};

// Writes one whole host-order message to the server; false when it failed.
using xf_shell_writer = std::function<bool(const BYTE* message, size_t size)>;

class XfShellSession {
public:
    static constexpr std::chrono::milliseconds kStartLimit{120000};

    XfShellSession(xf_context* xfc, xf_shell_settings* settings, xf_shell_writer writer,
                   std::chrono::milliseconds startLimit = kStartLimit);
    ~XfShellSession();
    XfShellSession(const XfShellSession&) = delete;
    XfShellSession& operator=(const XfShellSession&) = delete;

    // Senders.
    void send_vdclient_version(UINT16 version);
    void set_work_area();
    void set_ime_inputstring(const char* text, int length);
    void logoff_session();
    void start_remote_application(const std::shared_ptr<rapp_start_req>& request);

    // Start bookkeeping for the controller.
    bool xf_shell_is_open_resource();
    void xf_shell_stop_request_ctrl();
    void xf_shell_join_request_ctrl();

    // Queries.
    bool is_idle();
    bool get_server_init_state();
    void clear_app_info_recorder();
    void remote_window_push_back(UINT32 hwnd);
    // Drops the first record of hwnd.
    void remote_window_remove(UINT32 hwnd);
    // A window message (CMT_SEND_WINDOWMSG) for a remote window.
    bool send_window_msg(UINT32 hwnd, UINT32 message, UINT32 wParam, UINT32 lParam);
    // The final rectangle of a border-window drag (CMT_CLIENT_WINDOW_MOVE,
    // 24-byte form) with its show command.
    bool send_client_window_move(UINT32 hwnd, INT32 left, INT32 top, INT32 right, INT32 bottom,
                                 UINT32 showCommand);
    // The handler of the window messages (creation, title, icon, state);
    // true when it took the message.
    using window_handler =
        std::function<bool(UINT16 type, UINT32 hwnd, const BYTE* body, UINT32 length)>;
    void set_window_handler(window_handler handler) { windowHandler_ = std::move(handler); }
    UINT32 current_start_key();
    // -1 when the resource has no running process.
    int running_count(INT32 resid);
    std::vector<std::string> single_process_names();

    // Hands one received message to its handler; false for a type this
    // session does not handle or a message cut short.
    bool handle_message(const BYTE* message, size_t size);

private:
    void server_init_ready();
    void server_config_ok();
    void server_config_failed();
    void error_notify(const BYTE* body, size_t length);
    void rapp_proc_end(const BYTE* body, size_t length);
    bool Send(const BYTE* message, size_t size);
    void StartRequestCtrl();

    xf_context* xfc_;
    xf_shell_settings* settings_;
    xf_shell_writer writer_;
    std::chrono::milliseconds startLimit_;

    std::mutex reqMutex_;
    std::condition_variable reqCond_;
    bool requesting_ = false;
    std::thread rappReqCtrl_;
    UINT32 startKey_ = 0;  // written on the controller thread, read on the reader

    std::mutex resMutex_;
    std::map<INT32, INT32> runningAppResSet_;

    window_handler windowHandler_;

    std::mutex winMutex_;
    std::vector<UINT32> remoteWindowVector_;

    std::mutex stateMutex_;
    bool serverInit_ = false;
    std::vector<std::string> singleProcessNames_;
};
