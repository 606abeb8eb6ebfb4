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

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 1;
    rdpContext* context = nullptr;
    xf_context* xfc = nullptr;
    // The tunnel record is read while the client thread connects.
    BYTE tunnelRecord[kTunnelRecordSize] = {};

    if (process_cmd_line(argc, argv) != 0) {
        WLog_ERR(TAG, "parse cmd line failed");
    } else {
        RDP_CLIENT_ENTRY_POINTS entryPoints = {};
        RdpClientEntry(&entryPoints);
        const std::string confPath = torvin::paths::Etc("lomacy.conf");
        parse_lomacy_conf(confPath.c_str(), &g_lomacy_conf);
        show_lomacy_conf(&g_lomacy_conf);
        context = freerdp_client_context_new(&entryPoints);
        if (context == nullptr) {
            WLog_ERR(TAG, "freerdp client context new failed, exit");
        }
        xfc = reinterpret_cast<xf_context*>(context);
    }
    if (xfc != nullptr) {
        xf_controller_hooks hooks;
        hooks.isOpenResource = [xfc] { return xf_shell_session(xfc)->xf_shell_is_open_resource(); };
        hooks.startRemoteApplication = [xfc](const std::shared_ptr<rapp_start_req>& request) {
            xf_shell_session(xfc)->start_remote_application(request);
        };
        hooks.startControlSocket = [xfc] { return satrt_uds_thread(xfc); };
        hooks.startIdleCheck = [xfc] { return start_idel_check_thread(xfc); };
        if (!xf_controller_mgr_start(xfc, hooks)) {
            WLog_ERR(TAG, "xf_controller_mgr_start failed!");
        } else if (!get_conf_from_client(xfc)) {
            WLog_ERR(TAG, "get_conf_from_client failed, exit");
        } else if (!get_vdcinfo_from_client(xfc)) {
            WLog_ERR(TAG, "get_vdcinfo_from_client failed, exit");
        } else if (!get_rapp_info(xfc)) {
            WLog_ERR(TAG, "get_rapp_info failed, exit");
        } else if (!FillSettings(xfc)) {
            WLog_ERR(TAG, "fill settings failed, exit");
        } else if (!ssl_vpn_info_init(tunnelRecord, xfc->sslctx, xfc->Twfid, xfc->szVdiUser,
                                      xfc->szVdcHost, xfc->nVdcPort)) {
            WLog_ERR(TAG, "ssl_vpn_info_init failed");
        } else {
            xf_ext_set_tunnel(&xfc->ext, xfc->nLinkMode, tunnelRecord);
            set_term_handle_info(xf_terminate_session, xfc);
            const std::string uksId =
                std::string(xfc->ServerIp) + "-" + xfc->szVdcHost + "-" + xfc->User;
            memset(xfc->uksId, 0, sizeof xfc->uksId);
            uksId.copy(xfc->uksId, sizeof xfc->uksId - 1);
            WLog_INFO(TAG, "xfc->uksId=%s", xfc->uksId);
            xf_shell_take_configuration(xfc);
            if (freerdp_client_start(context) != 0) {
                WLog_ERR(TAG, "freerdp start failed");
            } else {
                HANDLE thread = freerdp_client_get_thread(context);
                WaitForSingleObject(thread, INFINITE);
                xf_controller_mgr_stop();
                DWORD threadCode = 0;
                GetExitCodeThread(thread, &threadCode);
                threadCode = static_cast<DWORD>(xf_uds_session_exit_code(threadCode));
                exitCode = xf_exit_code_from_disconnect_reason(threadCode);
                freerdp_client_stop(context);
            }
        }
        xf_controller_mgr_exit();
        set_term_handle_info(nullptr, nullptr);
        freerdp_client_context_free(context);
        memset(tunnelRecord, 0, sizeof tunnelRecord);
        session_exit_ctrl_exit();
    }
    xf_ext_stop_signals();
    handle_all_window_closed();
    WLog_INFO(TAG, "session process has exited, rc 0x%x", static_cast<unsigned>(exitCode));
    return exitCode;
}
