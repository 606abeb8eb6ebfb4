// lomacy: one remote-application session. hastor starts it with the
// session's sequence number; everything else comes from hastor at run time.
#include <freerdp/client/cmdline.h>
#include <winpr/synch.h>
#include <winpr/thread.h>
#include <winpr/wlog.h>

#include <cstring>
#include <string>

#include "Torvin/Paths.h"
#include "xf_client.h"
#include "xf_config.h"
#include "xf_control.h"
#include "xf_controller.h"
#include "xf_idle.h"
#include "xf_requests.h"
#include "xf_shell_session.h"
#include "xf_startup.h"

#define TAG "com.freerdp.client.x11"

namespace {

// Fills the session's FreeRDP settings from what hastor gave.
bool FillSettings(xf_context* xfc) {
    rdpSettings* settings = xfc->common.context.settings;
    settings->ServerPort = xfc->Port;
    if (!freerdp_settings_set_string(settings, FreeRDP_ServerHostname, xfc->ServerIp)) {
        return false;
    }
    WLog_INFO(TAG, "ServerHostname:%s", settings->ServerHostname);
    char* user = nullptr;
    char* domain = nullptr;
    if (!freerdp_parse_username(xfc->User, &user, &domain)) {
        return false;
    }
    const bool named = freerdp_settings_set_string(settings, FreeRDP_Username, user) &&
                       freerdp_settings_set_string(settings, FreeRDP_Domain, domain) &&
                       freerdp_settings_set_string(settings, FreeRDP_Password, xfc->Pwd);
    free(user);
    free(domain);
    if (!named) {
        return false;
    }
    settings->SupportGraphicsPipeline = TRUE;
    settings->ColorDepth = 32;
    // The server's certificate goes through FreeRDP's store (accepted and
    // remembered on first use, a changed one refused), never ignored.
    settings->IgnoreCertificate = FALSE;
    settings->GfxThinClient = FALSE;
    settings->GfxProgressive = TRUE;
    settings->NetworkAutoDetect = FALSE;
    settings->AudioPlayback = TRUE;
    settings->AutoReconnectionEnabled = TRUE;
    if (xfc->Ngs2port == 0) {
        settings->BitmapCacheEnabled = TRUE;
    }
    settings->RedirectClipboard = is_clipboard_enabled(xfc->MapClipboard);
    WLog_INFO(TAG, "BitmapCacheEnabled:%d ", settings->BitmapCacheEnabled);
    WLog_INFO(TAG, "SupportGraphicsPipeline:%d ", settings->SupportGraphicsPipeline);
    WLog_INFO(TAG, "AutoReconnectionEnabled:%d ", settings->AutoReconnectionEnabled);
    WLog_INFO(TAG, "RedirectClipboard:%d", settings->RedirectClipboard);
    return true;
}

// What main builds and holds until the end.
struct Session {
    rdpContext* context = nullptr;
    xf_context* xfc = nullptr;
    // The tunnel record is read while the client thread connects.
    BYTE tunnelRecord[kTunnelRecordSize] = {};
};

// The sequence number hastor passes, and the program's configuration file.
// Reading the number starts the session's log (lomacy_<n>.log, made by the
// start-up kit and written through WLog) before any later line; libtorvin's
// records join it through the kit once the shell handshake is done.
bool ReadOptions(int argc, char** argv) {
    if (process_cmd_line(argc, argv) != 0) {
        WLog_ERR(TAG, "parse cmd line failed");
        return false;
    }
    const std::string confPath = torvin::paths::Etc("lomacy.conf");
    parse_lomacy_conf(confPath.c_str(), &g_lomacy_conf);
    show_lomacy_conf(&g_lomacy_conf);
    return true;
}

// FreeRDP's client context; making it also starts the signal thread.
bool BuildContext(Session& session) {
    RDP_CLIENT_ENTRY_POINTS entryPoints = {};
    RdpClientEntry(&entryPoints);
    session.context = freerdp_client_context_new(&entryPoints);
    if (session.context == nullptr) {
        WLog_ERR(TAG, "freerdp client context new failed, exit");
        return false;
    }
    session.xfc = reinterpret_cast<xf_context*>(session.context);
    return true;
}

// The controller, which later starts the control socket and the idle check.
bool StartController(xf_context* xfc) {
    xf_controller_hooks hooks;
    hooks.isOpenResource = [xfc] { return xf_shell_session(xfc)->xf_shell_is_open_resource(); };
    hooks.startRemoteApplication = [xfc](const std::shared_ptr<rapp_start_req>& request) {
        xf_shell_session(xfc)->start_remote_application(request);
    };
    hooks.startControlSocket = [xfc] { return satrt_uds_thread(xfc); };
    hooks.startIdleCheck = [xfc] { return start_idel_check_thread(xfc); };
    if (!xf_controller_mgr_start(xfc, hooks)) {
        WLog_ERR(TAG, "xf_controller_mgr_start failed!");
        return false;
    }
    return true;
}

// What hastor tells of the session, in the order each answer needs the one
// before, then the tunnel to the VDC.
bool FetchSession(Session& session) {
    xf_context* xfc = session.xfc;
    const struct {
        bool (*fetch)(xf_context*);
        const char* failure;
    } steps[] = {
        {get_conf_from_client, "get_conf_from_client failed, exit"},
        {get_vdcinfo_from_client, "get_vdcinfo_from_client failed, exit"},
        {get_rapp_info, "get_rapp_info failed, exit"},
        {FillSettings, "fill settings failed, exit"},
    };
    for (const auto& step : steps) {
        if (!step.fetch(xfc)) {
            WLog_ERR(TAG, "%s", step.failure);
            return false;
        }
    }
    if (!ssl_vpn_info_init(session.tunnelRecord, xfc->sslctx, xfc->Twfid, xfc->szVdiUser,
                           xfc->szVdcHost, xfc->nVdcPort)) {
        WLog_ERR(TAG, "ssl_vpn_info_init failed");
        return false;
    }
    xf_ext_set_tunnel(&xfc->ext, xfc->nLinkMode, session.tunnelRecord);
    return true;
}

// The terminate handler, the session's key name and the client thread.
bool StartClient(Session& session) {
    xf_context* xfc = session.xfc;
    set_term_handle_info(xf_terminate_session, xfc);
    const std::string uksId = std::string(xfc->ServerIp) + "-" + xfc->szVdcHost + "-" + xfc->User;
    memset(xfc->uksId, 0, sizeof xfc->uksId);
    uksId.copy(xfc->uksId, sizeof xfc->uksId - 1);
    WLog_INFO(TAG, "xfc->uksId=%s", xfc->uksId);
    xf_shell_take_configuration(xfc);
    if (freerdp_client_start(session.context) != 0) {
        WLog_ERR(TAG, "freerdp start failed");
        return false;
    }
    return true;
}

// Waits for the client thread and answers the process's exit code. The
// controller's queue stops as soon as the thread ends: no application start
// is handed to a session that is gone.
int RunUntilDisconnected(Session& session) {
    HANDLE thread = freerdp_client_get_thread(session.context);
    WaitForSingleObject(thread, INFINITE);
    xf_controller_mgr_stop();
    DWORD threadCode = 0;
    GetExitCodeThread(thread, &threadCode);
    threadCode = static_cast<DWORD>(xf_uds_session_exit_code(threadCode));
    return xf_exit_code_from_disconnect_reason(threadCode);
}

void StopClient(Session& session) {
    freerdp_client_stop(session.context);
}

// Everything built after the options, also after a start that failed half way.
void FreeSession(Session& session) {
    xf_controller_mgr_exit();
    set_term_handle_info(nullptr, nullptr);
    freerdp_client_context_free(session.context);
    session.context = nullptr;
    session.xfc = nullptr;
    // The record holds secrets; a plain memset of memory never read again
    // may be left out by the compiler.
    explicit_bzero(session.tunnelRecord, sizeof session.tunnelRecord);
    session_exit_ctrl_exit();
}

// The signal thread, then hastor is told that this session's windows are gone.
void EndProcess() {
    xf_ext_stop_signals();
    handle_all_window_closed();
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 1;
    Session session;
    if (ReadOptions(argc, argv) && BuildContext(session)) {
        if (StartController(session.xfc) && FetchSession(session) && StartClient(session)) {
            exitCode = RunUntilDisconnected(session);
            StopClient(session);
        }
        FreeSession(session);
    }
    EndProcess();
    WLog_INFO(TAG, "session process has exited, rc 0x%x", static_cast<unsigned>(exitCode));
    return exitCode;
}
