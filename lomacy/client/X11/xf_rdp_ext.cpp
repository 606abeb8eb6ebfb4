#include "xf_rdp_ext.h"

#include <signal.h>
#include <unistd.h>
#include <winpr/wlog.h>

#include <mutex>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/SignalWatcher.h"

#define TAG "com.freerdp.client.x11"

namespace {

std::mutex g_termMutex;
xf_term_handler g_termHandler = nullptr;
void* g_termContext = nullptr;

std::mutex g_signalMutex;
torvin::SignalWatcher* g_signals = nullptr;
pid_t g_signalsOwner = 0;  // the process whose thread the watcher runs

// SIGTERM, SIGINT and SIGHUP all end the session in order, so that
// lomacy.sock.<n> goes with it: left in the shared run folder, the name would
// keep the next session of that number out.
void OnSignal(int signo) {
    // Held while the handler runs: unregistering waits for it, so that the
    // context is not freed under a handler still using it.
    std::unique_lock<std::mutex> lock(g_termMutex);
    xf_term_handler handler = g_termHandler;
    void* context = g_termContext;
    if (handler == nullptr) {
        lock.unlock();
        // Nobody to hand an orderly shutdown to: end as the default action
        // does, without the names this process serves.
        WLog_ERR(TAG, "signal %d without a terminate handler, exit", signo);
        torvin::RemoveServedSocketFiles();
        torvin::EndBySignal(signo);
    }
    handler(context);
}

}  // namespace

std::string xf_ext_session_log_path(int n) {
    return torvin::paths::UserLog("lomacy_" + std::to_string(n) + ".log");
}

BOOL WLog_GetRootBySN(int n) {
    const std::string name = "lomacy_" + std::to_string(n) + ".log";
    // Made as every log file of the suite; WLog's appender then opens it by name.
    const std::string path = torvin::PrepareLogFile(name);
    if (path.empty()) {
        WLog_ERR(TAG, "cannot open the session log %s", name.c_str());
        return FALSE;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    wLog* root = WLog_GetRoot();
    if (root == nullptr || !WLog_SetLogAppenderType(root, WLOG_APPENDER_FILE)) {
        return FALSE;
    }
    wLogAppender* appender = WLog_GetLogAppender(root);
    if (appender == nullptr ||
        !WLog_ConfigureAppender(appender, "outputfilename", const_cast<char*>(name.c_str())) ||
        !WLog_ConfigureAppender(appender, "outputfilepath", const_cast<char*>(dir.c_str()))) {
        return FALSE;
    }
    return WLog_OpenAppender(root);
}

void set_term_handle_info(xf_term_handler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_termMutex);
    g_termHandler = handler;
    g_termContext = handler != nullptr ? context : nullptr;
}

void Extern_BaseLog(int level, const char* text) {
    static const DWORD levels[] = {WLOG_DEBUG, WLOG_INFO, WLOG_WARN, WLOG_ERROR};
    if (text == nullptr) {
        return;
    }
    DWORD wlogLevel = level <= 0 ? WLOG_DEBUG : level >= 3 ? WLOG_ERROR : levels[level];
    WLog_Print(WLog_Get("com.morvane.base"), wlogLevel, "%s", text);
}

int xf_ext_handle_signals() {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (g_signals != nullptr && g_signalsOwner == getpid()) {
        return 0;
    }
    // A watcher copied by fork() has no thread in this process: the signals
    // would stay blocked and unread. The copy is left as it is (its thread
    // cannot be joined here) and a watcher of this process takes over.
    g_signals = nullptr;
    auto* watcher = new torvin::SignalWatcher();
    if (!watcher->Start({SIGTERM, SIGINT, SIGHUP}, OnSignal)) {
        delete watcher;
        return -1;
    }
    g_signals = watcher;
    g_signalsOwner = getpid();
    return 0;
}

void xf_ext_stop_signals() {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    if (g_signalsOwner != getpid()) {
        g_signals = nullptr;  // a copy fork() left: its thread is not ours to join
        return;
    }
    delete g_signals;
    g_signals = nullptr;
}

BOOL xf_ext_redirect_drives(rdpSettings* settings, xf_rdp_ext_settings* ext, const char* paths,
                            BOOL readOnly) {
    if (settings == nullptr || ext == nullptr) {
        return FALSE;
    }
    // Index 4289 of the stock library is RedirectHomeDrive: setting it would
    // hand the whole home folder to the server.
    if (!freerdp_settings_set_bool(settings, FreeRDP_RedirectHomeDrive, FALSE) ||
        !freerdp_settings_set_bool(settings, FreeRDP_RedirectDrives, FALSE) ||
        !freerdp_settings_set_string(settings, FreeRDP_DrivesToRedirect, nullptr)) {
        return FALSE;
    }
    ext->DriveRedirectionReadOnly = FALSE;
    if (paths == nullptr || paths[0] == '\0') {
        return TRUE;
    }
    if (!freerdp_settings_set_string(settings, FreeRDP_DrivesToRedirect, paths)) {
        return FALSE;
    }
    // The stock drive channel has no read-only mode; the wish waits here for
    // the drive channel that honours it.
    ext->DriveRedirectionReadOnly = readOnly;
    return TRUE;
}

void xf_ext_set_tunnel(xf_rdp_ext_settings* ext, UINT32 linkMode, const BYTE* tunnelRecord) {
    // Waits for the VDC secure-tunnel transport, which reads both; until it
    // exists a session connects to ServerHostname directly.
    ext->LinkMode = linkMode;
    ext->TunnelRecord = tunnelRecord;
}
