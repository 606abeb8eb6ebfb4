#include "xf_control.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Redact.h"
#include "Torvin/WakeEvent.h"
#include "garvo/MvJsonRpc.h"
#include "garvo/RpcServer.h"
#include "rapidjson/document.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_controller.h"
#include "xf_requests.h"
#include "xf_shell_channel.h"
#include "xf_shell_session.h"
#include "xf_startup.h"

#define TAG "com.freerdp.client.client.message"

namespace {

// How long the log-off message has to leave before the connection is aborted.
constexpr DWORD kLogOffGraceMs = 1000;

// Set once hastor logged the session off before the shell handshake.
std::atomic<bool> g_logOffBeforeInit{false};

// Parses a text that must hold one JSON object, refusing nesting deeper than
// the suite's messages ever go before the parse can recurse on it.
bool ParseObject(const std::string& text, rapidjson::Document& document) {
    if (!torvin::JsonFrameScanner::DepthWithinLimit(text)) {
        return false;
    }
    document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    return !document.HasParseError() && document.IsObject();
}

bool parse_app_res_info(const _MvJsonParamsObj& request, rapp_start_req& out) {
    const rapidjson::Value& params = request.params;
    const rapidjson::Value* cmd = nullptr;
    if (params.IsObject()) {
        auto member = params.FindMember("cmd");
        if (member != params.MemberEnd()) {
            cmd = &member->value;
        }
    }
    if (cmd == nullptr || !cmd->IsString()) {
        WLog_INFO(TAG, "Invalid parameter: strconf:%p, req: %p", static_cast<const void*>(cmd),
                  static_cast<const void*>(&out));
        return false;
    }
    const std::string text(cmd->GetString(), cmd->GetStringLength());
    rapidjson::Document document;
    if (!ParseObject(text, document)) {
        // The description carries the session's credentials: masked.
        WLog_ERR(TAG, "json parse error: (%d), error offset %lu, local_msg:%s",
                 static_cast<int>(document.GetParseError()),
                 static_cast<unsigned long>(document.GetErrorOffset()),
                 torvin::RedactJson(text).c_str());
        return false;
    }
    if (!parse_res_info_from_json(out, document)) {
        WLog_ERR(TAG, "parse_rapp_res_json failed");
        return false;
    }
    return true;
}

int HandleStartApp(const _MvJsonParamsObj& request, const xf_control_hooks& hooks) {
    auto start = std::make_shared<rapp_start_req>();
    if (!parse_app_res_info(request, *start)) {
        WLog_ERR(TAG, "parse_app_res_info failed");
        return -1;
    }
    WLog_INFO(TAG, "xf_controller_mgr_start_rapp ...");
    if (!hooks.startApp || !hooks.startApp(start)) {
        WLog_ERR(TAG, "xf_controller_mgr_start_rapp failed");
        return -1;
    }
    return 0;
}

int HandleLogOff(const xf_control_hooks& hooks) {
    if (hooks.logOff) {
        hooks.logOff();
    }
    return 0;
}

int HandlerQueryIdleState(garvo::RpcAnswer& answer, const xf_control_hooks& hooks) {
    const bool idle = hooks.isIdle && hooks.isIdle();
    answer.ResultMember("rapp_query_idle_state", idle ? "success" : "failed");
    WLog_INFO(TAG, "response %s", answer.Text().c_str());
    return 0;
}

int HandlerSetLogLevel(const _MvJsonParamsObj& request) {
    const rapidjson::Value& params = request.params;
    if (!params.IsObject()) {
        WLog_ERR(TAG, "local message params type is not object");
        return 0;
    }
    auto level = params.FindMember("LogLevel");
    if (level == params.MemberEnd() || !level->value.IsString()) {
        WLog_ERR(TAG, "local message member is error");
        return 0;
    }
    wLog* root = WLog_GetRoot();
    if (root == nullptr) {
        WLog_ERR(TAG, "WLog_GetRoot failed");
        return 0;
    }
    const std::string name(level->value.GetString(), level->value.GetStringLength());
    if (!WLog_SetStringLogLevel(root, name.c_str())) {
        WLog_ERR(TAG, "WLog_SetStringLogLevel failed");
    }
    return 0;
}

// The four methods of the socket, working on the session through hooks.
garvo::RpcMethodTable InitLocalMsghandlerMap(const xf_control_hooks& hooks) {
    garvo::RpcMethodTable mLocalMsgHanlderMap(xf_jsonrpc_log(TAG));
    mLocalMsgHanlderMap.Add("rapp_start_app",
                            [hooks](const _MvJsonParamsObj& request, const torvin::PeerCredentials&,
                                    garvo::RpcAnswer&) { return HandleStartApp(request, hooks); });
    mLocalMsgHanlderMap.Add("rapp_log_off",
                            [hooks](const _MvJsonParamsObj&, const torvin::PeerCredentials&,
                                    garvo::RpcAnswer&) { return HandleLogOff(hooks); });
    mLocalMsgHanlderMap.Add(
        "rapp_query_idle_state",
        [hooks](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer& answer) {
            return HandlerQueryIdleState(answer, hooks);
        });
    mLocalMsgHanlderMap.Add("rapp_set_log_level",
                            [](const _MvJsonParamsObj& request, const torvin::PeerCredentials&,
                               garvo::RpcAnswer&) { return HandlerSetLogLevel(request); });
    return mLocalMsgHanlderMap;
}

// The session's own handlers' work, on the client context.
xf_control_hooks HooksFor(xf_context* xfc) {
    xf_control_hooks hooks;
    hooks.startApp = [](const std::shared_ptr<rapp_start_req>& request) {
        return xf_controller_mgr_start_rapp(request);
    };
    hooks.isIdle = [xfc] {
        XfShellSession* shell = xf_shell_session(xfc);
        return shell != nullptr && shell->is_idle();
    };
    hooks.logOff = [xfc] {
        rdpContext* context = &xfc->common.context;
        // The end of this connection is final.
        context->settings->AutoReconnectionEnabled = FALSE;
        XfShellSession* shell = xf_shell_session(xfc);
        if (shell != nullptr) {
            shell->logoff_session();
        }
        if (shell != nullptr && shell->get_server_init_state()) {
            // The client thread sends what the channel queued; an abort at
            // once would end the connection with the log-off still queued.
            WaitForSingleObject(xfc->termEvent, kLogOffGraceMs);
        } else {
            WLog_ERR(TAG, "logoff when havent finished init, just exit");
            // The client thread is not ended by force: the connection is
            // aborted and its loop told to leave; its end then counts as 2.
            g_logOffBeforeInit = true;
        }
        // The loop leaves on the event, so that the session ends with the
        // server's error info rather than as a dropped connection.
        SetEvent(xfc->termEvent);
        freerdp_abort_connect(context->instance);
    };
    hooks.nameHeld = [](const std::string& path, uid_t holder) {
        WLog_ERR(TAG, "%s is held by %s: the session ends", path.c_str(),
                 torvin::OwnerText(holder).c_str());
        // fennig's error box, which words it in the user's language.
        send_tray_name_held(path, holder);
        // The terminate handler ends the session in order (or, before it is
        // registered, the signal thread ends the process).
        torvin::SignalOwnProcess(SIGTERM);
    };
    return hooks;
}

class ClientUDSInterface {
public:
    ClientUDSInterface(std::string path, xf_control_hooks hooks)
        : path_(std::move(path)),
          nameHeld_(hooks.nameHeld),
          mLocalMsgHanlderMap(InitLocalMsghandlerMap(hooks)) {}

    bool start() {
        if (!stopEvent_.IsValid()) {
            WLog_ERR(TAG, "create eventfd failed, errno:%d[%s]", errno, strerror(errno));
            return false;
        }
        thread_ = std::thread([this] { Loop(); });
        return true;
    }

    bool stop() {
        stopEvent_.Signal();
        return true;
    }

    bool join() {
        if (thread_.joinable()) {
            WLog_INFO(TAG, "wait for uds exit...");
            thread_.join();
        }
        return true;
    }

private:
    void Loop() {
        prctl(PR_SET_NAME, "xf_uds");
        WLog_INFO(TAG, "path:%s", path_.c_str());
        torvin::LocalListener listener;
        if (!torvin::EnsureRunDir() || !listener.Listen(path_, torvin::PeerPolicy::kSameUser, 10)) {
            WLog_ERR(TAG, "create unix socket %s failed", path_.c_str());
            const torvin::HeldName held = torvin::HolderOfName(path_);
            if (nameHeld_ && !held.text.empty()) {
                nameHeld_(path_, held.uid);
            }
            return;
        }
        WLog_INFO(TAG, "init local socket success, path:%s", path_.c_str());
        WLog_INFO(TAG, "listen_fd:%d", listener.fd());
        for (;;) {
            pollfd fds[2] = {{stopEvent_.fd(), POLLIN, 0}, {listener.fd(), POLLIN, 0}};
            const int ready = poll(fds, 2, 1000);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                WLog_ERR(TAG, "selectn error");
                break;
            }
            if (ready == 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                WLog_INFO(TAG, "recved uds exit event!");
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                on_event(listener);
            }
        }
        listener.Close();
        WLog_INFO(TAG, "xf_uds_thread end");
    }

    void on_event(torvin::LocalListener& listener) {
        int fd = -1;
        torvin::PeerCredentials peer;
        switch (listener.AcceptPending(&fd, &peer)) {
            case torvin::SocketStatus::kOk:
                break;
            case torvin::SocketStatus::kTimeout:
                return;
            case torvin::SocketStatus::kRefused:
                WLog_ERR(TAG, "refused a connection of another user");
                return;
            default:
                WLog_ERR(TAG, "error unix client socket fd, %d, %s", errno, strerror(errno));
                return;
        }
        torvin::LocalConnection connection(fd, peer);
        connection.SetTimeouts({0, kControlPeerTimeoutMs, kControlPeerTimeoutMs});
        garvo::RpcServeOptions options;
        options.maxRequest = kControlRequestMax;
        // hastor's one-shot senders may end a request by closing.
        options.takeUntilClose = true;
        // A start's "cmd" is a JSON text inside a string: its password would
        // pass the redaction of the outer request.
        options.logRequest = false;
        if (garvo::ServeRpcConnection(mLocalMsgHanlderMap, connection, options) !=
            garvo::RpcOutcome::kHandled) {
            WLog_ERR(TAG, "Process msg error");
        }
    }

    std::string path_;
    const std::function<void(const std::string&, uid_t)> nameHeld_;
    // Filled before the thread starts, only read by it.
    const garvo::RpcMethodTable mLocalMsgHanlderMap;
    torvin::WakeEvent stopEvent_;
    std::thread thread_;
};

// Started by the controller's thread, stopped and joined by whoever stops the
// controller: a stop that comes before the start keeps the thread from
// starting, so that the join never waits for a thread nobody stops.
std::mutex g_udsMutex;
ClientUDSInterface* s_ClientUDSInterface = nullptr;
bool g_udsStopped = false;

}  // namespace

int xf_control_process_msg(const std::string& text, std::string& reply,
                           const xf_control_hooks& hooks) {
    return InitLocalMsghandlerMap(hooks).DispatchForResult(text, torvin::PeerCredentials(), reply);
}

bool xf_uds_start_at(const std::string& path, const xf_control_hooks& hooks) {
    std::lock_guard<std::mutex> lock(g_udsMutex);
    if (g_udsStopped) {
        WLog_ERR(TAG, "uds thread stopped before it started");
        return false;
    }
    if (s_ClientUDSInterface == nullptr) {
        s_ClientUDSInterface = new (std::nothrow) ClientUDSInterface(path, hooks);
        if (s_ClientUDSInterface == nullptr) {
            WLog_ERR(TAG, "s_ClientUDSInterface is NULL");
            return false;
        }
    }
    return s_ClientUDSInterface->start();
}

bool satrt_uds_thread(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "xparam is invalid");
        return false;
    }
    g_logOffBeforeInit = false;
    return xf_uds_start_at(torvin::paths::Shared(morvane::shared::kLomacySocket, seqence_num),
                           HooksFor(xfc));
}

void stop_uds_thread() {
    std::lock_guard<std::mutex> lock(g_udsMutex);
    g_udsStopped = true;
    if (s_ClientUDSInterface != nullptr) {
        s_ClientUDSInterface->stop();
    }
}

void join_uds_thread() {
    std::lock_guard<std::mutex> lock(g_udsMutex);
    if (s_ClientUDSInterface != nullptr) {
        s_ClientUDSInterface->join();
        delete s_ClientUDSInterface;
        s_ClientUDSInterface = nullptr;
    }
    g_udsStopped = false;
}

unsigned long xf_uds_session_exit_code(unsigned long threadCode) {
    return g_logOffBeforeInit ? 2 : threadCode;
}
